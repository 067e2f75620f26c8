// FilterCoder.h -- the in-place filters as stream coders: the branch
// converters (x86, PowerPC, IA-64, ARM, ARM-Thumb, SPARC, ARM64, RISC-V),
// the byte-order filters SWAP2 and SWAP4, and Delta.
//
// Each filter's output is as long as its input. The coder moves input into
// the output it is given and converts it there; only the few bytes at the end
// of a piece that do not yet form a whole instruction (at most 15) wait in
// the coder for the next piece, and at the end of the stream they are passed
// on unconverted. The same path serves both output disciplines: nothing the
// filter produced is ever read back, so it needs no window.
#pragma once

#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

// True for the method ids CreateFilterCoder accepts: kMethodBcj and
// kMethodBcjShort, the long and short ids of PowerPC, IA-64, ARM, ARM-Thumb
// and SPARC, kMethodArm64, kMethodRiscV, kMethodSwap2, kMethodSwap4 and
// kMethodDelta.
[[nodiscard]] bool IsFilterMethod(uint64_t methodId);

// Creates the coder for methodId from setup (see StreamCoder.h).
// Properties: the branch converters take none or a 4-byte little-endian
// start offset, which for RISC-V must be even; x86 ignores its properties
// (any length, as the reader always has); SWAP2 and SWAP4 take none; Delta
// takes exactly one byte, the distance minus 1. Other lengths, odd RISC-V
// starts,
// and ids IsFilterMethod rejects, give Unsupported; a refused allocation
// gives OutOfMemory.
//
// The coder produces at most setup.outputSize bytes: input beyond that is a
// DataError. It reports StreamEnd once all its output is out and no more
// input can follow (inputEnd, or setup.outputSize bytes taken in); a stream
// cut short ends short, and the caller compares the sizes.
[[nodiscard]] CoderResult CreateFilterCoder(uint64_t methodId, const CoderSetup &setup, StreamCoder **coder);

}  // namespace veskrd
