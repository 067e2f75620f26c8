// PpmdDecoder.cpp -- the PPMd coder: the range decoder over the model of
// PpmdModel.h.
//
// The range decoder: 32-bit Range and Code, five bytes to start (the first
// always 0, the encoder's carry placeholder), normalised a byte at a time
// while Range is below 2^24. A frequency step divides Range by the total and
// finds the coded value as Code / Range; a binary step splits Range at
// (Range >> 14) * p, the escape keeping the whole rest.
#include "PpmdDecoder.h"

#include "PpmdModel.h"

namespace veskrd {
namespace {

constexpr uint32_t kTop = 1u << 24;

struct PpmdCoder {
    StreamCoder base;
    PpmdModel model;
    uint64_t outputSize;
    uint64_t produced;
    uint32_t range;
    uint32_t code;
    bool started;
    bool ended;
};

struct RangeDecoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;
    const uint8_t *end;
    bool overrun;  // a byte past the end of the input was needed

    inline void Normalize() {
        while (range < kTop) {
            uint32_t b = 0;
            if (in != end)
                b = *in++;
            else
                overrun = true;
            code = (code << 8) | b;
            range <<= 8;
        }
    }
};

// Decodes one symbol into the model's FoundState; false on damaged data.
//
// The coded value t = Code / (Range / T) is never formed: after the one
// division, t < F holds exactly when Code < F * (Range / T), and the
// products stay below the range, so the states are found by multiplying.
inline bool DecodeSymbol(PpmdModel *__restrict m, RangeDecoder &rc) {
    uint8_t *const a = m->arena;
    const uint32_t ctx = m->minContext;
    PpmdPrefetchSuffix(a, ctx);
    if (PpmdNumStats(a, ctx) != 1) {
        const uint32_t total = PpmdSummFreq(a, ctx);
        const uint32_t r = rc.range / total;
        if (rc.code >= r * total)
            return false;
        const uint32_t stats = PpmdStats(a, ctx);
        const uint8_t *s = PpmdAt(a, stats);
        uint32_t hi = s[1];
        if (rc.code < hi * r) {
            PpmdPrefetch(a, PpmdSuccessor(a, stats));
            rc.range = hi * r;
            rc.Normalize();
            PpmdFirstSymbol(m, total);
            return true;
        }
        const uint32_t n = PpmdNumStats(a, ctx);
        for (uint32_t i = 1; i < n; ++i) {
            const uint32_t f = s[6 * i + 1];
            hi += f;
            if (rc.code < hi * r) {
                PpmdPrefetch(a, PpmdSuccessor(a, stats + 6 * i));
                rc.code -= (hi - f) * r;
                rc.range = f * r;
                rc.Normalize();
                PpmdLaterSymbol(m, stats + 6 * i);
                return true;
            }
        }
        rc.code -= hi * r;
        rc.range = (total - hi) * r;
        rc.Normalize();
        PpmdFirstEscape(m);
    } else {
        // Most binary contexts predict their symbol: fetch the context it
        // leads to while the probability waits for the suffix.
        PpmdPrefetch(a, PpmdSuccessor(a, PpmdOneState(ctx)));
        uint16_t *probability = PpmdBinaryProbability(m);
        const uint32_t bound = (rc.range >> 14) * *probability;
        if (rc.code < bound) {
            rc.range = bound;
            rc.Normalize();
            PpmdBinarySymbol(m, probability);
            return true;
        }
        rc.code -= bound;
        rc.range -= bound;
        rc.Normalize();
        PpmdBinaryEscape(m, probability);
    }
    do {
        if (!PpmdNextContext(m))
            return false;
        uint32_t escFreq, hi;
        PpmdSee *see = PpmdMaskedContext(m, &escFreq, &hi);
        const uint32_t total = hi + escFreq;
        const uint32_t r = rc.range / total;
        if (rc.code >= r * total)
            return false;
        if (rc.code < hi * r) {
            // The coded state is the unmasked one at which the running sum
            // passes the coded value, before the sum reaches hi.
            const uint8_t *mask = m->charMask;
            const uint8_t mark = static_cast<uint8_t>(m->escCount);
            uint32_t s = PpmdStats(a, m->minContext), sum = 0;
            for (;; s += 6) {
                sum += PpmdOpenFreq(mask, mark, PpmdAt(a, s));
                if (rc.code < sum * r)
                    break;
            }
            PpmdPrefetch(a, PpmdSuccessor(a, s));
            const uint32_t f = PpmdFreq(a, s);
            rc.code -= (sum - f) * r;
            rc.range = f * r;
            rc.Normalize();
            PpmdMaskedSymbol(m, see, s);
            return true;
        }
        rc.code -= hi * r;
        rc.range = (total - hi) * r;
        rc.Normalize();
        PpmdMaskedEscape(m, see, total);
    } while (true);
}

// How a run of FastSymbols ended.
enum class FastEnd {
    Full,      // the output is full, or the stream's last symbol is out
    LowInput,  // fewer than kPpmdMaxSymbolInput bytes are left
    General,   // the next symbol takes a path left to DecodeSymbol
    Broken,    // the model update found the model broken
};

// Decodes symbols while at least kPpmdMaxSymbolInput bytes of input are at
// hand, so the range decoder reads without bounds checks. The two paths
// most symbols take, a binary context's symbol and the first state of a
// larger context, are decoded here with the model's current state in
// locals (the compiler could not keep it in registers across the byte
// stores into the arena); they are left to DecodeSymbol before they change
// the model or the decoder when the symbol turns out to be another one.
inline FastEnd FastSymbols(PpmdModel *__restrict m, RangeDecoder &rc, uint8_t *&outRef, uint8_t *outEnd,
                           bool finishes) {
    uint8_t *const a = m->arena;
    uint32_t ctx = m->minContext;
    uint32_t maxCtx = m->maxContext;
    uint32_t fs = m->foundState;
    int32_t runLength = m->runLength;
    uint32_t prevSuccess = m->prevSuccess;
    uint32_t text = m->text;
    bool fullOrder = m->orderFall == 0;
    uint32_t range = rc.range, code = rc.code;
    const uint8_t *in = rc.in;
    const uint8_t *const inLimit = rc.end - kPpmdMaxSymbolInput;
    uint8_t *out = outRef;
    auto store = [&] {
        m->minContext = ctx;
        m->maxContext = maxCtx;
        m->foundState = fs;
        m->runLength = runLength;
        m->prevSuccess = prevSuccess;
    };
    auto load = [&] {
        ctx = m->minContext;
        maxCtx = m->maxContext;
        fs = m->foundState;
        runLength = m->runLength;
        prevSuccess = m->prevSuccess;
        fullOrder = m->orderFall == 0;  // escapes lower the order
    };
    FastEnd result;
    for (;;) {
        if (out == outEnd) {
            result = FastEnd::Full;
            break;
        }
        if (in > inLimit) {
            result = FastEnd::LowInput;
            break;
        }
        if (PpmdNumStats(a, ctx) == 1) {
            const uint32_t rs = PpmdOneState(ctx);
            PpmdPrefetch(a, PpmdSuccessor(a, rs));
            const uint32_t suffix = PpmdSuffix(a, ctx);
            const uint32_t suffixStats = PpmdNumStats(a, suffix);
            const uint32_t j = prevSuccess + kPpmd.ns2BsIndx[suffixStats - 1] + kPpmd.hb2Flag[PpmdSymbol(a, fs)] +
                               2u * kPpmd.hb2Flag[PpmdSymbol(a, rs)] +
                               ((static_cast<uint32_t>(runLength) >> 26) & 0x20);
            const uint32_t f = PpmdFreq(a, rs);
            uint16_t *const probability = &m->binSumm[f - 1][j];
            const uint32_t p = *probability;
            const uint32_t bound = (range >> 14) * p;
            if (code >= bound) {
                result = FastEnd::General;
                break;
            }
            range = bound;
            // A model update, when one follows, starts by looking up the
            // symbol in the suffix: fetch the suffix's states. (A suffix of
            // one symbol holds it in the record, and the hint fetches that
            // state's successor instead, harmlessly.)
            if (!fullOrder || PpmdSuccessor(a, rs) <= text)
                PpmdPrefetch(a, PpmdStats(a, suffix));
            if (f < 128)
                PpmdSetFreq(a, rs, f + 1);
            *probability = static_cast<uint16_t>(p + 128 - ((p + 32) >> 7));
            prevSuccess = 1;
            ++runLength;
            fs = rs;
        } else {
            const uint32_t total = PpmdSummFreq(a, ctx);
            const uint32_t r = range / total;
            const uint32_t stats = PpmdStats(a, ctx);
            const uint8_t *const st = PpmdAt(a, stats);
            const uint32_t f = st[1];
            if (code < f * r) {
                PpmdPrefetch(a, PpmdSuccessor(a, stats));
                if (!fullOrder || PpmdSuccessor(a, stats) <= text)
                    PpmdPrefetchSuffix(a, ctx);
                range = f * r;
                prevSuccess = 2 * f > total ? 1u : 0u;
                runLength += static_cast<int32_t>(prevSuccess);
                PpmdSetFreq(a, stats, f + 4);
                PpmdSet16(a, ctx + 2, total + 4);
                fs = stats;
                if (f + 4 > kPpmdMaxFreq) {
                    store();
                    PpmdRescale(m);
                    fs = m->foundState;
                }
            } else {
                // A later state, as in PpmdLaterSymbol; an escape (or a
                // value past the total) goes to DecodeSymbol.
                const uint32_t n = PpmdNumStats(a, ctx);
                uint32_t hi = f, i = 1;
                for (; i < n; ++i) {
                    hi += st[6 * i + 1];
                    if (code < hi * r)
                        break;
                }
                if (i == n) {
                    result = FastEnd::General;
                    break;
                }
                uint32_t s = stats + 6 * i;
                PpmdPrefetch(a, PpmdSuccessor(a, s));
                if (!fullOrder || PpmdSuccessor(a, s) <= text)
                    PpmdPrefetchSuffix(a, ctx);
                const uint32_t fi = st[6 * i + 1];
                code -= (hi - fi) * r;
                range = fi * r;
                prevSuccess = 0;
                PpmdSetFreq(a, s, fi + 4);
                PpmdSet16(a, ctx + 2, total + 4);
                if (fi + 4 > st[6 * i - 6 + 1]) {
                    uint8_t t[6];
                    memcpy(t, PpmdAt(a, s), 6);
                    memcpy(PpmdAt(a, s), PpmdAt(a, s - 6), 6);
                    memcpy(PpmdAt(a, s - 6), t, 6);
                    s -= 6;
                    if (fi + 4 > kPpmdMaxFreq) {
                        fs = s;
                        store();
                        PpmdRescale(m);
                        s = m->foundState;
                    }
                }
                fs = s;
            }
        }
        while (range < kTop) {
            code = (code << 8) | *in++;
            range <<= 8;
        }
        *out++ = static_cast<uint8_t>(PpmdSymbol(a, fs));
        if (out == outEnd && finishes) {
            result = FastEnd::Full;
            break;
        }
        const uint32_t successor = PpmdSuccessor(a, fs);
        if (fullOrder && successor > text) {
            ctx = maxCtx = successor;
            continue;
        }
        store();
        if (!PpmdNextSymbol(m)) {
            result = FastEnd::Broken;
            break;
        }
        load();
        text = m->text;
    }
    if (result != FastEnd::Broken)
        store();
    rc.range = range;
    rc.code = code;
    rc.in = in;
    outRef = out;
    return result;
}

void DestroyPpmd(StreamCoder *coder) {
    auto *c = reinterpret_cast<PpmdCoder *>(coder);
    HostContext *host = c->base.host;
    HostRelease(host, c->model.arena);
    HostRelease(host, c);
}

CoderResult CodePpmd(StreamCoder *coder, CoderIo *io) {
    auto *c = reinterpret_cast<PpmdCoder *>(coder);
    if (c->ended)
        return CoderResult::StreamEnd;
    if (c->produced == c->outputSize) {
        c->ended = true;
        return CoderResult::StreamEnd;
    }
    const uint8_t *in = io->input + io->inputPos;
    const uint8_t *end = io->input + io->inputSize;
    if (!c->started) {
        if (end - in < 5)
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        if (in[0] != 0)
            return CoderResult::DataError;
        c->code = (static_cast<uint32_t>(in[1]) << 24) | (static_cast<uint32_t>(in[2]) << 16) |
                  (static_cast<uint32_t>(in[3]) << 8) | in[4];
        c->range = 0xFFFFFFFFu;
        c->started = true;
        in += 5;
        io->inputPos += 5;
    }
    RangeDecoder rc{c->range, c->code, in, end, false};
    PpmdModel *__restrict m = &c->model;
    uint8_t *const a = m->arena;
    uint8_t *out = io->output + io->outputPos;
    uint8_t *const outStart = out;
    const uint64_t remaining = c->outputSize - c->produced;
    uint64_t left = static_cast<uint64_t>(io->outputSize - io->outputPos);
    if (left > remaining)
        left = remaining;
    const bool finishes = left == remaining;  // the stream's last symbol comes in this call
    const bool more = !io->inputEnd;
    bool ok = true;
    uint8_t *const outEnd = out + left;
    while (out != outEnd) {
        if (static_cast<size_t>(end - rc.in) >= kPpmdMaxSymbolInput) {
            const FastEnd e = FastSymbols(m, rc, out, outEnd, finishes);
            if (e == FastEnd::Full)
                break;
            if (e == FastEnd::Broken) {
                ok = false;
                break;
            }
            if (e == FastEnd::LowInput)
                continue;
        } else if (more) {
            break;
        }
        if (!DecodeSymbol(m, rc)) {
            ok = false;
            break;
        }
        *out++ = static_cast<uint8_t>(PpmdSymbol(a, m->foundState));
        if (out == outEnd && finishes)
            break;  // the model after the last symbol is never used
        if (!PpmdNextSymbol(m)) {
            ok = false;
            break;
        }
    }
    c->produced += static_cast<uint64_t>(out - outStart);
    io->inputPos += static_cast<size_t>(rc.in - in);
    io->outputPos = static_cast<size_t>(out - io->output);
    c->range = rc.range;
    c->code = rc.code;
    if (!ok || rc.overrun)
        return CoderResult::DataError;
    if (c->produced == c->outputSize) {
        // The encoder's flush leaves exactly this state.
        if (rc.code != 0)
            return CoderResult::DataError;
        c->ended = true;
        return CoderResult::StreamEnd;
    }
    return CoderResult::Ok;
}

constexpr StreamCoderOps kPpmdOps = {CodePpmd, DestroyPpmd};

}  // namespace

