// LzmaDecoder.cpp -- LZMA decoding: properties, the resumable decoder and
// its one-call form.
//
// Design. The decoder writes into a window (the dictionary) and works in
// segments: a segment is a run of window positions that neither wraps nor
// goes past the bytes the caller asked for, so the symbol loop writes
// straight ahead with no modulo and no per-byte copy to the caller. After a
// segment its bytes are copied to the caller's buffer in one go, and the
// position wraps to 0 when it has reached the end of the window. Only the
// source of a match (the byte "distance" back) has to look for the wrap.
//
// In memory mode the caller's buffer holds the whole output, so it can be
// the window itself: LzmaDecodeIntoOutput runs the same segment code with
// the buffer as a window that never wraps, which saves both the window
// allocation and the copy. The distance checks are the same in both forms
// (distanceLimit never exceeds the bytes produced), so both give the same
// bytes and the same results.
//
// Speed. The segment loop keeps the range coder, the positions, the four
// distances, the state and the previous byte in locals and stores them once
// when the segment ends. Bits that select the kind of symbol are decoded
// with branches (the branch is taken anyway); bits inside bit trees
// (literals, lengths, distance slots and distance bits) are decoded without
// branches, because they are close to random and a mispredicted branch
// costs more than the few extra instructions. The literal after a match
// switches to branches while such literals keep agreeing with the byte at
// rep0 in their leading bits (see kAgreedBits). The short length trees (up
// to 17) are the exception: lengths repeat, and in repetitive data the same
// length comes symbol after symbol, where predicted branches let the next
// symbol start early; a branchless chain there costs more on such data than
// the mispredictions cost elsewhere. While a tree bit is decoded
// the probabilities of both children are loaded, so from one bit to the
// next only a select stands between the range coder and the next product;
// the matched literal computes both children's entries the same way. The
// selects on range, code and the next probability are conditional moves
// (PickIfAtLeast): one step each on that chain.
//
// Highly repetitive data is mostly runs of rep matches, each after a
// match. Such a run goes through a loop of its own with the state fixed
// (every state-indexed probability at a constant place) and its distances
// checked once when it starts; and there most probabilities have settled at
// one of the two values the update never leaves (31 and 2017), for which
// the product with the range is built from shifts (DecodeBitSettled), so
// that the range, the one chain running through every bit, is ready a step
// or two earlier per bit.
//
// While at least kSymbolInputMax input bytes are left, the symbol loop runs
// without checking the input end at every byte; the last symbols go through
// the same loop with the checks; input that more bytes follow (the piece
// form) runs the first loop only. The source of a rep match is fetched
// while its length is decoded, that of a far new match while its last four
// distance bits are.
//
// Matches are copied in wide moves (16 or 8 bytes; from 2 to 7 back the
// pattern is first doubled up to 8 or more) that may run past the match
// where the positions just ahead cannot be reached by any distance before
// they are written again: in the output as window always, in a
// window of its own while it is not yet full or when it has slack past the
// dictionary (kLzmaWindowSlack). Those conditions are folded into one limit
// for the segment, so a match that ends before it goes to the wide copy
// after one comparison. Otherwise the copy is exact, with overlapping moves
// for the tail. A decode through a window of its own hands each 64 KiB run
// to the caller while it is still in the cache.
//
// Safety. Every input byte is read through one check against the end of the
// input; every write is below the segment limit; every distance is checked
// against the bytes reachable at the position (distanceLimit, which never
// exceeds the window length; inside a segment it follows from the position,
// so literals need not count it). A failing call leaves the LzmaState's
// scalar fields as they were.
#include "LzmaDecoder.h"

#include <string.h>

#include "../ground/HostServices.h"
#include "WordCopy.h"

