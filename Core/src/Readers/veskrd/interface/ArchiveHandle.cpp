#include "ArchiveHandle.h"
namespace veskrd {
ArchiveHandle *OpenArchive(HostStream *, HostContext *, uint32_t, void *, OpenOptionList *, int32_t *status) {
    *status = StatusUnsupported;
    return nullptr;
}
void CloseArchive(ArchiveHandle *) {}
int32_t ReopenDatabase(ArchiveHandle *) { return E_NOTIMPL_; }
void CurrentPassword(const ArchiveHandle *handle, const uint8_t **bytes, uint32_t *length) {
    *bytes = nullptr;
    *length = 0;
    if (handle->candidateCount > 0 && handle->candidates[handle->currentCandidate] != nullptr) {
        *bytes = handle->candidates[handle->currentCandidate]->data;
        *length = handle->candidates[handle->currentCandidate]->length;
    }
}
}  // namespace veskrd
