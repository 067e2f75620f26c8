// CRC-32 against zlib's crc32: the table, one-shot checksums over every
// length and start alignment of the eight-byte loop, the single register
// step, and continuation over pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "decode/Crc32.h"

using namespace veskrd;

namespace {

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

uint32_t Zlib(const uint8_t *p, size_t n) { return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n))); }

TEST(Crc32, TableIsTheReflectedPolynomialTable) {
    BuildCrcTable();
    EXPECT_EQ(CrcTable[0], 0u);
    EXPECT_EQ(CrcTable[1], 0x77073096u);
    EXPECT_EQ(CrcTable[128], 0xEDB88320u);
    const z_crc_t *z = get_crc_table();
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(CrcTable[i], z[i]) << i;
}

TEST(Crc32, EmptyBufferIsZero) {
    EXPECT_EQ(CrcOfBuffer(nullptr, 0), 0u);
    uint8_t b = 0x55;
    EXPECT_EQ(CrcOfBuffer(&b, 0), 0u);
}

TEST(Crc32, BufferChecksumMatchesZlibForEveryLengthAndAlignment) {
    std::vector<uint8_t> data = Random(4096 + 64, 1);
    for (size_t start = 0; start < 8; ++start)
        for (size_t length = 0; length <= 80; ++length)
            ASSERT_EQ(CrcOfBuffer(data.data() + start, static_cast<uint32_t>(length)), Zlib(data.data() + start, length))
                << "start " << start << " length " << length;
    EXPECT_EQ(CrcOfBuffer(data.data() + 3, 4096), Zlib(data.data() + 3, 4096));
    std::vector<uint8_t> zeros(1000, 0), ones(1000, 0xFF);
    EXPECT_EQ(CrcOfBuffer(zeros.data(), 1000), Zlib(zeros.data(), 1000));
    EXPECT_EQ(CrcOfBuffer(ones.data(), 1000), Zlib(ones.data(), 1000));
    const char *check = "123456789";
    EXPECT_EQ(CrcOfBuffer(check, 9), 0xCBF43926u);
}

TEST(Crc32, ByteStepsGiveTheBufferChecksum) {
    BuildCrcTable();
    std::vector<uint8_t> data = Random(333, 2);
    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data)
        reg = CrcByteStep(reg, b);
    EXPECT_EQ(~reg, CrcOfBuffer(data.data(), static_cast<uint32_t>(data.size())));
}

TEST(Crc32, RegisterContinuesOverPieces) {
    std::vector<uint8_t> data = Random(1000, 3);
    for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
        uint32_t reg = CrcUpdate(0xFFFFFFFFu, data.data(), cut);
        reg = CrcUpdate(reg, data.data() + cut, data.size() - cut);
        EXPECT_EQ(~reg, Zlib(data.data(), data.size())) << "cut at " << cut;
    }
}

TEST(Crc32, EverySingleBitChangeChangesTheChecksum) {
    std::vector<uint8_t> data = Random(64, 4);
    uint32_t base = CrcOfBuffer(data.data(), 64);
    for (size_t bit = 0; bit < 64 * 8; ++bit) {
        data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_NE(CrcOfBuffer(data.data(), 64), base) << "bit " << bit;
        data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

}  // namespace
