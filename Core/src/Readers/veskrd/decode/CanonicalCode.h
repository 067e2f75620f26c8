// CanonicalCode.h -- what the prefix-code table builders share: stepping
// through a canonical code in the bit-reversed form a least-significant-bit
// first reader sees, and sizing the subtable under a root prefix.
#pragma once

#include <stdint.h>

namespace veskrd {

// The canonical code after code (len bits, stored bit-reversed as the bit
// reader sees it): one is added at the code's last bit, which is the
// highest bit of the reversed form.
inline uint32_t NextReversedCode(uint32_t code, uint32_t len) {
    uint32_t bit = 1u << (len - 1);
    while ((code & bit) != 0) {
        code ^= bit;
        bit >>= 1;
    }
    return code | bit;
}

// The index bits of a new subtable whose first code is len bits long, with
// rootBits of it in the root: as deep as the longest code under this
// prefix, given lengthCount[l], the codes of each length l still to come
// (they fill its slots in order).
inline uint32_t SubtableBits(const uint32_t *lengthCount, uint32_t len, uint32_t rootBits, uint32_t maxLength) {
    uint32_t subBits = len - rootBits;
    int32_t slots = 1 << subBits;
    for (uint32_t l = len;; ++l) {
        slots -= static_cast<int32_t>(lengthCount[l]);
        if (slots <= 0 || l == maxLength)
            break;
        ++subBits;
        slots <<= 1;
    }
    return subBits;
}

}  // namespace veskrd
