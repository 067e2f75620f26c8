// LzmaDecoderTest.cpp -- the LZMA coder against liblzma's encoder and
// against streams written symbol by symbol with a small encoder below (for
// the cases liblzma will not write: damaged streams, lc + lp above 4).
#include <gtest/gtest.h>
#include <lzma.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "archive/ArchiveDatabase.h"
#include "decode/LzmaDecoder.h"
#include "decode/LzmaCoder.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- A host: counting allocator and a memory spill stream ----

using FakeHost = vesktest::CountingHost;

// Collects written pieces in memory and can refuse one of them. Write receives only the HostStream
// pointer and casts it back to the sink, which works because stream is the first member; keep it
// first.
struct MemorySink {
    HostStream stream{};
    Bytes bytes;
    std::vector<int32_t> pieces;
    int writes = 0;
    int failAt = 0;  // 1-based write to refuse; 0: none

    MemorySink() { stream.write = &Write; }
    static int32_t Write(HostStream *s, const void *buffer, int32_t count) {
        MemorySink *m = reinterpret_cast<MemorySink *>(s);
        // Counted before the comparison, so failAt 1 refuses the very first write, and failAt 0
        // never matches. Only that one write is refused, and its bytes are not recorded.
        if (++m->writes == m->failAt)
            return 0;
        m->pieces.push_back(count);
        const uint8_t *p = static_cast<const uint8_t *>(buffer);
        m->bytes.insert(m->bytes.end(), p, p + count);
        return 1;
    }
};

Bytes PropertyBytes(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionarySize) {
    // The first byte packs the three parameters as LZMA does: lc 3, lp 0, pb 2 give (2 * 5 + 0) *
    // 9 + 3 = 93, or 0x5D. The dictionary size follows in little-endian order.
    return {static_cast<uint8_t>((pb * 5 + lp) * 9 + lc), static_cast<uint8_t>(dictionarySize),
            static_cast<uint8_t>(dictionarySize >> 8), static_cast<uint8_t>(dictionarySize >> 16),
            static_cast<uint8_t>(dictionarySize >> 24)};
}

// Runs the LZMA coder over a stream in one of four ways: linear output with
// the target as window, linear output with a window of its own, pieces of
// output written to a sink (spill), and pieces of output from input that
// arrives in small pieces through a bounded feed, as the folder pipeline
// hands it on.
// LinearPieces: the output buffer as the window, with the input and the
// room both handed out in pieces (memory mode over an input stream, or
// while progress is counted).
enum class Mode { MemoryIntoTarget, MemorySeparateWindow, Spill, InputPieces, GrowingWindow, LinearPieces };

// The outcomes as one number: 0, 1 (data error), these two, or
// StatusTempStreamError (the spill sink refused a write).
constexpr int32_t kUnsupported = -1;
constexpr int32_t kOutOfMemory = -2;

struct Outcome {
    int32_t result;  // 0, 1 (data error), kUnsupported, kOutOfMemory, StatusTempStreamError
    Bytes bytes;
    // Sizes of the delivered pieces in order. Filled only by the modes that go through the sink;
    // it stays empty for the memory modes and LinearPieces.
    std::vector<int32_t> pieces;
    int liveAfter;
    // The largest single allocation asked for, used to check that the window is bounded by the
    // output size; 0 means no memory was requested.
    uint32_t largestRequest;
};

// Ok and StreamEnd both count as success because the decode paths finish with either. Results not
// named here become kUnsupported, which no test expects, so they always show as a failure.
int32_t Code(CoderResult r) {
    switch (r) {
    case CoderResult::Ok:
    case CoderResult::StreamEnd: return 0;
    case CoderResult::DataError: return 1;
    case CoderResult::OutOfMemory: return kOutOfMemory;
    default: return kUnsupported;
    }
}

