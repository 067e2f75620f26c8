// BlockParallelTest.cpp -- LZMA2 and BZip2 streams decoded block by block on
// several threads give what one thread gives: the same bytes, and the same
// status for streams with and without independent blocks, with a damaged
// block at the start, in the middle and at the end, and with each block
// request refused in turn. Runs both ways the pipeline reads: packed data
// from the input in pieces (sequential extraction, spill) and held in
// memory.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoderHarness.h"
#include "decode/FolderPipeline.h"
#include "decode/MethodRegistry.h"

using namespace veskrd;
using vesktest::CountingHost;

namespace {

using Bytes = std::vector<uint8_t>;

const char *const kWords[] = {"block ", "stream ", "thread ", "order ", "the ", "of ", "\n", "0123 "};

Bytes Sample(size_t size, uint32_t seed) { return vesktest::WordSample(size, seed, kWords, 8, 4096, 1 << 20); }

Bytes Lzma2(const Bytes &data) {
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, 1));
    opt.dict_size = 1u << 18;
    lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return vesktest::LiblzmaRawEncode(chain, data, data.size() + data.size() / 8 + 4096);
}

// Raw LZMA with a 1 MiB dictionary and its five property bytes.
Bytes Lzma(const Bytes &data, Bytes *properties) {
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, 1));
    opt.dict_size = 1u << 20;
    lzma_filter chain[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    *properties = {static_cast<uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc), 0, 0, 0x10, 0};
    return vesktest::LiblzmaRawEncode(chain, data, data.size() + data.size() / 8 + 4096);
}

// Parts encoded on their own and joined, as multi-threaded writers do.
Bytes Lzma2Blocks(const Bytes &data, size_t block) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += block) {
        Bytes part(data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(std::min(data.size(), at + block)));
        Bytes e = Lzma2(part);
        out.insert(out.end(), e.begin(), e.end() - 1);
    }
    out.push_back(0);
    return out;
}

Bytes Bzip2(const Bytes &data, int level) {
    unsigned int length = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    Bytes out(length);
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &length,
                                       const_cast<char *>(reinterpret_cast<const char *>(data.data())),
                                       static_cast<unsigned>(data.size()), level, 0, 30),
              BZ_OK);
    out.resize(length);
    return out;
}

// An input stream over bytes in memory.
struct MemoryInput {
    HostStream stream{};
    const Bytes *bytes;
    int64_t at = 0;
    explicit MemoryInput(const Bytes &b) : bytes(&b) {
        stream.hostWords[0] = this;
        stream.read = [](HostStream *s, void *buffer, int32_t count) -> int32_t {
            MemoryInput *m = static_cast<MemoryInput *>(s->hostWords[0]);
            const int64_t left = static_cast<int64_t>(m->bytes->size()) - m->at;
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, std::max<int64_t>(left, 0)));
            if (n > 0)
                memcpy(buffer, m->bytes->data() + m->at, static_cast<size_t>(n));
            m->at += n;
            return n;
        };
        stream.seek = [](HostStream *s, int64_t offset, int32_t origin) -> int32_t {
            MemoryInput *m = static_cast<MemoryInput *>(s->hostWords[0]);
            m->at = origin == 0 ? offset : static_cast<int64_t>(m->bytes->size()) + offset;
            return 1;
        };
        stream.tell = [](HostStream *s) -> int64_t { return static_cast<MemoryInput *>(s->hostWords[0])->at; };
    }
};

struct Outcome {
    FolderResult result;
    Bytes output;
    int requests;
    bool operator==(const Outcome &o) const {
        return result == o.result && (result != FolderResult::Ok || output == o.output);
    }
};

std::string Show(const Outcome &o) { return "result " + std::to_string(static_cast<int>(o.result)); }

