// Placeholder until the decoder lands: every stream is a data error.
#include "LzmaDecoder.h"
namespace veskrd {
int32_t DecodeLzmaCoder(ArchiveHandle *, const Coder *, const uint8_t *, uint64_t, uint64_t, uint8_t *, uint64_t,
                        SpillWriter *) {
    return 1;
}
}  // namespace veskrd