// Runs one decode in the given mode with its own host and sink and gathers the result, the bytes
// and the allocation counters. Zero for refuseAllocation, failWrite or inputPiece means no
// refusal, or the mode's default piece size.
Outcome DecodeWith(Mode mode, const Bytes &props, const Bytes &stream, uint64_t size, uint64_t pieceSize = 0x10000,
                   int refuseAllocation = 0, int failWrite = 0, size_t inputPiece = 0) {
    FakeHost host;
    host.refuseAt = refuseAllocation;
    MemorySink sink;
    sink.failAt = failWrite;
    Bytes propCopy = props;
    Outcome out{};
    if (mode == Mode::LinearPieces) {
        const vesktest::DriveOutcome o =
            vesktest::DriveCoder(CreateLzmaCoder, stream, size,
                                 {true, inputPiece != 0 ? inputPiece : 4099, 7777, "linear pieces"}, &host, propCopy);
        // A stall counts as a data error, just as the loop below treats a coder that stops moving
        // once all input was given.
        out.result = o.stalled ? 1 : Code(o.status);
        out.bytes = o.out;
    } else if (mode == Mode::Spill || mode == Mode::InputPieces || mode == Mode::GrowingWindow) {
        // GrowingWindow: input in pieces, the window started small and grown.
        CoderSetup setup = {&host.context, propCopy.empty() ? nullptr : propCopy.data(),
                            static_cast<uint32_t>(propCopy.size()), size, false};
        setup.growWindow = mode == Mode::GrowingWindow;
        StreamCoder *coder = nullptr;
        // If creation fails, r is not Ok, the loop is skipped and the failure is reported through
        // Code(r) after it.
        CoderResult r = CreateLzmaCoder(setup, &coder);
        // The feed: input arrives inputPiece bytes at a time into a 64 KiB buffer.
        const size_t step = mode != Mode::Spill ? (inputPiece != 0 ? inputPiece : 777) : stream.size();
        Bytes feed(0x10000 + stream.size());
        // feed[start, end) holds the bytes the coder has not read yet; taken counts the stream
        // bytes copied in so far. When taken reaches the stream's size the coder is told that no
        // more input follows.
        size_t start = 0, end = 0, taken = 0;
        Bytes piece(pieceSize);
        while (r == CoderResult::Ok) {
            if (mode == Mode::Spill && taken == 0) {
                std::copy(stream.begin(), stream.end(), feed.begin());
                end = taken = stream.size();
            }
            CoderIo io = {feed.data() + start, end - start, 0, taken == stream.size(), piece.data(), piece.size(), 0};
            r = RunCoder(coder, &io);
            start += io.inputPos;
            if (io.outputPos != 0) {
                // Numbers writes as the sink does: with failAt 2 the first piece is kept and the
                // second refused. The break leaves r at Ok, so the code set here must survive the
                // check after the loop.
                if (++sink.writes == sink.failAt) {
                    out.result = StatusTempStreamError;
                    break;
                }
                sink.pieces.push_back(static_cast<int32_t>(io.outputPos));
                sink.bytes.insert(sink.bytes.end(), piece.begin(), piece.begin() + io.outputPos);
            }
            // Input is topped up only when a call moved nothing in either direction, so the coder
            // is regularly called with too few bytes to go on, and must keep its place without
            // reporting an error.
            if (r == CoderResult::Ok && io.inputPos == 0 && io.outputPos == 0) {
                // All input was given and the coder still wants more, so the stream is truncated.
                // Without this exit the loop would never end.
                if (taken == stream.size()) {
                    r = CoderResult::DataError;
                    break;
                }
                // More input, behind the unread bytes.
                std::copy(feed.begin() + start, feed.begin() + end, feed.begin());
                // The unread bytes now sit at the front. They are part of what was taken, so
                // together with the next step they never exceed stream.size(), and the buffer
                // cannot overflow.
                end -= start;
                start = 0;
                size_t n = std::min(step, stream.size() - taken);
                std::copy(stream.begin() + taken, stream.begin() + taken + n, feed.begin() + end);
                end += n;
                taken += n;
            }
        }
        // Must come before host.live is read below, or the coder's own blocks would count as
        // leaked. The early exits from the loop pass through here too.
        DestroyCoder(coder);
        // Still 0 means that no refused write was noted; otherwise the temp stream error would be
        // overwritten by the coder's Ok.
        if (out.result == 0)
            out.result = Code(r);
        out.bytes = sink.bytes;
        out.pieces = sink.pieces;
    } else {
        // Prefilled so that bytes the decoder left untouched differ from zeros and are seen in
        // comparisons.
        out.bytes.assign(size, 0xEE);
        out.result = Code(DecodeLzmaInMemory(&host.context, propCopy.empty() ? nullptr : propCopy.data(),
                                             static_cast<uint32_t>(propCopy.size()), stream.data(), stream.size(),
                                             out.bytes.data(), size,
                                             mode == Mode::MemoryIntoTarget ? LzmaWindowChoice::TargetWhenPossible
                                                                            : LzmaWindowChoice::SeparateWindow));
    }
    out.liveAfter = host.live;
    out.largestRequest = host.largest;
    return out;
}

// Most tests loop over this list, so a new Mode is covered only once it is added here.
constexpr Mode kAllModes[] = {Mode::MemoryIntoTarget, Mode::MemorySeparateWindow, Mode::Spill,
                              Mode::InputPieces,      Mode::GrowingWindow,        Mode::LinearPieces};

// ---- liblzma as the reference encoder ----

Bytes LiblzmaEncode(const Bytes &data, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionarySize,
                    bool endMarker, lzma_match_finder mf = LZMA_MF_BT4) {
    lzma_options_lzma opt;
    // The preset fills the whole structure first; the fields under test are then set over it.
    EXPECT_FALSE(lzma_lzma_preset(&opt, 6));
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.dict_size = dictionarySize;
    opt.mf = mf;
    opt.ext_flags = 0;
    // Raw LZMA1 output ends with an end marker. LZMA1EXT with ext_flags 0 does not allow one, so
    // that stream just stops and its length must be known from outside.
    lzma_filter filters[2] = {{endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &opt},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    return vesktest::LiblzmaRawEncode(filters, data, data.size() + data.size() / 2 + 4096);
}

// Text-like words, far repeats, random stretches and runs: every kind of
// symbol, with distances up to about 200 KiB.
Bytes Sample(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"the ",   "archive ", "folder ",  "stream ",  "decoder ", "window ",
                                         "match ", "literal ", "of ",      "and ",     "range ",   "bits\n",
                                         "coder ", "size ",    "output\n", "distance ", "state ",  "; "};
    return vesktest::WordSample(size, seed, kWords, sizeof(kWords) / sizeof(kWords[0]), 200000, 200000);
}

// ---- A small LZMA encoder that writes exactly the symbols asked for ----

class SymbolEncoder {
public:
    // Lays out all adaptive models in one array. Match flags start at 0, rep flags at 192, 204,
    // 216, 228 and 240, distance slots at 432, distance bits at 688, align bits at 802, match
    // lengths at 818, rep lengths at 1332, and literals at 1846 with 768 per context. For lc 3, lp
    // 0 that makes 1846 + 6144 = 7990 entries. Each starts at 1024 of 2048, even odds.
    SymbolEncoder(uint32_t lc, uint32_t lp, uint32_t pb)
        : lc_(lc), lp_(lp), pb_(pb), probs_(1846 + (768u << (lc + lp)), 1024) {}

    // The bytes the written symbols stand for, which is what a decoder must produce; tests take
    // both the expected output and its size from here.
    const Bytes &History() const { return history_; }

