// RiscVEncoder.cpp -- the RISC-V filter's encoder (see RiscVEncoder.h). Each
// case writes the stored words the decoder's matching case turns back, and
// steps on as far as the decoder will on the stored bytes.
#include "RiscVEncoder.h"

namespace vesktest {
namespace {

uint32_t Le(const uint8_t *p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void PutLe(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (8 * k));
}
void PutBe(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (24 - 8 * k));
}

}  // namespace

std::vector<uint8_t> RiscVEncode(const std::vector<uint8_t> &code, uint32_t start) {
    std::vector<uint8_t> b = code;
    const size_t n = b.size();
    size_t i = 0;
    while (i + 8 <= n) {
        uint8_t *p = b.data() + i;
        const uint32_t pc = start + uint32_t(i);
        if (p[0] == 0xEF && (p[1] & 0x0D) == 0) {
            // JAL ra / t0: the J-type offset, then the target / 2, high part first.
            const uint32_t w = Le(p);
            const uint32_t offset = ((w >> 31) & 1) << 20 | ((w >> 21) & 0x3FF) << 1 | ((w >> 20) & 1) << 11 |
                                    (w & 0xFF000);
            const uint32_t a = ((pc + offset) >> 1) & 0xFFFFF;
            p[1] = uint8_t((p[1] & 0x0F) | (a >> 16) << 4);
            p[2] = uint8_t(a >> 8);
            p[3] = uint8_t(a);
            i += 4;
            continue;
        }
        if ((p[0] & 0x7F) != 0x17) {
            i += 2;
            continue;
        }
        const uint32_t w1 = Le(p), w2 = Le(p + 4), r = (w1 >> 7) & 31;
        if (r == 2) {
            const uint32_t s = w1 >> 27;
            if (((w1 >> 12) & 3) == 3 && s != 0 && s != 2) {
                // Would read as a converted pair: disguised, keyed by s.
                PutLe(p, 0x17 | s << 7 | (w2 & 0xFFFFF000u));
                PutLe(p + 4, (w1 >> 12) | (w2 & 0xFFF) << 20);
                i += 8;
            } else {
                i += 4;
            }
        } else if (r == 0) {
            i += 4;
        } else if ((w2 & 3) == 3 && ((w2 >> 15) & 31) == r) {
            // AUIPC and a user of its register: AUIPC x2 with the user's low
            // bits, then the address, big-endian.
            const uint32_t target = pc + (w1 & 0xFFFFF000u) + uint32_t(int32_t(w2) >> 20);
            PutLe(p, 0x117 | (w2 & 0xFFFFF) << 12);
            PutBe(p + 4, target);
            i += 8;
        } else {
            i += 6;
        }
    }
    return b;
}

}  // namespace vesktest
