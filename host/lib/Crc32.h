/*
 * Crc32.h -- CRC-32 (the reflected 0xEDB88320 polynomial, as in 7z archives)
 * for the host's checking sink and the command-line tool.
 *
 * The host keeps its own copy so that a check made by the host does not go
 * through the code it is checking.
 */
#ifndef VESKHOST_CRC32_H
#define VESKHOST_CRC32_H

#include <cstddef>
#include <cstdint>

namespace veskhost {

/* Continues a CRC-32: pass 0 for the first piece, then the previous result.
 * Thread-safe (the tables are built at compile time). */
uint32_t crc32Update(uint32_t crc, const void *data, size_t size);

/* CRC-32 of one buffer. */
inline uint32_t crc32(const void *data, size_t size) { return crc32Update(0, data, size); }

}  // namespace veskhost

#endif