    void Literal(uint8_t byte) {
        const uint32_t pos = static_cast<uint32_t>(history_.size());
        const uint32_t prev = history_.empty() ? 0 : history_.back();
        Bit(state_ * 16 + (pos & PosMask()), 0);
        // The literal context joins the low lp bits of the position with the top lc bits of the
        // previous byte. With lc 3, lp 0 and previous byte 0x61 the context is 3 and base is 1846
        // + 2304 = 4150.
        const uint32_t base = 1846 + 768 * (((pos & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_)));
        // The leading 1 marks how many bits have been coded, so each prefix of the byte has its
        // own model.
        uint32_t symbol = 1;
        int i = 7;
        // States from 7 up mean the last symbol was a copy. The byte at the latest distance then
        // helps to predict this one: its bits select a separate half of the models until the first
        // bit that differs.
        if (state_ >= 7) {
            const uint8_t matchByte = ByteAt(rep_[0]);
            for (; i >= 0; --i) {
                const uint32_t matchBit = (matchByte >> i) & 1, b = (byte >> i) & 1;
                Bit(base + 256 + matchBit * 256 + symbol, b);
                symbol = 2 * symbol + b;
                if (b != matchBit) {
                    // break skips the loop's own decrement. Without this the differing bit would
                    // be written again by the loop below.
                    --i;
                    break;
                }
            }
        }
        for (; i >= 0; --i) {
            const uint32_t b = (byte >> i) & 1;
            Bit(base + symbol, b);
            symbol = 2 * symbol + b;
        }
        history_.push_back(byte);
        // Steps back towards 0 with each literal: after a match in state 7 the states go 4, 1, 0,
        // while 10 and 11 drop to 4 and 5.
        state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    }

    // A new match; distance counts from 1 (the previous byte).
    void Match(uint32_t distance, uint32_t len) {
        // Taken before Copy extends the history, because the decoder picks its models by the
        // position where the symbol starts.
        const uint32_t posState = PosState();
        Bit(state_ * 16 + posState, 1);
        Bit(192 + state_, 0);
        Length(818, len, posState);
        // The stream stores distances from 0, while rep_ and the callers count from 1.
        Distance(distance - 1, len);
        // Shifted from the oldest entry down, so none is overwritten before it has moved.
        rep_[3] = rep_[2];
        rep_[2] = rep_[1];
        rep_[1] = rep_[0];
        rep_[0] = distance;
        state_ = state_ < 7 ? 7 : 10;
        Copy(distance, len);
    }

    // A rep match with rep[which] (0..3).
    void Rep(int which, uint32_t len) {
        const uint32_t posState = PosState();
        Bit(state_ * 16 + posState, 1);
        Bit(192 + state_, 1);
        // The choice is coded as up to three flags: rep 0 is 0 followed by a 1 that rules out a
        // short rep, rep 1 is 1 0, rep 2 is 1 1 0 and rep 3 is 1 1 1.
        Bit(204 + state_, which != 0);
        if (which == 0) {
            Bit(240 + state_ * 16 + posState, 1);
        } else {
            Bit(216 + state_, which != 1);
            if (which != 1)
                Bit(228 + state_, which != 2);
            // Saved first, since the loop overwrites this slot. Choosing 2 turns distances A B C D
            // into C A B D.
            const uint32_t d = rep_[which];
            for (int k = which; k > 0; --k)
                rep_[k] = rep_[k - 1];
            rep_[0] = d;
        }
        // Rep matches have length models of their own at 1332, apart from those of new matches at
        // 818.
        Length(1332, len, posState);
        state_ = state_ < 7 ? 8 : 11;
        Copy(rep_[0], len);
    }

    // Copies one byte from the latest distance. The final 0 flag sets it apart from Rep(0), and no
    // length is written.
    void ShortRep() {
        const uint32_t posState = PosState();
        Bit(state_ * 16 + posState, 1);
        Bit(192 + state_, 1);
        Bit(204 + state_, 0);
        Bit(240 + state_ * 16 + posState, 0);
        state_ = state_ < 7 ? 9 : 11;
        Copy(rep_[0], 1);
    }

    // Written as a match of length 2 whose stored distance is all ones, a value no real match
    // uses. The history does not grow, so History() remains the expected output.
    void EndMarker() {
        const uint32_t posState = PosState();
        Bit(state_ * 16 + posState, 1);
        Bit(192 + state_, 0);
        Length(818, 2, posState);
        Distance(0xFFFFFFFFu, 2);
        state_ = state_ < 7 ? 7 : 10;
    }

    // Five shifts push out the held byte and the four bytes of low_. Call it once, after the last
    // symbol.
    Bytes Finish() {
        for (int i = 0; i < 5; ++i)
            ShiftLow();
        return out_;
    }

private:
    uint32_t PosMask() const { return (1u << pb_) - 1; }
    uint32_t PosState() const { return static_cast<uint32_t>(history_.size()) & PosMask(); }
    // Distance 1 is the last byte. A distance beyond the history yields 0, which lets tests write
    // copies that reach too far without reading outside the vector.
    uint8_t ByteAt(uint32_t distance) const {
        return distance <= history_.size() ? history_[history_.size() - distance] : 0;
    }
    void Copy(uint32_t distance, uint32_t len) {
        // One byte at a time, because the source may overlap what is being written: distance 1 and
        // length 5 after an 'a' append five more.
        for (uint32_t i = 0; i < len; ++i)
            history_.push_back(ByteAt(distance));
    }

