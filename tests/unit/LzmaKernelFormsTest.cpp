// LzmaKernelFormsTest.cpp -- the LZMA kernel's fast forms against a
// straightforward decoder written here bit by bit and byte by byte, on
// varied and damaged streams.
//
// The kernel decodes bit trees with both children's probabilities loaded
// ahead and copies matches in wide moves (past the match end where the
// window allows it, overlapping moves where it does not). The plain decoder
// below does none of that; both must give the same bytes and fail at the
// same place, through every window form: a window of exactly the dictionary
// (LzmaDecode, which wraps and fills up), a window with slack
// (LzmaDecodeInWindow, and LzmaDecodeInWindowFromPiece on input that comes
// in pieces), and the output as window (LzmaDecodeIntoOutput).
#include <gtest/gtest.h>
#include <lzma.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "decode/LzmaDecoder.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The straightforward decoder ----

class PlainLzma {
public:
    // Probabilities run on an 11-bit scale, so 1024 of 2048 starts each bit as equally likely 0 or
    // 1. The first 1846 entries serve everything except literals; each of the 2^(lc + lp) literal
    // contexts then has 768.
    PlainLzma(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionary, const Bytes &in)
        : lc_(lc), lp_(lp), pb_(pb), dictionary_(dictionary), in_(in), probs_(1846 + (768u << (lc + lp)), 1024) {}

