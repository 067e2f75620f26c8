// FilterCoderTest.cpp -- every in-place filter through its stream coder:
// liblzma's filtered bytes decoded whole and in pieces of odd sizes, in both
// output disciplines, the x86 filter on this machine's own code, Delta at
// many distances, and properties, sizes and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "CoderHarness.h"
#include "FilterOracle.h"
#include "RiscVEncoder.h"
#include "X86Samples.h"
#include "decode/DeltaFilter.h"
#include "decode/FilterCoder.h"

using namespace veskrd;

namespace {

using vesktest::Bytes;

using FakeHost = vesktest::CountingHost;

Bytes Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// How a run hands out input and output room.
struct Feed {
    bool linear;          // linear output: one buffer, room up to the end
    uint32_t inputStep;   // 0: all input at once; else pieces of 1..inputStep bytes
    uint32_t outputStep;  // pieces mode: room of 1..outputStep bytes per call
    uint32_t seed;
};

const Feed kFeeds[] = {
    {true, 0, 0, 1},      // memory mode, one piece
    {true, 997, 0, 2},    // memory mode, odd input pieces
    {false, 0, 4099, 3},  // pieces of output room
    {false, 61, 13, 4},   // small pieces both ways
    {false, 7, 1, 5},     // a byte of room at a time
};

struct RunResult {
    CoderResult result;
    Bytes output;
};

// Drives one coder over input as feed says, until StreamEnd or an error.
// outputSize is what the coder is told its output holds.
RunResult RunFilter(uint64_t methodId, const Bytes &properties, const Bytes &input, const Feed &feed,
              uint64_t outputSize) {
    FakeHost host;
    CoderSetup setup{&host.context, properties.data(), static_cast<uint32_t>(properties.size()), outputSize,
                     feed.linear};
    StreamCoder *coder = nullptr;
    RunResult r{CreateFilterCoder(methodId, setup, &coder), {}};
    if (r.result != CoderResult::Ok)
        return r;
    std::mt19937 gen(feed.seed);
    Bytes linear(input.size() + 64);
    Bytes piece;
    size_t inputEnd = 0;
    CoderIo io{};
    io.input = input.data();
    size_t outLinear = 0;
    for (int calls = 0; calls < 100000000; ++calls) {
        if (io.inputPos == io.inputSize && inputEnd < input.size()) {
            // The next input piece.
            const size_t step = feed.inputStep == 0 ? input.size() : 1 + gen() % feed.inputStep;
            inputEnd = std::min(input.size(), inputEnd + step);
        }
        io.inputSize = inputEnd;
        io.inputEnd = inputEnd == input.size();
        if (feed.linear) {
            io.output = linear.data();
            io.outputSize = std::min<size_t>(linear.size(), outputSize);
            io.outputPos = outLinear;
        } else {
            piece.assign(1 + gen() % feed.outputStep, 0xCC);
            io.output = piece.data();
            io.outputSize = piece.size();
            io.outputPos = 0;
        }
        r.result = RunCoder(coder, &io);
        if (feed.linear) {
            outLinear = io.outputPos;
        } else {
            r.output.insert(r.output.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(io.outputPos));
        }
        if (r.result != CoderResult::Ok)
            break;
    }
    if (feed.linear)
        r.output.assign(linear.begin(), linear.begin() + static_cast<ptrdiff_t>(outLinear));
    DestroyCoder(coder);
    EXPECT_EQ(host.live, 0);
    // One small block, whatever the stream's length: no window, no copy.
    EXPECT_EQ(host.requests, 1);
    EXPECT_LE(host.largest, 512u);
    return r;
}

void ExpectDecodes(uint64_t methodId, const Bytes &properties, const Bytes &filtered, const Bytes &original) {
    for (const Feed &feed : kFeeds) {
        SCOPED_TRACE(testing::Message() << "linear " << feed.linear << " in " << feed.inputStep << " out "
                                        << feed.outputStep);
        const RunResult r = RunFilter(methodId, properties, filtered, feed, filtered.size());
        EXPECT_EQ(r.result, CoderResult::StreamEnd);
        ASSERT_EQ(r.output.size(), original.size());
        EXPECT_TRUE(r.output == original);
    }
}

class FilterCoderBranch : public ::testing::TestWithParam<vesktest::BranchFilter> {};

TEST_P(FilterCoderBranch, DecodesLiblzmaFilterInAllFeeds) {
    const vesktest::BranchFilter &f = GetParam();
    const Bytes original = vesktest::PlantedData(f, (1 << 17) + 11, 21, 4);
    for (uint32_t offset : {0u, 0x1234560u, 0xFFFFFF00u}) {
        SCOPED_TRACE(offset);
        const Bytes filtered = vesktest::LiblzmaBranchFiltered(f.lzmaFilter, offset, original);
        EXPECT_GE(vesktest::CountDifferences(filtered, original), 4000u);
        const Bytes props = offset == 0 ? Bytes{} : Le32(offset);
        ExpectDecodes(f.methodId, props, filtered, original);
        if (offset == 0)
            ExpectDecodes(f.shortId, Le32(0), filtered, original);
    }
}

INSTANTIATE_TEST_SUITE_P(AllMachines, FilterCoderBranch, ::testing::ValuesIn(vesktest::BranchFilters()),
                         [](const testing::TestParamInfo<vesktest::BranchFilter> &info) { return info.param.name; });

// The x86 filter on this machine's own executables, under both ids; its
// properties are not looked at.
TEST(FilterCoderX86, DecodesMachineCode) {
    const Bytes code = vesktest::MachineX86Code((1 << 20) + 3);
    ASSERT_FALSE(code.empty()) << "no x86-64 ELF files found";
    const Bytes filtered = vesktest::LiblzmaFiltered(LZMA_FILTER_X86, nullptr, code);
    EXPECT_GE(vesktest::CountDifferences(filtered, code), 10000u);
    ExpectDecodes(kMethodBcj, {}, filtered, code);
    ExpectDecodes(kMethodBcjShort, Le32(0x1000), filtered, code);
    const Feed whole = kFeeds[0];
    EXPECT_TRUE(RunFilter(kMethodBcj, {1, 2, 3, 4, 5, 6, 7}, filtered, whole, filtered.size()).output == code);
}

TEST(FilterCoderDelta, DecodesLiblzmaDeltaAtManyDistances) {
    // Random bytes, then a slowly changing sequence (what Delta is for).
    Bytes data = vesktest::RandomBytes(100003, 3);
    for (size_t i = 0; i < 100000; ++i)
        data.push_back(static_cast<uint8_t>(i / 3 + (i % 7) * 5));
    for (uint32_t distance : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 12u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 100u, 255u, 256u}) {
        SCOPED_TRACE(distance);
        lzma_options_delta options{};
        options.type = LZMA_DELTA_TYPE_BYTE;
        options.dist = distance;
        const Bytes filtered = vesktest::LiblzmaFiltered(LZMA_FILTER_DELTA, &options, data);
        EXPECT_GE(vesktest::CountDifferences(filtered, data), data.size() / 2);
        ExpectDecodes(kMethodDelta, {static_cast<uint8_t>(distance - 1)}, filtered, data);
    }
}

