// Lzma2ParallelTest.cpp -- the LZMA2 block scan and the block-parallel
// decode: blocks found exactly where independently encoded streams were
// spliced, the same bytes as a decode on one thread, and through the folder
// pipeline the same result for damaged and truncated streams and refused
// blocks.
#include <gtest/gtest.h>
#include <lzma.h>
#include <stddef.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "decode/FolderPipeline.h"
#include "decode/Lzma2Decoder.h"
#include "decode/Lzma2Parallel.h"
#include "decode/MethodRegistry.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;

// An allocator that counts what it hands out and can refuse chosen requests. The constructor
// stores this object's own address in hostWord, and both callbacks find their counters through it,
// so a host must not be copied or moved and has to outlive each decode that uses its context.
struct CountingHost {
    HostContext context{};
    // Blocks handed out and not yet released. The tests expect 0 once a decode has returned,
    // whether it succeeded or failed.
    int live = 0;
    int requests = 0;
    int refuseFrom = 0;  // 1-based request number from which requests are refused; 0: none
    // Narrows refuseFrom to that single request, so a decoder that asks again afterwards is
    // served. Has no effect while refuseFrom is 0.
    bool onlyThatOne = false;

    CountingHost() {
        context.allocator.allocate = &Allocate;
        context.allocator.release = &Release;
        context.allocator.hostWord = this;
    }
    static void *Allocate(HostAllocator *a, uint32_t n) {
        CountingHost *h = static_cast<CountingHost *>(a->hostWord);
        // Refused requests are counted too, so numbering follows the order of asking. With
        // refuseFrom 3, requests 1 and 2 pass and 3, 4, 5 and so on fail; with onlyThatOne as
        // well, request 4 passes again.
        ++h->requests;
        // Requests of 2 GiB and more are refused whatever the other settings are, so a wildly
        // wrong size fails here rather than reaching malloc.
        if (n >= 0x80000000u ||
            (h->refuseFrom != 0 && (h->onlyThatOne ? h->requests == h->refuseFrom : h->requests >= h->refuseFrom)))
            return nullptr;
        ++h->live;
        // malloc(0) may return null, which the caller could not tell from a refusal, so an empty
        // request gets one byte.
        return malloc(n == 0 ? 1 : n);
    }
    static void Release(HostAllocator *a, void *p) {
        // A null pointer was never counted in live, so releasing it must not lower the count.
        if (p == nullptr)
            return;
        --static_cast<CountingHost *>(a->hostWord)->live;
        free(p);
    }
};

// Text-like data with repeats, and incompressible stretches (which liblzma
// writes as stored chunks).
Bytes Sample(size_t size, uint32_t seed, bool random = false) {
    // The generator is seeded by the caller and std::mt19937 is fully specified, so a seed gives
    // the same bytes on every run.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        if (random || rng() % 4 == 0) {
            for (int i = 0; i < 64; ++i)
                out.push_back(static_cast<uint8_t>(rng()));
        } else if (out.size() > 100 && rng() % 2) {
            // Copies 3 to 202 bytes from 1 to size - 1 bytes back; the check for more than 100
            // bytes above keeps the modulus well away from zero.
            size_t back = 1 + rng() % (out.size() - 1), len = 3 + rng() % 200;
            // out.size() grows with each byte, so the distance stays at back, and a run longer
            // than back repeats itself: back 2 and len 5 after "xy" appends "xyxyx".
            for (size_t i = 0; i < len; ++i)
                out.push_back(out[out.size() - back]);
        } else {
            std::string word = "block " + std::to_string(rng() % 97) + " ";
            out.insert(out.end(), word.begin(), word.end());
        }
    }
    // The loop overshoots by up to one run; this trims it, so Sample(1, seed) really is a single
    // byte.
    out.resize(size);
    return out;
}