// Decodes the folder on `threads` threads, reading the packed stream from
// an input in pieces (streamed) or from memory, with request refuseAt of the
// host refused; checks that nothing is left allocated.
Outcome Decode(uint64_t method, const Bytes &packed, uint64_t size, uint32_t threads, bool streamed, int refuseAt = 0,
               const Bytes &properties = {}) {
    CountingHost host;
    host.refuseAt = refuseAt;
    vesktest::OneCoderFolder f(method, size, 18, method == kMethodLzma2);  // LZMA2: a 1 MiB dictionary
    if (!properties.empty())
        f.coder.properties = {static_cast<uint32_t>(properties.size()), const_cast<uint8_t *>(properties.data())};
    uint64_t packSizes[1] = {packed.size()};
    DecodeContext context{&host.context, nullptr, nullptr, 0, nullptr, threads};
    Outcome out{FolderResult::Ok, {}, 0};
    if (streamed) {
        // The packed stream 5 bytes into the input, as in an archive.
        Bytes input(5, 0xAA);
        input.insert(input.end(), packed.begin(), packed.end());
        MemoryInput in(input);
        PackedSource source{packSizes, nullptr, &in.stream, 5};
        FolderStream *stream = nullptr;
        out.result = OpenFolderStream(context, &f.folder, source, size, &stream);
        while (out.result == FolderResult::Ok && FolderStreamPosition(stream) < size) {
            const uint8_t *data;
            uint32_t got = 0;
            out.result = ReadFolderStream(stream, 50000, &data, &got);
            out.output.insert(out.output.end(), data, data + got);
            if (out.result == FolderResult::Ok && got == 0)
                out.result = FolderResult::DataError;
            // Between two reads, as between two entries: no threads left.
            PauseFolderStream(stream);
        }
        CloseFolderStream(stream);
    } else {
        Bytes copy = packed;
        PackedSource source{packSizes, copy.data(), nullptr, 0};
        out.output.assign(size, 0xEE);
        out.result = DecodeFolderIntoMemory(context, &f.folder, source, out.output.data(), size);
    }
    out.requests = host.requests;
    EXPECT_EQ(host.live, 0) << "blocks left allocated";
    return out;
}

struct Case {
    const char *name;
    uint64_t method;
    Bytes plain, packed;
    Bytes properties = {};  // the folder's, when not LZMA2's one byte
};

std::vector<Case> Cases() {
    std::vector<Case> out;
    const Bytes a = Sample(3000000, 1), b = Sample(400000, 2);
    out.push_back({"LZMA2 one block", kMethodLzma2, b, Lzma2(b)});
    out.push_back({"LZMA2 seven blocks", kMethodLzma2, a, Lzma2Blocks(a, 450000)});
    // Uneven blocks, one of a single byte.
    Bytes uneven = Lzma2Blocks(Bytes(b.begin(), b.begin() + 300001), 300000);
    out.push_back({"LZMA2 uneven blocks", kMethodLzma2, Bytes(b.begin(), b.begin() + 300001), uneven});
    // Streams without independent blocks of a few MiB: one worker decodes
    // ahead of the reads when the packed stream comes from the input.
    const Bytes large = Sample(4600000, 4);
    out.push_back({"LZMA2 one block, decoded ahead", kMethodLzma2, large, Lzma2(large)});
    Bytes lzmaProperties;
    Bytes lzma = Lzma(large, &lzmaProperties);
    out.push_back({"LZMA, decoded ahead", kMethodLzma, large, lzma, lzmaProperties});
    out.push_back({"BZip2 one block", kMethodBzip2, Bytes(b.begin(), b.begin() + 90000),
                   Bzip2(Bytes(b.begin(), b.begin() + 90000), 1)});
    out.push_back({"BZip2 many blocks", kMethodBzip2, a, Bzip2(a, 1)});
    // Two streams of different levels, one after the other.
    Bytes two = Bzip2(b, 1), second = Bzip2(a, 2);
    two.insert(two.end(), second.begin(), second.end());
    Bytes both = b;
    both.insert(both.end(), a.begin(), a.end());
    out.push_back({"BZip2 two streams", kMethodBzip2, both, two});
    // Runs that the block's first coding expands many times over.
    Bytes runs;
    for (int i = 0; i < 40000; ++i)
        runs.insert(runs.end(), 1 + i % 250, static_cast<uint8_t>(i));
    out.push_back({"BZip2 long runs", kMethodBzip2, runs, Bzip2(runs, 1)});
    // Packed data longer than one piece of the signature scan (1 MiB), which
    // runs ahead of the workers piece by piece.
    Bytes noise(1100000);
    uint32_t x = 12345;
    for (uint8_t &v : noise) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 24);
    }
    out.push_back({"BZip2 beyond one scan piece", kMethodBzip2, noise, Bzip2(noise, 1)});
    return out;
}

