// SelfExtractor.h -- finding an archive appended to a Windows executable.
#pragma once

#include "../ground/HostServices.h"

namespace veskrd {

// Walks the executable's headers, and when a 7z (or RAR) archive follows its
// sections, copies it from its first byte to the end of the input into a
// temporary stream stored at *sfxStream (owned by the caller's handle from
// the moment it is made). Returns 0, StatusDataError or StatusTempStreamError.
[[nodiscard]] int32_t ScanSelfExtractor(HostContext *context, HostStream *input, HostStream **sfxStream);

}  // namespace veskrd