Bytes Encode(const Bytes &data, uint32_t dictionary = 1u << 16) {
    lzma_options_lzma opt;
    // lzma_lzma_preset returns true on failure, hence EXPECT_FALSE. The dictionary size is set
    // after it because the preset fills in the whole structure.
    EXPECT_FALSE(lzma_lzma_preset(&opt, 1));
    opt.dict_size = dictionary;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&strm, filters), LZMA_OK);
    // Everything is encoded by one lzma_code call, so the buffer must hold the worst case at once.
    // Incompressible data grows only by chunk headers; the fixed 4096 bytes cover tiny and empty
    // inputs.
    Bytes out(data.size() + data.size() / 8 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    // total_out has to be read before lzma_end tears the stream down.
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

// Blocks encoded on their own and spliced; the block starts as they must be
// found.
struct Spliced {
    Bytes plain, stream;
    std::vector<Lzma2Block> starts;
};

Spliced Splice(const std::vector<Bytes> &parts) {
    Spliced s;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Each part gets a fresh encoder, so its first chunk resets the dictionary and nothing in
        // it refers back to an earlier part. That makes each part a block that can be decoded
        // alone.
        Bytes e = Encode(parts[i]);
        // Recorded before anything is appended, so both offsets are the sums of the earlier parts.
        // For two parts of 300000 bytes the second block's unpackedOffset is 300000.
        s.starts.push_back({s.stream.size(), s.plain.size()});
        // The last byte of an LZMA2 stream is the zero control byte that ends it. It is dropped
        // from every part but the last, or a decoder would stop after the first block.
        s.stream.insert(s.stream.end(), e.begin(), e.end() - (i + 1 < parts.size() ? 1 : 0));
        s.plain.insert(s.plain.end(), parts[i].begin(), parts[i].end());
    }
    return s;
}

// An even LZMA2 property p stands for 2^(p / 2 + 12) bytes, so 16 gives 2^20.
const uint8_t kProperty = 16;  // a 1 MiB dictionary, more than the 64 KiB the encoder used

// The shapes the tests use: a plain single-block stream of several chunks,
// and multi-block streams of even and uneven blocks, with stored blocks.
std::vector<std::pair<std::string, Spliced>> Streams() {
    std::vector<std::pair<std::string, Spliced>> out;
    // An LZMA2 chunk holds at most 2 MiB of output, so 5 MiB needs several. Only the first resets
    // the dictionary, and the scan must not take the later ones for blocks.
    out.push_back({"one block of many chunks", Splice({Sample(5u << 20, 1)})});
    out.push_back({"two blocks", Splice({Sample(300000, 2), Sample(300000, 3)})});
    out.push_back({"uneven blocks, a stored one",
                   Splice({Sample(70000, 4), Sample(2500000, 5), Sample(90000, 6, true), Sample(1, 7),
                           Sample(400000, 8)})});
    std::vector<Bytes> many;
    // Sizes run from 20000 to 89000 bytes. There are more blocks than the 8 threads used at most,
    // so a thread count never matches the block count here.
    for (uint32_t i = 0; i < 24; ++i)
        many.push_back(Sample(20000 + i * 3000, 10 + i));
    out.push_back({"24 blocks", Splice(many)});
    return out;
}

// A hand-made folder of one LZMA2 coder, run through the pipeline.
struct Lzma2Folder : vesktest::OneCoderFolder {
    explicit Lzma2Folder(uint64_t size) : OneCoderFolder(kMethodLzma2, size, kProperty, true) {}
};

struct RunResult {
    FolderResult result;
    Bytes output;
    int liveAfter;
};

// Each run builds its own host, so request numbers start at 1 and the live count belongs to this
// decode alone.
RunResult RunFolder(const Bytes &stream, uint64_t size, uint32_t threads, int refuseFrom = 0,
                    bool onlyThatOne = false) {
    CountingHost host;
    host.refuseFrom = refuseFrom;
    host.onlyThatOne = onlyThatOne;
    Lzma2Folder f(size);
    Bytes packed = stream;
    uint64_t packSizes[1] = {packed.size()};
    DecodeContext context{&host.context, nullptr, nullptr, 0, nullptr, threads};
    PackedSource source{packSizes, packed.data(), nullptr, 0};
    // The output starts as 0xEE, so a stretch that was never written shows up in the comparison
    // with the plain bytes.
    RunResult r{FolderResult::Ok, Bytes(size, 0xEE), 0};
    r.result = DecodeFolderIntoMemory(context, &f.folder, source, r.output.data(), size);
    r.liveAfter = host.live;
    return r;
}