    // Decodes up to size bytes; returns false on damaged or short input.
    // out holds what was produced before the failing symbol.
    bool Decode(size_t size, Bytes &out) {
        if (in_.size() < 5)
            return false;
        for (int i = 0; i < 5; ++i)
            code_ = (code_ << 8) | in_[at_++];
        uint32_t rep[4] = {1, 1, 1, 1};
        uint32_t state = 0;
        while (out.size() < size) {
            const uint32_t posState = static_cast<uint32_t>(out.size()) & ((1u << pb_) - 1);
            if (!Bit(state * 16 + posState))
                return false;
            if (bit_ == 0) {
                const uint32_t prev = out.empty() ? 0 : out.back();
                const uint32_t ctx = ((static_cast<uint32_t>(out.size()) & ((1u << lp_) - 1)) << lc_) +
                                     (prev >> (8 - lc_));
                const uint32_t base = 1846 + 768 * ctx;
                uint32_t symbol = 1;
                if (state >= 7) {
                    uint32_t matchByte = Back(out, rep[0]);
                    while (symbol < 256) {
                        const uint32_t matchBit = (matchByte >> 7) & 1;
                        matchByte <<= 1;
                        if (!Bit(base + 256 + matchBit * 256 + symbol))
                            return false;
                        symbol = symbol * 2 + bit_;
                        if (bit_ != matchBit)
                            break;
                    }
                }
                while (symbol < 256) {
                    if (!Bit(base + symbol))
                        return false;
                    symbol = symbol * 2 + bit_;
                }
                out.push_back(static_cast<uint8_t>(symbol));
                state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
                continue;
            }
            uint32_t lengthCoder;
            bool fresh = false;
            if (!Bit(192 + state))
                return false;
            if (bit_ == 0) {
                rep[3] = rep[2];
                rep[2] = rep[1];
                rep[1] = rep[0];
                lengthCoder = 818;
                fresh = true;
            } else {
                if (!Bit(204 + state))
                    return false;
                if (bit_ == 0) {
                    if (!Bit(240 + state * 16 + posState))
                        return false;
                    if (bit_ == 0) {
                        if (out.empty())
                            return false;
                        state = state < 7 ? 9 : 11;
                        out.push_back(Back(out, rep[0]));
                        continue;
                    }
                } else {
                    uint32_t distance;
                    if (!Bit(216 + state))
                        return false;
                    if (bit_ == 0) {
                        distance = rep[1];
                    } else {
                        if (!Bit(228 + state))
                            return false;
                        if (bit_ == 0) {
                            distance = rep[2];
                        } else {
                            distance = rep[3];
                            rep[3] = rep[2];
                        }
                        rep[2] = rep[1];
                    }
                    rep[1] = rep[0];
                    rep[0] = distance;
                }
                state = state < 7 ? 8 : 11;
                lengthCoder = 1332;
            }
            uint32_t len;
            if (!Bit(lengthCoder))
                return false;
            if (bit_ == 0) {
                if (!Tree(lengthCoder + 2 + posState * 8, 3, len))
                    return false;
            } else {
                if (!Bit(lengthCoder + 1))
                    return false;
                if (bit_ == 0) {
                    if (!Tree(lengthCoder + 130 + posState * 8, 3, len))
                        return false;
                    len += 8;
                } else {
                    if (!Tree(lengthCoder + 258, 8, len))
                        return false;
                    len += 16;
                }
            }
            if (fresh) {
                state = state < 7 ? 7 : 10;
                uint32_t slot;
                if (!Tree(432 + (len < 4 ? len : 3) * 64, 6, slot))
                    return false;
                uint32_t distance = slot;
                if (slot >= 4) {
                    const uint32_t n = (slot >> 1) - 1;
                    distance = (2 | (slot & 1)) << n;
                    uint32_t low;
                    if (slot < 14) {
                        if (!ReverseTree(688 + distance - slot - 1, n, low))
                            return false;
                        distance += low;
                    } else {
                        for (uint32_t i = 0; i < n - 4; ++i) {
                            if (!Normalize())
                                return false;
                            range_ >>= 1;
                            const uint32_t b = code_ >= range_;
                            code_ -= b ? range_ : 0;
                            distance += b << (n - 1 - i);
                        }
                        if (!ReverseTree(802, 4, low))
                            return false;
                        distance += low;
                    }
                }
                rep[0] = distance + 1;
                if (rep[0] == 0)
                    return Normalize();  // end marker, then the last normalisation
            }
            len += 2;
            if (rep[0] > out.size() || rep[0] > dictionary_)
                return false;
            for (uint32_t i = 0; i < len && out.size() < size; ++i)
                out.push_back(Back(out, rep[0]));
        }
        return Normalize();
    }

private:
    static uint8_t Back(const Bytes &out, uint32_t distance) {
        return distance <= out.size() ? out[out.size() - distance] : 0;
    }
    bool Normalize() {
        // One byte is always enough. Probabilities stay within 31 to 2017, so from a range of at
        // least 2^24 either side of a split keeps at least 8192 * 31 = 253952, and that shifted by
        // 8 is above 2^24 again.
        if (range_ < (1u << 24)) {
            if (at_ == in_.size())
                return false;
            range_ <<= 8;
            code_ = (code_ << 8) | in_[at_++];
        }
        return true;
    }
    bool Bit(uint32_t index) {
        if (!Normalize())
            return false;
        uint16_t &p = probs_[index];
        // The range is split in proportion to p, the chance of a 0. Each result moves p by 1/32 of
        // the way: from 1024, a 0 gives 1056 and a 1 gives 992.
        const uint32_t bound = (range_ >> 11) * p;
        if (code_ < bound) {
            range_ = bound;
            p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
            bit_ = 0;
        } else {
            range_ -= bound;
            code_ -= bound;
            p = static_cast<uint16_t>(p - (p >> 5));
            bit_ = 1;
        }
        return true;
    }
    bool Tree(uint32_t base, uint32_t bits, uint32_t &value) {
        // The leading 1 makes m a distinct index for every prefix. Bits 1, 0, 1 take m through 3,
        // 6 and 13, and 13 - 8 = 5.
        uint32_t m = 1;
        for (uint32_t i = 0; i < bits; ++i) {
            if (!Bit(base + m))
                return false;
            m = m * 2 + bit_;
        }
        value = m - (1u << bits);
        return true;
    }
    bool ReverseTree(uint32_t base, uint32_t bits, uint32_t &value) {
        // m walks the tree as in Tree, but the first bit read is the lowest of the value: 1, 1, 0
        // gives 3, where Tree would give 6.
        uint32_t m = 1;
        value = 0;
        for (uint32_t i = 0; i < bits; ++i) {
            if (!Bit(base + m))
                return false;
            m = m * 2 + bit_;
            value |= bit_ << i;
        }
        return true;
    }

    uint32_t lc_, lp_, pb_, dictionary_;
    // Only a reference is held, so the stream must outlive the decoder.
    const Bytes &in_;
    size_t at_ = 0;
    std::vector<uint16_t> probs_;
    uint32_t range_ = 0xFFFFFFFFu, code_ = 0, bit_ = 0;
};

// ---- Streams ----

Bytes Encode(const Bytes &data, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionary) {
    lzma_options_lzma opt;
    // The preset fills in the remaining encoder settings and returns true on failure; the four
    // fields under test are overwritten afterwards.
    EXPECT_FALSE(lzma_lzma_preset(&opt, 6));
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.dict_size = dictionary;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return vesktest::LiblzmaRawEncode(filters, data, data.size() + data.size() / 2 + 4096);
}

