// DeflateDecoderTest.cpp -- the Deflate and Deflate64 coders against zlib's
// raw Deflate encoder and decoder, and against the test writer for
// Deflate64 and for streams that break the format on purpose.
//
// Every decode runs through the coder harness's driver, in pieces of many
// sizes.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "CoderHarness.h"
#include "Deflate64Encoder.h"
#include "TestBytes.h"
#include "TestHost.h"
#include "decode/DeflateDecoder.h"

using namespace veskrd;
using vesktest::DeflateBlockKind;
using vesktest::DeflateToken;
using vesktest::DeflateWriter;

namespace {

using Bytes = std::vector<uint8_t>;
// This value does two jobs: as a piece size in a Way, and as tokensPerBlock in WriteBlocks, where
// std::min cuts it down to the tokens left, so that one block takes them all.
constexpr size_t kWhole = vesktest::kWholePiece;


// ---- The driver ----

using Way = vesktest::CoderWay;
using Outcome = vesktest::DriveOutcome;

// The fields are, in order, linear output or output in pieces, input bytes per piece, output bytes
// per piece, and the name printed on failure.
constexpr Way kLinearWhole = {true, kWhole, kWhole, "linear"};
// Tests pick entries by index, so the order matters: 0 is linear and whole, 3 is pieces with whole
// sizes, 4 is pieces of 7/13 and 5 is pieces of one byte. The memory test needs 3 to be a way with
// linear set to false. Add new ways at the end.
constexpr Way kWays[] = {
    kLinearWhole,
    {true, 1, kWhole, "linear, input bytewise"},
    {true, 4093, kWhole, "linear, input in 4093"},
    {false, kWhole, kWhole, "pieces, whole"},
    {false, 7, 13, "pieces 7/13"},
    {false, 1, 1, "pieces bytewise"},
    {false, 65537, 4099, "pieces 65537/4099"},
    {false, 300, 100003, "pieces 300/100003"},
};

// A refuseAllocation of 0 refuses nothing, 1 refuses the first allocation and 2 the second. The
// size is passed in because the coder must be told how much output to expect; a stream that gives
// more or less is an error.
Outcome Decode(const Bytes &packed, uint64_t outputSize, const Way &way, bool deflate64 = false,
               int refuseAllocation = 0, const Bytes &properties = {}) {
    // A fresh host for each decode keeps the allocation counts of one run out of the next.
    vesktest::CountingHost host;
    host.refuseAt = refuseAllocation;
    const Outcome o = vesktest::DriveCoder(deflate64 ? CreateDeflate64Coder : CreateDeflateCoder, packed, outputSize,
                                           way, &host, properties);
    // A stall is reported here but does not end the test: the outcome is still returned, and the
    // caller's own checks then run on it.
    EXPECT_FALSE(o.stalled) << "no progress at input " << o.inputUsed << ", output " << o.out.size();
    return o;
}

// ---- zlib as the reference ----

struct Step {
    size_t bytes;   // input bytes before the flush
    int flush;      // Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK, Z_PARTIAL_FLUSH
    int newLevel;   // -1: keep; else deflateParams after the flush
};

// Produces a raw Deflate stream in a single pass: each step feeds some bytes with its flush mode,
// and whatever the steps leave over goes in with Z_FINISH. With no steps the whole input is one
// finishing call.
Bytes ZlibDeflate(const Bytes &data, int level, int strategy, const std::vector<Step> &steps = {}) {
    z_stream s{};
    // Negative window bits ask zlib for raw Deflate, without the zlib header and checksum trailer,
    // over a 32 KiB window.
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // deflateBound covers a single finishing call; flushes end blocks early and add markers, hence
    // the extra 64 bytes for each step. The buffer must be large enough for the whole stream,
    // because nothing here drains it and calls deflate again.
    Bytes out(deflateBound(&s, data.size()) + 64 * (steps.size() + 1) + 1024);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    auto feed = [&](size_t n, int flush) {
        s.next_in = const_cast<uint8_t *>(data.data()) + at;
        s.avail_in = static_cast<uInt>(n);
        at += n;
        const int r = deflate(&s, flush);
        // Z_BUF_ERROR means that no progress was possible, which zlib reports for instance when a
        // flush is repeated with no new input. It does not spoil the stream, so it passes.
        EXPECT_TRUE(r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR);
        // Each call must take its whole input, because the next call moves next_in on by n whether
        // or not bytes were left.
        EXPECT_EQ(s.avail_in, 0u);
    };
    for (const Step &step : steps) {
        // The cap lets the steps ask for more bytes than there are: later steps then feed zero
        // bytes, and the subtraction cannot wrap below zero.
        feed(std::min(step.bytes, data.size() - at), step.flush);
        if (step.newLevel >= 0) {
            // The change comes after the flush, when zlib has taken all input given so far, so a
            // step's own bytes use the old level and the next step's bytes the new one.
            EXPECT_EQ(deflateParams(&s, step.newLevel, strategy), Z_OK);
        }
    }
    // This may feed zero bytes, as it does when a step has flushed the whole input; the final
    // block then carries no data.
    feed(data.size() - at, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// zlib's verdict on a raw stream: true with the output when it decodes to
// the end of the final block.
bool ZlibInflate(const Bytes &packed, Bytes *out) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    // Output is limited to 1 MiB, and a valid stream that gives more would come back as false.
    // Deflate expands by at most about 1032 to 1, so a damaged stream of up to about 1000 bytes
    // cannot reach the limit.
    out->assign(1 << 20, 0);
    s.next_in = const_cast<uint8_t *>(packed.data());
    s.avail_in = static_cast<uInt>(packed.size());
    s.next_out = out->data();
    s.avail_out = static_cast<uInt>(out->size());
    const int r = inflate(&s, Z_FINISH);
    out->resize(s.total_out);
    inflateEnd(&s);
    // zlib also returns Z_STREAM_END when input is left over after the final block, so a true
    // result says nothing about trailing bytes.
    return r == Z_STREAM_END;
}

// ---- Inputs ----

// Words, near and far repeats, random stretches and runs.
Bytes Sample(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"the ",   "archive ", "folder ", "stream ",  "decoder ", "window ",
                                         "match ", "literal ", "of ",     "and ",     "block ",   "bits\n",
                                         "code ",  "size ",    "tree\n",  "distance ", "table ", "; "};
    return vesktest::WordSample(size, seed, kWords, sizeof(kWords) / sizeof(kWords[0]), 40000, 40000);
}

// The stream must end with its final block, since the input used has to equal the whole of packed;
// streams with a tail need their own checks. Memory still held after the run counts as a failure
// too.
void ExpectDecodes(const Bytes &packed, const Bytes &plain, const Way &way, bool deflate64 = false) {
    const Outcome o = Decode(packed, plain.size(), way, deflate64);
    EXPECT_EQ(o.status, CoderResult::StreamEnd) << way.name;
    EXPECT_EQ(o.inputUsed, packed.size()) << way.name;
    EXPECT_TRUE(o.out == plain) << way.name << ": " << o.out.size() << " of " << plain.size() << " bytes";
    EXPECT_EQ(o.liveAfter, 0) << way.name;
}

// ---- Round trips through zlib ----

TEST(DeflateDecoder, ZlibStreamsOfEveryBlockKindAndFlushDecodeInEveryWay) {
    // A stored block holds at most 65,535 bytes, so at level 0 this text needs at least three of
    // them. It is also larger than the window allowed for in the memory test below, so output in
    // pieces cannot keep all of it as history.
    const Bytes text = Sample(150000, 1);
    const Bytes noise = vesktest::RandomBytes(70000, 2);
    Bytes mixed = Sample(60000, 3);
    mixed.insert(mixed.end(), noise.begin(), noise.begin() + 30000);
    mixed.insert(mixed.end(), 90000, 'z');
    // On the 180,000 bytes of mixed data the steps take 145,008 and Z_FINISH the last 34,992. The
    // seventh step ends at 105,008 and switches to level 0, so the next 20,000 bytes, all inside
    // the run of 'z', are stored; the 10,000 after them use level 9 and the rest level 1.
    const std::vector<Step> flushes = {{10000, Z_SYNC_FLUSH, -1}, {1, Z_SYNC_FLUSH, -1},    {20000, Z_FULL_FLUSH, -1},
                                       {7, Z_BLOCK, -1},          {30000, Z_BLOCK, -1},     {5000, Z_PARTIAL_FLUSH, -1},
                                       {40000, Z_SYNC_FLUSH, 0},  {20000, Z_FULL_FLUSH, 9}, {10000, Z_BLOCK, 1},
                                       {10000, Z_SYNC_FLUSH, -1}};
    // Flushed after the last byte: the final block is empty and comes after
    // the whole output.
    const std::vector<Step> flushAtEnd = {{mixed.size(), Z_SYNC_FLUSH, -1}};
    struct Case {
        const char *name;
        const Bytes *data;
        int level;
        int strategy;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"text level 0", &text, 0, Z_DEFAULT_STRATEGY, {}},
        {"text level 1", &text, 1, Z_DEFAULT_STRATEGY, {}},
        {"text level 6", &text, 6, Z_DEFAULT_STRATEGY, {}},
        {"text level 9", &text, 9, Z_DEFAULT_STRATEGY, {}},
        {"text fixed codes", &text, 6, Z_FIXED, {}},
        {"text Huffman only", &text, 6, Z_HUFFMAN_ONLY, {}},
        {"text runs only", &text, 6, Z_RLE, {}},
        {"noise level 6", &noise, 6, Z_DEFAULT_STRATEGY, {}},
        {"mixed with flushes and level changes", &mixed, 6, Z_DEFAULT_STRATEGY, flushes},
        {"mixed fixed codes with flushes", &mixed, 9, Z_FIXED, flushes},
        {"mixed flushed at the end", &mixed, 1, Z_DEFAULT_STRATEGY, flushAtEnd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is packed once and the same bytes go through every way, so a failure in some
        // ways but not others points to the handling of pieces rather than to the stream.
        const Bytes packed = ZlibDeflate(*c.data, c.level, c.strategy, c.steps);
        for (const Way &way : kWays)
            ExpectDecodes(packed, *c.data, way);
    }
}

TEST(DeflateDecoder, EmptyAndTinyStreams) {
    // Parentheses give a count and a value; braces would make a list of two bytes. A run of 259
    // can be one literal and a match of 258, the longest in Deflate, with code 285; a run of 258
    // leaves a match of 257, which is code 284 with extra bits.
    for (const Bytes &plain : {Bytes{}, Bytes{'a'}, Bytes(258, 'b'), Bytes(259, 'c')}) {
        for (int level : {0, 6}) {
            const Bytes packed = ZlibDeflate(plain, level, Z_DEFAULT_STRATEGY);
            for (const Way &way : kWays)
                ExpectDecodes(packed, plain, way);
        }
    }
}

TEST(DeflateDecoder, StopsAfterTheFinalBlockAndLeavesTheBytesAfterIt) {
    const Bytes plain = Sample(5000, 4);
    // Level 0 ends with stored bytes on a byte boundary, while a compressed block can end in the
    // middle of a byte. In both cases the count of input used must stop at the last byte the
    // stream touches.
    for (int level : {0, 6}) {
        const Bytes packed = ZlibDeflate(plain, level, Z_DEFAULT_STRATEGY);
        // Tails of one, four and nine bytes give a decoder that loads several bytes ahead
        // different amounts to hand back. The tail must not be counted as used, whatever its
        // values.
        for (const Bytes &tail : {Bytes{0}, Bytes{0, 0, 0, 0}, Bytes{0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}}) {
            Bytes withTail = packed;
            withTail.insert(withTail.end(), tail.begin(), tail.end());
            for (const Way &way : kWays) {
                const Outcome o = Decode(withTail, plain.size(), way);
                EXPECT_EQ(o.status, CoderResult::StreamEnd) << way.name;
                EXPECT_EQ(o.inputUsed, packed.size()) << way.name;
                EXPECT_TRUE(o.out == plain) << way.name;
            }
        }
    }
}

TEST(DeflateDecoder, OutputSizeMustMatchTheStream) {
    const Bytes plain = Sample(40000, 5);
    for (int level : {0, 6}) {
        // Level 0 stores the data whatever the strategy is, so the two levels test the size check
        // in stored blocks and in blocks with fixed codes.
        const Bytes packed = ZlibDeflate(plain, level, Z_FIXED);
        for (const Way &way : kWays) {
            // Sizes below the true one leave the stream with bytes that have no room; one byte
            // above it, the final block ends before the output is full. Both must give a data
            // error rather than a shortened or padded result.
            for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{plain.size() - 1}, uint64_t{plain.size() + 1}}) {
                const Outcome o = Decode(packed, size, way);
                EXPECT_EQ(o.status, CoderResult::DataError) << way.name << " size " << size;
                EXPECT_LE(o.out.size(), size);
                // Bytes delivered before the error must still be the start of the right output.
                EXPECT_TRUE(std::equal(o.out.begin(), o.out.end(), plain.begin())) << way.name;
                EXPECT_EQ(o.liveAfter, 0);
            }
        }
    }
}

