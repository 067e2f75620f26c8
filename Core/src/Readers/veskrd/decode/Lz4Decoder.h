// Lz4Decoder.h -- the LZ4 coder (method 04 F7 11 04): a run of LZ4 frames,
// each of which may sit behind skippable frames.
//
// The packed stream is decoded frame after frame until it is used up; the
// outputs follow each other. A frame is the magic 0x184D2204, a descriptor
// (version 01; independent or linked blocks; block checksums, content size
// and content checksum as its flags say; a maximum block size of 64 KiB,
// 256 KiB, 1 MiB or 4 MiB; the descriptor's own check byte), then blocks,
// each stored or LZ4-compressed, then the end mark and the content checksum.
// A skippable frame (magic 0x184D2A50 to 0x184D2A5F, a 32-bit length, that
// many bytes) is passed over wherever a frame may start.
//
// Checks, each a DataError when it fails: the magic, the version and the
// reserved bits, the descriptor's check byte, a block larger than the frame
// allows (stored or decoded), every length, offset and end of a compressed
// block, the block checksums, the content checksum, the content size when
// the frame gives one (a stored size of 0 counts as none, as for liblz4,
// whose frame functions use 0 for an unknown size), and any byte after the
// last frame that does not start
// a frame. A frame that names a dictionary is Unsupported: the dictionary is
// not in the archive. Legacy frames (magic 0x184C2102) are not decoded; no
// 7z writer makes them, and they are a DataError like any other unknown
// magic.
//
// Memory. A compressed block is decoded where it lies when the whole of it
// is in the input at once, and otherwise gathered into a buffer of at most
// the frame's block size plus its checksum. A compressed block longer than
// any block of the output still to come could be (its literals and their
// length bytes) is a DataError before anything is gathered. In linear output the caller's
// buffer is the window. With output in pieces, blocks of an independent frame
// are decoded straight into the caller's room when it holds a whole block;
// otherwise they go through a window of one block, plus 64 KiB of history
// for a frame of linked blocks, each no larger than the coder's output.
//
// Property bytes are not needed to decode (writers store their library's
// version and the level there) and are not looked at.
//
// The coder reports StreamEnd when a frame has ended and no input follows.
// It never produces more than CoderSetup::outputSize bytes: a frame that
// would is a DataError.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

[[nodiscard]] CoderResult CreateLz4Coder(const CoderSetup &setup, StreamCoder **coder);

// What the coder holds with its output in pieces, for any frame: its state,
// the window (64 KiB and the largest block, each at most the output) and
// the gathered block (no larger than a block of that output can be).
[[nodiscard]] uint64_t Lz4CoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);

// Decodes one LZ4 block, src[0, srcSize), into dst, writing nothing at or
// beyond dst + dstCapacity (bytes after the block's end within that room may
// be overwritten). The history bytes before dst, [dst - history, dst), may
// be copied from; a match that reaches further is an error. On success sets
// *produced and returns true; a block that breaks the format, or that would
// not fit, gives false.
[[nodiscard]] bool DecodeLz4Block(const uint8_t *src, size_t srcSize, uint8_t *dst, size_t dstCapacity,
                                  size_t history, size_t *produced);

}  // namespace veskrd
