// Crc32.h -- CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320).
//
// The register convention throughout: a checksum starts with the register
// 0xFFFFFFFF, each update continues it, and the checksum is its complement
// (CrcOfBuffer does all three). Continuing a register over two pieces gives
// the register of the whole.
//
// Variants. CrcUpdate runs the variant the CPU-feature selector picked
// (ground/CpuFeatures.h): on x86-64 carry-less-multiplication folding on
// 512-bit (AVX-512 with VPCLMULQDQ), 256-bit (AVX2 with VPCLMULQDQ) or
// 128-bit (PCLMULQDQ) registers, and everywhere the portable table form,
// sixteen bytes per step. Every variant gives the same register for the same
// input; CrcVariants lists them for tests and benchmarks.
//
// Threads: the tables are built once per process (pthread_once) and then
// only read; the variant is one pointer stored atomically.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../ground/CpuFeatures.h"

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
#endif

// Every variant compiled in, best first, with the features each needs (the
// last is the portable form), and the one CrcUpdate uses.
[[nodiscard]] CpuVariantList<CrcFn> CrcVariants();
[[nodiscard]] const CpuVariant<CrcFn> &CrcVariantInUse();

}  // namespace veskrd
