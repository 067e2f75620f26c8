// Bcj2DecoderTest.cpp -- the four-stream x86 branch decoder.
//
// Small cases use hand-made range-coded streams: five zero bytes decode
// every flag as 0 for as long as they last, and 00 80 00 00 00 decodes the
// first flag as 1 (code 0x80000000 is above the first bound, 0x7FFFFC00).
// Round trips go through the test encoder, which is written from the same
// stream definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "Bcj2Encoder.h"
#include "Bcj2Pieces.h"
#include "X86Samples.h"
#include "decode/Bcj2Decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kFlagsZero = {0, 0, 0, 0, 0};
const Bytes kFirstFlagOne = {0x00, 0x80, 0x00, 0x00, 0x00};

// The one-call decoder's answer as the pieces harness gives it: 0 when the
// output is complete, 1 on a data error.
int32_t Code(veskrd::CoderResult r) { return r == veskrd::CoderResult::Ok ? 0 : 1; }

int32_t Decode(const Bytes &main, const Bytes &call, const Bytes &jump, const Bytes &rc, Bytes *out) {
    return Code(veskrd::DecodeBcj2(main.data(), main.size(), call.data(), call.size(), jump.data(), jump.size(),
                                   rc.data(), rc.size(), out->data(), out->size()));
}

// Decodes streams with the main stream placed in the tail of the output
// buffer, as the folder decoder lays them out.
int32_t DecodeInPlace(const vesktest::Bcj2Streams &s, size_t outSize, Bytes *out) {
    out->assign(outSize, 0xCC);
    EXPECT_LE(s.main.size(), outSize);
    uint8_t *mainAt = out->data() + outSize - s.main.size();
    std::copy(s.main.begin(), s.main.end(), mainAt);
    return Code(veskrd::DecodeBcj2(mainAt, s.main.size(), s.call.data(), s.call.size(), s.jump.data(),
                                   s.jump.size(), s.rangeCoded.data(), s.rangeCoded.size(), out->data(),
                                   out->size()));
}

Bytes Nops(size_t n) { return Bytes(n, 0x90); }

TEST(Bcj2Decoder, EmptyOutputNeedsOnlyTheFiveStartBytes) {
    Bytes out;
    EXPECT_EQ(Decode({}, {}, {}, kFlagsZero, &out), 0);
    EXPECT_EQ(Decode({}, {}, {}, {0, 0, 0, 0}, &out), 1);
    EXPECT_EQ(Decode({}, {}, {}, {}, &out), 1);
    // Only the low 32 bits of the range-coded size count: 2^32 + 4 is 4.
    EXPECT_EQ(Code(veskrd::DecodeBcj2(nullptr, 0, nullptr, 0, nullptr, 0, kFlagsZero.data(), 0x100000004ull, nullptr,
                                      0)),
              1);
    EXPECT_EQ(Code(veskrd::DecodeBcj2(nullptr, 0, nullptr, 0, nullptr, 0, kFlagsZero.data(), 0x100000005ull, nullptr,
                                      0)),
              0);
}

TEST(Bcj2Decoder, MainStreamWithoutCandidatesIsCopied) {
    Bytes main = {0x0F, 0x00, 0x85, 0x90, 0xE7, 0xEA, 0x7F, 0x8F};  // no E8/E9 and no 0F 8x pair
    Bytes out(main.size());
    EXPECT_EQ(Decode(main, {}, {}, kFlagsZero, &out), 0);
    EXPECT_EQ(out, main);

    Bytes longer(main.size() + 1, 0xCC);
    EXPECT_EQ(Decode(main, {}, {}, kFlagsZero, &longer), 1);  // main one byte short
    EXPECT_TRUE(std::equal(main.begin(), main.end(), longer.begin()));
}

TEST(Bcj2Decoder, ConvertedCallIsWrittenRelativeToTheNextInstruction) {
    Bytes main = Nops(0x100);
    main.push_back(0xE8);
    Bytes out(0x105);
    ASSERT_EQ(Decode(main, {0x00, 0x00, 0x12, 0x34}, {}, kFirstFlagOne, &out), 0);
    EXPECT_EQ(Bytes(out.begin() + 0x100, out.end()), (Bytes{0xE8, 0x2F, 0x11, 0x00, 0x00}));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 0x100), Nops(0x100));

    // The same with an unconverted flag: the E8 stays and main goes on.
    main.insert(main.end(), {0x2F, 0x11, 0x00, 0x00});
    Bytes plain(0x105);
    ASSERT_EQ(Decode(main, {}, {}, kFlagsZero, &plain), 0);
    EXPECT_EQ(plain, main);
}

