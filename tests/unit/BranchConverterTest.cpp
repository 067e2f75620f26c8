// BranchConverterTest.cpp -- the PowerPC, IA-64, ARM, ARM-Thumb, SPARC and
// ARM64 converters against liblzma's encoders, whole and piece by piece, and
// the vector searches against the plain word loops.
//
// No code for these machines is on this machine, so the data is random with
// the instructions each converter rewrites planted among it; each test checks
// that the filter really changed many bytes, so the conversions are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "FilterOracle.h"

namespace {

using vesktest::BranchFilter;
using vesktest::BranchFilters;
using vesktest::Bytes;
using vesktest::CountDifferences;
using vesktest::LiblzmaBranchFiltered;
using vesktest::PlantedData;

// liblzma takes start offsets that are multiples of the instruction size;
// the comparison of the two searches also runs at an odd one.
constexpr uint32_t kOffsets[] = {0, 0x1234560, 0xFFFFFFF0u};
constexpr uint32_t kAnyOffsets[] = {0, 0x1234562, 0xFFFFFFF3u};

class BranchConverter : public ::testing::TestWithParam<BranchFilter> {};

// Whole buffers: dense and sparse instructions, random data without any
// planted, at start offsets 0, large, and one where positions wrap.
TEST_P(BranchConverter, UndoesLiblzmaFilterInOneCall) {
    const BranchFilter &f = GetParam();
    struct Case {
        size_t size;
        uint32_t every;  // planted at one in every positions; 0: none planted
        size_t minChanged;
    };
    const Case cases[] = {{(1 << 20) + 13, 2, 100000}, {(1 << 18) + 7, 16, 2000}, {(1 << 18) + 3, 0, 0}};
    for (const Case &c : cases) {
        for (uint32_t offset : kOffsets) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " every " << c.every << " offset " << offset);
            const Bytes original = c.every == 0 ? vesktest::RandomBytes(c.size, 11)
                                                : PlantedData(f, c.size, 5, c.every);
            const Bytes filtered = LiblzmaBranchFiltered(f.lzmaFilter, offset, original);
            ASSERT_EQ(filtered.size(), original.size());
            EXPECT_GE(CountDifferences(filtered, original), c.minChanged);

            Bytes ours = filtered;
            const size_t done = f.convert(ours.data(), ours.size(), offset);
            EXPECT_LE(done, ours.size());
            EXPECT_LT(ours.size() - done, f.instruction);
            EXPECT_TRUE(ours == original);

            Bytes plain = filtered;
            EXPECT_EQ(f.portable(plain.data(), plain.size(), offset), done);
            EXPECT_TRUE(plain == original);
        }
    }
}

// Pieces of odd sizes, each presented again from the position the last call
// returned: the same bytes as one call.
TEST_P(BranchConverter, PiecesGiveTheWholeResult) {
    const BranchFilter &f = GetParam();
    const Bytes original = PlantedData(f, (1 << 18) + 5, 9, 3);
    for (uint32_t offset : kOffsets) {
        SCOPED_TRACE(offset);
        Bytes data = LiblzmaBranchFiltered(f.lzmaFilter, offset, original);
        std::mt19937 gen(offset);
        size_t pos = 0;
        while (pos < data.size()) {
            const size_t want = std::min<size_t>(data.size() - pos, 1 + gen() % 301);
            const size_t done = f.convert(data.data() + pos, want, offset + static_cast<uint32_t>(pos));
            ASSERT_LE(done, want);
            if (done == 0 && pos + want == data.size())
                break;  // the last bytes stay as they are
            pos += done;
        }
        EXPECT_TRUE(data == original);
    }
}

// Every size from 0 to 300 bytes, across the vector windows' edges, with
// instructions at nearly every position: the vector search returns what the
// word loop returns, byte for byte.
TEST_P(BranchConverter, VectorSearchMatchesWordLoopAtEverySize) {
    const BranchFilter &f = GetParam();
    for (size_t size = 0; size <= 300; ++size) {
        for (uint32_t every : {1u, 2u, 5u}) {
            const Bytes input = PlantedData(f, size, static_cast<uint32_t>(size * 7 + every), every);
            for (uint32_t offset : kAnyOffsets) {
                Bytes a = input, b = input;
                const size_t da = f.convert(a.data(), a.size(), offset);
                const size_t db = f.portable(b.data(), b.size(), offset);
                ASSERT_EQ(da, db) << "size " << size << " every " << every;
                ASSERT_TRUE(a == b) << "size " << size << " every " << every;
                if (size < f.instruction) {
                    EXPECT_EQ(da, 0u);
                    EXPECT_TRUE(a == input);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllMachines, BranchConverter, ::testing::ValuesIn(BranchFilters()),
                         [](const testing::TestParamInfo<BranchFilter> &info) { return info.param.name; });

// Hand-worked instructions, one per converter, at position 0x100.
TEST(BranchConverterExamples, RewriteKnownInstructions) {
    struct Case {
        size_t (*convert)(uint8_t *, size_t, uint32_t);
        Bytes in, out;
    };
    const Case cases[] = {
        // ARM BL: target 0x100 + 8 + 4*0x10 = 0x148 stored as 0x148 >> 2 = 0x52.
        {veskrd::ConvertArmBranches, {0x52, 0x00, 0x00, 0xEB}, {0x10, 0x00, 0x00, 0xEB}},
        // PowerPC bl (big-endian): absolute 0x200 back to 0x100 relative.
        {veskrd::ConvertPowerPcBranches, {0x48, 0x00, 0x02, 0x01}, {0x48, 0x00, 0x01, 0x01}},
        // ARM64 BL: absolute word 0x50 at 0x100 (word 0x40) back to 0x10.
        {veskrd::ConvertArm64Branches, {0x50, 0x00, 0x00, 0x94}, {0x10, 0x00, 0x00, 0x94}},
        // A word that is no instruction stays.
        {veskrd::ConvertArmBranches, {0x52, 0x00, 0x00, 0xEA}, {0x52, 0x00, 0x00, 0xEA}},
    };
    for (const Case &c : cases) {
        Bytes b = c.in;
        EXPECT_EQ(c.convert(b.data(), b.size(), 0x100), 4u);
        EXPECT_EQ(vesktest::Hex(b.data(), b.size()), vesktest::Hex(c.out.data(), c.out.size()));
    }
}

// ARM-Thumb walks 2-byte steps but keeps back up to 3 bytes, and a pair that
// ends exactly at the end is converted.
TEST(BranchConverterExamples, ThumbTail) {
    Bytes b = {0x00, 0x00, 0x00, 0xF0, 0x00, 0xF8};  // a BL pair at 2
    EXPECT_EQ(veskrd::ConvertArmThumbBranches(b.data(), b.size(), 0), 6u);
    EXPECT_NE(b[4], 0x00);  // its target changed
    Bytes c = {0x00, 0x00, 0x00, 0xF0, 0x00};  // the pair is not complete
    EXPECT_EQ(veskrd::ConvertArmThumbBranches(c.data(), c.size(), 0), 2u);
}

}  // namespace