TEST(BlockParallel, SameBytesAsOneThread) {
    for (const Case &c : Cases())
        for (bool streamed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", in memory"));
            const Outcome one = Decode(c.method, c.packed, c.plain.size(), 1, streamed, 0, c.properties);
            const Outcome four = Decode(c.method, c.packed, c.plain.size(), 4, streamed, 0, c.properties);
            ASSERT_EQ(one.result, FolderResult::Ok);
            EXPECT_TRUE(one.output == c.plain);
            EXPECT_EQ(four.result, FolderResult::Ok);
            EXPECT_TRUE(four.output == c.plain);
            // Several blocks, or decoded ahead: the workers' own coders and
            // buffers were used.
            const std::string name = c.name;
            const bool ahead = name.find("decoded ahead") != std::string::npos;
            if (ahead ? streamed : name.find("one block") == std::string::npos) {
                EXPECT_GT(four.requests, one.requests + 2);
            }
        }
}

TEST(BlockParallel, DamageGivesTheStatusOfOneThread) {
    for (const Case &c : Cases()) {
        // A byte changed near the start, in the middle and near the end;
        // the stream cut short; a wrong declared size.
        std::vector<std::pair<std::string, Bytes>> damaged;
        for (double where : {0.02, 0.5, 0.97}) {
            Bytes d = c.packed;
            d[static_cast<size_t>(static_cast<double>(d.size()) * where)] ^= 0x10;
            damaged.push_back({"byte at " + std::to_string(where), d});
        }
        damaged.push_back({"cut short", Bytes(c.packed.begin(), c.packed.end() - 7)});
        for (const auto &[what, d] : damaged)
            for (bool streamed : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + ", " + what + (streamed ? ", streamed" : ", in memory"));
                const Outcome one = Decode(c.method, d, c.plain.size(), 1, streamed, 0, c.properties);
                const Outcome four = Decode(c.method, d, c.plain.size(), 4, streamed, 0, c.properties);
                EXPECT_TRUE(one == four) << Show(one) << " / " << Show(four);
            }
        for (uint64_t size : {c.plain.size() - 1, c.plain.size() + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", declared size " + std::to_string(size));
            const Outcome one = Decode(c.method, c.packed, size, 1, true, 0, c.properties);
            const Outcome four = Decode(c.method, c.packed, size, 4, true, 0, c.properties);
            EXPECT_TRUE(one == four) << Show(one) << " / " << Show(four);
            // LZMA stops at its declared size (what follows is left unread).
            if (c.method != kMethodLzma || size > c.plain.size()) {
                EXPECT_EQ(four.result, FolderResult::DataError);
            }
        }
    }
}

TEST(BlockParallel, TrailingBytesAfterTheLastBzip2StreamAsOneThread) {
    const Bytes plain = Sample(250000, 3);
    // The last two hold a block signature, which the scan takes for a
    // block: a false start that must change nothing.
    const std::string signature = "\x31\x41\x59\x26\x53\x59";
    for (const std::string &tail : {std::string("XYZ"), std::string("BZ"), std::string("BZh"), std::string("BZhx"),
                                    std::string(4, '\0'), signature + "0123456789abcdef",
                                    "Q" + signature + std::string(2000, 'x')}) {
        Bytes packed = Bzip2(plain, 1);
        packed.insert(packed.end(), tail.begin(), tail.end());
        SCOPED_TRACE(tail.substr(0, 20));
        const Outcome one = Decode(kMethodBzip2, packed, plain.size(), 1, true);
        const Outcome four = Decode(kMethodBzip2, packed, plain.size(), 4, true);
        EXPECT_TRUE(one == four) << Show(one) << " / " << Show(four);
        if (tail.find(signature) != std::string::npos) {
            EXPECT_EQ(four.result, FolderResult::Ok);
            EXPECT_TRUE(four.output == plain);
        }
    }
}

// Every request refused in turn: the parallel decode either succeeds with
// the same bytes (it ran on fewer slots, or on one thread) or reports the
// refusal, and never leaks.
TEST(BlockParallel, EachRefusedRequestEndsCleanly) {
    for (const Case &c : Cases()) {
        if (c.plain.size() > 1000000 && c.method == kMethodBzip2)
            continue;  // the smaller streams cover the same requests
        for (bool streamed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", in memory"));
            const int requests = Decode(c.method, c.packed, c.plain.size(), 4, streamed, 0, c.properties).requests;
            for (int n = 1; n <= requests; ++n) {
                const Outcome r = Decode(c.method, c.packed, c.plain.size(), 4, streamed, n, c.properties);
                EXPECT_TRUE(r.result == FolderResult::OutOfMemory ||
                            (r.result == FolderResult::Ok && r.output == c.plain))
                    << "request " << n << ": " << Show(r);
            }
        }
    }
}

}  // namespace