    void ShiftLow() {
        // A byte can leave only when a later carry can no longer change it. While the top byte of
        // low_ is 0xFF and no carry has come, it is merely counted in cacheSize_.
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t pending = cache_;
            do {
                // The carry ripples through the held bytes: cache_ 0x12 with two pending 0xFF
                // bytes leaves as 12 FF FF without a carry and as 13 00 00 with one.
                out_.push_back(static_cast<uint8_t>(pending + carry));
                pending = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        ++cacheSize_;
        // Drops the carry and the top byte, which are now in the output, in cache_ or in the
        // count, and makes room for eight new bits.
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }
    void Normalize() {
        // Keeps range_ at 2^24 or more before the next bit, so range_ >> 11 is at least 8192 and
        // neither side of a split becomes empty.
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            ShiftLow();
        }
    }
    void Bit(uint32_t index, uint32_t bit) {
        // at() throws on an index outside the array, so a wrong model index fails loudly.
        uint16_t &p = probs_.at(index);
        // p is the chance of a 0 in 2048ths and splits the range. At the start 0xFFFFFFFF and 1024
        // give a bound of 0x7FFFFC00.
        const uint32_t bound = (range_ >> 11) * p;
        if (bit == 0) {
            range_ = bound;
            // Moves the model a 32nd of the way towards the bit just seen: 1024 becomes 1056 after
            // a 0 and 992 after a 1. A decoder must make the same change, or all that follows
            // differs.
            p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
        } else {
            // low_ has 64 bits so that an overflow past bit 31 is kept as the carry ShiftLow looks
            // for.
            low_ += bound;
            range_ -= bound;
            p = static_cast<uint16_t>(p - (p >> 5));
        }
        Normalize();
    }
    // Writes bits from the top down at even odds, without a model, by halving the range for each.
    void Direct(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            range_ >>= 1;
            if ((value >> i) & 1)
                low_ += range_;
            Normalize();
        }
    }
    // Writes a value from its top bit down, each bit under a model chosen by the bits before it.
    // Three bits of value 5 use entries 1, 3 and 6.
    void Tree(uint32_t base, int bits, uint32_t value) {
        uint32_t m = 1;
        for (int i = bits - 1; i >= 0; --i) {
            const uint32_t b = (value >> i) & 1;
            Bit(base + m, b);
            m = 2 * m + b;
        }
    }
    // Like Tree but from the lowest bit up, as LZMA codes the low part of a distance. Three bits
    // of value 6 use entries 1, 2 and 5.
    void ReverseTree(uint32_t base, int bits, uint32_t value) {
        uint32_t m = 1;
        for (int i = 0; i < bits; ++i) {
            const uint32_t b = (value >> i) & 1;
            Bit(base + m, b);
            m = 2 * m + b;
        }
    }
    void Length(uint32_t coder, uint32_t len, uint32_t posState) {
        // Lengths run from 2 to 273 in three classes: 2 to 9 and 10 to 17, each with models per
        // position state, and 18 to 273 with shared ones. Length 40 lands in the last class as 22.
        len -= 2;
        if (len < 8) {
            Bit(coder, 0);
            Tree(coder + 2 + posState * 8, 3, len);
        } else if (len < 16) {
            Bit(coder, 1);
            Bit(coder + 1, 0);
            Tree(coder + 130 + posState * 8, 3, len - 8);
        } else {
            Bit(coder, 1);
            Bit(coder + 1, 1);
            Tree(coder + 258, 8, len - 16);
        }
    }
    void Distance(uint32_t d, uint32_t len) {
        // Lengths 2, 3 and 4 have slot models of their own; 5 and longer share the fourth set.
        const uint32_t lenClass = std::min<uint32_t>(len - 2, 3);
        uint32_t slot;
        if (d < 4) {
            slot = d;
        } else {
            // The slot holds the position of the highest set bit and the bit below it. For d =
            // 2999 the highest bit is 11 and the next is 0, so the slot is 22. d is at least 4
            // here, so the builtin never sees 0.
            const int h = 31 - __builtin_clz(d);
            slot = 2 * h + ((d >> (h - 1)) & 1);
        }
        Tree(432 + lenClass * 64, 6, slot);
        if (slot < 4)
            return;
        // The bits the slot does not hold. Slot 22 leaves n = 10 and base = 2048, so reduced is
        // 951; it goes out as 59 in 6 direct bits and 7 in the 4 align bits.
        const int n = static_cast<int>(slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << n;
        const uint32_t reduced = d - base;
        if (slot < 14) {
            // Packs the trees of slots 4 to 13 without gaps. The - 1 is there because tree entries
            // start at 1: slot 4 begins at 688, and slot 13 ends at 801, just before the align
            // models.
            ReverseTree(688 + base - slot - 1, n, reduced);
        } else {
            Direct(reduced >> 4, n - 4);
            ReverseTree(802, 4, reduced & 15);
        }
    }

    uint32_t lc_, lp_, pb_;
    std::vector<uint16_t> probs_;
    Bytes history_;
    Bytes out_;
    uint32_t state_ = 0;
    // Counted from 1, so these match the format's initial distances of 0.
    uint32_t rep_[4] = {1, 1, 1, 1};
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    // Counts cache_ together with the 0xFF bytes waiting behind it. Starting at 1 with cache_ 0
    // makes the first output byte 0, as an LZMA stream begins.
    uint64_t cacheSize_ = 1;
};

// ---- Properties ----

