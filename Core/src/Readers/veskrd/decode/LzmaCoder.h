// LzmaCoder.h -- the LZMA coder (method 0x030101) behind the StreamCoder
// interface, over the kernel of LzmaDecoder.h.
//
// The window is min(dictionary size, coder output size). With linear output
// the output buffer is the window (memory mode) and the coder allocates no
// window at all, however its input comes; otherwise it keeps its own window
// and copies each run out of it. Either way it decodes with the kernel's
// window form, LzmaDecodeInWindow, as the LZMA2 coder does.
//
// Input in pieces: while more input may follow, each call decodes with the
// kernel's piece form (LzmaDecodeInWindowFromPiece), which stops before a
// symbol could need a byte the piece has not got, so a failing call is
// always damage; it asks for more input (returns Ok with no progress) while
// fewer than kLzmaMinPieceInput bytes are at hand.
#pragma once

#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

constexpr uint32_t kLzmaMinPieceInput = 4096;

// Where the coder keeps its window in linear output. TargetWhenPossible uses
// the output buffer when it can; tests force the separate window to check
// that both give the same result.
enum class LzmaWindowChoice : uint8_t { TargetWhenPossible, SeparateWindow };

// Properties the kernel does not accept (fewer than five bytes, a first byte
// of 225 or more) give DataError, as a damaged stream does.
[[nodiscard]] CoderResult CreateLzmaCoder(const CoderSetup &setup, StreamCoder **coder);

// The most bytes the coder holds with its output in pieces: its state, the
// probabilities and a window of min(dictionary, outputSize) bytes. 0 for
// properties it refuses.
[[nodiscard]] uint64_t LzmaCoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);
[[nodiscard]] CoderResult CreateLzmaCoderWithWindow(const CoderSetup &setup, LzmaWindowChoice choice,
                                                    StreamCoder **coder);

// Decodes a whole stream in memory into output (outputSize bytes exactly),
// through the coder with linear output. For tests, benchmarks and fuzzing.
[[nodiscard]] CoderResult DecodeLzmaInMemory(HostContext *host, const uint8_t *properties, uint32_t propertiesSize,
                                             const uint8_t *input, uint64_t inputSize, uint8_t *output,
                                             uint64_t outputSize, LzmaWindowChoice choice);

}  // namespace veskrd