namespace veskrd {
namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr uint32_t kProbabilityBits = 11;
constexpr uint32_t kProbabilityInit = 1024;

// First index of each probability group.
constexpr uint32_t kIsMatch = 0;
constexpr uint32_t kIsRep = 192;
constexpr uint32_t kIsRepG0 = 204;
constexpr uint32_t kIsRepG1 = 216;
constexpr uint32_t kIsRepG2 = 228;
constexpr uint32_t kIsRep0Long = 240;
constexpr uint32_t kDistanceSlot = 432;
constexpr uint32_t kDistanceBits = 688;
constexpr uint32_t kAlignBits = 802;
constexpr uint32_t kMatchLength = 818;
constexpr uint32_t kRepLength = 1332;
static_assert(kLzmaLiteralProbabilities == 1846, "literal group follows the rep length coder");

// Offsets inside a length coder.
constexpr uint32_t kLengthChoice = 0;
constexpr uint32_t kLengthChoice2 = 1;
constexpr uint32_t kLengthLow = 2;
constexpr uint32_t kLengthMid = 130;
constexpr uint32_t kLengthHigh = 258;

// A decode through a window of its own copies each run of this many bytes
// to the caller while the run is still in the cache.
constexpr uint32_t kCopyRun = 1u << 16;

constexpr uint32_t kLiteralStates = 7;  // states below this follow a literal
constexpr uint8_t kStateAfterLiteral[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// Scalar decoder state while a call runs; copied back to the LzmaState only
// when the whole call succeeds.
struct Cursor {
    const uint8_t *in;
    uint32_t range;
    uint32_t code;
    uint32_t pos;     // window position; equals the window length before a wrap
    uint32_t outPos;  // globalPos plus the bytes produced so far (wraps)
    uint32_t distanceLimit;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t state;
    int32_t remainLen;
    uint32_t prevByte;
};

struct Window {
    uint8_t *bytes;
    uint32_t length;    // positions wrap here
    uint32_t capacity;  // the dictionary size that bounds distanceLimit (at most length)
    bool neverWraps;    // the output as window: bytes ahead of the position are never read
};

// One bit with an adaptive probability, for bits that decide what comes next.
inline __attribute__((always_inline)) uint32_t DecodeBit(uint16_t *p, uint32_t &range, uint32_t &code) {
    const uint32_t pv = *p;
    const uint32_t bound = (range >> kProbabilityBits) * pv;
    if (code < bound) {
        range = bound;
        *p = static_cast<uint16_t>(pv + ((2048 - pv) >> 5));
        return 0;
    }
    range -= bound;
    code -= bound;
    *p = static_cast<uint16_t>(pv - (pv >> 5));
    return 1;
}

// DecodeBit for runs of repetitive data, where most probabilities have
// settled at one of the two values the update never leaves: 31 (nearly
// always a 1) and 2017 (nearly always a 0). For those the product
// (range >> 11) * p is built from shifts and masks, which lets the range
// of a settled bit's expected outcome be ready in three steps after the
// range before it, where the multiply takes four (for a 0) or five (for
// a 1): 31 q = 32 q - q and 2017 q = 2048 q - 32 q + q, with
// 2048 q = range & ~2047 and 32 q = (range >> 6) & ~31 for q = range >> 11.
inline __attribute__((always_inline)) uint32_t DecodeBitSettled(uint16_t *p, uint32_t &range, uint32_t &code) {
    const uint32_t pv = *p;
    const uint32_t q = range >> kProbabilityBits;
    const uint32_t q32 = (range >> 6) & ~31u;
    if (pv == 31) {
        const uint32_t bound = q32 - q;
        if (__builtin_expect(code >= bound, 1)) {
            range = range + q - q32;
            code -= bound;
            return 1;  // the probability stays 31
        }
        range = bound;
        *p = static_cast<uint16_t>(pv + ((2048 - pv) >> 5));
        return 0;
    }
    if (pv == 2017) {
        const uint32_t bound = (range & ~2047u) + q - q32;
        if (__builtin_expect(code < bound, 1)) {
            range = bound;
            return 0;  // the probability stays 2017
        }
        range -= bound;
        code -= bound;
        *p = static_cast<uint16_t>(pv - (pv >> 5));
        return 1;
    }
    return DecodeBit(p, range, code);
}

// code >= bound ? atLeast : below, as a conditional move. The compiler
// turns some such selects into branches, which mispredict half the time on
// bits close to random, and a select through a mask adds three steps to
// the chain from one bit to the next where the conditional move adds one.
inline __attribute__((always_inline)) uint32_t PickIfAtLeast(uint32_t code, uint32_t bound, uint32_t below,
                                                             uint32_t atLeast) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t result = below;
    __asm__("cmpl %[bound], %[code]\n\tcmovael %[atLeast], %[result]"
            : [result] "+r"(result)
            : [code] "r"(code), [bound] "r"(bound), [atLeast] "r"(atLeast)
            : "cc");
    return result;
#else
    const uint32_t mask = 0u - static_cast<uint32_t>(code >= bound);
    return below ^ ((below ^ atLeast) & mask);
#endif
}

// Copies n (at least 1) bytes from distance (1..length) back to pos; the
// destination run [pos, pos + n) lies inside the window, the source may wrap.
inline __attribute__((always_inline)) void CopyMatch(uint8_t *dict, uint32_t length, uint32_t pos,
                                                     uint32_t distance, uint32_t n) {
    uint32_t src = pos - distance;
    if (pos < distance)
        src += length;
    uint8_t *d = dict + pos;
    if (n <= length - src) {
        const uint8_t *s = dict + src;
        // A source ahead of the destination (in a window that wrapped) must
        // be read before this copy reaches it: byte by byte, below.
        const bool behind = pos >= distance;
        if (behind && distance >= 8 && n >= 8) {
            // Far enough back that eight bytes at a time never read a byte
            // this copy has yet to write. The last eight bytes of the match
            // go in one move that may overlap the one before: every byte it
            // reads lies at least eight before its destination, so it was
            // written already.
            uint8_t *const last = d + n - 8;
            const uint8_t *const lastSource = s + n - 8;
            while (d < last) {
                uint64_t chunk;
                memcpy(&chunk, s, 8);
                memcpy(d, &chunk, 8);
                s += 8;
                d += 8;
            }
            uint64_t chunk;
            memcpy(&chunk, lastSource, 8);
            memcpy(last, &chunk, 8);
            return;
        }
        if (behind && distance >= 4 && n >= 4 && n < 8) {
            // 4 to 7 bytes: two moves of four, the second ending at the end.
            uint32_t head, tail;
            memcpy(&head, s, 4);
            memcpy(d, &head, 4);
            memcpy(&tail, s + n - 4, 4);
            memcpy(d + n - 4, &tail, 4);
            return;
        }
        do {
            *d++ = *s++;
        } while (--n != 0);
        return;
    }
    do {
        *d++ = dict[src];
        if (++src == length)
            src = 0;
    } while (--n != 0);
}

// Copies n (at least 1) bytes from src to pos like CopyMatch, but in wide
// moves that may write up to 15 bytes past the match; the caller has checked
// that those positions are inside the window and are not read before the
// decoder writes them again. gap is how far the source lies behind the
// destination (any value of 16 or more when it lies ahead, in a window that
// wrapped): reads never reach a byte this copy has yet to write.
inline __attribute__((always_inline)) void CopyMatchWide(uint8_t *dict, uint32_t pos, uint32_t src, uint32_t gap,
                                                         uint32_t n) {
    uint8_t *d = dict + pos;
    const uint8_t *s = dict + src;
    uint8_t *const end = d + n;
    if (gap >= 16) {
        do {
            uint8_t chunk[16];
            memcpy(chunk, s, 16);
            memcpy(d, chunk, 16);
            s += 16;
            d += 16;
        } while (d < end);
    } else if (gap >= 8) {
        // Two moves whatever the length (short matches are the common
        // case here, and their count of moves then costs no branch).
        Copy8(d, s);
        Copy8(d + 8, s + 8);
        d += 16;
        s += 16;
        while (d < end) {
            Copy8(d, s);
            s += 8;
            d += 8;
        }
    } else if (gap == 1) {
        const uint64_t run = 0x0101010101010101ull * *s;
        do {
            memcpy(d, &run, 8);
            d += 8;
        } while (d < end);
    } else {
        // 2 to 7 back: widen the pattern first. Each move of eight reads
        // from the start of the match's source, of which the first
        // (d - s) bytes are right already, so it writes (d - s) more right
        // bytes and doubles the distance to the source; the rest of its
        // eight bytes are written again by the next move. From eight back
        // on (a multiple of the first distance, so the pattern holds), plain
        // moves of eight.
        uint64_t chunk;
        do {
            memcpy(&chunk, s, 8);
            memcpy(d, &chunk, 8);
            d += d - s;
        } while (d - s < 8 && d < end);
        while (d < end) {
            memcpy(&chunk, s, 8);
            memcpy(d, &chunk, 8);
            s += 8;
            d += 8;
        }
    }
}

#define LZMA_NORMALIZE()                     \
    do {                                     \
        if (range < kTopValue) {             \
            if (kGuarded && in == inEnd)     \
                goto fail;                   \
            range <<= 8;                     \
            code = (code << 8) | *in++;      \
        }                                    \
    } while (0)

// One step of a bit tree (m = 2m + bit) without a branch, with the
// probability of node m already in pv. Both children's probabilities are
// loaded while the bit is decoded, so the bit only picks one of two values
// at hand and the load drops out of the chain from one bit to the next.
// Used for every step but a tree's last (whose children are outside the
// tree). mask is all ones for a 1; the probability update folds both cases
// into pv - ((pv - k) >> 5) with an arithmetic shift: k = 0 for a 1 gives
// pv - pv / 32; k = 2017 for a 0 gives pv - floor((pv - 2017) / 32) =
// pv + floor((2048 - pv) / 32).
#define LZMA_TREE_AHEAD(probs, m, pv)                                                                   \
    do {                                                                                                \
        LZMA_NORMALIZE();                                                                               \
        const uint32_t bound_ = (range >> kProbabilityBits) * (pv);                                     \
        const uint32_t next0_ = (probs)[2 * (m)];                                                       \
        const uint32_t next1_ = (probs)[2 * (m) + 1];                                                   \
        const uint32_t mask_ = 0u - static_cast<uint32_t>(code >= bound_);                              \
        const uint32_t pvNext_ = PickIfAtLeast(code, bound_, next0_, next1_);                           \
        range = PickIfAtLeast(code, bound_, bound_, range - bound_);                                    \
        code = PickIfAtLeast(code, bound_, code, code - bound_);                                        \
        (probs)[m] =                                                                                    \
            static_cast<uint16_t>((pv) - static_cast<uint32_t>(static_cast<int32_t>((pv) - (~mask_ & 2017u)) >> 5)); \
        (m) = 2 * (m) + (mask_ & 1u);                                                                   \
        (pv) = pvNext_;                                                                                 \
    } while (0)

// The last step of a tree, with pv holding the probability of node m.
#define LZMA_TREE_LAST(probs, m, pv)                                                                    \
    do {                                                                                                \
        LZMA_NORMALIZE();                                                                               \
        const uint32_t bound_ = (range >> kProbabilityBits) * (pv);                                     \
        const uint32_t mask_ = 0u - static_cast<uint32_t>(code >= bound_);                              \
        range = PickIfAtLeast(code, bound_, bound_, range - bound_);                                    \
        code = PickIfAtLeast(code, bound_, code, code - bound_);                                        \
        (probs)[m] =                                                                                    \
            static_cast<uint16_t>((pv) - static_cast<uint32_t>(static_cast<int32_t>((pv) - (~mask_ & 2017u)) >> 5)); \
        (m) = 2 * (m) + (mask_ & 1u);                                                                   \
    } while (0)

// A three-bit length tree with a branch per bit (decodeBit is DecodeBit or
// DecodeBitSettled). Short lengths repeat in runs (the same match length
// line after line in repetitive data), where predicted branches let the
// next symbol start before these bits settle; m ends at 8..15.
#define LZMA_TREE3_BRANCHED(probs, m, decodeBit)               \
    do {                                                       \
        (m) = 1;                                               \
        LZMA_NORMALIZE();                                      \
        (m) = 2 * (m) + decodeBit((probs) + (m), range, code); \
        LZMA_NORMALIZE();                                      \
        (m) = 2 * (m) + decodeBit((probs) + (m), range, code); \
        LZMA_NORMALIZE();                                      \
        (m) = 2 * (m) + decodeBit((probs) + (m), range, code); \
    } while (0)

// Rep1, rep2 or rep3 to the front, after the first rep bit said not rep0.
#define LZMA_REP_PICK(state_, decodeBit)                                    \
    do {                                                                    \
        uint32_t distance_;                                                 \
        LZMA_NORMALIZE();                                                   \
        if (decodeBit(probs + kIsRepG1 + (state_), range, code) == 0) {     \
            distance_ = rep1;                                               \
        } else {                                                            \
            LZMA_NORMALIZE();                                               \
            if (decodeBit(probs + kIsRepG2 + (state_), range, code) == 0) { \
                distance_ = rep2;                                           \
            } else {                                                        \
                distance_ = rep3;                                           \
                rep3 = rep2;                                                \
            }                                                               \
            rep2 = rep1;                                                    \
        }                                                                   \
        rep1 = rep0;                                                        \
        rep0 = distance_;                                                   \
    } while (0)

// A match length, 0..271 before the minimum of 2 is added, from the
// length coder at lengthCoder_ (decodeBit as above for the choice bits and
// the short trees).
#define LZMA_LENGTH(lengthCoder_, len, decodeBit)                                   \
    do {                                                                            \
        LZMA_NORMALIZE();                                                           \
        if (decodeBit((lengthCoder_) + kLengthChoice, range, code) == 0) {          \
            uint16_t *tree_ = (lengthCoder_) + kLengthLow + posState * 8;           \
            LZMA_TREE3_BRANCHED(tree_, len, decodeBit);                             \
            (len) -= 8;                                                             \
        } else {                                                                    \
            LZMA_NORMALIZE();                                                       \
            if (decodeBit((lengthCoder_) + kLengthChoice2, range, code) == 0) {     \
                uint16_t *tree_ = (lengthCoder_) + kLengthMid + posState * 8;       \
                /* 8..15 already: the tree's top bit stands for the offset of 8. */ \
                LZMA_TREE3_BRANCHED(tree_, len, decodeBit);                         \
            } else {                                                                \
                uint16_t *tree_ = (lengthCoder_) + kLengthHigh;                     \
                (len) = 1;                                                          \
                uint32_t pv_ = tree_[1];                                            \
                LZMA_TREE_AHEAD(tree_, len, pv_);                                   \
                LZMA_TREE_AHEAD(tree_, len, pv_);                                   \
                LZMA_TREE_AHEAD(tree_, len, pv_);                                   \
                LZMA_TREE_AHEAD(tree_, len, pv_);                                   \
                LZMA_TREE_AHEAD(tree_, len, pv_);                                   \
                LZMA_TREE_AHEAD(tree_, len, pv_);                                   \
                LZMA_TREE_AHEAD(tree_, len, pv_);                                   \
                LZMA_TREE_LAST(tree_, len, pv_);                                    \
                (len) = (len)-256 + 16;                                             \
            }                                                                       \
        }                                                                           \
    } while (0)

// Literals after a match whose first kAgreedBits bits agree with the byte
// at rep0 count one up, others three down (within kBranchedMost either
// way); above 0 the next one is decoded with a branch per bit. Repetitive
// text (numbers one per line, where a line differs from the one before in
// its last digits) stays above; text and code, whose literals after a
// match agree less often, stay below.
constexpr uint32_t kAgreedBits = 5;
constexpr int32_t kBranchedMost = 16;

// No symbol reads more input bytes than this (one per bit at most: a new
// match with the longest length and distance codes takes 48 bits).
constexpr ptrdiff_t kSymbolInputMax = kLzmaPieceMargin;

// Decodes symbols into window positions [cursor.pos, limit). Stops early at
// the end marker (remainLen -1). Returns false on damaged or short input.
// Guarded, every input byte is checked against inEnd. Unguarded, inEnd is
// kSymbolInputMax bytes before the real end: the loop stops once it is
// passed, so no symbol can run out of input and no byte needs a check.
template <bool kGuarded>
[[nodiscard]] bool DecodeSymbols(Cursor &cursor, const Window &window, uint32_t limit, const uint8_t *inEnd,
                                 uint16_t *probs, const LzmaProperties &props) {
    const uint8_t *in = cursor.in;
    uint32_t range = cursor.range;
    uint32_t code = cursor.code;
    uint32_t pos = cursor.pos;
    const uint32_t posBase = cursor.outPos - pos;
    uint32_t rep0 = cursor.rep0, rep1 = cursor.rep1, rep2 = cursor.rep2, rep3 = cursor.rep3;
    uint32_t state = cursor.state;
    int32_t remainLen = cursor.remainLen;
    uint32_t prevByte = cursor.prevByte;
    int32_t branchedLiterals = 0;

    uint8_t *const dict = window.bytes;
    const uint32_t windowLength = window.length;
    const uint32_t capacity = window.capacity;
    const uint32_t posMask = (1u << props.pb) - 1;
    const uint32_t litMask = (1u << props.lp) - 1;
    const uint32_t lc = props.lc;
    uint16_t *const literals = probs + kLzmaLiteralProbabilities;

    // The bytes a distance may reach at pos: min(capacity, pos - floor).
    // A match counts whole when it starts (a cut-off rest included), so
    // floor is where the count would start if it had never been capped.
    const int64_t floor = static_cast<int64_t>(pos) + (remainLen > 0 ? remainLen : 0) - cursor.distanceLimit;
    // Matches with pos + len <= fastEnd are copied in wide moves without
    // further checks: they end before limit, leave 16 bytes of room in the
    // window, and the positions their moves run over cannot be reached by
    // any distance before they are written again (always so in the output
    // as window and with slack past the dictionary; in a window of its own
    // without slack, while the window is 32 bytes short of full).
    int64_t fastEnd = windowLength >= 32 ? static_cast<int64_t>(windowLength) - 16 : 0;
    if (!window.neverWraps && capacity + 32 > windowLength && static_cast<int64_t>(windowLength) - 32 + floor < fastEnd)
        fastEnd = static_cast<int64_t>(windowLength) - 32 + floor;
    if (fastEnd > limit)
        fastEnd = limit;
    if (fastEnd < 0)
        fastEnd = 0;
    const uint32_t fastLimit = static_cast<uint32_t>(fastEnd);

    if (remainLen > 0 && pos < limit) {
        // The rest of a match cut off by the previous segment or call.
        uint32_t n = limit - pos;
        if (static_cast<uint32_t>(remainLen) < n)
            n = static_cast<uint32_t>(remainLen);
        CopyMatch(dict, windowLength, pos, rep0, n);
        pos += n;
        remainLen -= static_cast<int32_t>(n);
        prevByte = dict[pos - 1];
    }

    // Declared here so that the run of rep matches below can enter the
    // main loop's literal, new-match, short-rep and copy code.
    uint32_t posState;
    uint32_t len;
    uint16_t *lengthCoder;
    bool newMatch;

    while (pos < limit && (kGuarded || in < inEnd)) {
        posState = (pos + posBase) & posMask;
        LZMA_NORMALIZE();
        if (DecodeBit(probs + kIsMatch + state * 16 + posState, range, code) == 0) {
        literal:
            // Literal.
            uint16_t *lit = literals + 768 * ((((pos + posBase) & litMask) << lc) + (prevByte >> (8 - lc)));
            uint32_t symbol = 1;
            if (state < kLiteralStates) {
                uint32_t pv = lit[1];
                LZMA_TREE_AHEAD(lit, symbol, pv);
                LZMA_TREE_AHEAD(lit, symbol, pv);
                LZMA_TREE_AHEAD(lit, symbol, pv);
                LZMA_TREE_AHEAD(lit, symbol, pv);
                LZMA_TREE_AHEAD(lit, symbol, pv);
                LZMA_TREE_AHEAD(lit, symbol, pv);
                LZMA_TREE_AHEAD(lit, symbol, pv);
                LZMA_TREE_LAST(lit, symbol, pv);
            } else {
                // Follow the byte at rep0 while the decoded bits agree with
                // it: offs is 0x100 while they agree and 0 from the first
                // difference on, which turns the index into the plain tree.
                uint32_t src = pos - rep0;
                if (pos < rep0)
                    src += windowLength;
                // As in the plain tree, the entries both outcomes of a bit
                // lead to are loaded while the bit is decoded: on a 0 the
                // offset keeps 0x100 only if the match bit was 0, on a 1 only
                // if it was 1.
                const uint32_t matchSource = dict[src];
                if (branchedLiterals > 0) {
                    // Recent literals after a match shared their leading
                    // bits with the byte at rep0: in such repetitive data
                    // the same bits come again and again, so a branch per
                    // bit is predicted and the next bit need not wait for
                    // this one.
                    uint32_t matchByte = matchSource;
                    uint32_t offs = 0x100;
                    do {
                        matchByte <<= 1;
                        const uint32_t matchBit = matchByte & offs;
                        LZMA_NORMALIZE();
                        const uint32_t bit = DecodeBit(lit + offs + matchBit + symbol, range, code);
                        symbol = 2 * symbol + bit;
                        offs &= bit ? matchBit : ~matchBit;
                    } while (symbol < 0x100);
                } else {
                    uint32_t matchByte = matchSource << 1;
                    uint32_t offs = 0x100;
                    uint32_t matchBit = matchByte & offs;
                    uint32_t pv = lit[offs + matchBit + symbol];
                    for (int i = 0; i < 7; ++i) {
                        LZMA_NORMALIZE();
                        const uint32_t bound = (range >> kProbabilityBits) * pv;
                        const uint32_t nextMatchByte = matchByte << 1;
                        const uint32_t offs0 = offs & ~matchBit;
                        const uint32_t offs1 = offs & matchBit;
                        const uint32_t next0 = lit[offs0 + (nextMatchByte & offs0) + 2 * symbol];
                        const uint32_t next1 = lit[offs1 + (nextMatchByte & offs1) + 2 * symbol + 1];
                        const uint32_t mask = 0u - static_cast<uint32_t>(code >= bound);
                        const uint32_t pvNext = PickIfAtLeast(code, bound, next0, next1);
                        range = PickIfAtLeast(code, bound, bound, range - bound);
                        code = PickIfAtLeast(code, bound, code, code - bound);
                        lit[offs + matchBit + symbol] = static_cast<uint16_t>(
                            pv - static_cast<uint32_t>(static_cast<int32_t>(pv - (~mask & 2017u)) >> 5));
                        symbol = 2 * symbol + (mask & 1u);
                        offs = offs0 ^ ((offs0 ^ offs1) & mask);
                        matchByte = nextMatchByte;
                        matchBit = matchByte & offs;
                        pv = pvNext;
                    }
                    uint16_t *last = lit + offs + matchBit;
                    LZMA_TREE_LAST(last, symbol, pv);
                }
                // How many leading bits agreed with the byte at rep0 picks
                // the form for the next ones.
                const uint32_t differ = (symbol ^ matchSource) & 0xFF;
                const bool agreed = differ < (1u << (8 - kAgreedBits));
                branchedLiterals += agreed ? (branchedLiterals < kBranchedMost ? 1 : 0)
                                           : (branchedLiterals > -kBranchedMost ? -3 : 0);
            }
            prevByte = symbol & 0xFF;
            dict[pos++] = static_cast<uint8_t>(prevByte);
            state = kStateAfterLiteral[state];
            continue;
        }

        newMatch = false;
        LZMA_NORMALIZE();
        if (DecodeBit(probs + kIsRep + state, range, code) == 0) {
        newMatchStart:
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            lengthCoder = probs + kMatchLength;
            state = state < kLiteralStates ? 0 : 3;
            newMatch = true;
        } else {
            LZMA_NORMALIZE();
            if (DecodeBit(probs + kIsRepG0 + state, range, code) == 0) {
                LZMA_NORMALIZE();
                if (DecodeBit(probs + kIsRep0Long + state * 16 + posState, range, code) == 0) {
                shortRep:
                    // Short rep: one byte from distance rep0.
                    if (static_cast<int64_t>(pos) <= floor)
                        goto fail;  // nothing reachable
                    state = state < kLiteralStates ? 9 : 11;
                    uint32_t src = pos - rep0;
                    if (pos < rep0)
                        src += windowLength;
                    prevByte = dict[src];
                    dict[pos++] = static_cast<uint8_t>(prevByte);
                    continue;
                }
            } else {
                LZMA_REP_PICK(state, DecodeBit);
            }
            state = state < kLiteralStates ? 8 : 11;
            lengthCoder = probs + kRepLength;
            // The source is known before the length: start fetching it.
            __builtin_prefetch(dict + (pos >= rep0 ? pos - rep0 : pos - rep0 + windowLength));
        }

        LZMA_LENGTH(lengthCoder, len, DecodeBit);

        if (newMatch) {
            state += 7;
            uint16_t *slotTree = probs + kDistanceSlot + (len < 4 ? len : 3) * 64;
            uint32_t slot = 1;
            uint32_t pv = slotTree[1];
            LZMA_TREE_AHEAD(slotTree, slot, pv);
            LZMA_TREE_AHEAD(slotTree, slot, pv);
            LZMA_TREE_AHEAD(slotTree, slot, pv);
            LZMA_TREE_AHEAD(slotTree, slot, pv);
            LZMA_TREE_AHEAD(slotTree, slot, pv);
            LZMA_TREE_LAST(slotTree, slot, pv);
            slot -= 64;
            uint32_t distance;
            if (slot < 4) {
                distance = slot;
            } else {
                const uint32_t n = (slot >> 1) - 1;
                distance = (2 | (slot & 1)) << n;
                if (slot < 14) {
                    // A reverse tree: node m's children are 2m and 2m + 1
                    // as in the others, so the same look-ahead applies (the
                    // children of the last nodes still lie inside the
                    // probability array).
                    uint16_t *bits = probs + kDistanceBits + distance - slot - 1;
                    uint32_t m = 1;
                    uint32_t reversePv = bits[1];
                    for (uint32_t i = 0; i < n; ++i) {
                        LZMA_TREE_AHEAD(bits, m, reversePv);
                        distance |= (m & 1u) << i;
                    }
                } else {
                    uint32_t direct = 0;
                    for (uint32_t i = n - 4; i != 0; --i) {
                        LZMA_NORMALIZE();
                        range >>= 1;
                        const uint32_t mask = 0u - static_cast<uint32_t>(code >= range);
                        code -= range & mask;
                        direct = (direct << 1) + (mask & 1u);
                    }
                    distance += direct << 4;
                    // Only the low four bits are left: start fetching the
                    // source (a far one is rarely in the cache).
                    __builtin_prefetch(dict + (pos > distance ? pos - distance - 1 : 0));
                    uint16_t *align = probs + kAlignBits;
                    uint32_t m = 1;
                    uint32_t alignPv = align[1];
                    LZMA_TREE_AHEAD(align, m, alignPv);
                    distance |= m & 1u;
                    LZMA_TREE_AHEAD(align, m, alignPv);
                    distance |= (m & 1u) << 1;
                    LZMA_TREE_AHEAD(align, m, alignPv);
                    distance |= (m & 1u) << 2;
                    LZMA_TREE_LAST(align, m, alignPv);
                    distance |= (m & 1u) << 3;
                }
            }
            rep0 = distance + 1;
            if (rep0 == 0) {
                remainLen = -1;  // end marker
                break;
            }
        }

        len += 2;
    matchCopy:
        if (rep0 > capacity || static_cast<int64_t>(pos) - floor < rep0)
            goto fail;
        if (static_cast<uint64_t>(pos) + len <= fastLimit && rep0 <= pos) {
            CopyMatchWide(dict, pos, pos - rep0, rep0, len);
            pos += len;
            if (state != 11) {
                prevByte = dict[pos - 1];
                continue;
            }
            // A rep match after a match: in repetitive data more follow,
            // one after another. While they do, this loop decodes them
            // with the state fixed (11), so every probability but the
            // position-dependent ones sits at a constant place. All four
            // distances lie behind pos and within reach when it starts;
            // pos only grows and the distances only change places, so
            // they stay so and need no check per match.
            uint32_t farthest = rep0 > rep1 ? rep0 : rep1;
            const uint32_t farthest23 = rep2 > rep3 ? rep2 : rep3;
            farthest = farthest > farthest23 ? farthest : farthest23;
            if (farthest > capacity || farthest > pos || static_cast<int64_t>(pos) - floor < farthest) {
                prevByte = dict[pos - 1];
                continue;
            }
            while (pos < limit && (kGuarded || in < inEnd)) {
                posState = (pos + posBase) & posMask;
                LZMA_NORMALIZE();
                if (DecodeBitSettled(probs + kIsMatch + 11 * 16 + posState, range, code) == 0) {
                    prevByte = dict[pos - 1];
                    goto literal;
                }
                LZMA_NORMALIZE();
                if (DecodeBitSettled(probs + kIsRep + 11, range, code) == 0) {
                    prevByte = dict[pos - 1];
                    newMatch = false;
                    goto newMatchStart;
                }
                LZMA_NORMALIZE();
                if (DecodeBitSettled(probs + kIsRepG0 + 11, range, code) == 0) {
                    LZMA_NORMALIZE();
                    if (DecodeBitSettled(probs + kIsRep0Long + 11 * 16 + posState, range, code) == 0) {
                        prevByte = dict[pos - 1];
                        goto shortRep;
                    }
                } else {
                    LZMA_REP_PICK(11, DecodeBitSettled);
                }
                __builtin_prefetch(dict + (pos - rep0));
                LZMA_LENGTH(probs + kRepLength, len, DecodeBitSettled);
                len += 2;
                if (static_cast<uint64_t>(pos) + len > fastLimit)
                    goto matchCopy;
                CopyMatchWide(dict, pos, pos - rep0, rep0, len);
                pos += len;
            }
            prevByte = dict[pos - 1];
            continue;
        }

        uint32_t n = limit - pos;
        if (len < n)
            n = len;
        uint32_t src = pos - rep0;
        if (pos < rep0)
            src += windowLength;
        // Wide moves that run past the match need 16 bytes of room after it
        // and after its source, and positions there that no distance can
        // reach before they are written again: always so in the output as
        // window, else while the window is 32 bytes short of full.
        int64_t reach = static_cast<int64_t>(pos) + len - floor;
        if (reach > capacity)
            reach = capacity;
        if (windowLength >= 32 && (window.neverWraps || reach <= static_cast<int64_t>(windowLength) - 32) &&
            n + 16 <= windowLength - pos && n + 16 <= windowLength - src)
            CopyMatchWide(dict, pos, src, pos >= rep0 ? rep0 : 16, n);
        else
            CopyMatch(dict, windowLength, pos, rep0, n);
        pos += n;
        remainLen = static_cast<int32_t>(len - n);
        prevByte = dict[pos - 1];
    }

    cursor.in = in;
    cursor.range = range;
    cursor.code = code;
    cursor.pos = pos;
    cursor.outPos = pos + posBase;
    {
        const int64_t reach = static_cast<int64_t>(pos) + (remainLen > 0 ? remainLen : 0) - floor;
        cursor.distanceLimit = reach < capacity ? static_cast<uint32_t>(reach) : capacity;
    }
    cursor.rep0 = rep0;
    cursor.rep1 = rep1;
    cursor.rep2 = rep2;
    cursor.rep3 = rep3;
    cursor.state = state;
    cursor.remainLen = remainLen;
    cursor.prevByte = prevByte;
    return true;

fail:
    return false;
}

// The unguarded loop while at least kSymbolInputMax bytes are left, then the
// guarded one. When more input follows inEnd (inputEnds false) only the
// unguarded loop runs: it stops before a symbol could need a byte past
// inEnd, possibly short of limit, so running out of input is never taken
// for damage. The cursor is changed only when the result is true.
[[nodiscard]] bool DecodeSegment(Cursor &cursor, const Window &window, uint32_t limit, const uint8_t *inEnd,
                                 uint16_t *probs, const LzmaProperties &props, bool inputEnds) {
    Cursor c = cursor;
    if (inEnd - c.in > kSymbolInputMax || !inputEnds) {
        // With too little input left only a match cut off before is copied.
        const uint8_t *const unguardedEnd = inEnd - c.in > kSymbolInputMax ? inEnd - kSymbolInputMax : c.in;
        if (!DecodeSymbols<false>(c, window, limit, unguardedEnd, probs, props))
            return false;
        if (c.pos == limit || c.remainLen == -1 || !inputEnds) {
            cursor = c;
            return true;
        }
    }
    if (!DecodeSymbols<true>(c, window, limit, inEnd, probs, props))
        return false;
    cursor = c;
    return true;
}

#undef LZMA_LENGTH
#undef LZMA_REP_PICK
#undef LZMA_TREE3_BRANCHED
#undef LZMA_TREE_LAST
#undef LZMA_TREE_AHEAD
#undef LZMA_NORMALIZE

// Steps 1 to 3 of a call: the start of a fresh stream, or the record's
// state. Returns false when a fresh stream has fewer than five bytes.
[[nodiscard]] bool LoadCursor(LzmaState *s, const uint8_t *input, const uint8_t *inEnd, Cursor *c) {
    c->in = input;
    if (s->remainLen == -2) {
        const uint32_t count = LzmaProbabilityCount(s->properties);
        uint16_t *probs = s->probabilities;
        for (uint32_t i = 0; i < count; ++i)
            probs[i] = kProbabilityInit;
        // An encoder's first byte is always 0 (nothing carried into it), as
        // every LZMA2 chunk's is; any other is a damaged stream.
        if (inEnd - input < 5 || input[0] != 0)
            return false;
        c->range = 0xFFFFFFFFu;
        c->code = 0;
        for (int i = 0; i < 5; ++i)
            c->code = (c->code << 8) | *c->in++;
        c->pos = 0;
        c->outPos = 0;
        c->distanceLimit = 0;
        c->rep0 = c->rep1 = c->rep2 = c->rep3 = 1;
        c->state = 0;
        c->remainLen = 0;
        c->prevByte = 0;
        return true;
    }
    c->range = s->range;
    c->code = s->code;
    c->pos = s->dictionaryPos;
    c->outPos = s->globalPos;
    c->distanceLimit = s->distanceLimit;
    c->rep0 = s->reps[0];
    c->rep1 = s->reps[1];
    c->rep2 = s->reps[2];
    c->rep3 = s->reps[3];
    c->state = static_cast<uint32_t>(s->state);
    c->remainLen = s->remainLen;
    const uint32_t last = c->pos == 0 ? s->properties.dictionarySize - 1 : c->pos - 1;
    c->prevByte = s->dictionary[last];
    return true;
}

// Steps 5 and 6: the final normalisation and the write-back. Every bit is
// normalised before it is decoded, so the final one only reads ahead: with
// no byte left it waits for the next call's first bit. A stream that ends
// at its last symbol (its declared size reached) needs nothing after it.
[[nodiscard]] bool FinishCall(LzmaState *s, Cursor *c, const uint8_t *input, const uint8_t *inEnd,
                              uint32_t windowLength, uint64_t *consumed) {
    if (c->range < kTopValue && c->in != inEnd) {
        c->range <<= 8;
        c->code = (c->code << 8) | *c->in++;
    }
    s->range = c->range;
    s->code = c->code;
    s->dictionaryPos = c->pos == windowLength ? 0 : c->pos;
    s->globalPos = c->outPos;
    s->distanceLimit = c->distanceLimit;
    s->reps[0] = c->rep0;
    s->reps[1] = c->rep1;
    s->reps[2] = c->rep2;
    s->reps[3] = c->rep3;
    s->state = static_cast<int32_t>(c->state);
    s->remainLen = c->remainLen;
    *consumed = static_cast<uint64_t>(c->in - input);
    return true;
}

}  // namespace

