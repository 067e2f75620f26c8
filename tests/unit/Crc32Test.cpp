// CRC-32 against zlib's crc32: the table, the register convention, and every
// variant this processor can run (folding on 512-, 256- and 128-bit
// registers, with and without the affine side regions, the portable table
// form) at every length 0..300 from every
// start alignment 0..63, at large and odd sizes, and continued over pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "TestBytes.h"
#include "ground/Crc32.h"

using namespace veskrd;
using vesktest::RandomBytes;

namespace {

uint32_t Zlib(const uint8_t *p, size_t n) { return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n))); }
uint32_t Zlib(uint32_t crc, const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

// The variants whose features the processor has, whatever the switch says.
std::vector<CpuVariant<CrcFn>> RunnableVariants() {
    std::vector<CpuVariant<CrcFn>> v;
    const CpuVariantList<CrcFn> all = CrcVariants();
    for (size_t i = 0; i < all.count; ++i)
        if ((all.items[i].needs & ~CpuFeaturesDetected()) == 0)
            v.push_back(all.items[i]);
    return v;
}

TEST(Crc32, TableIsTheReflectedPolynomialTable) {
    BuildCrcTable();
    EXPECT_EQ(CrcTable[0], 0u);
    EXPECT_EQ(CrcTable[1], 0x77073096u);
    EXPECT_EQ(CrcTable[128], 0xEDB88320u);
    const z_crc_t *z = get_crc_table();
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(CrcTable[i], z[i]) << i;
}

TEST(Crc32, ChecksumConvention) {
    EXPECT_EQ(CrcOfBuffer(nullptr, 0), 0u);
    const char *check = "123456789";
    EXPECT_EQ(CrcOfBuffer(check, 9), 0xCBF43926u);
    std::vector<uint8_t> zeros(1000, 0), ones(1000, 0xFF);
    EXPECT_EQ(CrcOfBuffer(zeros.data(), 1000), Zlib(zeros.data(), 1000));
    EXPECT_EQ(CrcOfBuffer(ones.data(), 1000), Zlib(ones.data(), 1000));
    // The byte step continues the same register.
    BuildCrcTable();
    const std::vector<uint8_t> data = RandomBytes(333, 2);
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data)
        reg = CrcByteStep(reg, b);
    EXPECT_EQ(~reg, CrcOfBuffer(data.data(), static_cast<uint32_t>(data.size())));
}

TEST(Crc32, PortableFormIsAlwaysTheLastVariant) {
    const CpuVariantList<CrcFn> all = CrcVariants();
    ASSERT_GE(all.count, 1u);
    EXPECT_EQ(all.items[all.count - 1].function, CrcUpdatePortable);
    EXPECT_EQ(all.items[all.count - 1].needs, 0u);
    EXPECT_EQ(std::string(all.items[all.count - 1].name), "portable");
#if !defined(VESKRD_PORTABLE) && defined(__x86_64__)
    EXPECT_EQ(all.count, 5u) << "fold512-affine, fold512, fold256, fold128, portable";
#endif
}

// Every length 0..300 at every start alignment 0..63, from the preset
// register and from a register in mid-stream: each variant equals the
// portable form and zlib.
TEST(Crc32, EveryVariantEqualsZlibAtEveryLengthAndAlignment) {
    const std::vector<uint8_t> data = RandomBytes(300 + 64, 1);
    const uint32_t midStream = 0x12345678u;  // as if 4 bytes had come before
    for (const CpuVariant<CrcFn> &v : RunnableVariants()) {
        for (size_t start = 0; start < 64; ++start) {
            for (size_t length = 0; length <= 300; ++length) {
                const uint8_t *p = data.data() + start;
                const uint32_t want = Zlib(p, length);
                ASSERT_EQ(~v.function(0xFFFFFFFFu, p, length), want)
                    << v.name << " start " << start << " length " << length;
                ASSERT_EQ(v.function(midStream, p, length), CrcUpdatePortable(midStream, p, length))
                    << v.name << " start " << start << " length " << length;
                ASSERT_EQ(~v.function(~midStream, p, length), Zlib(midStream, p, length)) << v.name;
            }
        }
    }
}

