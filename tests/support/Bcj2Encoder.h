// Bcj2Encoder.h -- a small BCJ2 encoder for tests: splits x86 code into the
// main, call, jump and range-coded streams that DecodeBcj2 merges back.
//
// It mirrors the decoder step by step: the same candidate rule (E8, E9, or
// 0F followed by 80..8F), the same 258 flag probabilities (11-bit, adapted
// by a shift of 5; entry prevByte for E8, 256 for E9, 257 for Jcc), and an
// LZMA-style range encoder whose output the decoder reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vesktest {

struct Bcj2Streams {
    std::vector<uint8_t> main, call, jump, rangeCoded;
};

// Encodes data[0, size). A candidate whose four address bytes fit in the
// data is converted when its absolute target (relative address plus the
// position of the next instruction) lies inside [0, size) and bit (k mod 32)
// of convertMask is set, k counting the candidates that carry a flag (every
// candidate but one in the very last byte). Converted targets go big-endian
// to call (E8) or jump (E9 and Jcc); unconverted candidates stay in main.
// convertMask 0 gives a stream without any converted instruction.
Bcj2Streams Bcj2Encode(const uint8_t *data, size_t size, uint32_t convertMask = 0xFFFFFFFF);

}  // namespace vesktest