// Delta (distance 4) over LZMA2: the folder's output is the Delta
// coder's, which reads LZMA2's.
TEST(Lzma2Parallel, FiltersAboveLzma2RunOverTheWholeOutput) {
    Bytes plain = Sample(600000, 50);
    Bytes deltaEncoded(plain.size());
    // Subtracts the plain byte four places back, modulo 256, and nothing for the first four bytes:
    // 10 at position 0 and 15 at position 4 give 10 and 5.
    for (size_t i = 0; i < plain.size(); ++i)
        deltaEncoded[i] = static_cast<uint8_t>(plain[i] - (i >= 4 ? plain[i - 4] : 0));
    std::vector<Bytes> parts;
    // Cuts the filtered data into four blocks of 150000 bytes. The first four bytes of a later
    // block are differences against the end of the block before, so undoing Delta block by block
    // would give wrong bytes.
    for (size_t at = 0; at < plain.size(); at += 150000)
        parts.push_back(Bytes(deltaEncoded.begin() + static_cast<long>(at),
                              deltaEncoded.begin() + static_cast<long>(std::min(plain.size(), at + 150000))));
    Bytes stream = Splice(parts).stream;

    // The Delta property holds the distance minus one, so 3 means distance 4.
    uint8_t lzmaProperty = kProperty, deltaProperty = 3;
    Coder coders[2] = {{1, 1, kMethodDelta, {1, &deltaProperty}}, {1, 1, kMethodLzma2, {1, &lzmaProperty}}};
    // Connects input 0, Delta's, to output 1, LZMA2's. The packed stream enters at input 1, which
    // leaves Delta's output as the folder's.
    BindPair bind = {0, 1};
    uint32_t packedStreams[1] = {1};
    uint64_t unpackSizes[2] = {plain.size(), plain.size()};
    Folder folder{};
    folder.coderCount = 2;
    folder.coders = coders;
    folder.bindPairCount = 1;
    folder.bindPairs = &bind;
    folder.packedStreamCount = 1;
    folder.packedStreams = packedStreams;
    folder.unpackSizes = unpackSizes;
    uint64_t packSizes[1] = {stream.size()};
    for (uint32_t threads : {1u, 4u}) {
        CountingHost host;
        DecodeContext context{&host.context, nullptr, nullptr, 0, nullptr, threads};
        PackedSource source{packSizes, stream.data(), nullptr, 0};
        Bytes out(plain.size(), 0xEE);
        // The direct call reports whether it did the work. It declines with one thread, so the
        // buffer is compared only when it returned true.
        EXPECT_EQ(DecodeFolderLzma2Parallel(context, &folder, source, out.data(), out.size()), threads > 1);
        if (threads > 1) {
            EXPECT_TRUE(out == plain);
        }
        // Wipes the first decode's bytes, which would otherwise let the pipeline check pass
        // without any output being written.
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_EQ(DecodeFolderIntoMemory(context, &folder, source, out.data(), out.size()), FolderResult::Ok);
        EXPECT_TRUE(out == plain);
        EXPECT_EQ(host.live, 0);
    }
    // A chain the parallel path leaves alone: LZMA2 above the filter.
    std::swap(coders[0], coders[1]);
    CountingHost host;
    DecodeContext context{&host.context, nullptr, nullptr, 0, nullptr, 4};
    PackedSource source{packSizes, stream.data(), nullptr, 0};
    Bytes out(plain.size());
    // The bind pair and packed stream index are unchanged, so after the swap the packed bytes
    // enter Delta and LZMA2 reads Delta's output. Four threads are offered, so the refusal comes
    // from the chain's shape.
    EXPECT_FALSE(DecodeFolderLzma2Parallel(context, &folder, source, out.data(), out.size()));
}

