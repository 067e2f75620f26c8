// FolderDecoder.h -- runs a folder's coders over its packed streams.
#pragma once

#include <stdint.h>

struct ArchiveHandle;  // the state of one open archive (interface/ArchiveHandle.h)

namespace veskrd {

struct Folder;

// Receives the pieces of a folder's output in spill mode, in order from the
// start, and writes them to the handle's spill stream. When the folder ends
// in the x86 branch converter the writer converts each piece first, carrying
// the converter's state and its last unconverted bytes to the next piece.
// It keeps a CRC-32 register and a count of the bytes that reached the stream.
struct SpillWriter {
    ArchiveHandle *handle;
    bool convertX86;
    uint32_t x86State;
    uint32_t x86Position;  // stream position of stage[0]
    uint8_t *stage;        // kTransferBufferSize + 8 bytes, when converting
    uint32_t staged;       // bytes held in stage
    uint32_t crc;          // register, preset 0xFFFFFFFF
    uint64_t written;
};

// Hands one piece on. Returns 0, or StatusTempStreamError when the spill
// stream refuses a write. A piece of 0 bytes is passed to the stream as well.
[[nodiscard]] int32_t SpillWriterPut(SpillWriter *writer, const uint8_t *data, uint32_t size);

// What a spill-mode run delivered to the spill stream.
struct SpillResult {
    uint32_t crc;      // CRC-32 of all bytes written
    uint64_t written;  // number of bytes written
};

// Checks the folder's shape: 0, StatusPasswordError or StatusUnsupported.
[[nodiscard]] int32_t CheckFolderSupported(const Folder *folder);

// Sum of the first p packed sizes (wrapping).
[[nodiscard]] uint64_t PackedStreamOffset(const uint64_t *packSizes, uint32_t p);

// Decodes the folder. packSizes is the folder's own run of packed sizes and
// packed the folder's packed streams back to back. In memory mode output
// takes outputSize bytes; in spill mode (handle->spillMode 1) output is the
// transfer buffer of outputSize bytes and the whole output goes to the spill
// stream, described in *spillResult. Returns a host status.
[[nodiscard]] int32_t DecodeFolder(ArchiveHandle *handle, const uint64_t *packSizes, const Folder *folder,
                                   uint8_t *packed, uint64_t folderUnpackSize, uint8_t *output,
                                   uint64_t outputSize, SpillResult *spillResult = nullptr);

}  // namespace veskrd