TEST(DeflateDecoder, PropertyBytesAreIgnoredAndRefusedMemoryIsReported) {
    const Bytes plain = Sample(100000, 6);
    const Bytes packed = ZlibDeflate(plain, 6, Z_DEFAULT_STRATEGY);
    const Outcome withProps = Decode(packed, plain.size(), kLinearWhole, false, 0, Bytes{1, 2, 3});
    EXPECT_EQ(withProps.status, CoderResult::StreamEnd);
    EXPECT_TRUE(withProps.out == plain);

    for (bool deflate64 : {false, true}) {
        for (const Way &way : {kWays[0], kWays[3]}) {
            // Linear output takes the state only; pieces also their window.
            const Outcome ok = Decode(packed, plain.size(), way, deflate64);
            // Only the memory used is checked here, not the status. The stream is plain Deflate,
            // and a Deflate64 run may read it differently: code 285 is length 258 without extra
            // bits in Deflate, but 3 plus a 16-bit value in Deflate64.
            EXPECT_LT(ok.allocated, way.linear ? 20000u : 20000u + (deflate64 ? 131072u : 65536u));
            // Linear output has one allocation to refuse, pieces have two. Refusing the second is
            // the case where the first has already been granted and must be given back, which the
            // liveAfter check shows.
            for (int refuse = 1; refuse <= (way.linear ? 1 : 2); ++refuse) {
                const Outcome o = Decode(packed, plain.size(), way, deflate64, refuse);
                EXPECT_EQ(o.status, CoderResult::OutOfMemory);
                EXPECT_EQ(o.liveAfter, 0);
            }
        }
    }
    // A small output needs no more window than itself.
    const Bytes small = ZlibDeflate(Bytes(1000, 'q'), 6, Z_DEFAULT_STRATEGY);
    // Output in pieces needs a window, and a full one for Deflate64 may take up to 131,072 bytes.
    // The limit of 21,000 holds only if the window shrinks to the 1000 bytes of output.
    EXPECT_LT(Decode(small, 1000, kWays[3], true).allocated, 20000u + 1000u);
}

