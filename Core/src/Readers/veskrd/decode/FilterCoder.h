// FilterCoder.h -- the in-place filters as stream coders: the branch
// converters (x86, PowerPC, IA-64, ARM, ARM-Thumb, SPARC, ARM64, RISC-V),
// SWAP2 and SWAP4, Delta, and any filter given as a starter and a converter
// (see MethodRegistry.h).
//
// Each filter's output is as long as its input. The coder moves input into
// the output it is given and converts it there; only the few bytes at the end
// of a piece that do not yet form a whole instruction (at most 15) wait in
// the coder for the next piece, and at the end of the stream they are passed
// on unconverted. The same path serves both output disciplines: nothing the
// filter produced is ever read back, so it needs no window.
#pragma once

#include <stdint.h>

#include "DeltaFilter.h"
#include "StreamCoder.h"

namespace veskrd {

// What an in-place filter keeps between pieces.
struct FilterState {
    uint32_t position;  // stream position (plus start offset) of the first byte not yet converted
    uint32_t word;      // a converter's own small state (x86: the recent-prefix mask)
    DeltaState delta;   // Delta's distance and history
};

// Reads the filter's property bytes into a zeroed state: Ok, or Unsupported
// for bytes the filter does not accept.
using FilterStartFn = CoderResult (*)(FilterState *state, const uint8_t *properties, uint32_t size);

// Converts data[0, size), whose first byte is at state->position, in place,
// and returns how many leading bytes are final. The others (fewer than one
// instruction) come again at the front of the next piece; at the end of the
// stream they pass on as they are. The coder advances the position.
using FilterConvertFn = size_t (*)(FilterState *state, uint8_t *data, size_t size);

// An in-place filter as a method row holds it.
struct FilterMethod {
    FilterStartFn start;
    FilterConvertFn convert;
};

// Starters: no property bytes or a 4-byte little-endian start offset (the
// branch converters); the same with an even start (RISC-V); none at all
// (SWAP2, SWAP4); any bytes, not looked at (x86, as the reader always has);
// exactly one byte, the distance minus 1 (Delta).
[[nodiscard]] CoderResult StartBranchFilter(FilterState *state, const uint8_t *properties, uint32_t size);
[[nodiscard]] CoderResult StartRiscVFilter(FilterState *state, const uint8_t *properties, uint32_t size);
[[nodiscard]] CoderResult StartWithoutProperties(FilterState *state, const uint8_t *properties, uint32_t size);
[[nodiscard]] CoderResult StartIgnoringProperties(FilterState *state, const uint8_t *properties, uint32_t size);
[[nodiscard]] CoderResult StartDeltaFilter(FilterState *state, const uint8_t *properties, uint32_t size);

// Converters over the kernels of X86Converter.h and DeltaFilter.h; a kernel
// of the branch-converter form (data, size, position) becomes one through
// ConvertBranch.
size_t ConvertX86Filter(FilterState *state, uint8_t *data, size_t size);
size_t ConvertDeltaFilter(FilterState *state, uint8_t *data, size_t size);
template <size_t (*convert)(uint8_t *data, size_t size, uint32_t position)>
size_t ConvertBranch(FilterState *state, uint8_t *data, size_t size) {
    return convert(data, size, state->position);
}

// Creates the coder for a filter (see StreamCoder.h). Properties the
// filter's starter refuses give Unsupported; a refused allocation gives
// OutOfMemory.
//
// The coder produces at most setup.outputSize bytes: input beyond that is a
// DataError. It reports StreamEnd once all its output is out and no more
// input can follow (inputEnd, or setup.outputSize bytes taken in); a stream
// cut short ends short, and the caller compares the sizes.
[[nodiscard]] CoderResult CreateFilterCoder(const FilterMethod &filter, const CoderSetup &setup,
                                            StreamCoder **coder);

// The same by method id (IsFilterMethod, CreateFilterCoder(methodId, ...))
// is in MethodRegistry.h, which owns the rows.

}  // namespace veskrd
