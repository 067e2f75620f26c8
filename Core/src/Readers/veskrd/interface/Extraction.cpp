#include "Extraction.h"
namespace veskrd {
int32_t ExtractEntry(ArchiveHandle *, int32_t, HostStream *, void *, void *, void *) { return StatusBadIndex; }
}  // namespace veskrd