// Sizes around and far beyond every loop's step and threshold, at odd
// alignments, on random bytes, zeros and all-ones bytes.
TEST(Crc32, EveryVariantEqualsZlibAtLargeAndOddSizes) {
    const size_t sizes[] = {511,  512,  513,  767,        1023,            1024,
                            1025, 4095, 4111, 8191,       8192,            8192 + 383,
                            8960, 9000, 65536 + 5,        (1u << 20) + 3,  3 * (1u << 20) + 255,
                            (32u << 20) - 1,  (33u << 20) + 7};
    const std::vector<uint8_t> random = RandomBytes((33u << 20) + 7 + 64, 7);
    const std::vector<uint8_t> zeros(70000, 0), ones(70000, 0xFF);
    for (const CpuVariant<CrcFn> &v : RunnableVariants()) {
        for (size_t size : sizes) {
            for (size_t start : {0, 1, 13, 63}) {
                const uint8_t *p = random.data() + start;
                ASSERT_EQ(~v.function(0xFFFFFFFFu, p, size), Zlib(p, size))
                    << v.name << " size " << size << " start " << start;
            }
        }
        for (const std::vector<uint8_t> *b : {&zeros, &ones})
            EXPECT_EQ(~v.function(0xFFFFFFFFu, b->data() + 3, 69000), Zlib(b->data() + 3, 69000)) << v.name;
    }
}

// A register continued over two pieces, cut anywhere (inside a block, on
// the fold steps, near the end), is the register of the whole.
TEST(Crc32, EveryVariantContinuesTheRegisterOverPieces) {
    const std::vector<uint8_t> data = RandomBytes(50000, 3);
    const uint32_t whole = Zlib(data.data(), data.size());
    for (const CpuVariant<CrcFn> &v : RunnableVariants()) {
        for (size_t cut : {0, 1, 7, 15, 16, 63, 64, 127, 255, 256, 511, 512, 1000, 2047, 4999, 9000, 41000, 49999,
                           50000}) {
            uint32_t reg = v.function(0xFFFFFFFFu, data.data(), cut);
            reg = v.function(reg, data.data() + cut, data.size() - cut);
            EXPECT_EQ(~reg, whole) << v.name << " cut at " << cut;
        }
    }
}

TEST(Crc32, EverySingleBitChangeChangesTheChecksum) {
    std::vector<uint8_t> data = RandomBytes(1024, 4);
    for (const CpuVariant<CrcFn> &v : RunnableVariants()) {
        const uint32_t base = v.function(0xFFFFFFFFu, data.data(), data.size());
        for (size_t bit = 0; bit < data.size() * 8; bit += 7) {
            data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_NE(v.function(0xFFFFFFFFu, data.data(), data.size()), base) << v.name << " bit " << bit;
            data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

// CrcUpdate runs the variant the selector picks for the features in use
// (all of them, or what VESKRD_CPU_FEATURES leaves on).
TEST(Crc32, CrcUpdateRunsTheSelectedVariant) {
    const CpuVariant<CrcFn> &inUse = CrcVariantInUse();
    EXPECT_EQ(inUse.function, PickCpuVariant(CrcVariants(), CpuFeatures()).function) << inUse.name;
    EXPECT_EQ(inUse.needs & ~CpuFeatures(), 0u) << inUse.name;
    const std::vector<uint8_t> data = RandomBytes(10000, 5);
    uint32_t reg = CrcUpdate(0xFFFFFFFFu, data.data(), 4321);
    reg = CrcUpdate(reg, data.data() + 4321, data.size() - 4321);
    EXPECT_EQ(~reg, Zlib(data.data(), data.size())) << inUse.name;
}

}  // namespace
