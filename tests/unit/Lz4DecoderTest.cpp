// Lz4DecoderTest.cpp -- the LZ4 coder against liblz4's frame encoder (every
// block size, linked and independent blocks, checksums on and off, content
// size, blocks of odd sizes), against liblz4's block decoder on damaged
// blocks, and on frames and blocks broken on purpose.
//
// Every decode runs through the coder harness's driver, in pieces of many
// sizes down to single bytes both ways.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4frame.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "CoderHarness.h"
#include "Lz4Blocks.h"
#include "TestBytes.h"
#include "decode/Lz4Decoder.h"
#include "decode/Xxh32.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kWhole = vesktest::kWholePiece;

// ---- The driver ----

using Way = vesktest::CoderWay;
using Outcome = vesktest::DriveOutcome;

constexpr Way kLinear = {true, kWhole, kWhole, "linear"};
constexpr Way kPiecesWhole = {false, kWhole, kWhole, "pieces, whole"};
constexpr Way kWays[] = {
    kLinear,
    {true, 1, kWhole, "linear, input bytewise"},
    {true, 4093, kWhole, "linear, input in 4093"},
    kPiecesWhole,
    {false, 7, 13, "pieces 7/13"},
    {false, 1, 1, "pieces bytewise"},
    {false, 65536, 4099, "pieces 65536/4099"},
    {false, 300, 300000, "pieces 300/300000"},
};

Outcome Decode(const Bytes &packed, uint64_t outputSize, const Way &way, int refuseAllocation = 0) {
    vesktest::CountingHost host;
    host.refuseAt = refuseAllocation;
    const Outcome o = vesktest::DriveCoder(CreateLz4Coder, packed, outputSize, way, &host, {1, 9, 3, 0, 0});
    EXPECT_FALSE(o.stalled) << "no progress at input " << o.inputUsed << ", output " << o.out.size();
    return o;
}

// Decodes as it should, and takes no more than the method's memory rule.
void ExpectDecodes(const Bytes &packed, const Bytes &plain, const Way &way) {
    const Outcome o = Decode(packed, plain.size(), way);
    EXPECT_EQ(o.status, CoderResult::StreamEnd) << way.name;
    EXPECT_EQ(o.inputUsed, packed.size()) << way.name;
    EXPECT_TRUE(o.out == plain) << way.name << ": " << o.out.size() << " of " << plain.size() << " bytes";
    EXPECT_EQ(o.liveAfter, 0) << way.name;
    EXPECT_LE(o.total, Lz4CoderMemory(nullptr, 0, plain.size())) << way.name;
}

// ---- liblz4 as the reference ----

struct Shape {
    LZ4F_blockSizeID_t blockSize;
    bool linked;
    bool blockChecksum;
    bool contentChecksum;
    bool contentSize;
    int level;          // 0 fast, 9 and up high compression
    size_t flushEvery;  // 0: whole blocks; else a block ends every this many bytes
};

Bytes Lz4Frame(const Bytes &data, const Shape &s) {
    LZ4F_preferences_t prefs;
    memset(&prefs, 0, sizeof(prefs));
    prefs.frameInfo.blockSizeID = s.blockSize;
    prefs.frameInfo.blockMode = s.linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
    prefs.frameInfo.blockChecksumFlag = s.blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.frameInfo.contentChecksumFlag = s.contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    prefs.frameInfo.contentSize = s.contentSize ? data.size() : 0;
    prefs.compressionLevel = s.level;
    if (s.flushEvery == 0) {
        Bytes out(LZ4F_compressFrameBound(data.size(), &prefs));
        const size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
        EXPECT_FALSE(LZ4F_isError(n)) << LZ4F_getErrorName(n);
        out.resize(n);
        return out;
    }
    LZ4F_cctx *ctx = nullptr;
    EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION)));
    Bytes out(LZ4F_HEADER_SIZE_MAX);
    size_t at = LZ4F_compressBegin(ctx, out.data(), out.size(), &prefs);
    EXPECT_FALSE(LZ4F_isError(at));
    for (size_t pos = 0; pos < data.size(); pos += s.flushEvery) {
        const size_t n = std::min(s.flushEvery, data.size() - pos);
        out.resize(at + LZ4F_compressBound(n, &prefs));
        const size_t w = LZ4F_compressUpdate(ctx, out.data() + at, out.size() - at, data.data() + pos, n, nullptr);
        EXPECT_FALSE(LZ4F_isError(w));
        at += w;
        const size_t f = LZ4F_flush(ctx, out.data() + at, out.size() - at, nullptr);
        EXPECT_FALSE(LZ4F_isError(f));
        at += f;
    }
    out.resize(at + LZ4F_compressBound(0, &prefs));
    const size_t e = LZ4F_compressEnd(ctx, out.data() + at, out.size() - at, nullptr);
    EXPECT_FALSE(LZ4F_isError(e));
    out.resize(at + e);
    LZ4F_freeCompressionContext(ctx);
    return out;
}