// ---- The test writer, checked against zlib, then Deflate64 ----

Bytes WriteBlocks(const std::vector<DeflateToken> &tokens, bool deflate64,
                  const std::vector<DeflateBlockKind> &kinds, size_t tokensPerBlock) {
    DeflateWriter w(deflate64);
    size_t at = 0, k = 0;
    // The body runs at least once, so an empty token list still gives one empty final block and
    // therefore a complete stream.
    do {
        const size_t n = std::min(tokensPerBlock, tokens.size() - at);
        std::vector<DeflateToken> part(tokens.begin() + static_cast<ptrdiff_t>(at),
                                       tokens.begin() + static_cast<ptrdiff_t>(at + n));
        DeflateBlockKind kind = kinds[k++ % kinds.size()];
        // A stored block can hold literal bytes but no matches, so a part with a match becomes
        // dynamic. With the far tokens at 20,000 per block, the kinds come out as stored, fixed,
        // dynamic, and then dynamic again, because the fourth part holds the matches.
        if (kind == DeflateBlockKind::Stored &&
            std::any_of(part.begin(), part.end(), [](const DeflateToken &t) { return t.length != 0; }))
            kind = DeflateBlockKind::Dynamic;
        // The position moves on before the block is written, since the final flag on the next line
        // is set when it has reached the end.
        at += n;
        w.Block(part, kind, at == tokens.size());
    } while (at < tokens.size());
    return w.Finish();
}

// A token is a length, a distance and a literal byte; length 0 marks it as a literal.
std::vector<DeflateToken> Literals(const Bytes &bytes) {
    std::vector<DeflateToken> t;
    for (uint8_t b : bytes)
        t.push_back({0, 0, b});
    return t;
}

