// Bzip2Decoder.h -- the BZip2 coder (method 0x040202).
//
// One coder input may hold several bzip2 streams one after another ("BZh"
// and a level digit, blocks, an end-of-stream record with the combined
// CRC); their outputs are joined. The coder takes no property bytes: any
// that the header carries are ignored, since every parameter (the block
// size above all) is in the stream itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

// Creates the coder. Its block buffer is taken when a stream header names
// the block size: 9 bytes per block entry, for at most
// min(level * 100000, what setup.outputSize bytes of output can need).
[[nodiscard]] CoderResult CreateBzip2Coder(const CoderSetup &setup, StreamCoder **coder);

// The checksum bzip2 puts on blocks: CRC-32 with polynomial 0x04C11DB7,
// most significant bit first (not reflected). Continues a register that
// starts at 0xFFFFFFFF; the block CRC is the complement of the final value.
[[nodiscard]] uint32_t Bzip2CrcUpdate(uint32_t reg, const uint8_t *data, size_t size);

// The 512 gaps between the bytes whose low bit a randomised block flips
// (the first flip is at gap[0] - 2, each further one gap[k] after the last;
// the table repeats).
[[nodiscard]] const uint16_t *Bzip2RandomGaps();

}  // namespace veskrd
