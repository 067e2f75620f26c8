// Xxh32.h -- the 32-bit xxHash, which LZ4 frames use for their header,
// block and content checksums.
//
// The hash runs four 32-bit accumulators over 16-byte stripes, then folds
// them, the total length and the bytes of a last short stripe into one
// value and mixes its bits. Xxh32State takes the input in pieces of any
// size and gives the same value as Xxh32 over all of it at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace veskrd {

struct Xxh32State {
    uint32_t lanes[4];
    uint64_t total;      // bytes taken in all
    uint32_t seed;
    uint32_t pending;    // bytes waiting in stripe
    uint8_t stripe[16];
};

void Xxh32Init(Xxh32State *state, uint32_t seed);
void Xxh32Update(Xxh32State *state, const uint8_t *data, size_t size);
// The hash of everything taken so far; the state may take more after it.
[[nodiscard]] uint32_t Xxh32Digest(const Xxh32State *state);

// The hash of data[0, size) in one call.
[[nodiscard]] uint32_t Xxh32(const uint8_t *data, size_t size, uint32_t seed);

}  // namespace veskrd