TEST(LzmaProperties, ParsesFiveBytesAndRejectsShortOrOutOfRangeOnes) {
    // 224 is the largest valid first byte, (4 * 5 + 4) * 9 + 8; 225 would mean pb 5. A dictionary
    // size of 0 is reported as 1, and fewer than five bytes are refused.
    struct Case {
        Bytes bytes;
        int32_t result;
        uint32_t lc, lp, pb, dictionarySize;
    } cases[] = {
        {{0x5D, 0x00, 0x00, 0x01, 0x00}, 0, 3, 0, 2, 65536},
        {{224, 0x00, 0x10, 0x00, 0x00}, 0, 8, 4, 4, 4096},
        {{0, 0, 0, 0, 0}, 0, 0, 0, 0, 1},
        {{0x5D, 0xFF, 0xFF, 0xFF, 0xFF, 0x77}, 0, 3, 0, 2, 0xFFFFFFFFu},  // bytes past five are ignored
        {{225, 0, 0, 1, 0}, 1, 0, 0, 0, 0},
        {{0xFF, 0, 0, 1, 0}, 1, 0, 0, 0, 0},
        {{0x5D, 0, 0, 1}, 1, 0, 0, 0, 0},
        {{}, 1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Starts with values no case expects, so a field the parser forgot to set is noticed.
        LzmaProperties p{99, 99, 99, 99};
        ASSERT_EQ(Code(ParseLzmaProperties(&p, c.bytes.data(), static_cast<int32_t>(c.bytes.size()))), c.result);
        if (c.result == 0) {
            EXPECT_EQ(p.lc, c.lc);
            EXPECT_EQ(p.lp, c.lp);
            EXPECT_EQ(p.pb, c.pb);
            EXPECT_EQ(p.dictionarySize, c.dictionarySize);
        }
    }
}

// The properties must be checked before any memory is requested, in each mode, which is why
// largestRequest has to be 0 and not merely liveAfter.
TEST(LzmaCoder, RefusedPropertiesAreADataErrorWithoutAllocating) {
    const Bytes stream = LiblzmaEncode(Sample(1000, 1), 3, 0, 2, 1 << 16, false);
    for (const Bytes &props : {Bytes{0x5D, 0, 0, 1}, Bytes{225, 0, 0, 1, 0}, Bytes{}}) {
        for (Mode mode : kAllModes) {
            const Outcome o = DecodeWith(mode, props, stream, 1000);
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(o.largestRequest, 0u);
            EXPECT_EQ(o.liveAfter, 0);
        }
    }
}

// ---- Streams from liblzma ----

struct OracleCase {
    uint32_t lc, lp, pb, dictionarySize;
    bool endMarker;
    size_t size;
};

TEST(LzmaCoder, DecodesLiblzmaStreamsIdenticallyInEveryMode) {
    // lc + lp stays within 4, liblzma's limit. Dictionaries of 4096 and 12345 bytes are smaller
    // than the data and force the window to wrap, while 1 << 26 is far larger than the output.
    const OracleCase cases[] = {
        {3, 0, 2, 1u << 16, false, 0x28000}, {3, 0, 2, 1u << 16, true, 0x28000},
        {4, 0, 0, 1u << 20, false, 300000},  {0, 4, 4, 1u << 20, true, 300000},
        {1, 3, 4, 4096, false, 300000},      {2, 2, 1, 4096, true, 100000},
        {0, 0, 0, 1u << 26, false, 300000},  {4, 0, 4, 1u << 26, true, 50000},
        {3, 1, 3, 12345, false, 200000},
    };
    uint32_t seed = 1;
    for (const OracleCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "lc " << c.lc << " lp " << c.lp << " pb " << c.pb << " dict "
                                        << c.dictionarySize << " end marker " << c.endMarker);
        const Bytes data = Sample(c.size, seed++);
        const Bytes stream = LiblzmaEncode(data, c.lc, c.lp, c.pb, c.dictionarySize, c.endMarker,
                                           c.dictionarySize > (1u << 20) ? LZMA_MF_HC4 : LZMA_MF_BT4);
        const Bytes props = PropertyBytes(c.lc, c.lp, c.pb, c.dictionarySize);
        for (Mode mode : kAllModes) {
            const Outcome o = DecodeWith(mode, props, stream, data.size());
            EXPECT_EQ(o.result, 0);
            EXPECT_TRUE(o.bytes == data);
            EXPECT_EQ(o.liveAfter, 0);
            // The window is never larger than the output.
            EXPECT_LE(o.largestRequest, std::max<uint64_t>(data.size(), 2 * (1846 + (768u << (c.lc + c.lp)))));
        }
    }
}

TEST(LzmaCoder, HugeNamedDictionaryAllocatesOnlyWhatTheOutputNeeds) {
    const Bytes data = Sample(70000, 5);
    // Encoded with a 64 KiB dictionary although the properties name 1.5 GiB, so the named size can
    // only affect what the decoder allocates.
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 1 << 16, false);
    const Bytes props = PropertyBytes(3, 0, 2, 0x60000000u);  // 1.5 GiB
    for (Mode mode : kAllModes) {
        const Outcome o = DecodeWith(mode, props, stream, data.size());
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(o.bytes == data);
        EXPECT_LE(o.largestRequest, data.size());
    }
}

TEST(LzmaCoder, SpillDeliversFullPiecesThenTheRest) {
    const Bytes data = Sample(0x28000, 9);
    for (bool endMarker : {false, true}) {
        const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 1 << 20, endMarker);
        const Outcome o = DecodeWith(Mode::Spill, PropertyBytes(3, 0, 2, 1 << 20), stream, data.size());
        EXPECT_EQ(o.result, 0);
        // 0x28000 is two and a half pieces of 64 KiB. The list is the same with an end marker, so
        // reading the marker must not deliver an extra, empty piece.
        EXPECT_EQ(o.pieces, (std::vector<int32_t>{0x10000, 0x10000, 0x8000}));
        EXPECT_TRUE(o.bytes == data);
    }
}

TEST(LzmaCoder, EndMarkerMustComeExactlyAtTheEnd) {
    const Bytes data = Sample(50000, 3);
    const Bytes withMarker = LiblzmaEncode(data, 3, 0, 2, 1 << 16, true);
    const Bytes props = PropertyBytes(3, 0, 2, 1 << 16);
    for (Mode mode : kAllModes) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(DecodeWith(mode, props, withMarker, data.size()).result, 0);
        // One byte more than the stream holds: the decoder meets the marker while output is still
        // owed.
        const Outcome early = DecodeWith(mode, props, withMarker, data.size() + 1);
        EXPECT_EQ(early.result, 1);  // the marker came one byte early
        EXPECT_EQ(early.liveAfter, 0);
        // Although the decode fails, the bytes before the marker must have been delivered, and
        // correctly.
        EXPECT_TRUE(Bytes(early.bytes.begin(), early.bytes.begin() + data.size()) == data);
    }
}

TEST(LzmaCoder, ShorterTargetTakesTheFirstBytesOfAStreamWithoutMarker) {
    const Bytes data = Sample(50000, 4);
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 1 << 16, false);
    for (Mode mode : kAllModes) {
        // A stream without a marker does not say where it ends, so the requested size alone stops
        // the decode, and unread input is no error. Size 0 must give an empty result.
        for (uint64_t size : {0ull, 1ull, 4096ull, 49999ull}) {
            const Outcome o = DecodeWith(mode, PropertyBytes(3, 0, 2, 1 << 16), stream, size);
            EXPECT_EQ(o.result, 0);
            EXPECT_TRUE(o.bytes == Bytes(data.begin(), data.begin() + size));
        }
    }
}

