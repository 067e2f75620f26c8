// ZstdDecoderTest.cpp -- the ZSTD coder against libzstd: round trips over
// levels, windows, block shapes and frame layouts, in one call and in pieces
// down to one byte, refused blocks, and damaged or truncated streams.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "decode/ZstdDecoder.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;
using FakeHost = vesktest::CountingHost;

// ---- Driving the coder ----

using Outcome = vesktest::DriveOutcome;

// In pieces of inPiece bytes in and outPiece out (0: sizes from 1 to 64).
Outcome Decode(const Bytes &packed, uint64_t outputSize, size_t inPiece, size_t outPiece, bool linear,
               FakeHost *host) {
    return vesktest::DriveCoder(CreateZstdCoder, packed, outputSize, {linear, inPiece, outPiece, ""}, host);
}

Outcome DecodeWhole(const Bytes &packed, uint64_t outputSize, bool linear = true) {
    FakeHost host;
    Outcome o = Decode(packed, outputSize, std::max<size_t>(packed.size(), 1),
                       outputSize == 0 ? 1 : static_cast<size_t>(outputSize), linear, &host);
    EXPECT_EQ(host.live, 0);
    return o;
}

// The result of one call with all of packed and room for all of the output.
CoderResult OneCall(const Bytes &packed, uint64_t outputSize) {
    FakeHost host;
    CoderSetup setup{&host.context, nullptr, 0, outputSize, true};
    StreamCoder *coder = nullptr;
    EXPECT_EQ(CreateZstdCoder(setup, &coder), CoderResult::Ok);
    Bytes out(outputSize + 1);
    CoderIo io{packed.empty() ? out.data() : packed.data(), packed.size(), 0, true, out.data(),
               static_cast<size_t>(outputSize), 0};
    const CoderResult r = RunCoder(coder, &io);
    DestroyCoder(coder);
    EXPECT_EQ(host.live, 0);
    return r;
}

// ---- libzstd ----

struct Settings {
    int level = 3;
    bool checksum = false;
    int windowLog = 0;  // 0: the level's
    bool longDistance = false;
    bool contentSize = true;
    size_t flushEvery = 0;  // end a block after this many input bytes (0: never)
};

Bytes Compress(const Bytes &data, const Settings &s) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, s.level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, s.checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, s.contentSize ? 1 : 0);
    if (s.windowLog != 0)
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, s.windowLog);
    if (s.longDistance)
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    Bytes out(ZSTD_compressBound(data.size()) + (s.flushEvery ? data.size() / s.flushEvery * 8 + 64 : 0));
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    size_t at = 0;
    const size_t step = s.flushEvery != 0 ? s.flushEvery : std::max<size_t>(data.size(), 1);
    if (s.contentSize)
        ZSTD_CCtx_setPledgedSrcSize(cctx, data.size());
    for (;;) {
        const size_t n = std::min(step, data.size() - at);
        ZSTD_inBuffer ib{data.data() + at, n, 0};
        const bool last = at + n == data.size();
        size_t r;
        do {
            r = ZSTD_compressStream2(cctx, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_flush);
            EXPECT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
        } while (r != 0 && !ZSTD_isError(r));
        at += n;
        if (last)
            break;
    }
    ZSTD_freeCCtx(cctx);
    out.resize(ob.pos);
    return out;
}

Bytes Skippable(uint32_t magicLow, const Bytes &user) {
    Bytes b = {static_cast<uint8_t>(0x50 | magicLow), 0x2A, 0x4D, 0x18};
    const uint32_t n = static_cast<uint32_t>(user.size());
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    b.insert(b.end(), user.begin(), user.end());
    return b;
}

// ---- Data ----

Bytes Text(size_t n, uint32_t seed) {
    static const char *const kWords[] = {"the ",     "reader ", "frame ", "of ",     "literal ", "and ",
                                         "window ",  "a ",      "block\n", "table ", "sequence ", "offset ",
                                         "match, ", "Huffman ", "state ",  "=> "};
    return vesktest::WordSample(n, seed, kWords, 16, 4000, 3u << 20);
}

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t &c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// Far repeats: a random part, text, then the random part again, so that a
// long window finds it.
Bytes FarRepeat(size_t part, size_t gap, uint32_t seed) {
    Bytes a = RandomBytes(part, seed);
    Bytes b = Text(gap, seed + 1);
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), a.begin(), a.end());
    return out;
}

