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

namespace veskrd {

uint32_t CrcTable[256];
uint32_t CrcSliceTables[16][256];

namespace {

constexpr int kSlices = 16;
pthread_once_t g_tablesOnce = PTHREAD_ONCE_INIT;

void BuildTablesOnce() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : (r >> 1);
        CrcTable[i] = r;
        CrcSliceTables[0][i] = r;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int t = 1; t < kSlices; ++t)
            CrcSliceTables[t][i] = (CrcSliceTables[t - 1][i] >> 8) ^ CrcTable[CrcSliceTables[t - 1][i] & 0xFF];
}

}  // namespace

void BuildCrcTable() { (void)pthread_once(&g_tablesOnce, BuildTablesOnce); }

uint32_t CrcUpdatePortable(uint32_t reg, const uint8_t *p, size_t size) {
    BuildCrcTable();
    for (; size >= 16; p += 16, size -= 16)
        reg = CrcSixteenBytes(reg, p);
    if (size >= 8) {
        const uint32_t w0 = CrcLoadLe32(p) ^ reg, w1 = CrcLoadLe32(p + 4);
        reg = CrcSlice(7, w0, 0) ^ CrcSlice(6, w0, 1) ^ CrcSlice(5, w0, 2) ^ CrcSlice(4, w0, 3) ^  //
              CrcSlice(3, w1, 0) ^ CrcSlice(2, w1, 1) ^ CrcSlice(1, w1, 2) ^ CrcSlice(0, w1, 3);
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
    {"fold512-affine", kCpuGfni | kCpuAvx512Vbmi | kCpuAvx512 | kCpuAvx2 | kCpuVpclmul | kCpuPclmul | kCpuSse41,
     CrcUpdateFold512Affine},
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
