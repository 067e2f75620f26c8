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

}  // namespace veskrd