Bytes Text(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"the ",   "archive ", "folder ", "stream ", "decoder ", "window ",
                                         "match ", "literal ", "of ",     "and ",    "block ",   "frame\n",
                                         "token ", "size ",    "sum\n",   "offset ", "table ",   "; "};
    return vesktest::WordSample(size, seed, kWords, sizeof(kWords) / sizeof(kWords[0]), 60000, 65535);
}

// Text with a stretch of random bytes a block long (stored blocks).
Bytes Mixed(size_t size, uint32_t seed) {
    Bytes data = Text(size, seed);
    const Bytes noise = vesktest::RandomBytes(std::min<size_t>(size / 3, 70000), seed + 1);
    std::copy(noise.begin(), noise.end(), data.begin() + static_cast<ptrdiff_t>(size / 3));
    return data;
}

Bytes Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 12-byte skippable frame writers put before a frame of size bytes.
Bytes SizeHint(uint32_t size) { return Cat({Le32(0x184D2A50), Le32(4), Le32(size)}); }

// ---- Round trips ----

TEST(Lz4Decoder, Liblz4FramesOfEveryShapeDecodeInEveryWay) {
    const Shape shapes[] = {
        {LZ4F_max64KB, false, false, true, true, 0, 0},  // what 7z writers store
        {LZ4F_max64KB, true, true, true, false, 0, 0},
        {LZ4F_max64KB, true, false, false, false, 9, 0},
        {LZ4F_max256KB, false, true, false, true, 1, 0},
        {LZ4F_max256KB, true, false, true, true, 12, 0},
        {LZ4F_max1MB, true, true, true, true, 0, 0},
        {LZ4F_max1MB, false, false, false, false, 3, 0},
        {LZ4F_max4MB, true, false, true, false, 0, 0},
        {LZ4F_max4MB, false, true, true, true, 9, 0},
        // Blocks of odd sizes, so the content checksum takes pieces that
        // are no multiple of its stripe.
        {LZ4F_max64KB, true, true, true, true, 0, 4097},
        {LZ4F_max256KB, false, false, true, false, 9, 777},
    };
    const Bytes small = Mixed(300007, 5);
    const Bytes large = Mixed((2u << 20) + 300001, 6);  // several 1 MiB blocks, part of a 4 MiB one
    for (const Shape &s : shapes) {
        const bool big = s.blockSize >= LZ4F_max1MB;
        const Bytes &data = big ? large : small;
        const Bytes packed = Lz4Frame(data, s);
        SCOPED_TRACE(testing::Message() << "block size " << s.blockSize << " linked " << s.linked << " sums "
                                        << s.blockChecksum << s.contentChecksum << " size " << s.contentSize
                                        << " level " << s.level << " flush " << s.flushEvery);
        for (const Way &way : kWays) {
            // The small pieces on the small data are enough.
            if (big && (way.inPiece < 4096 || (!way.linear && way.outPiece < 4096)))
                continue;
            ExpectDecodes(packed, data, way);
        }
    }
}

