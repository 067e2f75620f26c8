// Sha256.h -- SHA-256 (FIPS 180-2) for the 7zAES key derivation.
//
// The only user feeds one context a long run of short pieces (salt, password,
// an 8-byte counter) and takes one digest at the end, so the context counts
// bytes in 64 bits and the update accepts pieces of any size, including 0.
//
// The compression function comes in two variants with identical results: a
// portable one (Sha256Transform, always present) and one on the x86 SHA
// extensions, picked at run time when the processor has them. Whole blocks
// are compressed straight from the caller's bytes; only a partial block is
// copied into the context's buffer.
//
// Threads: a context belongs to one caller at a time. The constant tables are
// read-only; the variant is chosen once by the CPU-feature selector and held
// in one pointer written atomically (always to the same value outside of
// tests).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../ground/CpuFeatures.h"

namespace veskrd {

struct Sha256Context {
    uint32_t state[8];   // chaining words H0..H7
    uint64_t byteCount;  // message bytes fed so far
    uint8_t buffer[64];  // the byteCount mod 64 most recent bytes, from position 0
};

constexpr uint32_t kSha256DigestSize = 32;
constexpr uint32_t kSha256BlockSize = 64;

// state = the initial hash value, byteCount = 0; buffer untouched.
void Sha256Init(Sha256Context *context);
// Appends size bytes. Size 0 does nothing and data is then not read.
void Sha256Update(Sha256Context *context, const uint8_t *data, uint32_t size);
// Pads, writes the 32-byte digest and re-initialises the context, so a second
// message may follow at once.
void Sha256Final(Sha256Context *context, uint8_t *digest);

// The portable compression function over one block of 16 message words
// (already converted from big-endian bytes).
void Sha256Transform(uint32_t *state, const uint32_t *words);

// ---- Variants of the block compression (internal; tests and benchmarks) ----

// Compresses blockCount whole 64-byte blocks taken from data.
// The 64 round constants, 16-byte aligned for the vector variant.
extern const uint32_t kSha256RoundConstants[64];

using Sha256BlocksFn = void (*)(uint32_t *state, const uint8_t *data, size_t blockCount);

void Sha256BlocksPortable(uint32_t *state, const uint8_t *data, size_t blockCount);
// Present on x86 builds; call only when Sha256HardwareAvailable() is true.
// (The portable build has only the portable form behind this name.)
void Sha256BlocksHardware(uint32_t *state, const uint8_t *data, size_t blockCount);
constexpr uint32_t kSha256HardwareNeeds = kCpuSha | kCpuSsse3 | kCpuSse41;
// True when the processor has the SHA extensions (with SSSE3 and SSE4.1),
// whatever the feature switch says; false in the portable build.
[[nodiscard]] bool Sha256HardwareAvailable();

// The variants, best first, and the one the selector picked.
[[nodiscard]] CpuVariantList<Sha256BlocksFn> Sha256Variants();
[[nodiscard]] const CpuVariant<Sha256BlocksFn> &Sha256VariantInUse();

enum class Sha256Variant { Automatic, Portable, Hardware };
// Makes every later Sha256Update/Final use the given variant (Automatic: the
// one the selector picks for the features in use). Returns false, changing nothing, when the
// variant is not available here. Meant for tests and benchmarks on a single
// thread; the plug-in itself never calls it.
[[nodiscard]] bool Sha256UseVariant(Sha256Variant variant);

}  // namespace veskrd
