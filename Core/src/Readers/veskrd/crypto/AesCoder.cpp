#include "AesCoder.h"
#include "../interface/HostServices.h"
namespace veskrd {
int32_t DecodeAesCoder(ArchiveHandle *, const Coder *, uint32_t, uint8_t *) { return E_FAIL_; }
void FreeAesKeyCache(ArchiveHandle *) {}
}  // namespace veskrd