TEST(Lz4Decoder, RunsOfFramesSkippableFramesAndEmptyFrames) {
    const Bytes a = Text(100000, 7), b = Mixed(70001, 8);
    const Bytes fa = Lz4Frame(a, {LZ4F_max64KB, false, false, true, true, 0, 0});
    const Bytes fb = Lz4Frame(b, {LZ4F_max64KB, true, true, false, false, 9, 0});
    const Bytes empty = Lz4Frame({}, {LZ4F_max64KB, false, false, true, true, 0, 0});
    const Bytes stream = Cat({SizeHint(static_cast<uint32_t>(fa.size())), fa, empty,
                              Cat({Le32(0x184D2A5F), Le32(0)}), Cat({Le32(0x184D2A53), Le32(3), {1, 2, 3}}),
                              SizeHint(static_cast<uint32_t>(fb.size())), fb});
    const Bytes both = Cat({a, b});
    for (const Way &way : kWays)
        ExpectDecodes(stream, both, way);
    // Nothing but an empty frame, and nothing at all.
    for (const Way &way : kWays) {
        ExpectDecodes(empty, {}, way);
        ExpectDecodes({}, {}, way);
    }
}

// A frame of 4 MiB blocks for a small output takes windows no larger than
// the output, and linear output takes none.
TEST(Lz4Decoder, MemoryFollowsTheOutputSize) {
    const Bytes data = Text(5000, 9);
    const Bytes packed = Lz4Frame(data, {LZ4F_max4MB, true, false, true, true, 0, 0});
    const Outcome linear = Decode(packed, data.size(), kLinear);
    EXPECT_TRUE(linear.out == data);
    EXPECT_LT(linear.largest, 1024u);
    const Outcome pieces = Decode(packed, data.size(), {false, 1000, 100, "pieces"});
    EXPECT_TRUE(pieces.out == data);
    EXPECT_LE(pieces.largest, 2 * data.size() + 8);
}

TEST(Lz4Decoder, RefusedAllocationsAreReportedAndLeaveNothing) {
    const Bytes data = Mixed(200000, 10);
    const Bytes packed = Lz4Frame(data, {LZ4F_max64KB, true, true, true, true, 0, 0});
    for (const Way &way : {kLinear, Way{false, 1000, 999, "pieces"}}) {
        bool done = false;
        for (int k = 1; k < 10 && !done; ++k) {
            const Outcome o = Decode(packed, data.size(), way, k);
            EXPECT_EQ(o.liveAfter, 0) << way.name << " refusing " << k;
            if (o.status == CoderResult::StreamEnd) {
                EXPECT_TRUE(o.out == data);
                done = true;
            } else {
                EXPECT_EQ(o.status, CoderResult::OutOfMemory) << way.name << " refusing " << k;
            }
        }
        EXPECT_TRUE(done) << way.name;
    }
}

// ---- Frames broken on purpose ----

// A small frame with every optional field: FLG 0x7C (independent, block and
// content checksums, content size), BD 0x40.
struct Parts {
    Bytes header;  // magic and descriptor
    Bytes blocks;  // block headers, data and checksums
    Bytes footer;  // end mark and content checksum
};

Bytes WithChecksum(Bytes descriptor) {
    descriptor.push_back(static_cast<uint8_t>(Xxh32(descriptor.data() + 4, descriptor.size() - 4, 0) >> 8));
    return descriptor;
}

