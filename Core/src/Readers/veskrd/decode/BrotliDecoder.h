// BrotliDecoder.h -- the Brotli coder (method 0x04F71102).
//
// The packed stream is a run of units, each a 16-byte header followed by one
// complete Brotli stream (RFC 7932):
//
//   u32le 0x184D2A50   (a skippable-frame magic)
//   u32le 8            (bytes of header data that follow)
//   u32le C            (size of the Brotli stream after the header)
//   u16le 0x5242       ("BR")
//   u16le H            (output size in 64 KiB units, a hint; not used)
//
// Each stream is decoded on its own (no history crosses units) and the
// outputs follow one another. A stream must use exactly its C bytes, and the
// packed stream ends right after a unit. A packed stream whose first four
// bytes are not the magic is taken as one bare Brotli stream that runs to the
// end of the packed stream.
//
// Memory: the coder's state (about 25 KiB) and its prefix-code tables, which
// grow with the codes a meta-block declares: a few hundred KiB for what
// encoders write, at most the bound BrotliCoderMemory includes (about 35 MiB
// for a header that declares 256 codes of every kind). In linear
// output the caller's buffer is the window; with output in pieces the coder
// keeps a window of min(1 << WBITS, the output still to come) bytes.
//
// Property bytes (version and level of the writer) are ignored: they cannot
// change how the stream decodes.
//
// A unit or stream that breaks the format, a stream that would produce more
// than CoderSetup::outputSize bytes in all, and a packed stream that ends
// before that many have come out are DataErrors.
#pragma once

#include "StreamCoder.h"

namespace veskrd {

[[nodiscard]] CoderResult CreateBrotliCoder(const CoderSetup &setup, StreamCoder **coder);

// The most the coder takes with output in pieces: its state, a window of at
// most 16 MiB (no more than the output), and the prefix-code tables of the
// largest meta-block header the format allows. The properties say nothing
// about the window, so the bound is the format's.
[[nodiscard]] uint64_t BrotliCoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);

}  // namespace veskrd
