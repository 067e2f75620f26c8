// BranchConverters.h -- the branch converters for processors other than x86:
// PowerPC, IA-64, ARM, ARM-Thumb, SPARC and ARM64.
//
// Each undoes, in place, a filter that turned the relative targets of call
// instructions into absolute addresses before compression. All share one
// shape:
//
//   size_t ConvertXxxBranches(uint8_t *data, size_t size, uint32_t position)
//
//   data, size  the bytes to convert, rewritten in place.
//   position    the stream position of data[0] plus the coder's start offset
//               (arithmetic modulo 2^32).
//   returns     how many leading bytes are final. The bytes after them (fewer
//               than one instruction: 3 at most, 15 for IA-64) must be
//               presented again, at the start of the next piece with
//               position advanced by the result; at the end of the stream
//               they are passed on as they are.
//
// Apart from the position the converters keep no state, so converting a
// stream in pieces this way gives the same bytes as one call over all of it.
// They never read or write outside [data, data + size).
//
// Where SSE2 is available the buffer is searched 64 bytes at a time and only
// the instructions found go through the scalar rewrite; the Portable forms
// are the plain word-at-a-time loops, built on every machine so tests can
// compare the two.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace veskrd {

size_t ConvertPowerPcBranches(uint8_t *data, size_t size, uint32_t position);
size_t ConvertIa64Branches(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArmBranches(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArmThumbBranches(uint8_t *data, size_t size, uint32_t position);
size_t ConvertSparcBranches(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArm64Branches(uint8_t *data, size_t size, uint32_t position);

// The same conversions without the vector search.
size_t ConvertPowerPcBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArmBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArmThumbBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertSparcBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArm64BranchesPortable(uint8_t *data, size_t size, uint32_t position);

}  // namespace veskrd
