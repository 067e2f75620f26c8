// CpuFeatures.h -- what the processor offers the hot loops, found once per
// process, and the one way every kernel picks its variant.
//
// Features. CpuFeatures() is a set of kCpu* bits: the features the
// processor has (and the operating system saves the registers of), minus
// those switched off. The first call detects them with cpuid and xgetbv and
// stores the answer in one atomic word; later calls only load it. Two
// threads that race on the first call compute the same word, so no lock is
// needed, and nothing runs when the library is loaded.
//
// The switch. The environment variable VESKRD_CPU_FEATURES, read once, on
// the first call, turns features off so that every variant can be run on
// one machine (the test suites do this):
//   unset or empty        every feature the processor has is used
//   portable              none: every kernel runs its portable form
//   no-NAME[,no-NAME...]  the named features are not used; NAME is one of
//                         sse2 ssse3 sse4.1 pclmul aes sha avx2 avx512 vpclmul
//                         gfni avx512vbmi bmi2
// Words are separated by commas or spaces; words it does not know are
// ignored. Switching a feature off never switches one on.
//
// The portable build (the VESKRD_PORTABLE option) compiles no detection and
// no processor-specific variant at all: CpuFeatures() is 0 there.
//
// Dispatch. A kernel lists its variants best first in an array of
// CpuVariant, each with the features it needs; the last entry is the
// portable form and needs none. The kernel's slot is one function pointer
// that starts at the kernel's resolver. The resolver picks the first variant
// whose needs CpuFeatures() covers (PickCpuVariant), stores it in the slot
// (ResolveCpuSlot) and forwards its call; every later call loads the slot
// and goes straight to the variant. Loads and stores of a slot are atomic
// and every thread stores the same pointer, so a race on the first call is
// harmless. A variant prepares whatever it needs (tables) itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace veskrd {

enum : uint32_t {
    kCpuSse2 = 1u << 0,
    kCpuSsse3 = 1u << 1,
    kCpuSse41 = 1u << 2,
    kCpuPclmul = 1u << 3,       // PCLMULQDQ on 128-bit registers
    kCpuAes = 1u << 4,          // the AES round instructions
    kCpuSha = 1u << 5,          // the SHA-256 extensions
    kCpuAvx2 = 1u << 6,         // AVX2 with the 256-bit state saved by the system
    kCpuAvx512 = 1u << 7,       // AVX-512 F, BW and VL with the 512-bit state saved
    kCpuVpclmul = 1u << 8,      // VPCLMULQDQ on 256- (and with AVX-512, 512-) bit registers
    kCpuGfni = 1u << 9,         // the GF(2^8) affine instructions, on 512-bit registers with AVX-512
    kCpuAvx512Vbmi = 1u << 10,  // AVX-512 byte permutes
    kCpuBmi2 = 1u << 11,        // BMI2 with BMI1 (shifts by any register, bit fields, tzcnt)
    kCpuAllFeatures = (1u << 12) - 1,
};

// The features in use: detected minus those the switch turns off.
[[nodiscard]] uint32_t CpuFeatures();
// The features the processor has, whatever the switch says (tests use this
// to run every variant the machine can run).
[[nodiscard]] uint32_t CpuFeaturesDetected();
// The switch's rule: the features of detected that the switch text leaves
// on (text may be null: nothing is switched off).
[[nodiscard]] uint32_t ApplyCpuFeatureSwitch(const char *text, uint32_t detected);

template <typename Fn>
struct CpuVariant {
    const char *name;
    uint32_t needs;  // kCpu* bits
    Fn function;
};

template <typename Fn>
struct CpuVariantList {
    const CpuVariant<Fn> *items;
    size_t count;
};

// The first variant whose needs the features cover; the last one otherwise.
template <typename Fn>
[[nodiscard]] const CpuVariant<Fn> &PickCpuVariant(CpuVariantList<Fn> variants, uint32_t features) {
    for (size_t i = 0; i + 1 < variants.count; ++i) {
        if ((variants.items[i].needs & ~features) == 0)
            return variants.items[i];
    }
    return variants.items[variants.count - 1];
}

template <typename Fn, size_t N>
[[nodiscard]] constexpr CpuVariantList<Fn> ListOf(const CpuVariant<Fn> (&variants)[N]) {
    return {variants, N};
}

template <typename Fn>
[[nodiscard]] inline Fn LoadCpuSlot(Fn *slot) {
    return __atomic_load_n(slot, __ATOMIC_RELAXED);
}

template <typename Fn>
inline void StoreCpuSlot(Fn *slot, Fn function) {
    __atomic_store_n(slot, function, __ATOMIC_RELAXED);
}

// Picks the variant for the features in use and stores it in the slot.
template <typename Fn>
inline Fn ResolveCpuSlot(Fn *slot, CpuVariantList<Fn> variants) {
    const Fn chosen = PickCpuVariant(variants, CpuFeatures()).function;
    StoreCpuSlot(slot, chosen);
    return chosen;
}

// The entry of variants whose function the slot holds, resolving the slot
// first if no call has yet (tests and benchmarks report it).
template <typename Fn>
[[nodiscard]] const CpuVariant<Fn> &CpuVariantInSlot(Fn *slot, Fn resolver, CpuVariantList<Fn> variants) {
    Fn current = LoadCpuSlot(slot);
    if (current == resolver)
        current = ResolveCpuSlot(slot, variants);
    for (size_t i = 0; i + 1 < variants.count; ++i) {
        if (variants.items[i].function == current)
            return variants.items[i];
    }
    return variants.items[variants.count - 1];
}

}  // namespace veskrd
