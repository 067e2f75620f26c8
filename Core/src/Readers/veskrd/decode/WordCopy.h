// WordCopy.h -- unaligned little-endian word loads and the 8- and 16-byte
// copies the LZ decoders build their match and literal copies from.
#pragma once

#include <stdint.h>
#include <string.h>

namespace veskrd {

inline __attribute__((always_inline)) uint64_t Load64(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

inline __attribute__((always_inline)) void Copy8(uint8_t *to, const uint8_t *from) {
    uint64_t word;
    memcpy(&word, from, 8);
    memcpy(to, &word, 8);
}

struct Chunk16 {
    uint64_t a, b;
};

inline __attribute__((always_inline)) void Copy16(uint8_t *to, const uint8_t *from) {
    Chunk16 chunk;
    memcpy(&chunk, from, 16);
    memcpy(to, &chunk, 16);
}

}  // namespace veskrd