CoderResult ParseLzmaProperties(LzmaProperties *properties, const uint8_t *bytes, int32_t length) {
    if (length < 5 || bytes == nullptr)
        return CoderResult::DataError;
    const uint32_t d = bytes[0];
    if (d >= 225)
        return CoderResult::DataError;
    properties->pb = d / 45;
    properties->lp = (d % 45) / 9;
    properties->lc = (d % 45) % 9;
    const uint32_t size = LoadLe32(bytes + 1);
    properties->dictionarySize = size == 0 ? 1 : size;
    return CoderResult::Ok;
}

CoderResult LzmaDecode(LzmaState *state, const uint8_t *input, uint64_t inputSize, uint64_t *consumed,
                   uint8_t *output, uint64_t outputSize, uint64_t *produced) {
    *consumed = 0;
    *produced = 0;
    if (state->remainLen == -1)
        return CoderResult::Ok;
    const uint8_t *inEnd = input + static_cast<uint32_t>(inputSize);
    const Window window{state->dictionary, state->properties.dictionarySize, state->properties.dictionarySize, false};
    if (state->remainLen == -2)
        state->dictionary[window.length - 1] = 0;
    Cursor c;
    if (!LoadCursor(state, input, inEnd, &c))
        return CoderResult::DataError;

    uint64_t done = 0;
    while (done < outputSize && c.remainLen != -1) {
        if (c.pos == window.length)
            c.pos = 0;
        const uint32_t start = c.pos;
        uint32_t n = window.length - start;
        if (n > kCopyRun)
            n = kCopyRun;
        if (outputSize - done < n)
            n = static_cast<uint32_t>(outputSize - done);
        if (!DecodeSegment(c, window, start + n, inEnd, state->probabilities, state->properties, true))
            return CoderResult::DataError;
        const uint32_t got = c.pos - start;
        memcpy(output + done, window.bytes + start, got);
        done += got;
    }
    if (!FinishCall(state, &c, input, inEnd, window.length, consumed))
        return CoderResult::DataError;
    *produced = done;
    return CoderResult::Ok;
}