TEST(LzmaCoder, TruncatedInputIsADataError) {
    const Bytes data = Sample(20000, 6);
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 1 << 16, false);
    const Bytes props = PropertyBytes(3, 0, 2, 1 << 16);
    // Decoding starts by loading five bytes, so 0 and 4 fail before that, 5 gives just the start
    // and 6 one byte more. Even one byte missing at the very end must be noticed.
    for (size_t keep : {size_t{0}, size_t{4}, size_t{5}, size_t{6}, stream.size() / 2, stream.size() - 1}) {
        for (Mode mode : kAllModes) {
            const Outcome o = DecodeWith(mode, props, Bytes(stream.begin(), stream.begin() + keep), data.size());
            EXPECT_EQ(o.result, 1) << keep;
            EXPECT_EQ(o.liveAfter, 0);
        }
    }
}

// ---- LzmaDecode called directly ----

struct DirectDecoder {
    LzmaState state{};
    std::vector<uint16_t> probs;
    Bytes window;
    // Points the state at this object's own vectors, so it must not be copied. The probabilities
    // and window hold junk on purpose: remainLen -2 marks a stream not yet begun, and the first
    // call must set the models up itself.
    DirectDecoder(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t windowSize)
        : probs(1846 + (768u << (lc + lp)), 0xABCD), window(windowSize, 0x55) {
        state.properties = {lc, lp, pb, windowSize};
        state.probabilities = probs.data();
        state.dictionary = window.data();
        state.remainLen = -2;
    }
};

// The scalar fields that a failing call must leave alone.
std::vector<uint64_t> Scalars(const LzmaState &s) {
    // Signed values are widened the same way on both sides, so a negative remainLen still compares
    // correctly. The contents of the window and of the probability array are not compared.
    return {s.range, s.code,    s.dictionaryPos, s.globalPos,
            s.distanceLimit,    s.reps[0],       s.reps[1],
            s.reps[2], s.reps[3], static_cast<uint64_t>(s.state), static_cast<uint64_t>(s.remainLen)};
}

TEST(LzmaDecode, ResumesAcrossCallsOfAnySizeWithAWrappingWindow) {
    const Bytes data = Sample(120000, 7);
    // 120000 bytes through a 4096-byte window wrap it more than 29 times.
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 4096, true);
    std::mt19937 rng(42);
    for (int round = 0; round < 3; ++round) {
        DirectDecoder d(3, 0, 2, 4096);
        Bytes out;
        size_t at = 0;
        uint64_t consumed = 0, produced = 0;
        for (;;) {
            // The first round asks for single bytes, the second for up to 300, and the third for
            // up to 9000, more than the whole window, so one call must wrap it.
            const uint64_t ask = round == 0 ? 1 : 1 + rng() % (round == 1 ? 300 : 9000);
            Bytes piece(ask);
            ASSERT_EQ(LzmaDecode(&d.state, stream.data() + at, stream.size() - at, &consumed, piece.data(), ask,
                                 &produced),
                      CoderResult::Ok);
            ASSERT_LE(produced, ask);
            out.insert(out.end(), piece.begin(), piece.begin() + produced);
            at += consumed;
            // A short answer is how the end marker shows. If the data ran out exactly at a call's
            // end, the next call returns 0 bytes and ends the loop.
            if (produced < ask)
                break;
        }
        EXPECT_EQ(d.state.remainLen, -1);
        EXPECT_EQ(at, stream.size());  // every byte, up to and including the end marker's, was read
        EXPECT_TRUE(out == data);
        // After the end marker nothing more comes and nothing is read.
        Bytes piece(10);
        // Offers the stream from its beginning again: a finished state must not start over.
        EXPECT_EQ(LzmaDecode(&d.state, stream.data(), stream.size(), &consumed, piece.data(), 10, &produced),
                  CoderResult::Ok);
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(produced, 0u);
    }
}

TEST(LzmaDecode, FailingCallKeepsTheScalarState) {
    const Bytes data = Sample(30000, 8);
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 1 << 16, false);
    // Half the stream cannot hold all 30000 bytes, so the loop is sure to end in a failing call
    // after some that succeed.
    const size_t cut = stream.size() / 2;
    DirectDecoder d(3, 0, 2, 1 << 16);
    uint64_t consumed, produced;
    Bytes piece(1000);
    size_t at = 0;
    for (;;) {
        // Taken before each call, because it is not known beforehand which one will run out of
        // input.
        const std::vector<uint64_t> before = Scalars(d.state);
        const int32_t r =
            Code(LzmaDecode(&d.state, stream.data() + at, cut - at, &consumed, piece.data(), piece.size(), &produced));
        if (r != 0) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(consumed, 0u);
            EXPECT_EQ(produced, 0u);
            EXPECT_EQ(Scalars(d.state), before);
            break;
        }
        ASSERT_EQ(produced, piece.size());
        // Advanced only after success, so the failing call is judged against the state and input
        // position it was given.
        at += consumed;
    }
}

