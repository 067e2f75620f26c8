#include "X86Converter.h"
namespace veskrd {
uint64_t ConvertX86Branches(uint8_t *, uint64_t, uint32_t, uint32_t *) { return 0; }
}  // namespace veskrd