CoderResult LzmaDecodeIntoOutput(LzmaState *state, const uint8_t *input, uint64_t inputSize, uint64_t *consumed,
                             uint8_t *output, uint32_t outputSize, uint64_t *produced) {
    *consumed = 0;
    *produced = 0;
    if (state->remainLen != -2)
        return CoderResult::DataError;
    const uint8_t *inEnd = input + static_cast<uint32_t>(inputSize);
    // The output never wraps: it is as long as everything produced, and no
    // distance reaches past its start (distanceLimit <= bytes produced).
    uint32_t capacity = state->properties.dictionarySize;
    if (capacity > outputSize)
        capacity = outputSize;
    const Window window{output, outputSize, capacity, true};
    Cursor c;
    if (!LoadCursor(state, input, inEnd, &c))
        return CoderResult::DataError;
    if (outputSize != 0 && !DecodeSegment(c, window, outputSize, inEnd, state->probabilities, state->properties, true))
        return CoderResult::DataError;
    if (!FinishCall(state, &c, input, inEnd, window.length, consumed))
        return CoderResult::DataError;
    *produced = c.pos;
    return CoderResult::Ok;
}

void LzmaResetSymbolState(LzmaState *state) {
    const uint32_t count = LzmaProbabilityCount(state->properties);
    uint16_t *probs = state->probabilities;
    for (uint32_t i = 0; i < count; ++i)
        probs[i] = kProbabilityInit;
    state->reps[0] = state->reps[1] = state->reps[2] = state->reps[3] = 1;
    state->state = 0;
    state->remainLen = 0;
}

