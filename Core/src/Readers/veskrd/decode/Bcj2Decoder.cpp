#include "Bcj2Decoder.h"
namespace veskrd {
int32_t DecodeBcj2(const uint8_t *, uint64_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t, const uint8_t *,
                   uint64_t, uint8_t *, uint64_t) {
    return 1;
}
}  // namespace veskrd
