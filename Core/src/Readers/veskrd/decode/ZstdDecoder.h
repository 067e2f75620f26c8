// ZstdDecoder.h -- the ZSTD coder (method 04 F7 11 01): Zstandard frames
// as third-party 7z writers store them.
//
// The packed stream is a run of Zstandard frames, with or without skippable
// frames (magic 0x184D2A50..0x184D2A5F, a u32le size, that many bytes of user
// data) between them. Each frame decodes on its own, with its own window and
// no history from the frames before it; the outputs are appended. The stream
// ends where the packed bytes end: the coder reports StreamEnd only when the
// input has ended exactly at a frame boundary and the output is complete.
//
// What it decodes: raw, RLE and compressed blocks; literals raw, RLE and
// Huffman-coded in one or four streams, with a new or the previous tree;
// sequences with predefined, RLE, FSE-compressed and repeated tables;
// repeat offsets; Frame_Content_Size (checked against what the frame gives)
// and Content_Checksum (the low 32 bits of the XXH64 of the frame's output,
// checked; a mismatch is a DataError). A frame that names a dictionary
// (a nonzero Dictionary_ID) is Unsupported: the 7z container has no place to
// carry one. Reserved bits or block types, and every table, count, offset or
// size that breaks the format, are DataErrors; so is output beyond
// CoderSetup::outputSize, or a stream that ends before it.
//
// Property bytes (five in every known writer: the library's version and the
// compression level) do not change how the stream decodes and are ignored.
//
// Memory. In linear output the caller's buffer is the window; with output in
// pieces the coder keeps a window of min(frame window, what is left of the
// output) plus two blocks (256 KiB at most) in one buffer, reused by the
// next frame when it is large enough. Windows above kZstdMaxWindow are
// Unsupported in that mode. Fixed state (tables, the literal buffer of one
// block) is about 150 KiB; a compressed block that arrives in pieces is
// gathered in a buffer of at most 128 KiB.
#pragma once

#include "StreamCoder.h"

namespace veskrd {

// The largest window the coder keeps for output in pieces: 1 GiB (writers
// use 8 MiB by default and at most 128 MiB without long-distance options).
constexpr uint64_t kZstdMaxWindow = 1ull << 30;

[[nodiscard]] CoderResult CreateZstdCoder(const CoderSetup &setup, StreamCoder **coder);

// The most the coder takes for an output of outputSize bytes in pieces
// (the properties say nothing of the window, which each frame declares).
[[nodiscard]] uint64_t ZstdCoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);

// The processor variant the compressed blocks decode with: "bmi2" where the
// processor has BMI1 and BMI2 (and the features switch leaves them on),
// "portable" otherwise.
[[nodiscard]] const char *ZstdVariantInUse();

// XXH64 of size bytes with the given seed (what frames carry as their
// content checksum, with seed 0).
[[nodiscard]] uint64_t Xxh64(const uint8_t *data, size_t size, uint64_t seed);

}  // namespace veskrd
