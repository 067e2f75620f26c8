// Lz4Blocks.h -- walks over the sequences of an LZ4 block, for tests and
// fuzz targets that compare with liblz4. Two kinds of block get different
// verdicts, by design: liblz4 decodes a match offset of 0 (the block format
// calls it corrupt) where this reader refuses the block; and liblz4 refuses
// blocks that break the format's end conditions (at least 5 literals last,
// the last match starting 12 bytes or more before the end; it measures from
// the end of its buffer, not of the block), which the format allows a
// decoder to refuse and this reader decodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vesktest {

// A length field: n from the token, and when it is 15 the bytes that follow
// at *i, each added, 255 meaning another comes.
inline size_t Lz4Length(const uint8_t *block, size_t size, size_t *i, size_t n) {
    if (n != 15)
        return n;
    uint8_t b;
    do {
        if (*i >= size)
            return n;
        b = block[(*i)++];
        n += b;
    } while (b == 255);
    return n;
}

// True when walking block[0, size) meets a match offset of 0 before the
// block ends or breaks.
inline bool Lz4BlockHasZeroOffset(const uint8_t *block, size_t size) {
    size_t i = 0;
    auto length = [&](size_t n) { return Lz4Length(block, size, &i, n); };
    while (i < size) {
        const uint8_t token = block[i++];
        i += length(token >> 4);
        if (i + 2 > size)
            return false;
        if (block[i] == 0 && block[i + 1] == 0)
            return true;
        i += 2;
        length(token & 15);
    }
    return false;
}

// True when block[0, size) decodes by its sequences but breaks an end
// condition: fewer than 5 literals in the last sequence (of a block with a
// match), or a match that starts less than 12 bytes before the block's end.
inline bool Lz4BlockBreaksEndConditions(const uint8_t *block, size_t size) {
    size_t i = 0, out = 0, lastMatchStart = 0;
    bool anyMatch = false;
    auto length = [&](size_t n) { return Lz4Length(block, size, &i, n); };
    while (i < size) {
        const uint8_t token = block[i++];
        const size_t literals = length(token >> 4);
        if (literals > size - i)
            return false;
        i += literals;
        out += literals;
        if (i == size)
            return anyMatch && (literals < 5 || lastMatchStart + 12 > out);
        if (i + 2 > size)
            return false;
        i += 2;
        anyMatch = true;
        lastMatchStart = out;
        out += length(token & 15) + 4;
    }
    return false;
}

}  // namespace vesktest
