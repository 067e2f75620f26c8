// Crc32.cpp -- the CRC-32 tables, the portable form and the selector.
//
// The tables are built once per process under pthread_once, so handles
// opened from several threads never see them half-written. Table k holds
// the register contribution of a byte followed by k zero bytes, so sixteen
// bytes are taken per step with sixteen independent lookups ("slicing by
// sixteen"): the register is xored into the first four bytes, and byte i of
// the sixteen indexes table 15 - i. The byte-at-a-time form gives the same
// values and takes the tail.
#include "Crc32.h"

#include <pthread.h>
#include <string.h>

namespace veskrd {

uint32_t CrcTable[256];

namespace {

constexpr int kSlices = 16;
uint32_t g_slices[kSlices][256];
pthread_once_t g_tablesOnce = PTHREAD_ONCE_INIT;

void BuildTablesOnce() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : (r >> 1);
        CrcTable[i] = r;
        g_slices[0][i] = r;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int t = 1; t < kSlices; ++t)
            g_slices[t][i] = (g_slices[t - 1][i] >> 8) ^ CrcTable[g_slices[t - 1][i] & 0xFF];
}

inline uint32_t LoadLe32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint32_t Slice(int table, uint32_t word, int byte) { return g_slices[table][(word >> (8 * byte)) & 0xFF]; }

}  // namespace

void BuildCrcTable() { (void)pthread_once(&g_tablesOnce, BuildTablesOnce); }

uint32_t CrcUpdatePortable(uint32_t reg, const uint8_t *p, size_t size) {
    BuildCrcTable();
    while (size >= 16) {
        const uint32_t w0 = LoadLe32(p) ^ reg, w1 = LoadLe32(p + 4), w2 = LoadLe32(p + 8), w3 = LoadLe32(p + 12);
        reg = Slice(15, w0, 0) ^ Slice(14, w0, 1) ^ Slice(13, w0, 2) ^ Slice(12, w0, 3) ^  //
              Slice(11, w1, 0) ^ Slice(10, w1, 1) ^ Slice(9, w1, 2) ^ Slice(8, w1, 3) ^    //
              Slice(7, w2, 0) ^ Slice(6, w2, 1) ^ Slice(5, w2, 2) ^ Slice(4, w2, 3) ^      //
              Slice(3, w3, 0) ^ Slice(2, w3, 1) ^ Slice(1, w3, 2) ^ Slice(0, w3, 3);
        p += 16;
        size -= 16;
    }
    if (size >= 8) {
        const uint32_t w0 = LoadLe32(p) ^ reg, w1 = LoadLe32(p + 4);
        reg = Slice(7, w0, 0) ^ Slice(6, w0, 1) ^ Slice(5, w0, 2) ^ Slice(4, w0, 3) ^  //
              Slice(3, w1, 0) ^ Slice(2, w1, 1) ^ Slice(1, w1, 2) ^ Slice(0, w1, 3);
        p += 8;
        size -= 8;
    }
    while (size-- != 0)
        reg = CrcByteStep(reg, *p++);
    return reg;
}

namespace {

// Best first; the portable form needs nothing.
const CpuVariant<CrcFn> kVariants[] = {
#if defined(VESKRD_CRC_FOLDING)
    {"fold512", kCpuAvx512 | kCpuAvx2 | kCpuVpclmul | kCpuPclmul | kCpuSse41, CrcUpdateFold512},
    {"fold256", kCpuAvx2 | kCpuVpclmul | kCpuPclmul | kCpuSse41, CrcUpdateFold256},
    {"fold128", kCpuPclmul | kCpuSse41, CrcUpdateFold128},
#endif
    {"portable", 0, CrcUpdatePortable},
};

uint32_t ResolveAndUpdate(uint32_t reg, const uint8_t *data, size_t size);

// The variant in use; starts at the resolver.
CrcFn g_update = ResolveAndUpdate;

uint32_t ResolveAndUpdate(uint32_t reg, const uint8_t *data, size_t size) {
    return ResolveCpuSlot(&g_update, ListOf(kVariants))(reg, data, size);
}

}  // namespace

CpuVariantList<CrcFn> CrcVariants() { return ListOf(kVariants); }

const CpuVariant<CrcFn> &CrcVariantInUse() {
    return CpuVariantInSlot(&g_update, static_cast<CrcFn>(ResolveAndUpdate), ListOf(kVariants));
}

uint32_t CrcUpdate(uint32_t reg, const void *data, uint64_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const CrcFn update = LoadCpuSlot(&g_update);
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
        // Where size_t is narrower than the count, in pieces it can hold.
        constexpr size_t kPiece = static_cast<size_t>(-1) & ~static_cast<size_t>(15);
        while (size > kPiece) {
            reg = update(reg, p, kPiece);
            p += kPiece;
            size -= kPiece;
        }
    }
    return update(reg, p, static_cast<size_t>(size));
}

uint32_t CrcOfBuffer(const void *data, uint32_t length) { return ~CrcUpdate(0xFFFFFFFFu, data, length); }

}  // namespace veskrd