void ExpectDecodes(const Bytes &packed, const Bytes &data, const std::string &what) {
    FakeHost host;
    for (bool linear : {true, false}) {
        const Outcome whole = Decode(packed, data.size(), packed.size(), std::max<size_t>(data.size(), 1), linear,
                                     &host);
        EXPECT_EQ(whole.status, CoderResult::StreamEnd) << what << (linear ? " linear" : " pieces");
        EXPECT_TRUE(whole.out == data) << what << (linear ? " linear" : " pieces");
        // Input in pieces, output in pieces of 64 KiB and of odd sizes.
        const Outcome pieces = Decode(packed, data.size(), 4093, linear ? 65536 : 777, linear, &host);
        EXPECT_EQ(pieces.status, CoderResult::StreamEnd) << what << " in pieces";
        EXPECT_TRUE(pieces.out == data) << what << " in pieces";
    }
    EXPECT_EQ(host.live, 0);
}

// ---- Round trips ----

TEST(ZstdDecoder, RoundTripsAcrossLevelsWindowsAndBlockShapes) {
    struct Case {
        const char *name;
        Settings s;
        Bytes data;
    };
    const Bytes text = Text(600000, 1);
    const Bytes mixed = [] {
        Bytes b = Text(200000, 2);
        Bytes r = RandomBytes(150000, 3);
        b.insert(b.end(), r.begin(), r.end());
        Bytes t = Text(100000, 4);
        b.insert(b.end(), t.begin(), t.end());
        b.insert(b.end(), 90000, 'z');
        return b;
    }();
    const Case cases[] = {
        {"level 1", {1, false}, text},
        {"level 3 checksum", {3, true}, text},
        {"level 19", {19, false}, mixed},
        {"level 19 checksum", {19, true}, mixed},
        {"level 22 long window", {22, true, 23, true}, FarRepeat(1 << 20, 3u << 20, 5)},
        {"level 3 window 1 KiB", {3, false, 10}, mixed},
        {"level 3 no content size", {3, true, 0, false, false}, text},
        {"level 5 tiny blocks", {5, true, 0, false, true, 37}, Bytes(text.begin(), text.begin() + 60000)},
        {"level 19 tiny blocks", {19, false, 0, false, true, 1000}, Bytes(mixed.begin(), mixed.begin() + 90000)},
        {"random", {3, true}, RandomBytes(300000, 6)},
        {"one byte", {3, true}, Bytes(1, 'x')},
        {"empty", {3, true}, Bytes()},
    };
    for (const Case &c : cases) {
        const Bytes packed = Compress(c.data, c.s);
        ExpectDecodes(packed, c.data, c.name);
    }
}

TEST(ZstdDecoder, FramesAndSkippableFramesFollowEachOther) {
    const Bytes a = Text(70000, 11), b = Text(300000, 12), c = RandomBytes(5000, 13);
    // The empty frame and 12-byte size frames that multi-threaded writers put
    // in front of each frame, frames with and without checksums and content
    // sizes, and a skippable frame of every magic.
    const Bytes empty = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x48, 0x01, 0x00, 0x00};
    Bytes packed = empty;
    Bytes expect;
    const Settings forms[] = {{3, true}, {19, false, 0, false, false}, {1, false}};
    const Bytes *parts[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        const Bytes frame = Compress(*parts[i], forms[i]);
        const uint32_t n = static_cast<uint32_t>(frame.size());
        const Bytes hint = Skippable(static_cast<uint32_t>(i * 7), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                                                     static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
        packed.insert(packed.end(), hint.begin(), hint.end());
        packed.insert(packed.end(), frame.begin(), frame.end());
        expect.insert(expect.end(), parts[i]->begin(), parts[i]->end());
    }
    const Bytes tail = Skippable(15, Bytes(300, 0xAB));
    packed.insert(packed.end(), tail.begin(), tail.end());
    packed.insert(packed.end(), empty.begin(), empty.end());
    ExpectDecodes(packed, expect, "frames");

    // Nothing but an empty frame, and no frame at all, for no output.
    EXPECT_EQ(DecodeWhole(empty, 0).status, CoderResult::StreamEnd);
    EXPECT_EQ(DecodeWhole(Bytes(), 0).status, CoderResult::StreamEnd);
}

TEST(ZstdDecoder, PiecesDownToOneByte) {
    const Bytes data = [] {
        Bytes b = Text(30000, 21);
        Bytes r = RandomBytes(3000, 22);
        b.insert(b.end(), r.begin(), r.end());
        b.insert(b.end(), 5000, 0);
        return b;
    }();
    for (int level : {3, 19}) {
        const Bytes packed = Compress(data, {level, true, 0, false, true, 9000});
        FakeHost host;
        for (bool linear : {true, false}) {
            for (size_t in : {size_t(1), size_t(0)}) {
                for (size_t out : {size_t(1), size_t(0)}) {
                    const Outcome o = Decode(packed, data.size(), in, out, linear, &host);
                    EXPECT_EQ(o.status, CoderResult::StreamEnd) << level << " " << linear << " " << in << " " << out;
                    EXPECT_TRUE(o.out == data) << level << " " << linear << " " << in << " " << out;
                    EXPECT_FALSE(o.stalled);
                }
            }
        }
        EXPECT_EQ(host.live, 0);
    }
}