TEST(Lzma2BlockScan, FindsExactlyTheDictionaryResets) {
    for (const auto &[name, s] : Streams()) {
        SCOPED_TRACE(name);
        uint32_t count = ScanLzma2Blocks(s.stream.data(), s.stream.size(), s.plain.size(), nullptr, 0);
        // ASSERT rather than EXPECT: this count sizes the array for the second scan and bounds the
        // indexing into s.starts.
        ASSERT_EQ(count, s.starts.size());
        std::vector<Lzma2Block> found(count);
        ASSERT_EQ(ScanLzma2Blocks(s.stream.data(), s.stream.size(), s.plain.size(), found.data(), count), count);
        for (uint32_t k = 0; k < count; ++k) {
            EXPECT_EQ(found[k].packedOffset, s.starts[k].packedOffset) << k;
            EXPECT_EQ(found[k].unpackedOffset, s.starts[k].unpackedOffset) << k;
        }
        // A smaller capacity still counts them all.
        Lzma2Block first{};
        EXPECT_EQ(ScanLzma2Blocks(s.stream.data(), s.stream.size(), s.plain.size(), &first, 1), count);
        EXPECT_EQ(first.packedOffset, 0u);
    }
}

TEST(Lzma2BlockScan, RefusesWalksThatDoNotEndCleanly) {
    const Spliced s = Splice({Sample(100000, 20), Sample(100000, 21)});
    struct Case {
        const char *name;
        Bytes stream;
        uint64_t size;
    };
    Bytes trailing = s.stream, noReset = s.stream, badControl = s.stream, longChunk = s.stream;
    trailing.push_back(0);
    noReset[0] = 0xA0;  // an LZMA chunk that keeps the (missing) dictionary
    // Control bytes from 0x03 to 0x7F are invalid in LZMA2. It sits at the second block, so the
    // scan has already accepted a whole block and must still return 0.
    badControl[s.starts[1].packedOffset] = 0x05;
    longChunk[s.starts[1].packedOffset + 3] = 0xFF;  // packed size runs past the stream
    longChunk[s.starts[1].packedOffset + 4] = 0xFF;
    // Each entry breaks one thing. The chunk sizes must add up to the folder size exactly: the two
    // parts give 200000, so 200001 and 199999 are both refused.
    const Case cases[] = {
        {"cut short", Bytes(s.stream.begin(), s.stream.end() - 1), s.plain.size()},
        {"cut inside a header",
         Bytes(s.stream.begin(), s.stream.begin() + static_cast<long>(s.starts[1].packedOffset) + 2), s.plain.size()},
        {"a byte after the end", trailing, s.plain.size()},
        {"first chunk without a reset", noReset, s.plain.size()},
        {"control byte 5", badControl, s.plain.size()},
        {"chunk beyond the stream", longChunk, s.plain.size()},
        {"sizes short of the folder", s.stream, s.plain.size() + 1},
        {"sizes beyond the folder", s.stream, s.plain.size() - 1},
        {"empty", Bytes{}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ScanLzma2Blocks(c.stream.data(), c.stream.size(), c.size, nullptr, 0), 0u) << c.name;
    const Bytes endOnly = {0};
    EXPECT_EQ(ScanLzma2Blocks(endOnly.data(), 1, 0, nullptr, 0), 0u);  // no block at all
}

TEST(Lzma2Parallel, SameBytesAsOneThread) {
    for (const auto &[name, s] : Streams()) {
        SCOPED_TRACE(name);
        // With two blocks, 3 and 8 threads are more than there is work for; one thread must be
        // declined by the direct call.
        for (uint32_t threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            CountingHost host;
            Bytes out(s.plain.size(), 0xEE);
            bool done = DecodeLzma2Parallel(&host.context, kProperty, s.stream.data(), s.stream.size(), out.data(),
                                            out.size(), threads);
            EXPECT_EQ(done, threads > 1 && s.starts.size() > 1);
            if (done) {
                EXPECT_TRUE(out == s.plain);
            }
            EXPECT_EQ(host.live, 0);
            // Through the pipeline, with and without threads.
            RunResult r = RunFolder(s.stream, s.plain.size(), threads);
            // The pipeline has to succeed even where the direct call above declined, by decoding
            // on one thread.
            EXPECT_EQ(r.result, FolderResult::Ok);
            EXPECT_TRUE(r.output == s.plain);
            EXPECT_EQ(r.liveAfter, 0);
        }
    }
}

TEST(Lzma2Parallel, DamagedAndTruncatedBlocksGiveTheResultOfOneThread) {
    const Spliced s = Splice({Sample(200000, 30), Sample(150000, 31), Sample(60000, 32, true), Sample(250000, 33)});
    std::vector<std::pair<std::string, Bytes>> damaged;
    for (size_t k = 0; k < s.starts.size(); ++k) {
        size_t start = s.starts[k].packedOffset;
        size_t end = k + 1 < s.starts.size() ? s.starts[k + 1].packedOffset : s.stream.size();
        // In an LZMA chunk with a six-byte header, offset 1 falls in the unpacked size, 4 in the
        // packed size and 7 in the compressed data. A stored chunk has a three-byte header, so
        // there 4 and 7 hit plain data and the decode can succeed with altered bytes. That is why
        // results are compared with one thread and not with s.plain.
        for (size_t at : {start + 1, start + 4, start + 7, (start + end) / 2, end - 2}) {
            Bytes d = s.stream;
            d[at] ^= 0x21;
            damaged.push_back({"block " + std::to_string(k) + " byte " + std::to_string(at - start), d});
        }
        damaged.push_back({"cut in block " + std::to_string(k),
                           Bytes(s.stream.begin(), s.stream.begin() + static_cast<long>((start + end) / 2))});
    }
    // Block 1 given the header of a chunk that keeps the dictionary.
    Bytes joined = s.stream;
    // The low five bits are the top bits of the chunk's unpacked size and are kept, so only the
    // kind of reset changes: 0xE2 becomes 0xC2.
    joined[s.starts[1].packedOffset] = static_cast<uint8_t>(0xC0 | (joined[s.starts[1].packedOffset] & 0x1F));
    damaged.push_back({"block 1 without its reset", joined});
    for (const auto &[name, stream] : damaged) {
        SCOPED_TRACE(name);
        RunResult one = RunFolder(stream, s.plain.size(), 1);
        RunResult four = RunFolder(stream, s.plain.size(), 4);
        EXPECT_EQ(four.result, one.result);
        // After a failure only the result code has to agree; how much output was written before
        // the error is not compared.
        if (one.result == FolderResult::Ok) {
            EXPECT_TRUE(four.output == one.output);
        }
        EXPECT_EQ(four.liveAfter, 0);
    }
}

TEST(Lzma2Parallel, RefusedBlocksFallBackOrFailAsOneThreadDoes) {
    const Spliced s = Splice({Sample(100000, 40), Sample(100000, 41), Sample(100000, 42)});
    // Every request refused from the k-th on: the parallel setup gives up and
    // the one-thread decode then meets the refusal too, or succeeds past it.
    for (int k = 1; k <= 12; ++k) {
        SCOPED_TRACE(k);
        for (bool onlyThatOne : {false, true}) {
            RunResult r = RunFolder(s.stream, s.plain.size(), 4, k, onlyThatOne);
            // A refused allocation must never surface as a data error, since the stream itself is
            // intact.
            EXPECT_TRUE(r.result == FolderResult::Ok || r.result == FolderResult::OutOfMemory);
            if (r.result == FolderResult::Ok) {
                EXPECT_TRUE(r.output == s.plain);
            }
            // With every request refused from the first on, neither path gets any memory, so
            // success is impossible here.
            if (!onlyThatOne && k == 1) {
                EXPECT_EQ(r.result, FolderResult::OutOfMemory);
            }
            EXPECT_EQ(r.liveAfter, 0);
        }
    }
}

}  // namespace