// The vector kernels against the byte loop, for every distance, in pieces
// of every size up to 70 (so each kernel starts from the history at every
// phase).
TEST(FilterCoderDelta, VectorKernelsMatchByteLoop) {
    const Bytes data = vesktest::RandomBytes(6000, 8);
    for (uint32_t distance = 1; distance <= 256; ++distance) {
        DeltaState fast, plain;
        InitDelta(&fast, distance);
        InitDelta(&plain, distance);
        Bytes a = data, b = data;
        size_t pos = 0;
        for (size_t step = 0; pos < data.size(); step = (step + 1) % 71) {
            const size_t n = std::min(step, data.size() - pos);
            DecodeDelta(&fast, a.data() + pos, n);
            DecodeDeltaPortable(&plain, b.data() + pos, n);
            pos += n;
        }
        ASSERT_TRUE(a == b) << "distance " << distance;
    }
}

// The stored and original bytes of the RISC-V format notes' vectors, made by
// another implementation's encoder: each kind of conversion, the words it
// must leave alone and the last bytes it never looks at.
TEST(FilterCoderRiscV, DecodesTheReferenceVectorsInAllFeeds) {
    struct Case {
        const char *name;
        uint32_t start;
        Bytes original;
        Bytes stored;
    };
    auto tail = [](Bytes b, size_t nopCount) {  // nopCount ADDI x0 words after b
        for (size_t i = 0; i < nopCount; ++i)
            b.insert(b.end(), {0x13, 0, 0, 0});
        return b;
    };
    const Case cases[] = {
        {"jal ra", 0, tail({0xef, 0x00, 0x00, 0x10}, 3), tail({0xef, 0x00, 0x00, 0x80}, 3)},
        {"jal t0 back", 0x1000, tail({0x13, 0, 0, 0, 0xef, 0xf2, 0x9f, 0xff}, 2),
         tail({0x13, 0, 0, 0, 0xef, 0x02, 0x07, 0xfe}, 2)},
        {"jal x0", 0, tail({0x6f, 0x00, 0x00, 0x10}, 3), tail({0x6f, 0x00, 0x00, 0x10}, 3)},
        {"auipc+jalr", 0, tail({0x97, 0x50, 0x34, 0x12, 0xe7, 0x80, 0x60, 0x7d}, 2),
         tail({0x17, 0x71, 0x0e, 0x08, 0x12, 0x34, 0x57, 0xd6}, 2)},
        {"auipc+addi", 0x400000, tail({0x13, 0, 0, 0, 0x13, 0, 0, 0, 0x17, 0x15, 0, 0, 0x13, 0x05, 0x65, 0xfd}, 0),
         tail({0x13, 0, 0, 0, 0x13, 0, 0, 0, 0x17, 0x31, 0x51, 0x50, 0x00, 0x40, 0x0f, 0xde}, 0)},
        {"auipc+ld", 0, tail({0x17, 0xf5, 0xff, 0xff, 0x83, 0x35, 0x85, 0x00}, 2),
         tail({0x17, 0x31, 0x58, 0x53, 0xff, 0xff, 0xf0, 0x08}, 2)},
        {"lone auipc sp", 0, tail({0x17, 0x31, 0x51, 0x50, 0x78, 0x56, 0x34, 0x12}, 2),
         tail({0x17, 0x55, 0x34, 0x12, 0x13, 0x05, 0x85, 0x67}, 2)},
        {"auipc x0", 0, tail({0x17, 0x50, 0x00, 0x00, 0x13, 0x00, 0x30, 0x00}, 2),
         tail({0x17, 0x50, 0x00, 0x00, 0x13, 0x00, 0x30, 0x00}, 2)},
        {"jal in the last 6", 0, tail({0x13, 0, 0, 0, 0x13, 0, 0, 0, 0x13, 0, 0, 0, 0, 0, 0xef, 0x00, 0x00, 0x04}, 0),
         tail({0x13, 0, 0, 0, 0x13, 0, 0, 0, 0x13, 0, 0, 0, 0, 0, 0xef, 0x00, 0x00, 0x04}, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes &stored = c.stored, &original = c.original;
        ExpectDecodes(kMethodRiscV, c.start == 0 ? Bytes{} : Le32(c.start), stored, original);
        EXPECT_TRUE(vesktest::RiscVEncode(original, c.start) == stored) << "the test encoder";
        for (auto convert : {ConvertRiscVBranches, ConvertRiscVBranchesPortable}) {
            Bytes b = stored;
            convert(b.data(), b.size(), c.start);
            EXPECT_TRUE(b == original);
        }
    }
}

// Streams dense in JAL, AUIPC pairs, disguised words and near misses, at odd
// lengths and several start offsets: the vector search gives the scalar
// scan's bytes, and the coder gives them in every feed (so pieces resume at
// the right position whatever step the scan took last).
TEST(FilterCoderRiscV, VectorSearchAndPiecesMatchTheWholeScan) {
    std::mt19937 rng(77);
    auto word = [&](Bytes &b, uint32_t w) {
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<uint8_t>(w >> (8 * k)));
    };
    for (uint32_t start : {0u, 2u, 0x1000u, 0x7FFFFFFEu, 0xFFFFFFF0u}) {
        Bytes data;
        while (data.size() < 50001) {
            const uint32_t r = rng(), reg = 1 + rng() % 31;
            switch (rng() % 8) {
            case 0: word(data, 0xEF | (r & 0xFFFFF000u) | (rng() % 2 ? 0x80u : 0x280u)); break;  // jal ra / t0
            case 1: word(data, 0x6F | (r & 0xFFFFFF80u)); break;                              // other jal
            case 2:  // auipc rd + a user of rd
                word(data, 0x17 | reg << 7 | (r & 0xFFFFF000u));
                word(data, 0x13 | reg << 15 | (rng() & 0xFFF07F80u));
                break;
            case 3: word(data, 0x117 | (r & 0xFFFFF000u)); break;  // auipc sp, may look converted
            case 4: word(data, 0x17 | reg << 7 | (r & 0xFFFFF000u)); break;  // lone auipc
            case 5:
                data.push_back(static_cast<uint8_t>(r));
                data.push_back(static_cast<uint8_t>(r >> 8));
                break;  // a 16-bit instruction
            default: word(data, r); break;
            }
        }
        data.resize(50001 - (start & 3));
        SCOPED_TRACE(start);
        Bytes whole = data;
        const size_t done = ConvertRiscVBranchesPortable(whole.data(), whole.size(), start);
        EXPECT_GT(done + 8, whole.size());
        EXPECT_GE(vesktest::CountDifferences(whole, data), 5000u);
        Bytes fast = data;
        EXPECT_EQ(ConvertRiscVBranches(fast.data(), fast.size(), start), done);
        EXPECT_TRUE(fast == whole);
        ExpectDecodes(kMethodRiscV, start == 0 ? Bytes{} : Le32(start), data, whole);
        // The test encoder (which the archive tests write with) inverts it.
        Bytes stored = vesktest::RiscVEncode(data, start);
        EXPECT_GE(vesktest::CountDifferences(stored, data), 5000u);
        ConvertRiscVBranches(stored.data(), stored.size(), start);
        EXPECT_TRUE(stored == data);
    }
}

// SWAP2 and SWAP4 turn each whole group around; a short last group stays.
TEST(FilterCoderSwap, GroupsTurnAroundAndShortTailsStay) {
    for (size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 15u, 1001u, 65539u}) {
        SCOPED_TRACE(size);
        const Bytes data = vesktest::RandomBytes(size, static_cast<uint32_t>(size));
        Bytes swap2 = data, swap4 = data;
        for (size_t i = 0; i + 2 <= size; i += 2)
            std::swap(swap2[i], swap2[i + 1]);
        for (size_t i = 0; i + 4 <= size; i += 4)
            std::reverse(swap4.begin() + static_cast<ptrdiff_t>(i), swap4.begin() + static_cast<ptrdiff_t>(i + 4));
        ExpectDecodes(kMethodSwap2, {}, data, swap2);
        ExpectDecodes(kMethodSwap4, {}, data, swap4);
    }
}

