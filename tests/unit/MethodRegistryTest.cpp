// MethodRegistryTest.cpp -- the method table: every id leads to its own row
// and to no other, each coder takes no more memory than its row's rule says,
// and an in-place filter given only as a starter and a converter decodes in
// both output disciplines.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "PpmdEncoder.h"
#include "decode/MethodRegistry.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MethodRegistry, EveryIdFindsItsOwnRow) {
    size_t count = 0;
    const MethodRow *rows = MethodRows(&count);
    ASSERT_GT(count, 0u);
    std::map<uint64_t, std::string> seen;
    for (size_t i = 0; i < count; ++i) {
        const MethodRow &row = rows[i];
        SCOPED_TRACE(row.name);
        for (uint64_t id : {row.id, row.shortId}) {
            if (id == kNoShortId)
                continue;
            EXPECT_TRUE(seen.emplace(id, row.name).second) << "id " << id << " also in " << seen[id];
            EXPECT_EQ(FindMethod(id), &row);
        }
        // The pipeline checks a filter's sizes and feeds it one stream.
        if (row.kind == MethodKind::Filter) {
            EXPECT_EQ(row.sizeRule, SizeRule::Same);
            EXPECT_EQ(row.inStreams, 1u);
            EXPECT_EQ(row.create, nullptr);
        }
    }
    // Ids no method has, also the one that marks "no short id".
    EXPECT_EQ(FindMethod(0x0102030405060708ULL), nullptr);
    EXPECT_EQ(FindMethod(kNoShortId), nullptr);
    // Named, not decoded: their folders are refused and still named.
    for (uint64_t id : {kMethodLz5, kMethodLizard}) {
        ASSERT_NE(FindMethod(id), nullptr);
        EXPECT_FALSE(MethodDecodable(*FindMethod(id)));
    }
}

// The coder of row for properties, run over packed with room for at most
// step output bytes a call (its output in pieces); the host sees every block.
Bytes RunInPieces(const MethodRow &row, const Bytes &properties, const Bytes &packed, uint64_t outputSize,
                  vesktest::CountingHost *host) {
    CoderSetup setup{&host->context, properties.data(), static_cast<uint32_t>(properties.size()), outputSize,
                     false};
    DecodeContext context{};
    context.host = &host->context;
    StreamCoder *coder = nullptr;
    EXPECT_EQ(CreateMethodCoder(row, setup, context, &coder), CoderResult::Ok);
    if (coder == nullptr)
        return {};
    Bytes out(static_cast<size_t>(outputSize));
    CoderIo io{packed.data(), packed.size(), 0, true, out.data(), 0, 0};
    CoderResult r = CoderResult::Ok;
    while (r == CoderResult::Ok) {
        const size_t before = io.outputPos;
        const size_t inBefore = io.inputPos;
        io.outputSize = std::min(out.size(), io.outputPos + 7777);
        r = RunCoder(coder, &io);
        if (r == CoderResult::Ok && io.outputPos == before && io.inputPos == inBefore)
            break;
    }
    EXPECT_EQ(r, CoderResult::StreamEnd);
    DestroyCoder(coder);
    out.resize(io.outputPos);
    return out;
}

