// CpuFeatures.cpp -- feature detection and the switch.
//
// One 32-bit word holds everything: bit 31 says the word is filled, bits
// 16..27 the detected features, bits 0..11 the features in use. It is written
// with one atomic store after both halves are known, so a reader sees either
// nothing or the whole answer.
#include "CpuFeatures.h"

#include <stdlib.h>

#if !defined(VESKRD_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
#define VESK_DETECT_X86 1
#include <cpuid.h>
#endif

namespace veskrd {
namespace {

constexpr uint32_t kFilled = 1u << 31;
constexpr uint32_t kDetectedShift = 16;

uint32_t g_featureWord = 0;

#if defined(VESK_DETECT_X86)

uint64_t ReadXcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

uint32_t Detect() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    uint32_t f = 0;
    if (edx & (1u << 26))
        f |= kCpuSse2;
    if (ecx & (1u << 9))
        f |= kCpuSsse3;
    if (ecx & (1u << 19))
        f |= kCpuSse41;
    if (ecx & (1u << 1))
        f |= kCpuPclmul;
    if (ecx & (1u << 25))
        f |= kCpuAes;

    // The wide registers count only when the system saves them: XMM and YMM
    // state (XCR0 bits 1, 2), and for AVX-512 also the mask and upper ZMM
    // state (bits 5, 6, 7).
    const bool osxsave = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    const uint64_t xcr0 = osxsave ? ReadXcr0() : 0;
    const bool ymmSaved = avx && (xcr0 & 0x6) == 0x6;
    const bool zmmSaved = ymmSaved && (xcr0 & 0xE0) == 0xE0;

    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        if (ebx & (1u << 29))
            f |= kCpuSha;
        if (ymmSaved && (ebx & (1u << 5)))
            f |= kCpuAvx2;
        const uint32_t avx512 = (1u << 16) | (1u << 30) | (1u << 31);  // F, BW, VL
        if (zmmSaved && (f & kCpuAvx2) && (ebx & avx512) == avx512)
            f |= kCpuAvx512;
        if (ymmSaved && (ecx & (1u << 10)))
            f |= kCpuVpclmul;
        if (ecx & (1u << 8))
            f |= kCpuGfni;
        if ((f & kCpuAvx512) && (ecx & (1u << 1)))
            f |= kCpuAvx512Vbmi;
        // BMI2 (bit 8) counts with BMI1 (bit 3), which every processor that
        // has the one has and the variants that use it compile for too.
        if ((ebx & (1u << 3)) && (ebx & (1u << 8)))
            f |= kCpuBmi2;
    }
    return f;
}

#else

uint32_t Detect() { return 0; }

#endif

uint32_t FeatureWord() {
    uint32_t word = __atomic_load_n(&g_featureWord, __ATOMIC_RELAXED);
    if (word & kFilled)
        return word;
    const uint32_t detected = Detect();
    const uint32_t used = ApplyCpuFeatureSwitch(getenv("VESKRD_CPU_FEATURES"), detected);
    word = kFilled | (detected << kDetectedShift) | used;
    __atomic_store_n(&g_featureWord, word, __ATOMIC_RELAXED);
    return word;
}

struct FeatureName {
    const char *name;
    uint32_t bit;
};

constexpr FeatureName kNames[] = {
    {"sse2", kCpuSse2},
    {"ssse3", kCpuSsse3},
    {"sse4.1", kCpuSse41},
    {"pclmul", kCpuPclmul},
    {"aes", kCpuAes},
    {"sha", kCpuSha},
    {"avx2", kCpuAvx2},
    {"avx512", kCpuAvx512},
    {"vpclmul", kCpuVpclmul},
    {"gfni", kCpuGfni},
    {"avx512vbmi", kCpuAvx512Vbmi},
    {"bmi2", kCpuBmi2},
};

// True when the length bytes at word are exactly name.
bool WordIs(const char *word, size_t length, const char *name) {
    size_t i = 0;
    for (; i < length; ++i) {
        if (name[i] == '\0' || name[i] != word[i])
            return false;
    }
    return name[i] == '\0';
}

}  // namespace

uint32_t ApplyCpuFeatureSwitch(const char *text, uint32_t detected) {
    uint32_t used = detected & kCpuAllFeatures;
    if (text == nullptr)
        return used;
    const char *p = text;
    while (*p != '\0') {
        while (*p == ',' || *p == ' ')
            ++p;
        const char *word = p;
        while (*p != '\0' && *p != ',' && *p != ' ')
            ++p;
        const size_t length = static_cast<size_t>(p - word);
        if (length == 0)
            continue;
        if (WordIs(word, length, "portable")) {
            used = 0;
            continue;
        }
        if (length > 3 && word[0] == 'n' && word[1] == 'o' && word[2] == '-') {
            for (const FeatureName &n : kNames) {
                if (WordIs(word + 3, length - 3, n.name))
                    used &= ~n.bit;
            }
        }
    }
    return used;
}

uint32_t CpuFeatures() { return FeatureWord() & kCpuAllFeatures; }

uint32_t CpuFeaturesDetected() { return (FeatureWord() >> kDetectedShift) & kCpuAllFeatures; }

}  // namespace veskrd