TEST(DeflateDecoder, TestWriterStreamsAgreeWithZlib) {
    const Bytes plain = Sample(120000, 7);
    const std::vector<DeflateToken> tokens = vesktest::TokenizeForDeflate(plain, false);
    // Checking the tokens first means that a later mismatch lies in the writer or the decoder, not
    // in how the text was split.
    ASSERT_TRUE(vesktest::ApplyDeflateTokens(tokens) == plain);
    // The kinds repeat in a cycle of three, so the third and fourth blocks are both dynamic and
    // the second set of codes must replace the first.
    const Bytes packed = WriteBlocks(
        tokens, false, {DeflateBlockKind::Dynamic, DeflateBlockKind::Fixed, DeflateBlockKind::Dynamic}, 3000);
    Bytes viaZlib;
    // zlib's inflate cannot read Deflate64, so this agreement on plain Deflate is the outside
    // check on the writer that the Deflate64 tests below build on.
    ASSERT_TRUE(ZlibInflate(packed, &viaZlib));
    EXPECT_TRUE(viaZlib == plain);
    for (const Way &way : kWays)
        ExpectDecodes(packed, plain, way);
}

// Tokens with every long length and far distance form: code 285 with 16
// extra bits up to 65,538, distance codes 30 and 31 up to 65,536, and the
// short codes beside them.
std::vector<DeflateToken> FarTokens() {
    // The literals come first so that even the first match, 65,536 back, stays within the output
    // already written.
    std::vector<DeflateToken> t = Literals(vesktest::RandomBytes(70000, 8));
    // The values sit on the edges of the codes. Length 65,538 is 3 + 65,535, all 16 extra bits
    // set, and 259 is one more than code 284 reaches. Distance 32,768 is the last of code 29,
    // 32,769 the first of code 30, and 49,153 the first of code 31. Lengths above their distance,
    // such as 40,000 at distance 1, copy bytes that the same match has just written.
    const DeflateToken matches[] = {{65538, 65536, 0}, {259, 32769, 0}, {3, 49153, 0},  {258, 65536, 0},
                                    {40000, 1, 0},     {300, 2, 0},     {1000, 7, 0},   {65535, 49152, 0},
                                    {4, 32768, 0},     {257, 60000, 0}, {12345, 33000, 0}};
    // The standard fixes the sequence of mt19937 for a given seed, so the tokens are the same on
    // each run and platform.
    std::mt19937 rng(9);
    for (const DeflateToken &m : matches) {
        t.push_back(m);
        for (int i = 0; i < 50; ++i)
            t.push_back({0, 0, static_cast<uint8_t>(rng())});
    }
    return t;
}

TEST(DeflateDecoder, Deflate64LongLengthsAndFarDistancesInFixedAndDynamicBlocks) {
    const std::vector<DeflateToken> far = FarTokens();
    const Bytes farPlain = vesktest::ApplyDeflateTokens(far);
    const Bytes text = Sample(200000, 10);
    // The 100,000 zeros are longer than one match of at most 65,538 bytes. The 70,000 bytes of
    // text after them repeat data 300,000 back, out of reach of any distance.
    Bytes runs = text;
    runs.insert(runs.end(), 100000, 0);
    runs.insert(runs.end(), text.begin(), text.begin() + 70000);
    const std::vector<DeflateToken> textTokens = vesktest::TokenizeForDeflate(runs, true);
    ASSERT_TRUE(vesktest::ApplyDeflateTokens(textTokens) == runs);
    struct Case {
        const char *name;
        const std::vector<DeflateToken> *tokens;
        const Bytes *plain;
        std::vector<DeflateBlockKind> kinds;
        size_t perBlock;
    };
    const std::vector<Case> cases = {
        {"far, one fixed block", &far, &farPlain, {DeflateBlockKind::Fixed}, kWhole},
        {"far, one dynamic block", &far, &farPlain, {DeflateBlockKind::Dynamic}, kWhole},
        {"far, stored, fixed and dynamic blocks", &far, &farPlain,
         {DeflateBlockKind::Stored, DeflateBlockKind::Fixed, DeflateBlockKind::Dynamic}, 20000},
        {"tokenized text with runs, dynamic", &textTokens, &runs, {DeflateBlockKind::Dynamic}, 5000},
        {"tokenized text with runs, fixed", &textTokens, &runs, {DeflateBlockKind::Fixed}, kWhole},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packed = WriteBlocks(*c.tokens, true, c.kinds, c.perBlock);
        for (const Way &way : kWays)
            ExpectDecodes(packed, *c.plain, way, true);
        // Plain Deflate has neither the far codes nor the long lengths.
        EXPECT_EQ(Decode(packed, c.plain->size(), kLinearWhole, false).status, CoderResult::DataError);
    }
}

