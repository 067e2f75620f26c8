// Bcj2Decoder.h -- the four-stream x86 branch decoder (BCJ2, method 0x0303011B).
#pragma once

#include <stdint.h>

namespace veskrd {

// Merges the main, call, jump and range-coded streams into output. main may
// lie in the tail of output (the write position never passes the read
// position). Returns 0 when the output is complete, 1 on a data error.
[[nodiscard]] int32_t DecodeBcj2(const uint8_t *main, uint64_t mainSize, const uint8_t *call, uint64_t callSize,
                                 const uint8_t *jump, uint64_t jumpSize, const uint8_t *rangeCoded,
                                 uint64_t rangeCodedSize, uint8_t *output, uint64_t outputSize);

}  // namespace veskrd
