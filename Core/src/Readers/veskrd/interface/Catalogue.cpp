#include "Catalogue.h"
namespace veskrd {
int32_t GetArchiveInfo(ArchiveHandle *, ArchiveInfo *, void *) { return StatusArchiveError; }
int32_t GetEntryInfo(ArchiveHandle *, int32_t, EntryInfo *, EntryInfoRequest *) { return StatusBadIndex; }
}  // namespace veskrd