TEST(LzmaDecode, IntoOutputMatchesTheSeparateWindowOnDamagedStreams) {
    // Flipped bytes drive both forms down the same paths, errors included.
    const Bytes data = Sample(6000, 10);
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 4096, false);
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        Bytes damaged = stream;
        // Leaves the first five bytes alone, as they only load the decoder, and damages 1 to 3
        // places after them. The mask is never 0, so each hit changes its byte.
        for (int k = 0, n = 1 + rng() % 3; k < n; ++k)
            damaged[5 + rng() % (damaged.size() - 5)] ^= static_cast<uint8_t>(1 + rng() % 255);
        // The smaller window is below the encoder's 4096 bytes, so valid distances above 1000 also
        // become errors that both forms must find.
        const uint32_t windowSize = round % 2 ? 4096 : 1000;
        DirectDecoder a(3, 0, 2, windowSize), b(3, 0, 2, windowSize);
        Bytes outA(data.size()), outB(data.size());
        uint64_t consumedA, producedA, consumedB, producedB;
        const int32_t ra = Code(LzmaDecode(&a.state, damaged.data(), damaged.size(), &consumedA, outA.data(),
                                           outA.size(), &producedA));
        const int32_t rb = Code(LzmaDecodeIntoOutput(&b.state, damaged.data(), damaged.size(), &consumedB,
                                                     outB.data(), static_cast<uint32_t>(outB.size()), &producedB));
        ASSERT_EQ(ra, rb) << round;
        // After an error the counts and bytes of the two forms may differ; only the result has to
        // match.
        if (ra == 0) {
            ASSERT_EQ(consumedA, consumedB);
            ASSERT_EQ(producedA, producedB);
            ASSERT_TRUE(Bytes(outA.begin(), outA.begin() + producedA) == Bytes(outB.begin(), outB.begin() + producedB));
        }
        for (Mode mode : kAllModes) {
            const Outcome o = DecodeWith(mode, PropertyBytes(3, 0, 2, windowSize), damaged, data.size(), 0x10000);
            // Damage can produce an end marker, on which LzmaDecode returns Ok with less output.
            // The full coders were told the size, so for them that is a data error.
            ASSERT_EQ(o.result, ra == 0 && producedA == data.size() ? 0 : 1);
            ASSERT_EQ(o.liveAfter, 0);
        }
    }
}

// ---- Streams written symbol by symbol ----

TEST(LzmaCoder, FirstSymbolThatCopiesIsADataError) {
    struct Case {
        const char *name;
        void (*write)(SymbolEncoder &);
    } cases[] = {
        {"match", [](SymbolEncoder &e) { e.Match(1, 5); }},
        {"rep match", [](SymbolEncoder &e) { e.Rep(0, 5); }},
        {"rep1 match", [](SymbolEncoder &e) { e.Rep(1, 5); }},
        {"short rep", [](SymbolEncoder &e) { e.ShortRep(); }},
    };
    for (const Case &c : cases) {
        SymbolEncoder e(3, 0, 2);
        c.write(e);
        // Gives the decoder plenty of input after the bad symbol, so the error cannot come from
        // running out.
        for (int i = 0; i < 20; ++i)
            e.Literal('a');
        const Bytes stream = e.Finish();
        for (Mode mode : kAllModes) {
            const Outcome o = DecodeWith(mode, PropertyBytes(3, 0, 2, 1 << 16), stream, e.History().size());
            EXPECT_EQ(o.result, 1) << c.name;
            EXPECT_EQ(o.liveAfter, 0);
        }
    }
}

TEST(LzmaCoder, DistanceBeyondTheWrittenBytesOrTheDictionaryIsADataError) {
    // 32 literals, then a match reaching back `distance` bytes, with a
    // dictionary of dictionarySize bytes.
    struct Case {
        // Both limits are tested on either side: 32 written bytes allow distance 32 but not 33,
        // and a 16-byte dictionary allows 16 but not 17.
        uint32_t distance, dictionarySize;
        int32_t result;
    } cases[] = {
        {32, 1 << 16, 0}, {33, 1 << 16, 1}, {16, 16, 0}, {17, 16, 1}, {1, 1, 0}, {2, 1, 1},
        {0x40000000, 1 << 16, 1},
    };
    for (const Case &c : cases) {
        SymbolEncoder e(3, 0, 2);
        for (int i = 0; i < 32; ++i)
            e.Literal(static_cast<uint8_t>('A' + i));
        // 40 bytes is longer than each accepted distance, so every valid case is also an
        // overlapping copy.
        e.Match(c.distance, 40);
        e.Literal('z');
        const Bytes stream = e.Finish();
        for (Mode mode : kAllModes) {
            const Outcome o = DecodeWith(mode, PropertyBytes(3, 0, 2, c.dictionarySize), stream, e.History().size());
            EXPECT_EQ(o.result, c.result) << c.distance << " " << c.dictionarySize;
            // In the refused cases the history holds zeros where the copy reached too far, so it
            // is no reference.
            if (c.result == 0) {
                EXPECT_TRUE(o.bytes == e.History());
            }
        }
    }
}

// Symbols around the piece boundaries of spill mode: a match, a rep match and
// a short rep each cross or touch 0x10000 and 0x20000.
SymbolEncoder BoundaryStream(uint32_t lc, uint32_t lp, uint32_t pb, size_t size, uint32_t seed) {
    SymbolEncoder e(lc, lp, pb);
    std::mt19937 rng(seed);
    auto literalsTo = [&](size_t n) {
        // Fills up to position n and does nothing if the history is already there. Mostly four
        // letters, with a random byte now and then.
        while (e.History().size() < n)
            e.Literal(static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4));
    };
    literalsTo(0x10000 - 100);
    // Starts at 65436, so 100 bytes go into the first piece and 173 into the second.
    e.Match(3000, 273);  // crosses 0x10000
    e.Rep(0, 50);
    e.ShortRep();
    literalsTo(0x20000 - 1);
    e.Match(1, 2);  // crosses 0x20000 by one byte
    // The distances are now 1, 3000, 1, 1, so this repeats 3000 across a new piece's start, and
    // the two reps after it reach the deeper slots.
    e.Rep(1, 273);
    e.Rep(3, 100);
    e.Rep(2, 17);
    literalsTo(0x30000 - 10);
    // Needs a dictionary of at least 0x20000 bytes, which callers must name in the properties.
    e.Match(0x20000, 10);  // ends exactly at 0x30000
    e.ShortRep();
    e.Match(65000, 273);
    // The fixed symbols end at 196882, so callers pass a larger size to get a stream of exactly
    // that length.
    literalsTo(size);
    return e;
}