TEST(Bcj2Decoder, JumpAndConditionalJumpTakeTheJumpStream) {
    const Bytes jump = {0x00, 0x00, 0x00, 0x40};
    Bytes out(7);
    // E9 at 1: dest = 0x40 - 6.
    ASSERT_EQ(Decode({0x90, 0xE9}, {}, jump, kFirstFlagOne, &out), 1);  // main ends after the address
    ASSERT_EQ(Decode({0x90, 0xE9, 0x90}, {}, jump, kFirstFlagOne, &out), 0);
    EXPECT_EQ(out, (Bytes{0x90, 0xE9, 0x3A, 0x00, 0x00, 0x00, 0x90}));
    // 0F 85 at 0: dest = 0x40 - 6; E8/E9 stream choice must not take call.
    Bytes jcc(6);
    ASSERT_EQ(Decode({0x0F, 0x85}, {}, jump, kFirstFlagOne, &jcc), 0);
    EXPECT_EQ(jcc, (Bytes{0x0F, 0x85, 0x3A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Decode({0x0F, 0x85}, jump, {}, kFirstFlagOne, &jcc), 1);
}

TEST(Bcj2Decoder, ConvertedInstructionWithoutAddressBytesFails) {
    const Bytes three = {0x00, 0x00, 0x00};
    Bytes out(6);
    EXPECT_EQ(Decode({0x90, 0xE8}, three, {}, kFirstFlagOne, &out), 1);
    EXPECT_EQ(Decode({0x90, 0xE8}, {}, {0, 0, 0, 0}, kFirstFlagOne, &out), 1);  // E8 reads call, not jump
    EXPECT_EQ(Decode({0x90, 0xE9}, {}, three, kFirstFlagOne, &out), 1);
    EXPECT_EQ(Decode({0x0F, 0x80}, {0, 0, 0, 0}, {}, kFirstFlagOne, &out), 1);
}

TEST(Bcj2Decoder, CandidateInTheLastByteDecodesNoFlag) {
    // A flag would be 1 here and fail for want of call bytes.
    for (const Bytes &main : {Bytes{0x90, 0xE8}, Bytes{0xE9}, Bytes{0x0F, 0x8C}}) {
        Bytes out(main.size());
        EXPECT_EQ(Decode(main, {}, {}, kFirstFlagOne, &out), 0);
        EXPECT_EQ(out, main);
    }
}

TEST(Bcj2Decoder, AddressCutByTheOutputEndWritesOnlyWhatFits) {
    // E8 at 1, call target 0x1234: dest = 0x1234 - 6 = 0x122E.
    const Bytes full = {0x90, 0xE8, 0x2E, 0x12, 0x00, 0x00};
    for (size_t outSize = 3; outSize <= 6; ++outSize) {
        Bytes out(outSize);
        EXPECT_EQ(Decode({0x90, 0xE8}, {0x00, 0x00, 0x12, 0x34}, {}, kFirstFlagOne, &out), 0) << outSize;
        EXPECT_EQ(out, Bytes(full.begin(), full.begin() + outSize)) << outSize;
    }
}

TEST(Bcj2Decoder, RangeCodedStreamRunningDryFails) {
    // Every E8 is a candidate; five bytes of flags last only a few bits.
    const Bytes main(64, 0xE8);
    Bytes out(main.size());
    EXPECT_EQ(Decode(main, {}, {}, kFlagsZero, &out), 1);
    // The encoder's stream for the same bytes carries enough flags.
    const vesktest::Bcj2Streams s = vesktest::Bcj2Encode(main.data(), main.size(), 0);
    ASSERT_EQ(s.main, main);
    EXPECT_EQ(Decode(s.main, s.call, s.jump, s.rangeCoded, &out), 0);
    EXPECT_EQ(out, main);
    // Cut to the start bytes alone, the encoder's stream runs dry too.
    EXPECT_EQ(Decode(s.main, s.call, s.jump, Bytes(s.rangeCoded.begin(), s.rangeCoded.begin() + 5), &out), 1);
}

TEST(Bcj2Decoder, MainStreamInTheTailOfTheOutput) {
    Bytes code = Nops(0x100);
    code.insert(code.end(), {0xE8, 0x2F, 0x11, 0x00, 0x00});
    code.resize(0x1300, 0x90);
    const vesktest::Bcj2Streams s = vesktest::Bcj2Encode(code.data(), code.size());
    ASSERT_EQ(s.call, (Bytes{0x00, 0x00, 0x12, 0x34}));
    ASSERT_EQ(s.main.size(), code.size() - 4);
    Bytes out;
    ASSERT_EQ(DecodeInPlace(s, code.size(), &out), 0);
    EXPECT_EQ(out, code);
}

// Synthetic code dense in candidates: E8/E9/0F 8x between address bytes
// that are mostly 00 or FF, so many targets land inside the buffer.
Bytes DenseBranches(size_t n, uint32_t seed) {
    static const uint8_t alphabet[] = {0xE8, 0xE9, 0x0F, 0x84, 0x8F, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x12, 0x90};
    Bytes b(n);
    uint32_t x = seed;
    for (uint8_t &c : b) {
        x = x * 1664525u + 1013904223u;
        c = alphabet[(x >> 16) % sizeof(alphabet)];
    }
    return b;
}

TEST(Bcj2RoundTrip, MachineCodeAndDenseBranchesComeBack) {
    const Bytes code = vesktest::MachineX86Code(3 << 20);
    ASSERT_GT(code.size(), 1u << 20) << "no x86-64 executables found";
    // All candidates eligible, every other one, and none converted.
    for (uint32_t mask : {0xFFFFFFFFu, 0x55555555u, 0u}) {
        SCOPED_TRACE(testing::Message() << "convertMask " << std::hex << mask);
        for (const Bytes &data : {code, DenseBranches(200000, 7), DenseBranches(1, 3), Bytes{}}) {
            const vesktest::Bcj2Streams s = vesktest::Bcj2Encode(data.data(), data.size(), mask);
            ASSERT_EQ(s.main.size() + s.call.size() + s.jump.size(), data.size());
            if (data.size() > 1000) {
                if (mask == 0) {
                    EXPECT_TRUE(s.call.empty() && s.jump.empty());
                } else {
                    EXPECT_GT(s.call.size(), 400u);
                    EXPECT_GT(s.jump.size(), 400u);
                }
            }
            Bytes out(data.size());
            ASSERT_EQ(Decode(s.main, s.call, s.jump, s.rangeCoded, &out), 0);
            ASSERT_TRUE(out == data);
            ASSERT_EQ(DecodeInPlace(s, data.size(), &out), 0);
            ASSERT_TRUE(out == data);
        }
    }
}

// The streaming form, with inputs and output in pieces of odd sizes, gives
// the one-call form's bytes and results: on round trips, and on streams cut
// short (each input in turn) or with the output one byte longer.
TEST(Bcj2Pieces, PiecesOfAnySizeGiveTheOneCallResults) {
    const Bytes code = DenseBranches(60000, 11);
    const vesktest::Bcj2Streams s = vesktest::Bcj2Encode(code.data(), code.size());
    ASSERT_FALSE(s.call.empty());
    ASSERT_FALSE(s.jump.empty());
    struct Variant {
        const char *what;
        int cut;        // input whose last byte is dropped, -1 for none
        size_t extra;   // output bytes asked beyond the code
    };
    for (Variant v : {Variant{"whole", -1, 0}, Variant{"main cut", 0, 0}, Variant{"call cut", 1, 0},
                      Variant{"jump cut", 2, 0}, Variant{"range cut", 3, 0}, Variant{"output longer", -1, 1}}) {
        Bytes streams[4] = {s.main, s.call, s.jump, s.rangeCoded};
        if (v.cut >= 0) streams[v.cut].pop_back();
        Bytes whole(code.size() + v.extra, 0xCC);
        const int32_t expected = Decode(streams[0], streams[1], streams[2], streams[3], &whole);
        if (v.cut < 0 && v.extra == 0) {
            ASSERT_EQ(expected, 0);
        }
        for (size_t inputStep : {size_t{1}, size_t{3}, size_t{4093}, size_t{1} << 20}) {
            for (size_t outputStep : {size_t{1}, size_t{5}, size_t{65536}}) {
                Bytes out(whole.size(), 0xCC);
                EXPECT_EQ(vesktest::DecodeBcj2InPieces(streams, &out, inputStep, outputStep), expected)
                    << v.what << ", pieces " << inputStep << "/" << outputStep;
                if (expected == 0) {
                    EXPECT_TRUE(out == whole) << v.what << ", pieces " << inputStep << "/" << outputStep;
                }
            }
        }
    }
}

// The decoder written the plain way, one byte at a time.
int32_t ReferenceDecode(const uint8_t *main, uint64_t mainSize, const uint8_t *call, uint64_t callSize,
                        const uint8_t *jump, uint64_t jumpSize, const uint8_t *rc, uint64_t rcSize, uint8_t *out,
                        uint64_t outSize) {
    uint16_t probs[258];
    std::fill(std::begin(probs), std::end(probs), 1024);
    if (rcSize < 5)
        return 1;
    uint32_t range = 0xFFFFFFFF, code = 0;
    uint64_t rcPos = 0;
    for (; rcPos < 5; ++rcPos)
        code = code << 8 | rc[rcPos];
    if (outSize == 0)
        return 0;
    uint64_t m = 0, o = 0, c = 0, j = 0;
    uint8_t prev = 0;
    for (;;) {
        uint64_t limit = std::min(mainSize - m, outSize - o);
        uint8_t b = 0;
        bool candidate = false;
        while (limit != 0) {
            b = main[m];
            out[o++] = b;
            if ((b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80)) {
                candidate = true;
                break;
            }
            ++m;
            prev = b;
            --limit;
        }
        if (!candidate)
            return o == outSize ? 0 : 1;
        if (o == outSize)
            return 0;
        ++m;
        uint16_t &p = probs[b == 0xE8 ? prev : b == 0xE9 ? 256 : 257];
        if (range < (1u << 24)) {
            if (rcPos == rcSize)
                return 1;
            range <<= 8;
            code = code << 8 | rc[rcPos++];
        }
        const uint32_t bound = (range >> 11) * p;
        if (code < bound) {
            range = bound;
            p += (2048 - p) >> 5;
            prev = b;
            continue;
        }
        range -= bound;
        code -= bound;
        p -= p >> 5;
        const uint8_t *a;
        if (b == 0xE8) {
            if (callSize - c < 4)
                return 1;
            a = call + c;
            c += 4;
        } else {
            if (jumpSize - j < 4)
                return 1;
            a = jump + j;
            j += 4;
        }
        const uint32_t dest = (uint32_t(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3]) - uint32_t(o + 4);
        for (int k = 0; k < 4; ++k) {
            out[o++] = uint8_t(dest >> (8 * k));
            if (k < 3 && o == outSize)
                return 0;
        }
        prev = uint8_t(dest >> 24);
    }
}

// Runs both decoders over the same arena, the main stream at mainOffset and
// the output at outOffset (they may overlap either way), and compares the
// results and the whole arena afterwards.
void ExpectSameAsReference(const vesktest::Bcj2Streams &s, size_t outSize, size_t mainOffset, size_t outOffset,
                           const char *what) {
    Bytes arena(std::max(mainOffset + s.main.size(), outOffset + outSize), 0xCC);
    std::copy(s.main.begin(), s.main.end(), arena.begin() + mainOffset);
    Bytes ref = arena;
    const int32_t r = Code(veskrd::DecodeBcj2(arena.data() + mainOffset, s.main.size(), s.call.data(),
                                              s.call.size(), s.jump.data(), s.jump.size(), s.rangeCoded.data(),
                                              s.rangeCoded.size(), arena.data() + outOffset, outSize));
    const int32_t rr = ReferenceDecode(ref.data() + mainOffset, s.main.size(), s.call.data(), s.call.size(),
                                       s.jump.data(), s.jump.size(), s.rangeCoded.data(), s.rangeCoded.size(),
                                       ref.data() + outOffset, outSize);
    ASSERT_EQ(r, rr) << what << " main at " << mainOffset << " output at " << outOffset << " size " << outSize;
    ASSERT_TRUE(arena == ref) << what << " main at " << mainOffset << " output at " << outOffset << " size "
                              << outSize;
}

TEST(Bcj2Decoder, FastCopyMatchesByteByByteDecoding) {
    const Bytes code = vesktest::MachineX86Code(1 << 20);
    const Bytes dense = DenseBranches(100000, 21);
    for (const Bytes *data : {&code, &dense}) {
        for (uint32_t mask : {0xFFFFFFFFu, 0x33333333u}) {
            const vesktest::Bcj2Streams s = vesktest::Bcj2Encode(data->data(), data->size(), mask);
            const size_t n = data->size(), gap = n - s.main.size();
            ExpectSameAsReference(s, n, 0, n + 64, "separate, output after main");
            ExpectSameAsReference(s, n, n + 64, 0, "separate, output before main");
            ExpectSameAsReference(s, n, gap, 0, "main in the tail of the output");
            // Inconsistent layouts: writes catch up with or run ahead of the
            // main bytes still to be read.
            ExpectSameAsReference(s, n, 0, 0, "main at the start of the output");
            ExpectSameAsReference(s, n, 3, 0, "main just after the output start");
            ExpectSameAsReference(s, n, 0, 5, "output just after the main start");
            ExpectSameAsReference(s, n - 7, gap, 0, "output cut short");
        }
    }
    // Streams that disagree with each other: random side streams and flags.
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        const Bytes data = DenseBranches(50 + seed * 7, seed);
        vesktest::Bcj2Streams s = vesktest::Bcj2Encode(data.data(), data.size(), seed * 0x9E3779B9u);
        const Bytes noise = DenseBranches(64, seed + 1000);
        s.rangeCoded.insert(s.rangeCoded.begin() + 5, noise.begin(), noise.begin() + seed % 17);
        s.call.resize(s.call.size() + seed % 9, 0x00);
        s.jump.resize(s.jump.size() / 2);
        const size_t n = data.size() + seed % 11;
        ExpectSameAsReference(s, n, n - std::min(n, s.main.size()), 0, "noisy, in place");
        ExpectSameAsReference(s, n, 0, 0, "noisy, main at the start");
        ExpectSameAsReference(s, n, 0, n, "noisy, separate");
    }
}

}  // namespace
