#include "FolderDecoder.h"
#include "../interface/HostServices.h"
namespace veskrd {
int32_t SpillWriterPut(SpillWriter *, const uint8_t *, uint32_t) { return StatusTempStreamError; }
}  // namespace veskrd