// The longest pairs Deflate64 can write: code 285 and distance code 31 of
// 15 bits each, with 16 and 14 extra bits, 60 bits in all, at every bit
// alignment.
TEST(DeflateDecoder, Deflate64PairsOfSixtyBits) {
    // Codes of 1..14 bits and two of 15: literals 'a'.., the end code at 14
    // bits, 285 and one more literal at 15; distance codes 0..13, then 30
    // and 31 at 15 bits.
    std::vector<uint8_t> litLengths(286, 0), distLengths(32, 0);
    // 'a' to 'm' take 1 to 13 bits. With the end code at 14 bits and two codes at 15 the shares
    // add up to exactly one, so the code is complete; changing one length means rebalancing the
    // others.
    for (uint32_t i = 0; i < 13; ++i)
        litLengths['a' + i] = static_cast<uint8_t>(i + 1);
    litLengths[256] = 14;
    litLengths[285] = 15;
    litLengths['z'] = 15;
    // Also a complete code: the lengths 1 to 14 leave 1/16,384 free, which the two codes of 15
    // bits fill.
    for (uint32_t i = 0; i < 14; ++i)
        distLengths[i] = static_cast<uint8_t>(i + 1);
    distLengths[30] = distLengths[31] = 15;
    // These two tokens write 65,539 bytes, so that each distance up to 65,536 used below is valid
    // from the first round on.
    std::vector<DeflateToken> tokens = {{0, 0, 'a'}, {65538, 1, 0}};
    std::mt19937 rng(14);
    for (int i = 0; i < 64; ++i) {
        // Zero to eight literals of differing code lengths shift the bit position at which the
        // long pair starts. The letters are limited to 'a' to 'm' and 'z', since no other literal
        // has a code in this block.
        for (int k = 0, n = static_cast<int>(rng() % 9); k < n; ++k)
            tokens.push_back({0, 0, static_cast<uint8_t>(k == 0 ? 'z' : 'a' + rng() % 13)});
        // Lengths run from 259 to 65,538 and distances from 32,769 to 65,536, so each pair needs
        // code 285 and one of the two distance codes of 15 bits.
        tokens.push_back({259 + static_cast<uint32_t>(rng() % 65280), 32769 + static_cast<uint32_t>(rng() % 32768), 0});
        tokens.push_back({65538, 65536, 0});
        // Distances of 1 to 96 fall under codes 0 to 12, all of which have a length here. A larger
        // bound could need a distance code that this block does not define.
        tokens.push_back({300, 1 + static_cast<uint32_t>(rng() % 96), 0});
    }
    const Bytes plain = vesktest::ApplyDeflateTokens(tokens);
    DeflateWriter w(true);
    w.BlockWithLengths(tokens, litLengths, distLengths, true);
    const Bytes packed = w.Finish();
    for (const Way &way : kWays) {
        if (way.inPiece == 1 && way.outPiece == 1)
            continue;  // 8 MB a byte at a time: too slow for what it adds
        ExpectDecodes(packed, plain, way, true);
    }
}

// ---- Streams written by other tools ----

std::string Sha256Hex(const uint8_t *p, size_t n) {
    uint8_t digest[32];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(p, n, digest, &size, EVP_sha256(), nullptr), 1);
    return vesktest::Hex(digest, size);
}