TEST(ZstdDecoder, WindowInPiecesFollowsTheFrameAndTheOutput) {
    // Output in pieces keeps the frame's window (capped by the output) plus
    // two blocks, and no more.
    const Bytes data = Text(3u << 20, 31);
    const Bytes packed = Compress(data, {3, false, 20});  // 1 MiB window
    FakeHost host;
    const Outcome o = Decode(packed, data.size(), 65536, 65536, false, &host);
    EXPECT_EQ(o.status, CoderResult::StreamEnd);
    EXPECT_TRUE(o.out == data);
    EXPECT_LE(host.largest, (1u << 20) + 2 * 128 * 1024 + 64);
    EXPECT_GE(host.largest, 1u << 20);

    const Bytes small = Text(5000, 32);
    FakeHost host2;
    const Outcome s = Decode(Compress(small, {3, false, 20}), small.size(), 65536, 65536, false, &host2);
    EXPECT_TRUE(s.out == small);
    EXPECT_LE(host2.largest, 40000u);  // the coder's own state, no 1 MiB window
}

TEST(ZstdDecoder, RefusedBlocksFailCleanly) {
    const Bytes data = Text(400000, 41);
    const Bytes packed = Compress(data, {3, true, 0, false, true, 150000});
    for (bool linear : {true, false}) {
        for (int k = 1;; ++k) {
            FakeHost host;
            host.refuseAt = k;
            // Output room smaller than a block sends linear output through
            // the staging buffer as well.
            const Outcome o = Decode(packed, data.size(), 50000, linear ? 70000 : 65536, linear, &host);
            EXPECT_EQ(host.live, 0) << k;
            if (o.status == CoderResult::StreamEnd) {
                EXPECT_TRUE(o.out == data);
                EXPECT_GT(k, 2);
                break;
            }
            EXPECT_EQ(o.status, CoderResult::OutOfMemory) << k;
        }
    }
}

// ---- Damaged streams ----

// Writes a frame by hand: magic, header bytes, then blocks.
Bytes Frame(std::initializer_list<uint8_t> header, std::initializer_list<uint8_t> rest) {
    Bytes b = {0x28, 0xB5, 0x2F, 0xFD};
    b.insert(b.end(), header);
    b.insert(b.end(), rest);
    return b;
}

// A compressed block of one sequence over one literal, an RLE 'x' (all three
// tables RLE: the literal length code given, offset code 0 (the repeat
// offset 1), match length code 0 (3 bytes)), then a raw last block of 40
// bytes: the output has room past the sequence, so its copies take the
// chunked path.
Bytes OneSequence(uint8_t llCode, uint8_t contentSize) {
    Bytes b = Frame({0x20, contentSize},
                    {0x44, 0, 0, 0x09, 'x', 0x01, 0x54, llCode, 0x00, 0x00, 0x01, 0x41, 0x01, 0x00});
    b.insert(b.end(), 40, 'r');
    return b;
}