void LzmaResetWindow(LzmaState *state) {
    state->distanceLimit = 0;
    state->globalPos = 0;
}

bool LzmaStartRangeCoder(LzmaState *state, const uint8_t *bytes) {
    if (bytes[0] != 0)
        return false;
    state->range = 0xFFFFFFFFu;
    state->code = (static_cast<uint32_t>(bytes[1]) << 24) | (static_cast<uint32_t>(bytes[2]) << 16) |
                  (static_cast<uint32_t>(bytes[3]) << 8) | bytes[4];
    return true;
}

void LzmaStartStream(LzmaState *state, const uint8_t *bytes) {
    LzmaResetSymbolState(state);
    LzmaResetWindow(state);
    state->dictionaryPos = 0;
    state->range = 0xFFFFFFFFu;
    state->code = (static_cast<uint32_t>(bytes[1]) << 24) | (static_cast<uint32_t>(bytes[2]) << 16) |
                  (static_cast<uint32_t>(bytes[3]) << 8) | bytes[4];
}

namespace {

CoderResult DecodeInWindow(LzmaState *state, const LzmaWindow &window, const uint8_t *input, uint32_t inputSize,
                           bool inputEnds, uint32_t *consumed, uint8_t *copyTo, uint32_t count, uint32_t *produced) {
    *consumed = 0;
    *produced = 0;
    if (state->remainLen < 0)
        return state->remainLen == -1 ? CoderResult::Ok : CoderResult::DataError;
    const uint8_t *inEnd = input + inputSize;
    const Window w{window.bytes, window.length, window.capacity, window.neverWraps};
    Cursor c;
    c.in = input;
    c.range = state->range;
    c.code = state->code;
    c.pos = state->dictionaryPos;
    c.outPos = state->globalPos;
    c.distanceLimit = state->distanceLimit;
    c.rep0 = state->reps[0];
    c.rep1 = state->reps[1];
    c.rep2 = state->reps[2];
    c.rep3 = state->reps[3];
    c.state = static_cast<uint32_t>(state->state);
    c.remainLen = state->remainLen;
    // Nothing reachable (just after a window reset): the previous byte is 0.
    c.prevByte = c.distanceLimit == 0 ? 0 : w.bytes[(c.pos == 0 ? w.length : c.pos) - 1];

    uint32_t done = 0;
    while (done < count && c.remainLen != -1) {
        if (c.pos == w.length)
            c.pos = 0;
        const uint32_t start = c.pos;
        uint32_t n = w.length - start;
        if (copyTo != nullptr && n > kCopyRun)
            n = kCopyRun;
        if (count - done < n)
            n = count - done;
        if (!DecodeSegment(c, w, start + n, inEnd, state->probabilities, state->properties, inputEnds))
            return CoderResult::DataError;
        const uint32_t got = c.pos - start;
        if (copyTo != nullptr)
            memcpy(copyTo + done, w.bytes + start, got);
        done += got;
        if (got < n && c.remainLen != -1)
            break;  // the input piece is used up to its margin
    }
    uint64_t used = 0;
    if (!FinishCall(state, &c, input, inEnd, w.length, &used))
        return CoderResult::DataError;
    *consumed = static_cast<uint32_t>(used);
    *produced = done;
    return CoderResult::Ok;
}

}  // namespace

