// Bzip2Decoder.h -- the BZip2 coder (method 0x040202).
//
// One coder input may hold several bzip2 streams one after another ("BZh"
// and a level digit, blocks, an end-of-stream record with the combined
// CRC); their outputs are joined. The coder takes no property bytes: any
// that the header carries are ignored, since every parameter (the block
// size above all) is in the stream itself.
//
// The coder ends (StreamEnd) after a stream's end record when the input
// ends there or goes on with anything but "BZh"; such trailing bytes are
// left unread (inputPos stops at the end of the last stream when that end
// came in the same call). "BZh" followed by anything but a level digit, or
// a stream cut short, is a data error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

// Creates the coder. Its block buffer is taken when a stream header names
// the block size: 6 bytes per block entry (plus 64 KiB for blocks of 65536
// entries or more), for at most min(level * 100000, what setup.outputSize
// bytes of output can need).
[[nodiscard]] CoderResult CreateBzip2Coder(const CoderSetup &setup, StreamCoder **coder);

// The most bytes the coder holds: its state and a block buffer for the
// largest block level 9 allows or a little more than outputSize, whichever
// is smaller. Properties are not looked at.
[[nodiscard]] uint64_t Bzip2CoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);

// The checksum bzip2 puts on blocks: CRC-32 with polynomial 0x04C11DB7,
// most significant bit first (not reflected). Continues a register that
// starts at 0xFFFFFFFF; the block CRC is the complement of the final value.
[[nodiscard]] uint32_t Bzip2CrcUpdate(uint32_t reg, const uint8_t *data, size_t size);

// The 512 gaps between the bytes whose low bit a randomised block flips
// (the first flip is at gap[0] - 2, each further one gap[k] after the last;
// the table repeats).
[[nodiscard]] const uint16_t *Bzip2RandomGaps();

// ---- Single blocks ----
//
// Blocks of a stream decode independently of each other: a block is its
// Huffman-coded transform and its own CRC. The block-parallel decoder finds
// them and decodes them apart, on other threads, with the functions below.

// Makes a coder from CreateBzip2Coder decode single blocks of streams whose
// level digit is digit (1..9): takes its block buffer from the host, so it
// is called on the thread that may call the host. Its checks are those of
// the whole-stream coder made with the same CoderSetup.
[[nodiscard]] CoderResult PrepareBzip2Blocks(StreamCoder *coder, uint32_t digit);

// The level digit a prepared coder decodes blocks of.
[[nodiscard]] uint32_t Bzip2BlockLevel(const StreamCoder *coder);

enum class Bzip2BlockVerdict : uint8_t {
    Ok,         // the block decoded whole and matched its stored CRC
    Bad,        // not a block, damaged, or its CRC does not match
    NeedRoom,   // the block's output is larger than the room given
    NeedInput,  // the block goes on past the input given (only without inputEnd)
};

struct Bzip2BlockResult {
    size_t produced;  // bytes of output written
    uint32_t crc;     // the block's stored CRC (Ok only)
    uint64_t endBit;  // the bit after the block's last, counted from input[0]'s first (Ok only)
};

// Decodes the one block whose 48-bit block signature starts at bit startBit
// (0..7, most significant first) of input[0] into output. Calls nothing of
// the host's: any thread may run it on a coder of its own.
[[nodiscard]] Bzip2BlockVerdict DecodeBzip2Block(StreamCoder *coder, const uint8_t *input, size_t inputSize,
                                                 uint32_t startBit, bool inputEnd, uint8_t *output,
                                                 size_t outputSize, Bzip2BlockResult *result);

}  // namespace veskrd
