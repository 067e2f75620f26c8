#include "SelfExtractor.h"
namespace veskrd {
int32_t ScanSelfExtractor(HostContext *, HostStream *, HostStream **) { return StatusDataError; }
}  // namespace veskrd
