// Crc32.cpp -- CRC-32 through zlib where the build has it (its crc32 is the
// fastest at hand, folding with carry-less multiplication on current CPUs),
// else slicing-by-8 with tables built at compile time.
#include "Crc32.h"

#include <array>
#include <cstring>

#if VESKHOST_HAVE_ZLIB
#include <zlib.h>
#endif

namespace veskhost {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t crc32Update(uint32_t crc, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
#if VESKHOST_HAVE_ZLIB
    uLong z = crc;
    while (size > 0) {
        // zlib counts in uInt: hand it at most 1 GiB at a time.
        uInt piece = static_cast<uInt>(size < (1u << 30) ? size : (1u << 30));
        z = ::crc32(z, p, piece);
        p += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(z);
#else
    uint32_t c = ~crc;
    while (size >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= c;
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- > 0)
        c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
#endif
}

}  // namespace veskhost
