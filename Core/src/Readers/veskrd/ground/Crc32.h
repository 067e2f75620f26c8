// Crc32.h -- CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320).
//
// The register convention throughout: a checksum starts with the register
// 0xFFFFFFFF, each update continues it, and the checksum is its complement
// (CrcOfBuffer does all three). Continuing a register over two pieces gives
// the register of the whole.
//
// Variants. CrcUpdate runs the variant the CPU-feature selector picked
// (ground/CpuFeatures.h): on x86-64 carry-less-multiplication folding on
// 512-bit registers (AVX-512 with VPCLMULQDQ; with GFNI and VBMI also a
// part of the buffer on the affine instructions beside it), 256-bit (AVX2
// with VPCLMULQDQ) or 128-bit (PCLMULQDQ) registers, and everywhere the
// portable table form, sixteen bytes per step. Every variant gives the same register for the same
// input; CrcVariants lists them for tests and benchmarks.
//
// Threads: the tables are built once per process (pthread_once) and then
// only read; the variant is one pointer stored atomically.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "CpuFeatures.h"

namespace veskrd {

// The process-wide byte table; valid once BuildCrcTable has returned.
extern uint32_t CrcTable[256];

// Builds the tables once per process (thread-safe); later calls only make
// sure of it.
void BuildCrcTable();

inline uint32_t CrcByteStep(uint32_t reg, uint8_t byte) {
    return (reg >> 8) ^ CrcTable[(reg ^ byte) & 0xFF];
}

// Continues a register (preset 0xFFFFFFFF) over size bytes.
[[nodiscard]] uint32_t CrcUpdate(uint32_t reg, const void *data, uint64_t size);
// The checksum of a buffer: complement of the register after all bytes.
[[nodiscard]] uint32_t CrcOfBuffer(const void *data, uint32_t length);

// ---- Variants (internal; the selector picks, tests and benchmarks compare) ----

// Table k: the register contribution of a byte followed by k zero bytes
// (table 0 is CrcTable); valid once BuildCrcTable has returned.
extern uint32_t CrcSliceTables[16][256];

inline uint32_t CrcLoadLe32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint32_t CrcSlice(int table, uint32_t word, int byte) {
    return CrcSliceTables[table][(word >> (8 * byte)) & 0xFF];
}

// One step of the portable form: the register after the 16 bytes at p.
inline uint32_t CrcSixteenBytes(uint32_t reg, const uint8_t *p) {
    const uint32_t w0 = CrcLoadLe32(p) ^ reg, w1 = CrcLoadLe32(p + 4), w2 = CrcLoadLe32(p + 8),
                   w3 = CrcLoadLe32(p + 12);
    return CrcSlice(15, w0, 0) ^ CrcSlice(14, w0, 1) ^ CrcSlice(13, w0, 2) ^ CrcSlice(12, w0, 3) ^  //
           CrcSlice(11, w1, 0) ^ CrcSlice(10, w1, 1) ^ CrcSlice(9, w1, 2) ^ CrcSlice(8, w1, 3) ^    //
           CrcSlice(7, w2, 0) ^ CrcSlice(6, w2, 1) ^ CrcSlice(5, w2, 2) ^ CrcSlice(4, w2, 3) ^      //
           CrcSlice(3, w3, 0) ^ CrcSlice(2, w3, 1) ^ CrcSlice(1, w3, 2) ^ CrcSlice(0, w3, 3);
}

// Continues a register over size bytes; builds the tables it needs itself.
using CrcFn = uint32_t (*)(uint32_t reg, const uint8_t *data, size_t size);

// The portable form, sixteen table lookups per sixteen bytes.
[[nodiscard]] uint32_t CrcUpdatePortable(uint32_t reg, const uint8_t *data, size_t size);

#if !defined(VESKRD_PORTABLE) && defined(__x86_64__)
#define VESKRD_CRC_FOLDING 1
// Folding by carry-less multiplication (Crc32Folding.cpp). Call only when
// the features in use include what each variant's entry says it needs.
[[nodiscard]] uint32_t CrcUpdateFold128(uint32_t reg, const uint8_t *data, size_t size);
[[nodiscard]] uint32_t CrcUpdateFold256(uint32_t reg, const uint8_t *data, size_t size);
[[nodiscard]] uint32_t CrcUpdateFold512(uint32_t reg, const uint8_t *data, size_t size);
[[nodiscard]] uint32_t CrcUpdateFold512Affine(uint32_t reg, const uint8_t *data, size_t size);
#endif

// Every variant compiled in, best first, with the features each needs (the
// last is the portable form), and the one CrcUpdate uses.
[[nodiscard]] CpuVariantList<CrcFn> CrcVariants();
[[nodiscard]] const CpuVariant<CrcFn> &CrcVariantInUse();

}  // namespace veskrd