TEST(ZstdDecoder, MalformedFramesAreDataErrors) {
    struct Case {
        const char *name;
        Bytes packed;
        uint64_t size;
        CoderResult expect;
    };
    // Raw last block of 3 bytes "abc": header 0x19 0x00 0x00.
    const Case cases[] = {
        {"good raw block", Frame({0x20, 3}, {0x19, 0, 0, 'a', 'b', 'c'}), 3, CoderResult::StreamEnd},
        {"good RLE block", Frame({0x20, 5}, {0x2B, 0, 0, 'q'}), 5, CoderResult::StreamEnd},
        {"reserved bit", Frame({0x28, 3}, {0x19, 0, 0, 'a', 'b', 'c'}), 3, CoderResult::DataError},
        {"reserved block type", Frame({0x20, 3}, {0x1F, 0, 0, 'a', 'b', 'c'}), 3, CoderResult::DataError},
        {"dictionary id", Frame({0x21, 7, 3}, {0x19, 0, 0, 'a', 'b', 'c'}), 3, CoderResult::Unsupported},
        {"dictionary id 0 means none", Frame({0x21, 0, 3}, {0x19, 0, 0, 'a', 'b', 'c'}), 3, CoderResult::StreamEnd},
        {"content size too small", Frame({0x20, 2}, {0x19, 0, 0, 'a', 'b', 'c'}), 3, CoderResult::DataError},
        {"content size too large", Frame({0x20, 4}, {0x19, 0, 0, 'a', 'b', 'c'}), 4, CoderResult::DataError},
        {"block at the window", Frame({0x00, 0x00}, {0x03, 0x20, 0x00, 'q'}), 1024, CoderResult::StreamEnd},
        {"block above the window", Frame({0x00, 0x00}, {0x0B, 0x20, 0x00, 'q'}), 1025, CoderResult::DataError},
        {"more output than the coder's", Frame({0x00, 0x48}, {0x19, 0, 0, 'a', 'b', 'c'}), 2, CoderResult::DataError},
        {"less output than the coder's", Frame({0x00, 0x48}, {0x19, 0, 0, 'a', 'b', 'c'}), 4, CoderResult::DataError},
        {"trailing byte", Frame({0x20, 3}, {0x19, 0, 0, 'a', 'b', 'c', 0}), 3, CoderResult::DataError},
        {"bad magic", Bytes{0x28, 0xB5, 0x2F, 0xFE, 0x20, 0, 1, 0, 0}, 0, CoderResult::DataError},
        {"truncated skippable frame", Bytes{0x50, 0x2A, 0x4D, 0x18, 9, 0, 0, 0, 1},
         0, CoderResult::DataError},
        {"checksum mismatch", Frame({0x24, 3}, {0x19, 0, 0, 'a', 'b', 'c', 1, 2, 3, 4}), 3, CoderResult::DataError},
        // Compressed block: literals RLE of 3 'x', zero sequences.
        {"compressed, literals only", Frame({0x20, 3}, {0x1D, 0, 0, 0x19, 'x', 0}), 3, CoderResult::StreamEnd},
        {"compressed, bytes after no sequences", Frame({0x20, 3}, {0x25, 0, 0, 0x19, 'x', 0, 0}), 3,
         CoderResult::DataError},
        {"treeless literals with no tree", Frame({0x20, 3}, {0x2D, 0, 0, 0x33, 0x40, 0x00, 0x80, 0}), 3,
         CoderResult::DataError},
        {"repeat tables with none", Frame({0x20, 8}, {0x35, 0, 0, 0x19, 'x', 1, 0xFC, 0x80, 0}), 8,
         CoderResult::DataError},
        {"a sequence within its literals", OneSequence(1, 44), 44, CoderResult::StreamEnd},
        {"a sequence past its literals", OneSequence(2, 45), 45, CoderResult::DataError},
    };
    for (const Case &c : cases) {
        for (bool linear : {true, false}) {
            const Outcome o = DecodeWhole(c.packed, c.size, linear);
            EXPECT_EQ(o.status, c.expect) << c.name << (linear ? " linear" : " pieces");
        }
    }
    // A checksum that matches: XXH64 of "abc" is 0x44BC2CF5AD770999.
    const uint64_t h = Xxh64(reinterpret_cast<const uint8_t *>("abc"), 3, 0);
    EXPECT_EQ(h, 0x44BC2CF5AD770999ull);
    const Bytes good = Frame({0x24, 3}, {0x19, 0, 0, 'a', 'b', 'c', static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                                         static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)});
    EXPECT_EQ(DecodeWhole(good, 3).status, CoderResult::StreamEnd);
}

TEST(ZstdDecoder, TruncatedAndDamagedStreamsFailWithoutHarm) {
    const Bytes data = [] {
        Bytes b = Text(40000, 51);
        Bytes r = RandomBytes(2000, 52);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }();
    for (int level : {1, 19}) {
        const Bytes packed = Compress(data, {level, true, 0, false, true, 15000});
        // Every truncation is a data error, and one call with all the input
        // already says so (it cannot wait for input that will not come).
        for (size_t cut = 0; cut < packed.size(); cut += (cut < 64 || packed.size() - cut < 64) ? 1 : 37) {
            const Bytes part(packed.begin(), packed.begin() + static_cast<long>(cut));
            for (bool linear : {true, false}) {
                const Outcome o = DecodeWhole(part, data.size(), linear);
                EXPECT_EQ(o.status, CoderResult::DataError) << level << " cut " << cut;
            }
            EXPECT_EQ(OneCall(part, data.size()), CoderResult::DataError) << level << " cut " << cut;
        }
        // The same for a raw block that the input cuts short.
        const Bytes raw = Frame({0x00, 0x48}, {0x21, 0x00, 0x00, 'a', 'b'});
        EXPECT_EQ(OneCall(raw, 4), CoderResult::DataError);
        // Flipped bits: with the checksum on, a stream either fails or gives
        // the original bytes (a bit no decoder reads).
        std::mt19937 rng(53);
        for (int trial = 0; trial < 1500; ++trial) {
            Bytes bad = packed;
            const size_t at = rng() % bad.size();
            bad[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            for (bool linear : {true, false}) {
                const Outcome o = DecodeWhole(bad, data.size(), linear);
                if (o.status == CoderResult::StreamEnd)
                    EXPECT_TRUE(o.out == data) << "flip at " << at;
                else
                    EXPECT_TRUE(o.status == CoderResult::DataError || o.status == CoderResult::Unsupported)
                        << "flip at " << at;
            }
        }
    }
}

}  // namespace
