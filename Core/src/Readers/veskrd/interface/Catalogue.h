// Catalogue.h -- archive and entry information for the host.
#pragma once

#include "ArchiveHandle.h"

namespace veskrd {

[[nodiscard]] int32_t GetArchiveInfo(ArchiveHandle *handle, ArchiveInfo *info, void *reserved);
[[nodiscard]] int32_t GetEntryInfo(ArchiveHandle *handle, int32_t index, EntryInfo *info, EntryInfoRequest *request);

}  // namespace veskrd