// Runs of every short period (the overlapping copies), near and far
// repeats, text-like words and random stretches.
Bytes Varied(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet\n", "a ", "window "};
    // mt19937 gives the same sequence for the same seed, so a failing case can be repeated.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        // Kinds 3 to 5 give random bytes, kind 3 from four values only. Kinds 1 and 2 also fall
        // through to random bytes until more than 40 bytes exist, which keeps a period of up to 24
        // inside the output.
        const uint32_t kind = rng() % 6;
        if (kind == 0) {
            for (int i = 0, n = 1 + rng() % 10; i < n; ++i) {
                const char *w = kWords[rng() % 7];
                out.insert(out.end(), w, w + strlen(w));
            }
        } else if (kind == 1 && out.size() > 40) {
            const size_t period = 1 + rng() % 24;
            const size_t len = 2 + rng() % 120;
            // out.size() grows with each push, so the source moves along, and a run longer than
            // its period repeats it.
            for (size_t i = 0; i < len; ++i)
                out.push_back(out[out.size() - period]);
        } else if (kind == 2 && out.size() > 40) {
            const size_t back = 1 + rng() % out.size();
            const size_t len = 2 + rng() % 300;
            for (size_t i = 0; i < len; ++i)
                out.push_back(out[out.size() - back]);
        } else {
            for (int i = 0, n = 1 + rng() % 40; i < n; ++i)
                out.push_back(static_cast<uint8_t>(rng() % (kind == 3 ? 4 : 256)));
        }
    }
    out.resize(size);
    return out;
}

// Decimal numbers one per line with a stretch of Varied now and then:
// long runs of rep matches one after another (whose probabilities settle
// at their extremes), broken by literals, new matches and short reps.
Bytes Lines(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    uint32_t n = 9000;
    while (out.size() < size) {
        if (rng() % 400 == 0) {
            const Bytes v = Varied(200 + rng() % 400, rng());
            out.insert(out.end(), v.begin(), v.end());
        }
        const std::string line = std::to_string(n++) + "\n";
        out.insert(out.end(), line.begin(), line.end());
        if (rng() % 1000 == 0)
            n += rng() % 100000;
    }
    out.resize(size);
    return out;
}

enum class Form { ExactWindow, SlackWindow, InputPieces, OutputAsWindow };
const char *const kFormNames[] = {"exact window", "slack window", "slack window, input in pieces", "output as window"};

// The input pieces of Form::InputPieces: each call sees this many more
// bytes than the last one left unread.
constexpr size_t kInputPiece = 777;

struct Result {
    bool ok;
    Bytes bytes;  // everything delivered by successful calls
};

// Decodes size bytes through one form, in pieces of `piece` bytes (0: one
// call; the output-as-window form always decodes in one call).
Result DecodeForm(Form form, const Bytes &stream, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionary,
                  size_t size, size_t piece) {
    LzmaState s;
    s.properties = {lc, lp, pb, dictionary < size ? dictionary : static_cast<uint32_t>(size == 0 ? 1 : size)};
    std::vector<uint16_t> probs(LzmaProbabilityCount(s.properties));
    s.probabilities = probs.data();
    const uint32_t capacity = s.properties.dictionarySize;
    Bytes window(capacity + kLzmaWindowSlack);
    s.dictionary = window.data();
    s.remainLen = -2;
    Result r{true, {}};
    if (form == Form::OutputAsWindow) {
        r.bytes.assign(size, 0);
        uint64_t consumed = 0, produced = 0;
        r.ok = LzmaDecodeIntoOutput(&s, stream.data(), stream.size(), &consumed, r.bytes.data(),
                                    static_cast<uint32_t>(size), &produced) == CoderResult::Ok;
        r.bytes.resize(r.ok ? produced : 0);
        return r;
    }
    if (form != Form::ExactWindow) {
        if (stream.size() < 5)
            return {false, {}};
        LzmaStartStream(&s, stream.data());
    }
    const LzmaWindow w{window.data(), capacity + kLzmaWindowSlack, capacity, false};
    size_t at = form != Form::ExactWindow ? 5 : 0;
    while (r.bytes.size() < size) {
        const size_t ask = piece == 0 ? size - r.bytes.size() : std::min(piece, size - r.bytes.size());
        Bytes out(ask);
        bool ok;
        size_t got, used;
        if (form == Form::ExactWindow) {
            uint64_t consumed = 0, produced = 0;
            ok = LzmaDecode(&s, stream.data() + at, stream.size() - at, &consumed, out.data(), ask, &produced) ==
                 CoderResult::Ok;
            got = produced;
            used = consumed;
        } else if (form == Form::InputPieces && stream.size() - at > kInputPiece + kLzmaPieceMargin) {
            // More input follows this piece: the call stops short of its
            // end and may give fewer bytes than asked.
            uint32_t consumed = 0, produced = 0;
            ok = LzmaDecodeInWindowFromPiece(&s, w, stream.data() + at,
                                             static_cast<uint32_t>(kInputPiece) + kLzmaPieceMargin, &consumed,
                                             out.data(), static_cast<uint32_t>(ask), &produced) == CoderResult::Ok;
            got = produced;
            used = consumed;
            if (ok && s.remainLen != -1) {
                r.bytes.insert(r.bytes.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(got));
                at += used;
                continue;
            }
        } else {
            uint32_t consumed = 0, produced = 0;
            ok = LzmaDecodeInWindow(&s, w, stream.data() + at, static_cast<uint32_t>(stream.size() - at), &consumed,
                                    out.data(), static_cast<uint32_t>(ask), &produced) == CoderResult::Ok;
            got = produced;
            used = consumed;
        }
        if (!ok)
            return {false, r.bytes};
        r.bytes.insert(r.bytes.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(got));
        at += used;
        if (got < ask)
            break;  // end marker
    }
    return r;
}

