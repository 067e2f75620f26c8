// DeltaFilter.h -- the Delta filter decoder (method 03).
//
// The filter stored each byte minus the byte `distance` positions before it
// (1 to 256); decoding adds the earlier output byte back, with the bytes
// before the start of the stream taken as 0. The stream may be decoded in
// pieces of any size: the state carries the last 256 output bytes from one
// piece to the next.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace veskrd {

struct DeltaState {
    uint32_t distance;     // 1..256
    uint8_t history[256];  // the last 256 output bytes, oldest first (zeros before the stream)
};

// Starts a stream with the given distance (1..256).
void InitDelta(DeltaState *state, uint32_t distance);

// Decodes the next size bytes of the stream in place.
void DecodeDelta(DeltaState *state, uint8_t *data, size_t size);

// The same with the plain byte loop (no vector kernels), so tests can compare.
void DecodeDeltaPortable(DeltaState *state, uint8_t *data, size_t size);

}  // namespace veskrd