Bytes LzmaPacked(const Bytes &data, uint32_t dictionary, bool lzma2, Bytes *properties) {
    lzma_options_lzma options;
    EXPECT_FALSE(lzma_lzma_preset(&options, 1));
    options.dict_size = dictionary;
    lzma_filter chain[2] = {{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint32_t size = 0;
    EXPECT_EQ(lzma_properties_size(&size, chain), LZMA_OK);
    properties->resize(size);
    EXPECT_EQ(lzma_properties_encode(chain, properties->data()), LZMA_OK);
    return vesktest::LiblzmaRawEncode(chain, data, data.size() + data.size() / 4 + 4096);
}

Bytes Bzip2Packed(const Bytes &data) {
    Bytes out(data.size() + data.size() / 100 + 1024);
    unsigned int size = static_cast<unsigned int>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size,
                                       const_cast<char *>(reinterpret_cast<const char *>(data.data())),
                                       static_cast<unsigned int>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// Each rule bounds what its coder takes with its output in pieces, and is
// not far above it: the window clipped to the output, or the whole window.
TEST(MethodRegistry, MemoryRuleBoundsWhatTheCoderTakes) {
    static const char *const kWords[] = {"registry ", "row ", "method ", "window ", "memory ", "rule "};
    const Bytes small = vesktest::WordSample(150000, 1, kWords, 6, 4096, 100000);
    const Bytes large = vesktest::WordSample(1200000, 2, kWords, 6, 4096, 1000000);
    struct Case {
        const char *what;
        uint64_t id;
        const Bytes *data;
        Bytes properties;
        Bytes packed;
    };
    std::vector<Case> cases;
    for (bool lzma2 : {false, true}) {
        for (const Bytes *data : {&small, &large}) {
            Case k{lzma2 ? "LZMA2" : "LZMA", lzma2 ? kMethodLzma2 : kMethodLzma, data, {}, {}};
            k.packed = LzmaPacked(*data, 1u << 20, lzma2, &k.properties);
            cases.push_back(k);
        }
    }
    for (const Bytes *data : {&small, &large}) {
        cases.push_back({"Deflate", kMethodDeflate, data, {}, vesktest::ZlibRawDeflate(*data, 6, Z_DEFAULT_STRATEGY)});
        cases.push_back({"BZip2", kMethodBzip2, data, {}, Bzip2Packed(*data)});
    }
    for (const Bytes *data : {&small, &large})
        cases.push_back({"PPMd", kMethodPpmd, data, vesktest::PpmdProperties(6, 1u << 20),
                         vesktest::PpmdEncode(*data, 6, 1u << 20).stream});
    cases.push_back({"Copy", kMethodCopy, &small, {}, small});
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.what) + " of " + std::to_string(k.data->size()) + " bytes");
        const MethodRow *row = FindMethod(k.id);
        ASSERT_NE(row, nullptr);
        vesktest::CountingHost host;
        EXPECT_EQ(RunInPieces(*row, k.properties, k.packed, k.data->size(), &host), *k.data);
        EXPECT_EQ(host.live, 0);
        const uint64_t rule = MethodMemory(*row, k.properties.data(), static_cast<uint32_t>(k.properties.size()),
                                           k.data->size());
        if (row->memory == nullptr) {
            EXPECT_LE(host.total, 4096u);  // a fixed state only
            continue;
        }
        EXPECT_LE(host.total, rule);
        EXPECT_GE(host.total, rule - rule / 8);
    }
}

// A filter that swaps the bytes of each pair, keeping an odd last byte back
// for the next piece: what a new filter is, a starter and a converter.
size_t SwapPairs(FilterState *, uint8_t *data, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2)
        std::swap(data[i], data[i + 1]);
    return size & ~size_t{1};
}

CoderResult StartWithoutProperties(FilterState *, const uint8_t *, uint32_t size) {
    return size == 0 ? CoderResult::Ok : CoderResult::Unsupported;
}

TEST(MethodRegistry, AFilterIsAStarterAndAConverter) {
    const FilterMethod swap = {StartWithoutProperties, SwapPairs};
    std::mt19937 rng(7);
    for (size_t size : {0u, 1u, 2u, 63u, 64u, 1001u, 100000u}) {
        Bytes input(size);
        for (uint8_t &b : input)
            b = static_cast<uint8_t>(rng());
        Bytes want = input;
        for (size_t i = 0; i + 1 < size; i += 2)
            std::swap(want[i], want[i + 1]);
        for (bool linear : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (linear ? " bytes, linear" : " bytes, pieces"));
            vesktest::CountingHost host;
            CoderSetup setup{&host.context, nullptr, 0, size, linear};
            StreamCoder *coder = nullptr;
            ASSERT_EQ(CreateFilterCoder(swap, setup, &coder), CoderResult::Ok);
            Bytes out(size + 1);
            Bytes piece;
            size_t produced = 0, fed = 0;
            CoderIo io{input.data(), 0, 0, false, out.data(), 0, 0};
            CoderResult r = CoderResult::Ok;
            for (int calls = 0; r == CoderResult::Ok && calls < 1000000; ++calls) {
                // Odd input pieces; output room of 1 to 97 bytes a call.
                fed = std::min(size, fed + 1 + rng() % 333);
                io.inputSize = fed;
                io.inputEnd = fed == size;
                if (linear) {
                    io.outputSize = std::min(size, io.outputPos + 1 + rng() % 97);
                } else {
                    piece.assign(1 + rng() % 97, 0xAA);
                    io.output = piece.data();
                    io.outputPos = 0;
                    io.outputSize = piece.size();
                }
                r = RunCoder(coder, &io);
                if (!linear) {
                    std::copy(piece.begin(), piece.begin() + static_cast<long>(io.outputPos), out.begin() +
                              static_cast<long>(produced));
                    produced += io.outputPos;
                }
            }
            DestroyCoder(coder);
            EXPECT_EQ(r, CoderResult::StreamEnd);
            out.resize(linear ? io.outputPos : produced);
            EXPECT_EQ(out, want);
            EXPECT_EQ(host.live, 0);
        }
    }
    // The starter judges the property bytes.
    vesktest::CountingHost host;
    const uint8_t one = 1;
    CoderSetup setup{&host.context, &one, 1, 16, false};
    StreamCoder *coder = nullptr;
    EXPECT_EQ(CreateFilterCoder(swap, setup, &coder), CoderResult::Unsupported);
    EXPECT_EQ(coder, nullptr);
    EXPECT_EQ(host.requests, 0);
}

}  // namespace