TEST(Lz4Decoder, EveryCheckOfTheFrameIsADataError) {
    const Bytes data = Text(3000, 11);
    const Bytes good = Lz4Frame(data, {LZ4F_max64KB, false, true, true, true, 0, 0});
    ASSERT_EQ(good[4], 0x7C);
    ASSERT_EQ(good[5], 0x40);
    const size_t blockAt = 4 + 2 + 8 + 1;
    const uint32_t blockSize = LoadLe32(good.data() + blockAt) & 0x7FFFFFFF;
    const size_t checksumAt = blockAt + 4 + blockSize;  // the block's checksum
    const size_t endAt = checksumAt + 4;
    ASSERT_EQ(good.size(), endAt + 8);
    ExpectDecodes(good, data, kLinear);

    auto descriptor = [&](uint8_t flg, uint8_t bd, uint64_t contentSize) {
        Bytes d = Cat({Le32(0x184D2204), {flg, bd}});
        if ((flg & 0x08) != 0)
            d = Cat({d, Le32(static_cast<uint32_t>(contentSize)), Le32(static_cast<uint32_t>(contentSize >> 32))});
        if ((flg & 0x01) != 0)
            d = Cat({d, Le32(12345)});
        return WithChecksum(d);
    };
    const Bytes rest(good.begin() + static_cast<ptrdiff_t>(blockAt), good.end());
    auto patched = [&](size_t at, uint8_t x) {
        Bytes b = good;
        b[at] ^= x;
        return b;
    };

    struct Case {
        const char *name;
        Bytes packed;
        CoderResult expected;
        uint64_t outputSize;
    };
    const uint64_t n = data.size();
    const Case cases[] = {
        {"magic", patched(0, 1), CoderResult::DataError, n},
        {"legacy magic", Cat({Le32(0x184C2102), Bytes(good.begin() + 4, good.end())}), CoderResult::DataError, n},
        {"version 0", Cat({descriptor(0x3C, 0x40, n), rest}), CoderResult::DataError, n},
        {"version 2", Cat({descriptor(0xBC, 0x40, n), rest}), CoderResult::DataError, n},
        {"reserved flag bit", Cat({descriptor(0x7E, 0x40, n), rest}), CoderResult::DataError, n},
        {"reserved BD bit 7", Cat({descriptor(0x7C, 0xC0, n), rest}), CoderResult::DataError, n},
        {"reserved BD low bits", Cat({descriptor(0x7C, 0x41, n), rest}), CoderResult::DataError, n},
        {"block size code 3", Cat({descriptor(0x7C, 0x30, n), rest}), CoderResult::DataError, n},
        {"descriptor check byte", patched(14, 0x10), CoderResult::DataError, n},
        {"content size one more", Cat({descriptor(0x7C, 0x40, n + 1), rest}), CoderResult::DataError, n + 1},
        {"content size one less", Cat({descriptor(0x7C, 0x40, n - 1), rest}), CoderResult::DataError, n},
        {"content size 0 stands for none", Cat({descriptor(0x7C, 0x40, 0), rest}), CoderResult::StreamEnd, n},
        {"dictionary", Cat({descriptor(0x7D, 0x40, n), rest}), CoderResult::Unsupported, n},
        {"block checksum", patched(checksumAt, 1), CoderResult::DataError, n},
        {"block data under its checksum", patched(blockAt + 40, 4), CoderResult::DataError, n},
        {"content checksum", patched(endAt + 5, 0x80), CoderResult::DataError, n},
        {"block larger than the frame allows",
         Cat({descriptor(0x60, 0x40, 0), Le32(0x80010001), Bytes(0x10001, 7), Le32(0)}), CoderResult::DataError,
         0x10001},
        {"stored block larger than the output", Cat({descriptor(0x60, 0x40, 0), Le32(0x80000010), Bytes(16, 7), Le32(0)}),
         CoderResult::DataError, 15},
        {"output smaller than the frame", good, CoderResult::DataError, n - 1},
        {"a byte after the frame", Cat({good, {0}}), CoderResult::DataError, n},
        {"part of a magic after the frame", Cat({good, {0x04, 0x22, 0x4D}}), CoderResult::DataError, n},
        {"skippable frame cut short", Cat({good, Le32(0x184D2A50), Le32(8), Bytes(7, 0)}), CoderResult::DataError, n},
        {"end mark missing", Cat({descriptor(0x60, 0x40, 0), Le32(0x80000003), {1, 2, 3}}), CoderResult::DataError, 3},
    };
    for (const Case &c : cases) {
        for (const Way &way : {kLinear, kPiecesWhole, Way{false, 1, 1, "bytewise"}}) {
            const Outcome o = Decode(c.packed, c.outputSize, way);
            EXPECT_EQ(o.status, c.expected) << c.name << ", " << way.name;
            EXPECT_EQ(o.liveAfter, 0) << c.name;
        }
    }
    // Cut anywhere, the frame is damaged.
    for (size_t cut = 1; cut < good.size(); ++cut) {
        const Bytes part(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_EQ(Decode(part, n, cut % 2 ? kLinear : kPiecesWhole).status, CoderResult::DataError) << cut;
    }
}

// ---- Blocks ----

Bytes Frame(const std::vector<Bytes> &blocks, bool linked) {
    Bytes out = WithChecksum(Cat({Le32(0x184D2204), {static_cast<uint8_t>(linked ? 0x40 : 0x60), 0x40}}));
    for (const Bytes &b : blocks)
        out = Cat({out, Le32(static_cast<uint32_t>(b.size())), b});
    return Cat({out, Le32(0)});
}

// A sequence: token, literal bytes, offset, the rest of both lengths.
void Sequence(Bytes *out, const Bytes &literals, uint32_t offset, size_t matchLength) {
    const size_t ml = matchLength - 4;
    out->push_back(static_cast<uint8_t>(std::min<size_t>(literals.size(), 15) << 4 | std::min<size_t>(ml, 15)));
    for (size_t rest = literals.size() - 15; literals.size() >= 15; rest -= 255) {
        out->push_back(static_cast<uint8_t>(std::min<size_t>(rest, 255)));
        if (rest < 255)
            break;
    }
    out->insert(out->end(), literals.begin(), literals.end());
    out->push_back(static_cast<uint8_t>(offset));
    out->push_back(static_cast<uint8_t>(offset >> 8));
    for (size_t rest = ml - 15; ml >= 15; rest -= 255) {
        out->push_back(static_cast<uint8_t>(std::min<size_t>(rest, 255)));
        if (rest < 255)
            break;
    }
}

void LastLiterals(Bytes *out, const Bytes &literals) {
    out->push_back(static_cast<uint8_t>(std::min<size_t>(literals.size(), 15) << 4));
    for (size_t rest = literals.size() - 15; literals.size() >= 15; rest -= 255) {
        out->push_back(static_cast<uint8_t>(std::min<size_t>(rest, 255)));
        if (rest < 255)
            break;
    }
    out->insert(out->end(), literals.begin(), literals.end());
}

// Matches that overlap what they copy, at every near offset and many
// lengths, with room to spare and with room for exactly the block, against
// the byte-at-a-time meaning; and again reaching into a linked frame's
// previous block.
TEST(Lz4Decoder, OverlappingMatchesAtEveryNearOffset) {
    for (uint32_t offset = 1; offset <= 40; ++offset) {
        for (size_t length : {4u, 5u, 7u, 8u, 15u, 16u, 18u, 19u, 20u, 31u, 32u, 33u, 64u, 100u, 271u, 1000u}) {
            const Bytes lead = vesktest::RandomBytes(offset + 3, offset);
            const Bytes tail = vesktest::RandomBytes(length % 23, offset + 7);
            Bytes block;
            Sequence(&block, lead, offset, length);
            LastLiterals(&block, tail);
            Bytes expected = lead;
            for (size_t k = 0; k < length; ++k)
                expected.push_back(expected[expected.size() - offset]);
            expected.insert(expected.end(), tail.begin(), tail.end());
            for (size_t slack : {0u, 100u}) {
                Bytes out(expected.size() + slack, 0xEE);
                size_t produced = 0;
                ASSERT_TRUE(DecodeLz4Block(block.data(), block.size(), out.data(), out.size(), 0, &produced))
                    << offset << " " << length;
                out.resize(produced);
                ASSERT_TRUE(out == expected) << "offset " << offset << " length " << length << " slack " << slack;
            }
            // The match's source in the block before.
            Bytes second;
            Sequence(&second, {}, offset, length);
            LastLiterals(&second, tail);
            Bytes whole = Cat({lead, tail});
            for (size_t k = 0; k < length; ++k)
                whole.push_back(whole[whole.size() - offset]);
            whole.insert(whole.end(), tail.begin(), tail.end());
            Bytes first;
            LastLiterals(&first, Cat({lead, tail}));
            for (const Way &way : {kLinear, kPiecesWhole})
                ExpectDecodes(Frame({first, second}, true), whole, way);
        }
    }
}

TEST(Lz4Decoder, EveryCheckOfTheBlockIsADataError) {
    const Bytes lit = vesktest::RandomBytes(40, 3);
    auto block = [&](std::initializer_list<Bytes> parts) { return Cat(parts); };
    Bytes good;
    Sequence(&good, lit, 40, 300);
    LastLiterals(&good, Bytes(lit.begin(), lit.begin() + 8));
    struct Case {
        const char *name;
        Bytes block;
    };
    Bytes zeroOffset, farOffset, endsAfterMatch, longLiterals, longerMatch, lengthCut, noOffset;
    Sequence(&zeroOffset, lit, 0, 4);
    LastLiterals(&zeroOffset, lit);
    Sequence(&farOffset, lit, 41, 4);
    LastLiterals(&farOffset, lit);
    Sequence(&endsAfterMatch, lit, 10, 4);
    LastLiterals(&longLiterals, Bytes(70, 1));
    longLiterals.resize(longLiterals.size() - 1);
    Sequence(&longerMatch, lit, 1, 0x10000 - 40 + 1);  // one byte more than a block holds
    LastLiterals(&longerMatch, {});
    lengthCut = {0xF0, 255, 255};
    noOffset = block({{0x30}, {1, 2, 3}, {5}});
    const Case cases[] = {
        {"offset 0", zeroOffset},
        {"offset before the block", farOffset},
        {"no last literals", endsAfterMatch},
        {"literals past the block", longLiterals},
        {"match past the largest block", longerMatch},
        {"literal length cut off", lengthCut},
        {"offset cut off", noOffset},
    };
    const Bytes expected = Decode(Frame({good}, false), 40 + 300 + 8, kLinear).out;
    ASSERT_EQ(expected.size(), 348u);
    for (const Case &c : cases) {
        for (const Way &way : {kLinear, kPiecesWhole}) {
            const Outcome o = Decode(Frame({c.block}, false), 0x10000, way);
            EXPECT_EQ(o.status, CoderResult::DataError) << c.name << ", " << way.name;
        }
    }
    // A linked frame's history does not reach into the frame before.
    Bytes reachBack;
    Sequence(&reachBack, {}, 8, 4);
    LastLiterals(&reachBack, lit);
    Bytes eight;
    LastLiterals(&eight, Bytes(lit.begin(), lit.begin() + 8));
    EXPECT_EQ(Decode(Cat({Frame({eight}, true), Frame({reachBack}, true)}), 60, kLinear).status,
              CoderResult::DataError);
    EXPECT_EQ(Decode(Frame({eight, reachBack}, true), 60, kLinear).status, CoderResult::StreamEnd);
    EXPECT_EQ(Decode(Frame({eight, reachBack}, false), 60, kLinear).status, CoderResult::DataError);
}

// Damage anywhere in a block: liblz4's block decoder and this one agree on
// whether it decodes, and on the bytes when it does. The one difference: an
// offset of 0 breaks the block format, and this decoder refuses it where
// liblz4 writes something for it.
TEST(Lz4Decoder, DamagedBlocksMatchLiblz4sVerdict) {
    const Bytes data = Text(20000, 12);
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    block.resize(static_cast<size_t>(LZ4_compress_default(reinterpret_cast<const char *>(data.data()),
                                                          reinterpret_cast<char *>(block.data()),
                                                          static_cast<int>(data.size()),
                                                          static_cast<int>(block.size()))));
    std::mt19937 rng(13);
    int decoded = 0, zeroOffsets = 0;
    for (size_t at = 0; at < block.size(); ++at) {
        Bytes damaged = block;
        damaged[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        for (size_t capacity : {data.size(), data.size() + 100}) {
            Bytes ours(capacity), theirs(capacity);
            size_t produced = 0;
            const bool ok = DecodeLz4Block(damaged.data(), damaged.size(), ours.data(), capacity, 0, &produced);
            const int r = LZ4_decompress_safe(reinterpret_cast<const char *>(damaged.data()),
                                              reinterpret_cast<char *>(theirs.data()),
                                              static_cast<int>(damaged.size()), static_cast<int>(capacity));
            if (!ok && r >= 0 && vesktest::Lz4BlockHasZeroOffset(damaged.data(), damaged.size())) {
                ++zeroOffsets;
                continue;
            }
            ASSERT_EQ(ok, r >= 0) << "damage at " << at << ", room " << capacity;
            if (ok) {
                ++decoded;
                ASSERT_EQ(produced, static_cast<size_t>(r));
                ASSERT_TRUE(std::equal(ours.begin(), ours.begin() + r, theirs.begin())) << at;
            }
        }
    }
    EXPECT_GT(decoded, 100);
    EXPECT_GT(zeroOffsets, 0);
}

}  // namespace
