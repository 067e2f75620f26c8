// Lzma2Decoder.h -- the LZMA2 coder (method 21).
//
// LZMA2 wraps LZMA in chunks: stored chunks and LZMA chunks of at most
// 2 MiB unpacked and 64 KiB packed, each LZMA chunk with a fresh range
// coder and optionally a reset of the symbol state, new lc/lp/pb, or a reset
// of the window. The coder checks the order of the chunks and that every
// chunk ends exactly at its sizes; the stream ends with a 0 control byte.
#pragma once

#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

// The dictionary size named by the property byte (0..40), or 0 for a byte
// above 40.
[[nodiscard]] uint32_t Lzma2DictionarySize(uint8_t property);

// One property byte of at most 40, otherwise Unsupported. The window is
// min(dictionary size, setup.outputSize): the output buffer itself in
// linear-output mode, a block of the coder's own in pieces mode.
[[nodiscard]] CoderResult CreateLzma2Coder(const CoderSetup &setup, StreamCoder **coder);

// The most bytes the coder holds with its output in pieces: its state and a
// window of min(dictionary, outputSize) bytes. 0 for properties it refuses.
[[nodiscard]] uint64_t Lzma2CoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);

// Starts a coder made by CreateLzma2Coder in linear-output mode afresh for a
// stream of outputSize bytes (at most the size it was made for), as if just
// created: the next chunk must reset the window. Takes nothing from the host,
// so a worker thread may call it on a coder of its own.
void RestartLzma2Coder(StreamCoder *coder, uint64_t outputSize);

}  // namespace veskrd