CoderResult CreatePpmdCoder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    uint32_t order = 0, memorySize = 0;
    if (!ParsePpmdProperties(setup.properties, setup.propertiesSize, &order, &memorySize))
        return CoderResult::DataError;
    uint8_t *arena = nullptr;
    if (setup.outputSize != 0) {
        arena = static_cast<uint8_t *>(HostAllocate(setup.host, memorySize));
        if (arena == nullptr)
            return CoderResult::OutOfMemory;
    }
    auto *c = static_cast<PpmdCoder *>(HostAllocate(setup.host, sizeof(PpmdCoder)));
    if (c == nullptr) {
        HostRelease(setup.host, arena);
        return CoderResult::OutOfMemory;
    }
    c->base.ops = &kPpmdOps;
    c->base.host = setup.host;
    c->outputSize = setup.outputSize;
    c->produced = 0;
    c->range = 0;
    c->code = 0;
    c->started = false;
    c->ended = false;
    c->model.arena = nullptr;
    c->model.restarts = 0;
    if (arena != nullptr)
        PpmdStart(&c->model, arena, memorySize, order);
    *coder = &c->base;
    return CoderResult::Ok;
}

uint64_t PpmdCoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize) {
    uint32_t order = 0, memorySize = 0;
    if (!ParsePpmdProperties(properties, size, &order, &memorySize))
        return 0;
    return sizeof(PpmdCoder) + (outputSize != 0 ? memorySize : 0);
}

uint32_t PpmdCoderRestarts(const StreamCoder *coder) {
    return reinterpret_cast<const PpmdCoder *>(coder)->model.restarts;
}

}  // namespace veskrd