TEST(FilterCoderSetup, PropertiesAndIds) {
    struct Case {
        uint64_t id;
        Bytes properties;
        CoderResult expected;
    };
    const Case cases[] = {
        {kMethodArm, {}, CoderResult::Ok},
        {kMethodArm, {0, 0, 0, 0}, CoderResult::Ok},
        {kMethodArm, {0}, CoderResult::Unsupported},
        {kMethodPowerPcShort, {0, 0, 0}, CoderResult::Unsupported},
        {kMethodIa64, {0, 0, 0, 0, 0}, CoderResult::Unsupported},
        {kMethodArm64, {1, 2, 3, 4, 5, 6, 7, 8}, CoderResult::Unsupported},
        {kMethodBcj, {9, 9}, CoderResult::Ok},
        {kMethodDelta, {}, CoderResult::Unsupported},
        {kMethodDelta, {0xFF}, CoderResult::Ok},
        {kMethodDelta, {0, 0}, CoderResult::Unsupported},
        {kMethodRiscV, {}, CoderResult::Ok},
        {kMethodRiscV, {2, 0, 0, 0}, CoderResult::Ok},
        {kMethodRiscV, {1, 0, 0, 0}, CoderResult::Unsupported},
        {kMethodRiscV, {0, 0}, CoderResult::Unsupported},
        {kMethodSwap2, {}, CoderResult::Ok},
        {kMethodSwap4, {}, CoderResult::Ok},
        {kMethodSwap4, {0, 0, 0, 0}, CoderResult::Unsupported},
        {kMethodLzma2, {0}, CoderResult::Unsupported},
        {kMethodCopy, {}, CoderResult::Unsupported},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " properties " << c.properties.size());
        FakeHost host;
        CoderSetup setup{&host.context, c.properties.data(), static_cast<uint32_t>(c.properties.size()), 100, false};
        StreamCoder *coder = reinterpret_cast<StreamCoder *>(&host);
        EXPECT_EQ(CreateFilterCoder(c.id, setup, &coder), c.expected);
        EXPECT_EQ(coder == nullptr, c.expected != CoderResult::Ok);
        DestroyCoder(coder);
        EXPECT_EQ(host.live, 0);
    }
    for (uint64_t id : {kMethodBcj, kMethodBcjShort, kMethodPowerPc, kMethodPowerPcShort, kMethodIa64,
                        kMethodIa64Short, kMethodArm, kMethodArmShort, kMethodArmThumb, kMethodArmThumbShort,
                        kMethodSparc, kMethodSparcShort, kMethodArm64, kMethodRiscV, kMethodSwap2, kMethodSwap4,
                        kMethodDelta})
        EXPECT_TRUE(IsFilterMethod(id)) << std::hex << id;
    for (uint64_t id : {kMethodCopy, kMethodLzma, kMethodLzma2, kMethodBcj2, kMethodAes, kMethodDeflate, kMethodLz4})
        EXPECT_FALSE(IsFilterMethod(id)) << std::hex << id;
}

