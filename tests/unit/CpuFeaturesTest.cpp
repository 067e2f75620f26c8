// The CPU-feature switch and the selector of every kernel: the switch text
// turns exactly the named features off, and CRC-32, the three AES modes,
// SHA-256, the x86 search and the ZSTD block decoder each run the first
// variant the features in use allow. The suites of the kernels run a second time with
// VESKRD_CPU_FEATURES set (see tests/CMakeLists.txt), so these checks also
// see the switch read from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/Aes.h"
#include "crypto/Sha256.h"
#include "ground/Crc32.h"
#include "decode/X86Converter.h"
#include "decode/ZstdDecoder.h"
#include "ground/CpuFeatures.h"

using namespace veskrd;

namespace {

TEST(CpuFeatures, SwitchTurnsOffWhatItNames) {
    const uint32_t all = kCpuAllFeatures;
    struct Case {
        const char *text;
        uint32_t used;
    } cases[] = {
        {nullptr, all},
        {"", all},
        {"portable", 0},
        {"no-avx512", all & ~kCpuAvx512},
        {"no-avx512,no-vpclmul", all & ~(kCpuAvx512 | kCpuVpclmul)},
        {" no-aes  no-sha ", all & ~(kCpuAes | kCpuSha)},
        {"no-sse4.1,no-pclmul", all & ~(kCpuSse41 | kCpuPclmul)},
        {"no-sse2,no-ssse3,no-avx2", all & ~(kCpuSse2 | kCpuSsse3 | kCpuAvx2)},
        {"no-gfni,no-avx512vbmi", all & ~(kCpuGfni | kCpuAvx512Vbmi)},
        {"no-bmi2", all & ~kCpuBmi2},
        {"no-bmi", all},      // BMI1 is not a switch of its own
        {"no-avx", all},      // not a feature name
        {"no-avx5120", all},  // nor this
        {"avx512", all},      // naming a feature never turns it on or off
        {"no-sha,portable", 0},
        {",,,", all},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ApplyCpuFeatureSwitch(c.text, all), c.used) << (c.text ? c.text : "(unset)");
    // What the processor lacks stays off whatever the text says.
    EXPECT_EQ(ApplyCpuFeatureSwitch("", kCpuSse2 | kCpuPclmul), kCpuSse2 | kCpuPclmul);
    EXPECT_EQ(ApplyCpuFeatureSwitch("no-pclmul", kCpuSse2 | kCpuPclmul), kCpuSse2);
}

TEST(CpuFeatures, InUseAreTheDetectedOnesTheEnvironmentLeavesOn) {
    EXPECT_EQ(CpuFeatures(), ApplyCpuFeatureSwitch(getenv("VESKRD_CPU_FEATURES"), CpuFeaturesDetected()));
    EXPECT_EQ(CpuFeatures() & ~CpuFeaturesDetected(), 0u);
#if defined(VESKRD_PORTABLE)
    EXPECT_EQ(CpuFeaturesDetected(), 0u);
#elif defined(__x86_64__)
    EXPECT_NE(CpuFeaturesDetected() & kCpuSse2, 0u) << "SSE2 is part of x86-64";
#endif
}

// Each kernel's slot holds the variant PickCpuVariant gives for the
// features in use; with the switch at "portable" that is the portable form
// of every kernel, and without a switch the hardware form wherever the
// processor has it.
TEST(CpuFeatures, EveryKernelRunsTheVariantTheFeaturesAllow) {
    const uint32_t used = CpuFeatures();
    const char *env = getenv("VESKRD_CPU_FEATURES");
    const bool portable = env != nullptr && std::string(env) == "portable";
    const bool unswitched = env == nullptr || *env == '\0';

    const CpuVariant<CrcFn> &crc = CrcVariantInUse();
    EXPECT_EQ(crc.function, PickCpuVariant(CrcVariants(), used).function);
    if (portable) {
        EXPECT_EQ(std::string(crc.name), "portable");
    }

    for (AesMode mode : {AesMode::CbcEncode, AesMode::CbcDecode, AesMode::Ctr}) {
        const CpuVariant<AesModeFn> &aes = AesVariantInUse(mode);
        EXPECT_EQ(aes.function, PickCpuVariant(AesVariants(mode), used).function) << aes.name;
        if (portable) {
            EXPECT_EQ(std::string(aes.name), "table");
        }
        if (unswitched && AesHardwareAvailable()) {
            EXPECT_EQ(std::string(aes.name), "aes-instructions");
        }
    }

    const CpuVariant<Sha256BlocksFn> &sha = Sha256VariantInUse();
    EXPECT_EQ(sha.function, PickCpuVariant(Sha256Variants(), used).function) << sha.name;
    if (portable) {
        EXPECT_EQ(sha.function, Sha256BlocksPortable);
    }
    if (unswitched && Sha256HardwareAvailable()) {
        EXPECT_EQ(sha.function, Sha256BlocksHardware);
    }

    const std::string x86 = X86SearchInUse();
    if (portable) {
        EXPECT_EQ(x86, "portable");
    }
    // The BMI2 form is compiled for x86-64 only.
    const std::string zstd = ZstdVariantInUse();
#if !defined(VESKRD_PORTABLE) && defined(__x86_64__)
    EXPECT_EQ(zstd, (used & kCpuBmi2) != 0 ? "bmi2" : "portable");
#else
    EXPECT_EQ(zstd, "portable");
#endif
#if !defined(VESKRD_PORTABLE) && defined(__x86_64__)
    if (unswitched) {
        EXPECT_EQ(x86, "sse2");
        EXPECT_NE(std::string(crc.name), "portable");
    }
#endif
}

// The slots go through the selected variant: the AES slot decrypts what the
// table form encrypted.
TEST(CpuFeatures, AesSlotsGiveTheTableResults) {
    AesGenTables();
    uint8_t key[32], iv[16];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<uint8_t>(i * 11 + 3);
    for (int i = 0; i < 16; ++i)
        iv[i] = static_cast<uint8_t>(i * 5 + 1);
    uint8_t plain[16 * 9], data[16 * 9];
    for (size_t i = 0; i < sizeof(plain); ++i)
        plain[i] = data[i] = static_cast<uint8_t>(i * 7);
    AesContext enc{}, dec{};
    AesSetKeyEncrypt(enc.words + 4, key, 32);
    AesCbcInit(enc.words, iv);
    AesCbcEncode(enc.words, data, 9);
    AesSetKeyDecrypt(dec.words + 4, key, 32);
    AesCbcInit(dec.words, iv);
    AesCbcDecodeSlot(dec.words, data, 9);
    EXPECT_EQ(0, memcmp(plain, data, sizeof(plain)));
}

}  // namespace