void ExpectAgree(const Bytes &stream, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionary, size_t size,
                 const std::string &what) {
    PlainLzma plain(lc, lp, pb, dictionary < size ? dictionary : static_cast<uint32_t>(size), stream);
    Bytes expected;
    const bool expectedOk = plain.Decode(size, expected);
    for (Form form : {Form::ExactWindow, Form::SlackWindow, Form::InputPieces, Form::OutputAsWindow}) {
        for (size_t piece : {size_t{0}, size_t{1000}}) {
            if (form == Form::OutputAsWindow && piece != 0)
                continue;
            SCOPED_TRACE(what + ", " + kFormNames[static_cast<int>(form)] + ", pieces " + std::to_string(piece));
            const Result r = DecodeForm(form, stream, lc, lp, pb, dictionary, size, piece);
            if (expectedOk && r.ok) {
                EXPECT_TRUE(r.bytes == expected) << "bytes differ";
                continue;
            }
            // A failure: at the same symbol. The forms deliver nothing from
            // a failing call, so in pieces they hold the whole pieces before
            // the one the failing symbol starts in.
            EXPECT_FALSE(r.ok);
            EXPECT_FALSE(expectedOk);
            if (form == Form::InputPieces) {
                // Calls end where their input piece does, not at whole
                // pieces of output: what came before the failure is a prefix.
                EXPECT_TRUE(r.bytes.size() <= expected.size() &&
                            std::equal(r.bytes.begin(), r.bytes.end(), expected.begin()));
                continue;
            }
            const size_t unit = piece == 0 ? size + 1 : piece;
            const size_t whole = expected.size() / unit * unit;
            EXPECT_TRUE(r.bytes.size() == whole || (whole >= unit && r.bytes.size() == whole - unit))
                << r.bytes.size() << " bytes against " << expected.size();
            EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), expected.begin()));
        }
    }
}

TEST(LzmaKernelForms, AgreeWithAPlainDecoderOnVariedStreams) {
    struct Config {
        uint32_t lc, lp, pb, dictionary;
        size_t size;
        bool lines;
    };
    const Config configs[] = {
        {3, 0, 2, 4096, 200000, false},                                         // a small window that wraps many times
        {0, 2, 0, 1u << 16, 150000, false},                                     // lp and pb in use
        {4, 0, 4, 1u << 20, 120000, false},                                     // window larger than the output
        {1, 3, 1, 8192, 90000, false},      {3, 0, 2, 1u << 20, 300000, true},  // runs of rep matches
        {3, 0, 2, 8192, 200000, true},                                          // the same in a window that wraps
    };
    uint32_t seed = 1;
    for (const Config &c : configs) {
        const Bytes data = c.lines ? Lines(c.size, seed++) : Varied(c.size, seed++);
        const Bytes stream = Encode(data, c.lc, c.lp, c.pb, c.dictionary);
        const std::string what = "lc " + std::to_string(c.lc) + " dictionary " + std::to_string(c.dictionary);
        ExpectAgree(stream, c.lc, c.lp, c.pb, c.dictionary, data.size(), what);
        {
            // The plain decoder itself reproduces the data.
            PlainLzma plain(c.lc, c.lp, c.pb, c.dictionary, stream);
            Bytes out;
            EXPECT_TRUE(plain.Decode(data.size(), out));
            EXPECT_TRUE(out == data);
        }
        // Damaged copies: a byte changed at spread-out places, and a cut.
        std::mt19937 rng(seed);
        for (int i = 0; i < 12; ++i) {
            Bytes bad = stream;
            const size_t at = 5 + rng() % (bad.size() - 5);
            bad[at] = static_cast<uint8_t>(bad[at] ^ (1u + rng() % 255));
            ExpectAgree(bad, c.lc, c.lp, c.pb, c.dictionary, data.size(), what + " changed at " + std::to_string(at));
        }
        Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() * 2 / 3));
        ExpectAgree(cut, c.lc, c.lp, c.pb, c.dictionary, data.size(), what + " cut");
    }
}

}  // namespace