TEST(FilterCoderSetup, RefusedAllocation) {
    FakeHost host;
    host.refuseAt = 1;
    CoderSetup setup{&host.context, nullptr, 0, 100, true};
    StreamCoder *coder = nullptr;
    EXPECT_EQ(CreateFilterCoder(kMethodArm, setup, &coder), CoderResult::OutOfMemory);
    EXPECT_EQ(coder, nullptr);
    EXPECT_EQ(host.live, 0);
}

// The output size bounds the stream: more input is a data error, reaching it
// ends the stream without inputEnd, a short stream ends short.
TEST(FilterCoderSizes, OutputSizeBoundsTheStream) {
    const Bytes original = vesktest::PlantedData(vesktest::BranchFilters()[2], 1001, 4, 2);
    const Bytes filtered = vesktest::LiblzmaBranchFiltered(LZMA_FILTER_ARM, 0, original);
    for (const Feed &feed : kFeeds) {
        SCOPED_TRACE(testing::Message() << "linear " << feed.linear << " in " << feed.inputStep);
        EXPECT_EQ(RunFilter(kMethodArm, {}, filtered, feed, filtered.size() - 1).result, CoderResult::DataError);

        const RunResult longer = RunFilter(kMethodArm, {}, filtered, feed, filtered.size() + 10);
        EXPECT_EQ(longer.result, CoderResult::StreamEnd);
        EXPECT_TRUE(longer.output == original);
    }

    // All input in, no inputEnd: the coder knows the stream is complete.
    FakeHost host;
    CoderSetup setup{&host.context, nullptr, 0, filtered.size(), false};
    StreamCoder *coder = nullptr;
    ASSERT_EQ(CreateFilterCoder(kMethodArm, setup, &coder), CoderResult::Ok);
    Bytes out(filtered.size() + 5);
    CoderIo io{filtered.data(), filtered.size(), 0, false, out.data(), out.size(), 0};
    EXPECT_EQ(RunCoder(coder, &io), CoderResult::StreamEnd);
    EXPECT_EQ(io.outputPos, original.size());
    out.resize(io.outputPos);
    EXPECT_TRUE(out == original);

    // More input after that is refused.
    CoderIo more{filtered.data(), 1, 0, false, out.data(), out.size(), 0};
    EXPECT_EQ(RunCoder(coder, &more), CoderResult::DataError);
    DestroyCoder(coder);
    EXPECT_EQ(host.live, 0);
}

