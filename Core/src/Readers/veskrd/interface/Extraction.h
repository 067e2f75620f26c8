// Extraction.h -- writing an entry's bytes to a host sink, with the folder
// cache and spill mode.
#pragma once

#include "ArchiveHandle.h"

namespace veskrd {

[[nodiscard]] int32_t ExtractEntry(ArchiveHandle *handle, int32_t index, HostStream *sink, void *reserved0,
                                   void *reserved1, void *reserved2);
// One attempt with the current password candidate.
[[nodiscard]] int32_t ExtractFile(ArchiveHandle *handle, int32_t fileIndex, HostStream *sink);
// Brings the file's folder into the cache; gives the file's offset inside
// the unpacked folder and its size.
[[nodiscard]] int32_t PrepareEntryData(ArchiveHandle *handle, int32_t fileIndex, uint64_t *offset, uint64_t *size);

}  // namespace veskrd
