// BranchConverters.h -- the branch converters for processors other than x86:
// PowerPC, IA-64, ARM, ARM-Thumb, SPARC, ARM64 and RISC-V; and the byte-order
// filters SWAP2 and SWAP4, which have the same shape.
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
//               than one instruction: 3 at most, 15 for IA-64, 7 for
//               RISC-V) must be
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
//
// RISC-V. The encoder turned two things into absolute addresses: JAL with
// rd x1 or x5 (its 20-bit target over 2, stored high part first in the
// immediate bits) and AUIPC followed by an instruction that reads the AUIPC
// register (stored as AUIPC x2 carrying the second instruction's low 20
// bits, then the target address big-endian). A real AUIPC x2 that would look
// like such a pair was stored in a disguised form instead. The converter
// scans even positions (instructions may be 16 or 32 bits long) and only
// where 8 bytes remain, so it keeps at most 7 bytes back. After a converted
// JAL it steps 4 bytes, after a pair or a disguised word 8, after AUIPC x0 or
// an x2 that is no pair 4, after any other unpaired AUIPC 6, elsewhere 2:
// those steps decide which positions are looked at, so they are part of the
// format. position is the stream position plus the start offset (modulo
// 2^32); it must be even.
//
// SWAP2 exchanges the bytes of each 2-byte group, SWAP4 reverses each 4-byte
// group, counted from the start of the stream; a shorter group at the end
// passes unchanged. position is not used.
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
size_t ConvertRiscVBranches(uint8_t *data, size_t size, uint32_t position);
size_t ConvertSwap2(uint8_t *data, size_t size, uint32_t position);
size_t ConvertSwap4(uint8_t *data, size_t size, uint32_t position);

// The same conversions without the vector search.
size_t ConvertPowerPcBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArmBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArmThumbBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertSparcBranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertArm64BranchesPortable(uint8_t *data, size_t size, uint32_t position);
size_t ConvertRiscVBranchesPortable(uint8_t *data, size_t size, uint32_t position);

}  // namespace veskrd
