// Crc32.h -- CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320).
#pragma once

#include <stdint.h>

namespace veskrd {

// The process-wide table; valid once BuildCrcTable has returned.
extern uint32_t CrcTable[256];

// Builds the table once per process (thread-safe); later calls only make sure of it.
void BuildCrcTable();

inline uint32_t CrcByteStep(uint32_t reg, uint8_t byte) {
    return (reg >> 8) ^ CrcTable[(reg ^ byte) & 0xFF];
}

// Continues a register (preset 0xFFFFFFFF) over size bytes.
[[nodiscard]] uint32_t CrcUpdate(uint32_t reg, const void *data, uint64_t size);
// The checksum of a buffer: complement of the register after all bytes.
[[nodiscard]] uint32_t CrcOfBuffer(const void *data, uint32_t length);

}  // namespace veskrd