// Archives of the corpus with one Deflate or Deflate64 folder whose packed
// stream starts right after the 32-byte start header; the folder's files
// follow one another in its output. The header comes after the stream,
// so the coder must stop at the final block by itself.
TEST(DeflateDecoder, FoldersOfOtherWritersDecodeToTheirFiles) {
    VESK_REQUIRE_CORPUS();
    struct File {
        size_t size;
        const char *sha256;
    };
    struct Case {
        const char *archive;
        bool deflate64;
        std::vector<File> files;
    };
    const std::vector<File> bla = {{610, "506c377ae6116a19e020954828e03175d91a67c49e83e2fdd14b7ba65f64b19d"},
                                   {82, "6b335a8bb246771e6ad0e9eac1aea6e541eb74ac0ce8e465d9bad0425078756a"}};
    const std::vector<Case> cases = {
        {"peers/commons-compress/COMPRESS-681.7z", false,
         {{50, "daaf2fd179d07d3104363ad22ab0a715d4ceda4f687613fe2de049847ecc2f00"}}},
        {"peers/commons-compress/bla.deflate.7z", false, bla},
        {"peers/commons-compress/bla.deflate64.7z", true, bla},
        {"peers/libarchive/deflate.7z", false, {{2844, "ea4bf20fca5f07682e1f15e766509ead7ff97c17ae51f33f226da7194c68fca2"}}},
        {"made/bsdtar/deflate_basic.7z", false,
         {{1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
          {102400, "f627ca4c2c322f15db26152df306bd4f983f0146409b81a4341b9b340c365a16"},
          {65536, "f8e311d17891189893651f2706a666b8acf0c3d928c4bd9d35ae0db578f4e5f7"},
          {2500, "6a6953446a429f84c4d9f18f48a8217fe9bd06068a3c0a948477a48809cf5e0e"},
          {14, "d9014c4624844aa5bac314773d6b689ad467fa4e1d1a50a1b8a99d5a95f72ff5"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.archive);
        const Bytes archive = vesktest::readFile(vesktest::corpusPath(c.archive));
        ASSERT_GT(archive.size(), 32u);
        const Bytes packed(archive.begin() + 32, archive.end());
        size_t total = 0;
        for (const File &f : c.files)
            total += f.size;
        for (const Way &way : kWays) {
            const Outcome o = Decode(packed, total, way, c.deflate64);
            ASSERT_EQ(o.status, CoderResult::StreamEnd) << way.name;
            // The size is asserted because the loop below hashes slices of the output by file
            // size; with a shorter output it would read past the end.
            ASSERT_EQ(o.out.size(), total);
            // The archive's header still follows the stream, so using all the input would mean
            // that the coder had run on into it.
            EXPECT_LT(o.inputUsed, packed.size());
            size_t at = 0;
            for (const File &f : c.files) {
                EXPECT_EQ(Sha256Hex(o.out.data() + at, f.size), f.sha256) << way.name << " at " << at;
                at += f.size;
            }
        }
    }
}

// ---- Streams that break the format ----

// A dynamic block header written from explicit code lengths. The code-length
// code gives the lengths 0..15 four bits and 16..18 five (complete: 13
// codes of four bits and 6 of five), unless precode says otherwise.
struct RawDynamic {
    // The counts are kept apart from ops so that a test can announce one number of lengths and
    // send another. The smallest count is 257 because the header field holds the count minus 257.
    uint32_t litCount = 257;
    uint32_t distCount = 1;
    std::vector<uint8_t> precode;  // 19 lengths by symbol; empty: the one above
    // Code-length symbols with their extra bits.
    std::vector<std::pair<uint32_t, uint32_t>> ops;
};

std::vector<uint8_t> DefaultPrecode() {
    std::vector<uint8_t> p(19, 4);
    // Symbols 0 to 12 keep four bits and 13 to 18 get five: 13/16 + 6/32 = 1.
    for (int s = 13; s < 19; ++s)
        p[s] = 5;
    return p;
}

constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Writes the block header and the code lengths but no data symbols, and checks nothing, so that
// broken headers can be written as given. The caller adds the symbols that follow.
void WriteRawDynamic(DeflateWriter &w, const RawDynamic &d, bool final) {
    const std::vector<uint8_t> precode = d.precode.empty() ? DefaultPrecode() : d.precode;
    const std::vector<uint32_t> codes = vesktest::CanonicalCodes(precode);
    w.Bits(final ? 1 : 0, 1);
    w.Bits(2, 2);
    w.Bits(d.litCount - 257, 5);
    w.Bits(d.distCount - 1, 5);
    // The field holds the number of precode lengths minus 4, so 15 sends all 19, zeros included,
    // in the order of kOrder.
    w.Bits(15, 4);
    for (uint8_t s : kOrder)
        w.Bits(precode[s], 3);
    // Symbols 16, 17 and 18 carry 2, 3 and 7 extra bits. The run {18, 127}, for example, stands
    // for 11 + 127 = 138 zeros.
    const uint32_t extraBits[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (const auto &[symbol, extra] : d.ops) {
        w.Code(codes[symbol], precode[symbol]);
        w.Bits(extra, extraBits[symbol]);
    }
}

// Lengths as plain code-length symbols.
std::vector<std::pair<uint32_t, uint32_t>> Plain(const std::vector<uint8_t> &lengths) {
    // One symbol is sent for each length, without repeat codes, so the number of ops equals the
    // number of lengths, and each length must be 15 or less.
    std::vector<std::pair<uint32_t, uint32_t>> ops;
    for (uint8_t l : lengths)
        ops.push_back({l, 0});
    return ops;
}

// Code lengths for 257 literal/length codes: 'a' and 'b' and the end code
// (lengths 1, 2, 2: complete), with distances as given.
std::vector<uint8_t> SmallLitLengths() {
    std::vector<uint8_t> l(257, 0);
    l['a'] = 1;
    l['b'] = 2;
    l[256] = 2;
    return l;
}

Bytes StoredStream(const Bytes &data, bool damageNlen) {
    DeflateWriter w(false);
    w.Bits(1, 1);
    w.Bits(0, 2);
    // Three header bits and these five fill the first byte, because the length fields of a stored
    // block start on a byte boundary.
    w.Bits(0, 5);
    const uint32_t n = static_cast<uint32_t>(data.size());
    w.Bits(n, 16);
    // For three bytes the complement is 0xFFFC; the damaged form, 0xFEFC, differs in one bit, so a
    // check of just the low byte would miss it.
    w.Bits((~n & 0xFFFF) ^ (damageNlen ? 0x100 : 0), 16);
    for (uint8_t b : data)
        w.Bits(b, 8);
    return w.Finish();
}

TEST(DeflateDecoder, EveryCheckOfTheFormatIsADataError) {
    struct Case {
        const char *name;
        Bytes stream;
        uint64_t size;
        // Two verdicts are kept because some streams are errors in Deflate but valid in Deflate64,
        // such as those with distance codes 30 and 31.
        CoderResult plain;   // with the Deflate coder
        CoderResult wide;    // with the Deflate64 coder
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, Bytes s, uint64_t size, CoderResult plain, CoderResult wide) {
        cases.push_back({name, std::move(s), size, plain, wide});
    };
    const CoderResult kEnd = CoderResult::StreamEnd, kBad = CoderResult::DataError;
    {
        DeflateWriter w(false);
        w.Bits(1, 1);
        w.Bits(3, 2);
        add("block type 3", w.Finish(), 0, kBad, kBad);
    }
    add("stored block", StoredStream({1, 2, 3}, false), 3, kEnd, kEnd);
    add("stored length complement damaged", StoredStream({1, 2, 3}, true), 3, kBad, kBad);
    for (uint32_t symbol : {286u, 287u}) {
        DeflateWriter w(false);
        w.Bits(1, 1);
        w.Bits(1, 2);
        w.FixedLitLen('x');
        w.FixedLitLen(symbol);
        // The size of 1 is what 'x' alone gives, so the output is already full when the bad symbol
        // comes, and the error must come from the symbol itself.
        add(symbol == 286 ? "fixed code 286" : "fixed code 287", w.Finish(), 1, kBad, kBad);
    }
    for (uint32_t symbol : {30u, 31u}) {
        // 40000 literals in stored blocks, then a fixed block with a match
        // at distance code 30/31 (no extra bits: 32,769 or 49,153 back).
        DeflateWriter w(false);
        // Code 31 reaches back at least 49,153 bytes, so 50,000 literals keep both distances
        // inside the output; with the match of 3 the size is 50,003.
        const Bytes lits = vesktest::RandomBytes(50000, 11);
        w.Block(Literals(Bytes(lits.begin(), lits.begin() + 25000)), DeflateBlockKind::Stored, false);
        w.Block(Literals(Bytes(lits.begin() + 25000, lits.end())), DeflateBlockKind::Stored, false);
        w.Bits(1, 1);
        w.Bits(1, 2);
        w.FixedLitLen(257);  // length 3
        w.FixedDistance(symbol);
        // These are the 14 extra bits that Deflate64 reads after either code. Plain Deflate must
        // refuse the stream at the distance code before them.
        w.Bits(0, 14);
        w.FixedLitLen(256);
        add(symbol == 30 ? "fixed distance code 30" : "fixed distance code 31", w.Finish(), 50003, kBad, kEnd);
    }
    {
        DeflateWriter w(false);
        w.Bits(1, 1);
        w.Bits(1, 2);
        w.FixedLitLen('x');
        w.FixedLitLen(258);  // length 4
        w.FixedDistance(1);  // distance 2: one byte more than there is
        w.FixedLitLen(256);
        add("distance beyond the output", w.Finish(), 5, kBad, kBad);
    }
    {
        DeflateWriter w(false);
        w.Bits(1, 1);
        w.Bits(1, 2);
        w.FixedLitLen('x');
        w.FixedLitLen(258);
        w.FixedDistance(0);  // distance 1
        w.FixedLitLen(256);
        add("distance of the whole output", w.Finish(), 5, kEnd, kEnd);
    }
    // Each entry of litCodes packs a code and its number of bits, the latter in the low four bits:
    // (2 << 4) | 2 is the two-bit code 10. The block is the final one, and size is the output that
    // its symbols would give.
    auto dynamic = [&](const char *name, const RawDynamic &d, const std::vector<uint32_t> &litCodes,
                       CoderResult plain, CoderResult wide, uint64_t size = 0) {
        DeflateWriter w(false);
        WriteRawDynamic(w, d, true);
        // Symbols in the small code: 'a' = 0, 'b' = 10, end = 11.
        for (uint32_t c : litCodes)
            w.Code(c >> 4, c & 15);
        add(name, w.Finish(), size, plain, wide);
    };
    const std::vector<uint32_t> kAbEnd = {(0 << 4) | 1, (2 << 4) | 2, (3 << 4) | 2};  // a, b, end
    {
        RawDynamic d;
        std::vector<uint8_t> l = SmallLitLengths();
        // The single distance length is zero, so the block has no distance code at all. That is
        // valid as long as no match asks for one.
        l.push_back(0);
        d.ops = Plain(l);
        dynamic("small dynamic block, no distances", d, kAbEnd, kEnd, kEnd, 2);
        d.litCount = 287;
        // 287 literal/length codes and one distance length make 288. The added lengths are zeros
        // and the codes themselves stay complete, so the count alone breaks the format.
        l.resize(288, 0);
        d.ops = Plain(l);
        dynamic("287 literal/length codes", d, kAbEnd, kBad, kBad, 2);
        d.litCount = 257;
    }
    for (uint32_t dists : {31u, 32u}) {
        RawDynamic d;
        d.distCount = dists;
        std::vector<uint8_t> l = SmallLitLengths();
        l.resize(257 + dists, 0);
        // Two distance codes of one bit each are complete, which leaves the number of distance
        // codes as the one thing that can be refused.
        l[257] = 1;
        l[258] = 1;
        d.ops = Plain(l);
        dynamic(dists == 31 ? "31 distance codes" : "32 distance codes", d, kAbEnd, kBad, kEnd, 2);
    }
    {
        RawDynamic d;
        d.precode = DefaultPrecode();
        // One code shortened from four bits to three raises the sum from 1 to 17/16.
        d.precode[0] = 3;  // over-subscribed
        std::vector<uint8_t> l = SmallLitLengths();
        l.push_back(0);
        d.ops = Plain(l);
        dynamic("over-subscribed code-length code", d, kAbEnd, kBad, kBad, 2);
        d.precode = DefaultPrecode();
        d.precode[18] = 0;  // incomplete
        dynamic("incomplete code-length code", d, kAbEnd, kBad, kBad, 2);
        std::vector<uint8_t> single(19, 0);
        // One code of one bit fills half the space. This is accepted for literals and distances,
        // as cases below show, but not for the code-length code.
        single[0] = 1;
        d.precode = single;
        d.ops = Plain(Bytes(258, 0));
        dynamic("code-length code of one symbol", d, {}, kBad, kBad, 0);
    }
    {
        RawDynamic d;
        d.ops = {{16, 0}};
        dynamic("repeat before any length", d, {}, kBad, kBad);
        std::vector<uint8_t> l = SmallLitLengths();
        // The first 256 lengths leave out the end code; the next op supplies it as length 257, and
        // the repeat then runs to 263.
        d.ops = Plain(Bytes(l.begin(), l.end() - 1));
        d.ops.push_back({2, 0});
        d.ops.push_back({16, 3});  // 6 more lengths of 2, past the 258 there are
        dynamic("repeat past the last length", d, kAbEnd, kBad, kBad, 2);
        d.ops = {{18, 127}, {18, 127}, {18, 0}};  // 138 + 138 + 11 zeros > 258
        dynamic("zero run past the last length", d, {}, kBad, kBad);
    }
    {
        RawDynamic d;
        std::vector<uint8_t> l = SmallLitLengths();
        l['c'] = 1;  // a, c of one bit and two of two: over-subscribed
        l.push_back(0);
        d.ops = Plain(l);
        dynamic("over-subscribed literal/length code", d, kAbEnd, kBad, kBad, 2);
        l['c'] = 0;
        l['b'] = 3;  // 1/2 + 1/8 + 1/4: incomplete
        d.ops = Plain(l);
        dynamic("incomplete literal/length code", d, {}, kBad, kBad, 0);
        // 'a', 'b' and 'c' at 1, 2 and 2 bits form a complete code, so the missing end code is the
        // sole reason to refuse it.
        l = SmallLitLengths();
        l[256] = 0;
        l['c'] = 2;
        l.push_back(0);
        d.ops = Plain(l);
        dynamic("no end code", d, {}, kBad, kBad, 0);
        l = std::vector<uint8_t>(258, 0);
        l[256] = 1;
        d.ops = Plain(l);
        dynamic("end code alone (one code of one bit)", d, {0x01}, kEnd, kEnd, 0);
    }
    {
        // Distances: the match 'a', length 3 from distance 1.
        auto withDistances = [&](const char *name, std::vector<uint8_t> distLengths, uint32_t distCode,
                                 CoderResult expect) {
            RawDynamic d;
            // 258 codes instead of 257, because the match needs symbol 257, length 3. The output
            // is 'a' and three copies of it, hence the size of 4 below.
            d.litCount = 258;
            d.distCount = static_cast<uint32_t>(distLengths.size());
            std::vector<uint8_t> l(258, 0);
            l['a'] = 1;
            l[256] = 2;
            l[257] = 2;  // length 3
            l.insert(l.end(), distLengths.begin(), distLengths.end());
            d.ops = Plain(l);
            // a = 0, end = 10, length 3 = 11.
            dynamic(name, d, {0x01, (3 << 4) | 2, distCode, (2 << 4) | 2}, expect, expect, 4);
        };
        // A lone distance code may be one bit long although that leaves half the space unused. The
        // entry 0x01 is bit 0, the code itself; 0x11 in the next case is bit 1, which belongs to
        // no symbol.
        withDistances("one distance code of one bit", {1}, 0x01, kEnd);
        withDistances("one distance code, the unused bit value", {1}, 0x11, kBad);
        withDistances("no distance codes but a match", {0}, 0x00, kBad);
        withDistances("incomplete distance code", {1, 2, 0, 0}, 0x01, kBad);
        withDistances("over-subscribed distance code", {1, 1, 1}, 0x01, kBad);
    }
    {
        const Bytes plain = Sample(3000, 12);
        // Flushed with an empty stored block, then the final empty fixed
        // block (03 00), which goes.
        Bytes unfinished = ZlibDeflate(plain, 6, Z_DEFAULT_STRATEGY, {{3000, Z_SYNC_FLUSH, -1}});
        const Bytes end = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
        // The ending is checked before it is cut: if zlib wrote another one, removing two bytes
        // would damage the stream in some other way than the case intends.
        ASSERT_TRUE(unfinished.size() > 6 && std::equal(end.begin(), end.end(), unfinished.end() - 6));
        unfinished.resize(unfinished.size() - 2);
        add("no final block", unfinished, 3000, kBad, kBad);
    }

    for (const Case &c : cases) {
        // Linear, 7/13 and bytewise runs must agree, so a check must give the same verdict when
        // its bits arrive split over several calls.
        for (const Way &way : {kWays[0], kWays[4], kWays[5]}) {
            EXPECT_EQ(Decode(c.stream, c.size, way, false).status, c.plain) << c.name << ", " << way.name;
            EXPECT_EQ(Decode(c.stream, c.size, way, true).status, c.wide) << c.name << ", Deflate64, " << way.name;
        }
        // zlib agrees with every plain Deflate verdict.
        Bytes out;
        EXPECT_EQ(ZlibInflate(c.stream, &out), c.plain == kEnd) << c.name;
    }
}

// Every truncation and every single-bit change of a few small streams:
// never a read or write outside a buffer, and the same verdict as zlib.
TEST(DeflateDecoder, DamageAtEveryPositionMatchesZlibsVerdict) {
    const Bytes text = Sample(700, 13);
    // The last stream changes kind inside: 300 bytes end with a block flush, 100 more with a full
    // flush, and the switch to level 0 leaves the final 300 stored.
    const std::vector<Bytes> streams = {
        ZlibDeflate(text, 6, Z_DEFAULT_STRATEGY),
        ZlibDeflate(text, 6, Z_FIXED),
        ZlibDeflate(Bytes(text.begin(), text.begin() + 40), 0, Z_DEFAULT_STRATEGY),
        ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY, {{300, Z_BLOCK, -1}, {100, Z_FULL_FLUSH, 0}}),
    };
    for (const Bytes &stream : streams) {
        // The last byte still holds bits of the final block, so each shorter prefix, the empty one
        // included, must fail.
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            const Bytes part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
            for (const Way &way : {kWays[0], kWays[5]})
                EXPECT_EQ(Decode(part, text.size(), way).status, CoderResult::DataError) << "cut " << cut;
        }
        for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
            Bytes damaged = stream;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            Bytes reference;
            const bool zlibOk = ZlibInflate(damaged, &reference);
            for (const Way &way : {kWays[0], kWays[4]}) {
                // A flipped bit can leave a valid stream of another length, so the size then comes
                // from zlib's output. If zlib refuses the stream, it is broken before its final
                // block ends and no size could make it succeed.
                const Outcome o = Decode(damaged, zlibOk ? reference.size() : text.size(), way);
                if (zlibOk) {
                    EXPECT_EQ(o.status, CoderResult::StreamEnd) << "bit " << bit << ", " << way.name;
                    EXPECT_TRUE(o.out == reference) << "bit " << bit;
                } else {
                    EXPECT_EQ(o.status, CoderResult::DataError) << "bit " << bit << ", " << way.name;
                }
                EXPECT_EQ(o.liveAfter, 0);
            }
        }
    }
    // Deflate64 streams from the writer: no check to compare with, but no
    // stray access and either an error or the full output.
    std::vector<DeflateToken> tokens = Literals(Bytes(text.begin(), text.begin() + 100));
    // The first match reaches back over all 100 literals and repeats them 50 times; with the
    // second match the output is 5103 bytes.
    tokens.push_back({5000, 100, 0});
    tokens.push_back({3, 1, 0});
    const Bytes plain = vesktest::ApplyDeflateTokens(tokens);
    for (DeflateBlockKind kind : {DeflateBlockKind::Fixed, DeflateBlockKind::Dynamic}) {
        const Bytes stream = WriteBlocks(tokens, true, {kind}, kWhole);
        for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
            Bytes damaged = stream;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            for (const Way &way : {kWays[0], kWays[4]}) {
                const Outcome o = Decode(damaged, plain.size(), way, true);
                // Deflate64 carries no checksum, so a flip inside a literal, for example, can
                // decode to the full size with other bytes. That is why the content is not
                // compared.
                EXPECT_TRUE(o.status == CoderResult::DataError ||
                            (o.status == CoderResult::StreamEnd && o.out.size() == plain.size()))
                    << "bit " << bit;
            }
        }
    }
}

}  // namespace