// A call with no input and no room, and one with input but no room, make no
// progress and say Ok.
TEST(FilterCoderSizes, WaitsForInputAndRoom) {
    FakeHost host;
    CoderSetup setup{&host.context, nullptr, 0, 100, false};
    StreamCoder *coder = nullptr;
    ASSERT_EQ(CreateFilterCoder(kMethodIa64, setup, &coder), CoderResult::Ok);
    uint8_t in[20] = {};
    uint8_t out[4];
    CoderIo io{in, 0, 0, false, out, sizeof(out), 0};
    EXPECT_EQ(RunCoder(coder, &io), CoderResult::Ok);
    EXPECT_EQ(io.outputPos, 0u);
    io.inputSize = 10;  // less than a bundle
    EXPECT_EQ(RunCoder(coder, &io), CoderResult::Ok);
    EXPECT_EQ(io.inputPos, 10u);
    EXPECT_EQ(io.outputPos, 0u);
    io.inputSize = 20;
    io.outputSize = 0;
    EXPECT_EQ(RunCoder(coder, &io), CoderResult::Ok);
    EXPECT_EQ(io.inputPos, 10u);
    io.outputSize = sizeof(out);
    EXPECT_EQ(RunCoder(coder, &io), CoderResult::Ok);
    EXPECT_EQ(io.outputPos, 4u);
    DestroyCoder(coder);
    EXPECT_EQ(host.live, 0);
}

}  // namespace
