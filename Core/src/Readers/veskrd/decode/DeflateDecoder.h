// DeflateDecoder.h -- the Deflate coder (method 0x040108) and its 64 KiB
// window variant Deflate64 (method 0x040109).
//
// Both are StreamCoders. In linear output the caller's buffer is the window
// and nothing beyond the coder's state (a few tables, about 16 KiB) is
// allocated; with output in pieces the coder keeps a window of twice the
// format's history (32 KiB for Deflate, 64 KiB for Deflate64), or just the
// whole output when that is smaller.
//
// Deflate64 is Deflate with three differences: a 65,536-byte history, length
// code 285 meaning a base length of 3 with 16 extra bits (lengths 3..65,538)
// instead of the fixed 258, and distance codes 30 and 31 in use (14 extra
// bits, bases 32,769 and 49,153).
//
// Property bytes: the format defines none. Any that are present are ignored;
// they cannot change how the stream decodes, and the folder's CRC still
// checks the output.
//
// Where a stream ends. The coder reports StreamEnd after the end-of-block
// code of the block marked final, with io->inputPos just after the byte that
// holds that code's last bit. Bytes after it are not part of the stream: the
// coder does not read them and gives them no meaning; the caller decides
// whether a packed stream may carry them. A final block that ends before
// CoderSetup::outputSize bytes have come out is a DataError, as is a stream
// that would produce more than outputSize bytes.
#pragma once

#include "StreamCoder.h"

namespace veskrd {

[[nodiscard]] CoderResult CreateDeflateCoder(const CoderSetup &setup, StreamCoder **coder);
[[nodiscard]] CoderResult CreateDeflate64Coder(const CoderSetup &setup, StreamCoder **coder);

// The most bytes each coder holds with its output in pieces: its state and
// min(outputSize, twice the history) bytes of window (history 32 KiB for
// Deflate, 64 KiB for Deflate64). Properties are not looked at.
[[nodiscard]] uint64_t DeflateCoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);
[[nodiscard]] uint64_t Deflate64CoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);

}  // namespace veskrd