CoderResult LzmaDecodeInWindow(LzmaState *state, const LzmaWindow &window, const uint8_t *input, uint32_t inputSize,
                               uint32_t *consumed, uint8_t *copyTo, uint32_t count, uint32_t *produced) {
    return DecodeInWindow(state, window, input, inputSize, true, consumed, copyTo, count, produced);
}

CoderResult LzmaDecodeInWindowFromPiece(LzmaState *state, const LzmaWindow &window, const uint8_t *input,
                                        uint32_t inputSize, uint32_t *consumed, uint8_t *copyTo, uint32_t count,
                                        uint32_t *produced) {
    return DecodeInWindow(state, window, input, inputSize, false, consumed, copyTo, count, produced);
}

void LzmaAppendToWindow(LzmaState *state, const LzmaWindow &window, const uint8_t *bytes, uint32_t count) {
    uint32_t pos = state->dictionaryPos;
    uint32_t left = count;
    while (left != 0) {
        if (pos == window.length)
            pos = 0;
        uint32_t n = window.length - pos;
        if (left < n)
            n = left;
        if (window.bytes + pos != bytes)
            memcpy(window.bytes + pos, bytes, n);
        pos += n;
        bytes += n;
        left -= n;
    }
    state->dictionaryPos = pos == window.length ? 0 : pos;
    state->globalPos += count;
    const uint32_t room = window.capacity - state->distanceLimit;
    state->distanceLimit = count < room ? state->distanceLimit + count : window.capacity;
}

}  // namespace veskrd