TEST(LzmaCoder, MatchesStraddlingPieceBoundariesContinueInTheNextPiece) {
    SymbolEncoder e = BoundaryStream(3, 0, 2, 0x38000, 11);
    const Bytes stream = e.Finish();
    const Bytes props = PropertyBytes(3, 0, 2, 1 << 18);
    // Checked first in the mode that has no piece boundaries, so a fault in the symbol encoder is
    // not mistaken for one in spill mode.
    Outcome reference = DecodeWith(Mode::MemoryIntoTarget, props, stream, e.History().size());
    ASSERT_EQ(reference.result, 0);
    ASSERT_TRUE(reference.bytes == e.History());
    // 0x4000 adds boundaries inside the literals, and 0x10001 moves them off the positions the
    // symbols were placed around.
    for (uint64_t piece : {0x10000ull, 0x4000ull, 0x10001ull}) {
        const Outcome o = DecodeWith(Mode::Spill, props, stream, e.History().size(), piece);
        EXPECT_EQ(o.result, 0) << piece;
        EXPECT_TRUE(o.bytes == e.History()) << piece;
        for (size_t i = 0; i + 1 < o.pieces.size(); ++i)
            EXPECT_LE(o.pieces[i], static_cast<int32_t>(piece));
    }
    EXPECT_TRUE(DecodeWith(Mode::MemorySeparateWindow, props, stream, e.History().size()).bytes == e.History());
}

TEST(LzmaCoder, LargestLiteralContextArrayIsAllocatedAndInitialised) {
    // lc 8, lp 4: 4096 literal contexts. Every context is reached many times,
    // so any entry left uninitialised would change the decoded bytes.
    SymbolEncoder e = BoundaryStream(8, 4, 4, 0x40000, 12);
    e.EndMarker();
    const Bytes stream = e.Finish();
    const Bytes props = PropertyBytes(8, 4, 4, 1 << 20);
    ASSERT_EQ(props[0], 224);
    for (Mode mode : kAllModes) {
        const Outcome o = DecodeWith(mode, props, stream, e.History().size());
        EXPECT_EQ(o.result, 0);
        EXPECT_TRUE(o.bytes == e.History());
        EXPECT_EQ(o.liveAfter, 0);
    }
    // The probability array is the first request and has the full size.
    FakeHost host;
    Bytes p = props;
    Bytes out(e.History().size());
    EXPECT_EQ(DecodeLzmaInMemory(&host.context, p.data(), 5, stream.data(), stream.size(), out.data(), out.size(),
                                 LzmaWindowChoice::TargetWhenPossible),
              CoderResult::Ok);
    ASSERT_FALSE(host.sizes.empty());
    EXPECT_EQ(host.sizes[0], 2u * (1846 + (768u << 12)));
    // Spells out 2 * (1846 + 3145728), so a mistake in the formula above cannot hide.
    EXPECT_EQ(host.sizes[0], 6295148u);
}

TEST(LzmaCoder, EndMarkerFromSymbolsEndsTheStream) {
    SymbolEncoder e(0, 0, 0);
    for (int i = 0; i < 300; ++i)
        e.Literal(static_cast<uint8_t>(i * 7));
    // 300 literals and a copy of 200 make 500 bytes. Size 501 therefore meets the marker one byte
    // early, and 499 stops inside the copy without reaching it.
    e.Match(100, 200);
    e.EndMarker();
    const Bytes stream = e.Finish();
    for (Mode mode : kAllModes) {
        EXPECT_EQ(DecodeWith(mode, PropertyBytes(0, 0, 0, 4096), stream, 500).result, 0);
        EXPECT_EQ(DecodeWith(mode, PropertyBytes(0, 0, 0, 4096), stream, 501).result, 1);
        const Outcome shorter = DecodeWith(mode, PropertyBytes(0, 0, 0, 4096), stream, 499);
        EXPECT_EQ(shorter.result, 0);
        EXPECT_TRUE(shorter.bytes == Bytes(e.History().begin(), e.History().begin() + 499));
    }
}

// ---- Failures of the host ----

TEST(LzmaCoder, RefusedAllocationsGiveOutOfMemoryAndLeakNothing) {
    const Bytes data = Sample(5000, 13);
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 1 << 16, false);
    const Bytes props = PropertyBytes(3, 0, 2, 1 << 16);
    struct Case {
        Mode mode;
        int refuse;  // 1: probabilities, 2: the coder's record, 3: window
    } cases[] = {{Mode::MemoryIntoTarget, 1}, {Mode::MemoryIntoTarget, 2}, {Mode::MemorySeparateWindow, 1},
                 {Mode::MemorySeparateWindow, 2}, {Mode::MemorySeparateWindow, 3}, {Mode::Spill, 1},
                 {Mode::Spill, 2}, {Mode::Spill, 3}, {Mode::InputPieces, 3}};
    for (const Case &c : cases) {
        const Outcome o = DecodeWith(c.mode, props, stream, data.size(), 0x10000, c.refuse);
        EXPECT_EQ(o.result, kOutOfMemory) << static_cast<int>(c.mode) << " " << c.refuse;
        EXPECT_EQ(o.liveAfter, 0);
        // The refusal must come before any output is delivered.
        EXPECT_TRUE(o.pieces.empty());
    }
    // Decoding into the target needs no window.
    EXPECT_EQ(DecodeWith(Mode::MemoryIntoTarget, props, stream, data.size(), 0x10000, 3).result, 0);
}

TEST(LzmaCoder, RefusedSpillWriteGivesTempStreamErrorAndReleasesEverything) {
    const Bytes data = Sample(0x28000, 14);
    const Bytes stream = LiblzmaEncode(data, 3, 0, 2, 1 << 16, false);
    // 0x28000 bytes make three pieces, so these refuse the first, the middle and the last.
    for (int failAt : {1, 2, 3}) {
        const Outcome o = DecodeWith(Mode::Spill, PropertyBytes(3, 0, 2, 1 << 16), stream, data.size(), 0x10000, 0,
                                     failAt);
        EXPECT_EQ(o.result, StatusTempStreamError) << failAt;
        EXPECT_EQ(o.liveAfter, 0);
        // Only the pieces before the refused one were recorded, and nothing may follow it: failAt
        // 3 leaves two.
        EXPECT_EQ(o.pieces.size(), static_cast<size_t>(failAt - 1));
    }
}

}  // namespace
