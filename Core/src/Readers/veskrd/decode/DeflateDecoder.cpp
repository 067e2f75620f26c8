// DeflateDecoder.cpp -- Deflate and Deflate64 decoding behind the
// StreamCoder interface.
//
// Design. One decoder serves both output disciplines: it always writes
// straight ahead into a run of bytes [out, outLimit) with the history in
// the bytes just before it. In linear output that run is the caller's buffer
// and the history is the output already produced, so matches copy from the
// caller's buffer and nothing is copied twice. With output in pieces the run
// lies in the coder's own buffer of twice the format's history; each run's
// bytes are copied to the caller's piece as soon as they are made, and when
// the buffer is full its second half moves to the front, keeping a whole
// history behind the write position.
//
// The decoder is a state machine (block header, stored block, the three code
// tables of a dynamic block, literal/length, distance, pending copy) that can
// stop and resume at every step, so input and output may come a byte at a
// time. Bits collect in a 64-bit buffer, least significant bit first; whole
// bytes that a call took but did not use are handed back when it stops for
// output room or at the end of the stream, so inputPos is exact there.
//
// Speed. Huffman codes decode through tables indexed by the next bits of the
// stream: one lookup for a code up to kLitRootBits / kDistRootBits long,
// and a second one in a subtable for longer codes. Each entry carries what
// the symbol means (literal byte, length or distance base, end of block) and
// how many bits to consume with its extra bits, so a length or distance
// costs one lookup and one shift. While at least kFastInput bytes of input
// and kFastOutput bytes of room remain, a fast loop runs without per-byte
// bounds checks: it refills the bit buffer eight bytes at a time, which
// always leaves enough bits for a whole length/distance pair (Deflate64,
// whose pairs can take 60 bits, refills once more before the distance);
// it looks the next entry up as soon as its bits are in, so table loads
// overlap the work around them; and it copies matches 16 bytes at a time
// (8 for near distances, a repeated byte for distance 1), letting the last
// chunk run past the match into room it knows is there. A match longer than
// the room left, and everything near the ends of the buffers, goes through
// a careful loop that decodes one step at a time, checking every bit and
// byte.
//
// Safety. A table entry is only trusted once the bits it stands for are in
// the buffer (a code that needs more bits than are there cannot look like a
// shorter one, whatever the missing bits are). Every distance is checked
// against the history actually behind the write position; every write is
// below outLimit, which never passes the caller's buffer, the coder's own
// buffer or the coder's total output size.
#include "DeflateDecoder.h"

#include <stddef.h>
#include <string.h>

#include "../ground/HostServices.h"
#include "WordCopy.h"

namespace veskrd {
namespace {

// ---- Table entries ----
//
//   bits  0..5   bits to consume: the code's own bits plus its extra bits
//                (a subtable pointer: the root bits)
//   bits  8..11  the code's own bits at this level (a subtable pointer: the
//                subtable's index bits)
//   bits 12..15  flags below; a length or distance entry has none
//   bits 16..31  literal byte, length base, distance base, or subtable start
constexpr uint32_t kFlagLiteral = 0x1000;
constexpr uint32_t kFlagSubtable = 0x2000;
constexpr uint32_t kFlagEnd = 0x4000;
constexpr uint32_t kFlagInvalid = 0x8000;

constexpr uint32_t kLitRootBits = 11;
constexpr uint32_t kDistRootBits = 8;
constexpr uint32_t kPrecodeRootBits = 7;  // the longest code-length code: one lookup always

// Room for the root plus every subtable a complete code can need. A
// subtable of s index bits holds a complete subtree whose deepest code is s
// bits below the root, so it holds at least s + 1 codes; with at most 288
// literal/length codes of at most 15 bits (s <= 4) the subtables take at most
// 57 * 16 + 4 entries, with 32 distance codes (s <= 7) at most 4 * 128.
constexpr uint32_t kLitTableSize = (1u << kLitRootBits) + 1024;
constexpr uint32_t kDistTableSize = (1u << kDistRootBits) + 512;
constexpr uint32_t kPrecodeTableSize = 1u << kPrecodeRootBits;

constexpr uint32_t kMaxCodeLength = 15;
constexpr uint32_t kLitSymbols = 288;
constexpr uint32_t kDistSymbols = 32;
constexpr uint32_t kPrecodeSymbols = 19;

// The fast loop runs while this much input and room remain: two eight-byte
// refills per step, and three literals or the bytes a match copy may write
// past its end (a longer match than the room allows waits for the careful
// loop).
constexpr size_t kFastInput = 16;
constexpr size_t kCopySlack = 64;
constexpr size_t kFastOutput = kCopySlack;

constexpr uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol means, without its code length (BuildTable adds that).
struct SymbolTemplates {
    uint32_t lit[kLitSymbols];
    uint32_t dist[kDistSymbols];
};

constexpr SymbolTemplates MakeTemplates(bool deflate64) {
    SymbolTemplates t{};
    for (uint32_t s = 0; s < 256; ++s)
        t.lit[s] = kFlagLiteral | (s << 16);
    t.lit[256] = kFlagEnd;
    // Lengths 3..258: codes 257..264 have no extra bits, then every four
    // codes one extra bit more, up to 284; 285 is 258 on its own.
    uint32_t base = 3;
    for (uint32_t s = 257; s < 285; ++s) {
        const uint32_t extra = s < 265 ? 0 : (s - 261) / 4;
        t.lit[s] = (base << 16) | extra;
        base += 1u << extra;
    }
    t.lit[285] = deflate64 ? ((3u << 16) | 16) : (258u << 16);
    t.lit[286] = kFlagInvalid;
    t.lit[287] = kFlagInvalid;
    // Distances 1..32,768 (Deflate64: 65,536): codes 0..3 have no extra
    // bits, then every two codes one extra bit more.
    base = 1;
    for (uint32_t s = 0; s < kDistSymbols; ++s) {
        const uint32_t extra = s < 4 ? 0 : (s - 2) / 2;
        t.dist[s] = (s < 30 || deflate64) ? ((base << 16) | extra) : kFlagInvalid;
        base += 1u << extra;
    }
    return t;
}

// The canonical code after code (len bits, stored bit-reversed as the bit
// reader sees it): one is added at the code's last bit, which is the
// highest bit of the reversed form.
inline uint32_t NextReversedCode(uint32_t code, uint32_t len) {
    uint32_t bit = 1u << (len - 1);
    while ((code & bit) != 0) {
        code ^= bit;
        bit >>= 1;
    }
    return code | bit;
}

constexpr SymbolTemplates kDeflateSymbols = MakeTemplates(false);
constexpr SymbolTemplates kDeflate64Symbols = MakeTemplates(true);
static_assert((kDeflateSymbols.lit[284] >> 16) == 227 && (kDeflateSymbols.dist[29] >> 16) == 24577,
              "length and distance bases follow the format's tables");
static_assert((kDeflate64Symbols.dist[30] >> 16) == 32769 && (kDeflate64Symbols.dist[31] >> 16) == 49153,
              "the far distance codes of the 64 KiB variant");

constexpr uint32_t kPrecodeSymbolTemplates[kPrecodeSymbols] = {
    0u << 16,  1u << 16,  2u << 16,  3u << 16,  4u << 16,  5u << 16,  6u << 16,
    7u << 16,  8u << 16,  9u << 16,  10u << 16, 11u << 16, 12u << 16, 13u << 16,
    14u << 16, 15u << 16, (16u << 16) | 2, (17u << 16) | 3, (18u << 16) | 7};

// ---- Coder state ----

enum State : uint8_t {
    kBlockHeader,
    kStoredHeader,
    kStoredCopy,
    kTableCounts,
    kPrecodeLengths,
    kCodeLengths,
    kLitLen,
    kDistance,
    kCopy,
    kDone,
    kFailed,
};

struct DeflateCoder {
    StreamCoder base;
    const SymbolTemplates *symbols;
    bool linear;
    bool deflate64;
    uint8_t state;
    bool finalBlock;
    bool fixedTables;  // the literal/length and distance tables hold the fixed codes
    uint32_t bitCount;  // valid bits in bitBuffer, at most 63
    uint64_t bitBuffer;
    uint64_t outputSize;
    uint64_t produced;
    // Output in pieces: the coder's buffer and the write position in it.
    uint8_t *window;
    uint32_t historySize;  // what a slide keeps
    uint32_t bufferSize;   // min(2 * historySize, outputSize)
    uint32_t windowPos;
    // The step in progress.
    uint32_t length;    // match bytes still to copy, or stored bytes still to copy
    uint32_t distance;  // of the pending match
    uint32_t litCount;
    uint32_t distCount;
    uint32_t precodeCount;
    uint32_t index;  // code lengths read so far
    uint8_t lengths[kLitSymbols + kDistSymbols];
    uint8_t precodeLengths[kPrecodeSymbols];
    // The literal/length table, then the distance table (one array, so the
    // fast loop reaches both from one base register).
    uint32_t tables[kLitTableSize + kDistTableSize];
    uint32_t precodeTable[kPrecodeTableSize];
};

// ---- Table building ----

// Builds the decoding table of the canonical code given by count code
// lengths (0 = symbol unused). The root has rootBits bits whatever the
// code (a fixed mask lets the fast loop index with a constant); longer
// codes go to subtables after it. Returns false when the
// lengths over-subscribe the code space, or leave part of it unused, except
// for the two incomplete sets the format allows where allowIncomplete is
// set: no code at all (every lookup then fails, consuming no bits) and a
// single code of one bit (the other bit value fails).
[[nodiscard]] bool BuildTable(uint32_t *table, uint32_t capacity, uint32_t rootBits,
                              const uint8_t *lengths, uint32_t count, const uint32_t *templates,
                              bool allowIncomplete) {
    // Counted in two halves: runs of equal lengths are common, and one
    // counter bumped over and over waits on itself each time.
    const uint32_t half = count / 2;
    uint32_t lowCount[kMaxCodeLength + 1] = {};
    uint32_t lengthCount[kMaxCodeLength + 1] = {};
    for (uint32_t s = 0; s < half; ++s) {
        ++lowCount[lengths[s]];
        ++lengthCount[lengths[half + s]];
    }
    if ((count & 1) != 0)
        ++lengthCount[lengths[count - 1]];
    for (uint32_t len = 0; len <= kMaxCodeLength; ++len)
        lengthCount[len] += lowCount[len];
    int32_t left = 1;  // unused codes at the current length
    uint32_t used = 0;
    uint32_t longest = 0;
    for (uint32_t len = 1; len <= kMaxCodeLength; ++len) {
        left = 2 * left - static_cast<int32_t>(lengthCount[len]);
        if (left < 0)
            return false;
        used += lengthCount[len];
        if (lengthCount[len] != 0)
            longest = len;
    }
    if (used == 0) {
        if (!allowIncomplete)
            return false;
        for (uint32_t k = 0; k < (1u << rootBits); ++k)
            table[k] = kFlagInvalid;
        return true;
    }
    if (left != 0 && (!allowIncomplete || used != 1 || longest != 1))
        return false;

    // Symbols in canonical order: by length, then by value.
    // Symbols in canonical order: by length, then by value. The two
    // halves fill their own places (the low half's codes of each length
    // come first), again so that equal lengths do not wait on one counter.
    uint32_t next[kMaxCodeLength + 1];
    uint32_t nextHigh[kMaxCodeLength + 1];
    next[1] = 0;
    for (uint32_t len = 1; len < kMaxCodeLength; ++len)
        next[len + 1] = next[len] + lengthCount[len];
    for (uint32_t len = 1; len <= kMaxCodeLength; ++len)
        nextHigh[len] = next[len] + lowCount[len];
    uint16_t sorted[kLitSymbols];
    for (uint32_t s = 0; s < half; ++s) {
        if (lengths[s] != 0)
            sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);
        if (lengths[half + s] != 0)
            sorted[nextHigh[lengths[half + s]]++] = static_cast<uint16_t>(half + s);
    }
    if ((count & 1) != 0 && lengths[count - 1] != 0)
        sorted[nextHigh[lengths[count - 1]]++] = static_cast<uint16_t>(count - 1);

    // The root grows from one bit: the codes of each length go to their
    // slot in a table of exactly that many bits, which then doubles (a
    // copy) so that every shorter code covers all the slots it prefixes.
    // The two first slots start as failures; in a complete code every slot
    // is written over, in the single one-bit code the other one stays.
    uint32_t code = 0;  // the current code, bit-reversed: its first bit is bit 0
    uint32_t stageBits = 1;
    table[0] = table[1] = kFlagInvalid | (1u << 8) | 1u;
    uint32_t i = 0;
    for (; i < used; ++i) {
        const uint32_t symbol = sorted[i];
        const uint32_t len = lengths[symbol];
        if (len > rootBits)
            break;
        for (; stageBits < len; ++stageBits)
            CopyBytes(table + (1u << stageBits), table, sizeof(uint32_t) << stageBits);
        table[code] = templates[symbol] + (len << 8) + len;
        --lengthCount[len];
        code = NextReversedCode(code, len);
    }
    for (; stageBits < rootBits; ++stageBits)
        CopyBytes(table + (1u << stageBits), table, sizeof(uint32_t) << stageBits);

    // Longer codes: a subtable for each root prefix they share.
    const uint32_t rootSize = 1u << rootBits;
    uint32_t free = rootSize;
    uint32_t prefix = ~0u;
    uint32_t subStart = 0;
    uint32_t subBits = 0;
    for (; i < used; ++i) {
        const uint32_t symbol = sorted[i];
        const uint32_t len = lengths[symbol];
        if ((code & (rootSize - 1)) != prefix) {
            // A new subtable, as deep as the longest code under this
            // prefix: the codes of this length and longer that are still
            // to come fill its slots in order.
            prefix = code & (rootSize - 1);
            subBits = len - rootBits;
            int32_t slots = 1 << subBits;
            for (uint32_t l = len;; ++l) {
                slots -= static_cast<int32_t>(lengthCount[l]);
                if (slots <= 0 || l == kMaxCodeLength)
                    break;
                ++subBits;
                slots <<= 1;
            }
            if (free + (1u << subBits) > capacity)
                return false;
            subStart = free;
            free += 1u << subBits;
            table[prefix] = kFlagSubtable | (subStart << 16) | (subBits << 8) | rootBits;
        }
        const uint32_t subLen = len - rootBits;
        const uint32_t entry = templates[symbol] + (subLen << 8) + subLen;
        for (uint32_t k = code >> rootBits; k < (1u << subBits); k += 1u << subLen)
            table[subStart + k] = entry;
        --lengthCount[len];
        code = NextReversedCode(code, len);
    }
    return true;
}

void LoadFixedTables(DeflateCoder *c) {
    uint8_t *l = c->lengths;
    FillBytes(l, 8, 144);
    FillBytes(l + 144, 9, 112);
    FillBytes(l + 256, 7, 24);
    FillBytes(l + 280, 8, 8);
    FillBytes(l + kLitSymbols, 5, kDistSymbols);
    // Both sets are complete; the builds cannot fail.
    const bool lit = BuildTable(c->tables, kLitTableSize, kLitRootBits, l, kLitSymbols,
                                c->symbols->lit, false);
    const bool dist = BuildTable((c->tables + kLitTableSize), kDistTableSize, kDistRootBits, l + kLitSymbols,
                                 kDistSymbols, c->symbols->dist, false);
    (void)lit;
    (void)dist;
    c->fixedTables = true;
}

// ---- Decoding ----

enum class Stop : uint8_t { NeedInput, OutputFull, StreamEnd, DataError };

// The buffers of one run: input [in, inEnd), room [out, outLimit), history
// from histStart up to out, and capLeft bytes of the coder's total output
// still allowed from outStart on.
struct Cursor {
    const uint8_t *in;
    const uint8_t *inEnd;
    bool inputEnd;
    uint8_t *outStart;
    uint8_t *out;
    uint8_t *outLimit;
    const uint8_t *histStart;
    uint64_t capLeft;
};

// A lookup with the subtable step resolved: the final entry, the bits of the
// code and the bits of code and extra bits together.
struct Lookup {
    uint32_t entry;
    uint32_t codeBits;
    uint32_t totalBits;
};

inline Lookup Peek(const uint32_t *table, uint32_t rootBits, uint64_t bits) {
    uint32_t e = table[bits & ((1u << rootBits) - 1)];
    uint32_t pre = 0;
    if ((e & kFlagSubtable) != 0) {
        pre = e & 63;
        e = table[(e >> 16) + (static_cast<uint32_t>(bits >> pre) & ((1u << ((e >> 8) & 15)) - 1))];
    }
    return {e, pre + ((e >> 8) & 15), pre + (e & 63)};
}

inline uint32_t ExtraValue(const Lookup &l, uint64_t bits) {
    return static_cast<uint32_t>(bits >> l.codeBits) & ((1u << (l.totalBits - l.codeBits)) - 1);
}

// Copies a match of length (3 or more) bytes from distance (1..out -
// history) back, writing up to kCopySlack bytes past its end.
inline __attribute__((always_inline)) void CopyMatchFast(uint8_t *out, uint32_t distance, uint32_t length) {
    uint8_t *dst = out;
    const uint8_t *src = out - distance;
    uint8_t *const end = out + length;
    if (distance >= 16) {
        // No chunk reads a byte this copy has still to write. Most matches
        // are short: the first 32 bytes go without a test.
        Copy16(dst, src);
        Copy16(dst + 16, src + 16);
        Copy16(dst + 32, src + 32);
        Copy16(dst + 48, src + 48);
        dst += 64;
        src += 64;
        while (dst < end) {
            Copy16(dst, src);
            dst += 16;
            src += 16;
        }
    } else if (distance >= 8) {
        // Each word reads only bytes written before it.
        Copy8(dst, src);
        Copy8(dst + 8, src + 8);
        dst += 16;
        src += 16;
        while (dst < end) {
            Copy8(dst, src);
            dst += 8;
            src += 8;
        }
    } else if (distance == 1) {
        const uint64_t word = 0x0101010101010101ull * *src;
        do {
            memcpy(dst, &word, 8);
            memcpy(dst + 8, &word, 8);
            dst += 16;
        } while (dst < end);
    } else {
        // Each word is right in its first distance bytes, which is as far
        // as the next word starts.
        do {
            Copy8(dst, src);
            dst += distance;
            src += distance;
        } while (dst < end);
    }
}

// The fast loop: runs while the margins hold and the block goes on. Returns
// false on a damaged stream. Leaves with the state changed (end of block,
// or a Deflate64 match too long for the room, left pending) or with a
// margin reached.
//
// Bit budget. A refill leaves at least 56 bits. The loop looks up the next
// literal/length entry as soon as the bits for it are in (at least
// kLitRootBits of them, which makes the root entry right; a subtable step
// waits for the refill at the top), so the table load overlaps the work
// that follows: up to three literals per refill (15 bits each at most),
// or a length (at most 15 + 5 bits, Deflate64 15 + 16) and a distance (at
// most 15 + 13 bits, Deflate64 15 + 14, after a second refill).
struct FastArgs {
    const uint8_t *in;
    const uint8_t *inEnd;
    uint8_t *out;
    uint8_t *outLimit;
    const uint8_t *histStart;
    uint64_t bits;
    uint32_t count;
};

template <bool kDeflate64>
__attribute__((noinline)) bool FastLoop(DeflateCoder *c, FastArgs &a) {
    const uint8_t *in = a.in;
    uint8_t *out = a.out;
    uint64_t bits = a.bits;
    uint32_t count = a.count;
    const uint8_t *const inFast = a.inEnd - kFastInput;
    uint8_t *const outFast = a.outLimit - kFastOutput;
    const uint8_t *const histStart = a.histStart;
    // Both tables sit at fixed places in the coder and have fixed root
    // sizes: one base register and constant masks reach them.
    const uint32_t *const lit = c->tables;
    constexpr uint32_t litMask = (1u << kLitRootBits) - 1;
    constexpr uint32_t distMask = (1u << kDistRootBits) - 1;
    bool ok = true;

    // Eight bytes in, as many whole bytes kept as fit: afterwards at least
    // 56 bits are valid. Bits above the count hold the start of the next
    // byte, which the next refill ORs in again unchanged.
    //
    // Only the low byte of count matters here: consuming an entry's bits
    // subtracts the whole entry, whose low byte is the bit count (below 64,
    // so the low byte never borrows) and whose other bits only disturb the
    // high bytes. That saves masking the entry on every symbol.
#define DEFLATE_REFILL()                                         \
    do {                                                         \
        bits |= Load64(in) << static_cast<uint8_t>(count);       \
        in += 7 - ((count >> 3) & 7);                            \
        count |= 56;                                             \
    } while (0)
#define DEFLATE_CONSUME(entry)                \
    do {                                      \
        bits >>= static_cast<uint8_t>(entry); \
        count -= (entry);                     \
    } while (0)

    if (in > inFast || out > outFast)
        return true;
    // At the top of every round at least 56 bits are in and e is the root
    // entry for them. A round refills twice more (a match: after its length
    // and after its distance), which stays within the input only when the
    // round starts at or before inFast; this first refill can move up to 7
    // bytes on when few bits were left, so the bound is checked after it.
    DEFLATE_REFILL();
    if (in > inFast) {
        a.in = in;
        a.bits = bits;
        a.count = count & 63;
        return true;
    }
    uint32_t e = lit[bits & litMask];
    do {
        if ((e & kFlagLiteral) != 0) {
        literal:
            DEFLATE_CONSUME(e);
            *out++ = static_cast<uint8_t>(e >> 16);
            e = lit[bits & litMask];
            if ((e & kFlagLiteral) != 0) {
                DEFLATE_CONSUME(e);
                *out++ = static_cast<uint8_t>(e >> 16);
                e = lit[bits & litMask];
                if ((e & kFlagLiteral) != 0) {
                    DEFLATE_CONSUME(e);
                    *out++ = static_cast<uint8_t>(e >> 16);
                    e = lit[bits & litMask];
                }
            }
            DEFLATE_REFILL();
            continue;
        }
        if (__builtin_expect((e & (kFlagSubtable | kFlagEnd | kFlagInvalid)) != 0, 0)) {
            if ((e & kFlagSubtable) != 0) {
                DEFLATE_CONSUME(e);
                e = lit[(e >> 16) + (static_cast<uint32_t>(bits) & ((1u << ((e >> 8) & 15)) - 1))];
                if ((e & kFlagLiteral) != 0)
                    goto literal;
            }
            if ((e & kFlagInvalid) != 0) {
                ok = false;
                break;
            }
            if ((e & kFlagEnd) != 0) {
                DEFLATE_CONSUME(e);
                c->state = c->finalBlock ? kDone : kBlockHeader;
                break;
            }
        }
        uint64_t saved = bits;
        DEFLATE_CONSUME(e);
        // A length or distance entry has no flags: its byte 1 is the code's
        // length alone.
        const uint32_t length = (e >> 16) + ((static_cast<uint32_t>(saved) & ((1u << static_cast<uint8_t>(e)) - 1)) >>
                                             static_cast<uint8_t>(e >> 8));
        // Deflate64 refills before the distance lookup (its length can take
        // 31 bits), Deflate while the lookup is under way: the refill's OR
        // then stays off the chain from one entry to the next.
        if (kDeflate64)
            DEFLATE_REFILL();
        uint32_t d = lit[kLitTableSize + (bits & distMask)];
        if (!kDeflate64)
            DEFLATE_REFILL();
        if (__builtin_expect((d & (kFlagSubtable | kFlagInvalid)) != 0, 0)) {
            if ((d & kFlagInvalid) != 0) {
                ok = false;
                break;
            }
            DEFLATE_CONSUME(d);
            d = lit[kLitTableSize + (d >> 16) + (static_cast<uint32_t>(bits) & ((1u << ((d >> 8) & 15)) - 1))];
            if ((d & kFlagInvalid) != 0) {
                ok = false;
                break;
            }
        }
        saved = bits;
        DEFLATE_CONSUME(d);
        // At least 27 bits left: enough for the next root entry.
        e = lit[bits & litMask];
        const uint32_t distance =
            (d >> 16) + ((static_cast<uint32_t>(saved) & ((1u << static_cast<uint8_t>(d)) - 1)) >>
                         static_cast<uint8_t>(d >> 8));
        if (__builtin_expect(distance > static_cast<size_t>(out - histStart), 0)) {
            ok = false;
            break;
        }
        if (__builtin_expect(length > static_cast<size_t>(a.outLimit - out) - kCopySlack, 0)) {
            c->length = length;
            c->distance = distance;
            c->state = kCopy;
            break;
        }
        DEFLATE_REFILL();
        CopyMatchFast(out, distance, length);
        out += length;
    } while (in <= inFast && out <= outFast);
#undef DEFLATE_REFILL
#undef DEFLATE_CONSUME
    a.in = in;
    a.out = out;
    a.bits = bits;
    a.count = count & 63;
    return ok;
}

// Decodes from cur until the input runs out, the room runs out, the stream
// ends or a check fails.
template <bool kDeflate64>
Stop Run(DeflateCoder *c, Cursor &cur) {
    const uint8_t *in = cur.in;
    const uint8_t *const inEnd = cur.inEnd;
    uint8_t *out = cur.out;
    uint8_t *const outLimit = cur.outLimit;
    uint64_t bits = c->bitBuffer;
    uint32_t count = c->bitCount;
    Stop stop = Stop::NeedInput;

    // A word at a time while eight bytes are left, then byte by byte:
    // either way at least 56 bits are in afterwards when the input has them.
#define DEFLATE_REFILL_CAREFUL()                                      \
    do {                                                            \
        if (static_cast<size_t>(inEnd - in) >= 8) {                 \
            bits |= Load64(in) << count;                            \
            in += (63 - count) >> 3;                                \
            count |= 56;                                            \
        } else {                                                    \
            while (count <= 55 && in != inEnd) {                    \
                bits |= static_cast<uint64_t>(*in++) << count;      \
                count += 8;                                         \
            }                                                       \
        }                                                           \
    } while (0)
#define DEFLATE_CONSUME(n)  \
    do {                    \
        bits >>= (n);       \
        count -= (n);       \
    } while (0)

    for (;;) {
        switch (c->state) {
        case kBlockHeader: {
            DEFLATE_REFILL_CAREFUL();
            if (count < 3)
                goto needInput;
            c->finalBlock = (bits & 1) != 0;
            const uint32_t type = static_cast<uint32_t>(bits >> 1) & 3;
            DEFLATE_CONSUME(3);
            if (type == 0) {
                c->state = kStoredHeader;
            } else if (type == 1) {
                if (!c->fixedTables)
                    LoadFixedTables(c);
                c->state = kLitLen;
            } else if (type == 2) {
                c->state = kTableCounts;
            } else {
                goto dataError;
            }
            break;
        }

        case kStoredHeader: {
            // The rest of the current byte is padding (bits come in whole
            // bytes, so the count's low three bits are that rest).
            const uint32_t pad = count & 7;
            DEFLATE_CONSUME(pad);
            DEFLATE_REFILL_CAREFUL();
            if (count < 32)
                goto needInput;
            const uint32_t len = static_cast<uint32_t>(bits) & 0xFFFF;
            const uint32_t nlen = static_cast<uint32_t>(bits >> 16) & 0xFFFF;
            if (len != (~nlen & 0xFFFF))
                goto dataError;
            if (len > cur.capLeft - static_cast<uint64_t>(out - cur.outStart))
                goto dataError;
            DEFLATE_CONSUME(32);
            c->length = len;
            c->state = kStoredCopy;
            break;
        }

        case kStoredCopy: {
            // Byte aligned here. Bytes already in the bit buffer come first.
            bits &= (1ull << count) - 1;
            while (c->length != 0) {
                if (out == outLimit) {
                    stop = Stop::OutputFull;
                    goto leave;
                }
                if (count != 0) {
                    *out++ = static_cast<uint8_t>(bits);
                    DEFLATE_CONSUME(8);
                    --c->length;
                    continue;
                }
                if (in == inEnd)
                    goto needInput;
                size_t n = static_cast<size_t>(inEnd - in);
                if (n > c->length)
                    n = c->length;
                if (n > static_cast<size_t>(outLimit - out))
                    n = static_cast<size_t>(outLimit - out);
                memcpy(out, in, n);
                out += n;
                in += n;
                c->length -= static_cast<uint32_t>(n);
            }
            c->state = c->finalBlock ? kDone : kBlockHeader;
            break;
        }

        case kTableCounts: {
            DEFLATE_REFILL_CAREFUL();
            if (count < 14)
                goto needInput;
            c->litCount = 257 + (static_cast<uint32_t>(bits) & 31);
            c->distCount = 1 + (static_cast<uint32_t>(bits >> 5) & 31);
            c->precodeCount = 4 + (static_cast<uint32_t>(bits >> 10) & 15);
            DEFLATE_CONSUME(14);
            if (c->litCount > 286 || c->distCount > (kDeflate64 ? 32u : 30u))
                goto dataError;
            FillBytes(c->precodeLengths, 0, kPrecodeSymbols);
            c->index = 0;
            c->state = kPrecodeLengths;
            break;
        }

        case kPrecodeLengths: {
            while (c->index < c->precodeCount) {
                DEFLATE_REFILL_CAREFUL();
                if (count < 3)
                    goto needInput;
                c->precodeLengths[kPrecodeOrder[c->index++]] = static_cast<uint8_t>(bits & 7);
                DEFLATE_CONSUME(3);
            }
            if (!BuildTable(c->precodeTable, kPrecodeTableSize, kPrecodeRootBits,
                            c->precodeLengths, kPrecodeSymbols, kPrecodeSymbolTemplates, false))
                goto dataError;
            c->index = 0;
            c->state = kCodeLengths;
            break;
        }

        case kCodeLengths: {
            const uint32_t total = c->litCount + c->distCount;
            constexpr uint32_t mask = (1u << kPrecodeRootBits) - 1;
            while (c->index < total) {
                DEFLATE_REFILL_CAREFUL();
                const uint32_t e = c->precodeTable[bits & mask];
                const uint32_t n = e & 63;
                if (n > count)
                    goto needInput;
                const uint32_t codeBits = (e >> 8) & 15;
                const uint32_t extra = (static_cast<uint32_t>(bits) & ((1u << n) - 1)) >> codeBits;
                const uint32_t symbol = e >> 16;
                DEFLATE_CONSUME(n);
                if (symbol < 16) {
                    c->lengths[c->index++] = static_cast<uint8_t>(symbol);
                    continue;
                }
                uint32_t repeat;
                uint8_t value = 0;
                if (symbol == 16) {
                    if (c->index == 0)
                        goto dataError;
                    value = c->lengths[c->index - 1];
                    repeat = 3 + extra;
                } else if (symbol == 17) {
                    repeat = 3 + extra;
                } else {
                    repeat = 11 + extra;
                }
                if (repeat > total - c->index)
                    goto dataError;
                FillBytes(c->lengths + c->index, value, repeat);
                c->index += repeat;
            }
            // A block needs its end code; the distance code may be empty
            // (a block of literals) or a single one-bit code.
            if (c->lengths[256] == 0)
                goto dataError;
            if (!BuildTable(c->tables, kLitTableSize, kLitRootBits, c->lengths, c->litCount,
                            c->symbols->lit, true) ||
                !BuildTable((c->tables + kLitTableSize), kDistTableSize, kDistRootBits, c->lengths + c->litCount,
                            c->distCount, c->symbols->dist, true))
                goto dataError;
            c->fixedTables = false;
            c->state = kLitLen;
            break;
        }

        case kLitLen: {
            if (static_cast<size_t>(inEnd - in) >= kFastInput && static_cast<size_t>(outLimit - out) >= kFastOutput) {
                FastArgs a{in, inEnd, out, outLimit, cur.histStart, bits, count};
                const bool ok = FastLoop<kDeflate64>(c, a);
                in = a.in;
                out = a.out;
                bits = a.bits;
                count = a.count;
                if (!ok)
                    goto dataError;
                break;
            }
            DEFLATE_REFILL_CAREFUL();
            const Lookup l = Peek(c->tables, kLitRootBits, bits);
            if ((l.entry & kFlagInvalid) != 0) {
                if (l.codeBits > count)
                    goto needInput;
                goto dataError;
            }
            if (l.totalBits > count)
                goto needInput;
            if ((l.entry & kFlagLiteral) != 0) {
                if (out == outLimit) {
                    if (cur.capLeft == static_cast<uint64_t>(out - cur.outStart))
                        goto dataError;  // one byte more than the coder's output size
                    stop = Stop::OutputFull;
                    goto leave;
                }
                *out++ = static_cast<uint8_t>(l.entry >> 16);
                DEFLATE_CONSUME(l.totalBits);
                break;
            }
            if ((l.entry & kFlagEnd) != 0) {
                DEFLATE_CONSUME(l.totalBits);
                c->state = c->finalBlock ? kDone : kBlockHeader;
                break;
            }
            c->length = (l.entry >> 16) + ExtraValue(l, bits);
            DEFLATE_CONSUME(l.totalBits);
            c->state = kDistance;
            break;
        }

        case kDistance: {
            DEFLATE_REFILL_CAREFUL();
            const Lookup l = Peek((c->tables + kLitTableSize), kDistRootBits, bits);
            if ((l.entry & kFlagInvalid) != 0) {
                if (l.codeBits > count)
                    goto needInput;
                goto dataError;
            }
            if (l.totalBits > count)
                goto needInput;
            c->distance = (l.entry >> 16) + ExtraValue(l, bits);
            DEFLATE_CONSUME(l.totalBits);
            c->state = kCopy;
            break;
        }

        case kCopy: {
            if (c->distance > static_cast<size_t>(out - cur.histStart) ||
                c->length > cur.capLeft - static_cast<uint64_t>(out - cur.outStart))
                goto dataError;
            size_t n = static_cast<size_t>(outLimit - out);
            if (n == 0) {
                stop = Stop::OutputFull;
                goto leave;
            }
            if (n > c->length)
                n = c->length;
            const uint8_t *src = out - c->distance;
            for (size_t i = 0; i < n; ++i)
                out[i] = src[i];
            out += n;
            c->length -= static_cast<uint32_t>(n);
            if (c->length == 0)
                c->state = kLitLen;
            break;
        }

        case kDone:
            stop = Stop::StreamEnd;
            goto leave;

        default:
            stop = Stop::DataError;
            goto leave;
        }
    }

needInput:
    if (!cur.inputEnd) {
        stop = Stop::NeedInput;
        goto leave;
    }
    // The stream stops short of its final block.
dataError:
    c->state = kFailed;
    stop = Stop::DataError;
leave:
#undef DEFLATE_REFILL_CAREFUL
#undef DEFLATE_CONSUME
    cur.in = in;
    cur.out = out;
    c->bitBuffer = bits;
    c->bitCount = count;
    return stop;
}

template <bool kDeflate64>
CoderResult Code(StreamCoder *base, CoderIo *io) {
    DeflateCoder *c = reinterpret_cast<DeflateCoder *>(base);
    if (c->state == kDone)
        return CoderResult::StreamEnd;
    if (c->state == kFailed)
        return CoderResult::DataError;

    const size_t inPos = io->inputPos < io->inputSize ? io->inputPos : io->inputSize;
    size_t outPos = io->outputPos < io->outputSize ? io->outputPos : io->outputSize;
    Cursor cur;
    cur.in = io->input + inPos;
    cur.inEnd = io->input + io->inputSize;
    cur.inputEnd = io->inputEnd;
    Stop stop;
    if (c->linear) {
        // The caller's buffer is the window: the history is the output
        // produced so far, right before outPos.
        uint8_t *const outStart = io->output + outPos;
        const size_t room = io->outputSize - outPos;
        const uint64_t capLeft = c->outputSize - c->produced;
        const uint64_t history = c->produced < outPos ? c->produced : outPos;
        cur.outStart = cur.out = outStart;
        cur.outLimit = outStart + (capLeft < room ? static_cast<size_t>(capLeft) : room);
        cur.histStart = outStart - history;
        cur.capLeft = capLeft;
        stop = Run<kDeflate64>(c, cur);
        const size_t n = static_cast<size_t>(cur.out - outStart);
        c->produced += n;
        outPos += n;
    } else {
        for (;;) {
            if (c->windowPos == c->bufferSize && c->produced < c->outputSize) {
                // Full (which needs more output than the buffer holds, so
                // it is twice the history long): keep the second half.
                memcpy(c->window, c->window + c->historySize, c->historySize);
                c->windowPos = c->historySize;
            }
            uint8_t *const segment = c->window + c->windowPos;
            const uint64_t capLeft = c->outputSize - c->produced;
            size_t span = c->bufferSize - c->windowPos;
            if (span > io->outputSize - outPos)
                span = io->outputSize - outPos;
            if (span > capLeft)
                span = static_cast<size_t>(capLeft);
            cur.outStart = cur.out = segment;
            cur.outLimit = segment + span;
            cur.histStart = c->window;
            cur.capLeft = capLeft;
            stop = Run<kDeflate64>(c, cur);
            const size_t n = static_cast<size_t>(cur.out - segment);
            CopyBytes(io->output + outPos, segment, n);
            outPos += n;
            c->windowPos += static_cast<uint32_t>(n);
            c->produced += n;
            if (stop != Stop::OutputFull || outPos == io->outputSize || c->produced == c->outputSize)
                break;
        }
    }
    io->outputPos = outPos;

    const uint8_t *in = cur.in;
    if (stop == Stop::OutputFull || stop == Stop::StreamEnd) {
        // Whole bytes this call took into the bit buffer but did not use go
        // back, so the input position is exact where the stream ends.
        size_t back = c->bitCount >> 3;
        if (back > static_cast<size_t>(in - (io->input + inPos)))
            back = static_cast<size_t>(in - (io->input + inPos));
        in -= back;
        c->bitCount -= static_cast<uint32_t>(back * 8);
    }
    c->bitBuffer &= (1ull << c->bitCount) - 1;
    io->inputPos = static_cast<size_t>(in - io->input);

    switch (stop) {
    case Stop::NeedInput:
    case Stop::OutputFull:
        return CoderResult::Ok;
    case Stop::StreamEnd:
        if (c->produced != c->outputSize) {
            c->state = kFailed;  // the stream ended short of the output size
            return CoderResult::DataError;
        }
        return CoderResult::StreamEnd;
    case Stop::DataError:
        break;
    }
    return CoderResult::DataError;
}

void Destroy(StreamCoder *base) {
    DeflateCoder *c = reinterpret_cast<DeflateCoder *>(base);
    HostContext *host = c->base.host;
    if (c->window != nullptr)
        HostRelease(host, c->window);
    HostRelease(host, c);
}

constexpr StreamCoderOps kDeflateOps = {&Code<false>, &Destroy};
constexpr StreamCoderOps kDeflate64Ops = {&Code<true>, &Destroy};

CoderResult Create(const CoderSetup &setup, StreamCoder **coder, bool deflate64) {
    *coder = nullptr;
    DeflateCoder *c = static_cast<DeflateCoder *>(HostAllocate(setup.host, sizeof(DeflateCoder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    FillBytes(c, 0, offsetof(DeflateCoder, lengths));
    c->base.ops = deflate64 ? &kDeflate64Ops : &kDeflateOps;
    c->base.host = setup.host;
    c->symbols = deflate64 ? &kDeflate64Symbols : &kDeflateSymbols;
    c->linear = setup.linearOutput;
    c->deflate64 = deflate64;
    c->state = kBlockHeader;
    c->outputSize = setup.outputSize;
    if (!setup.linearOutput) {
        c->historySize = deflate64 ? 65536u : 32768u;
        const uint64_t twice = 2ull * c->historySize;
        c->bufferSize = static_cast<uint32_t>(setup.outputSize < twice ? setup.outputSize : twice);
        if (c->bufferSize != 0) {
            c->window = static_cast<uint8_t *>(HostAllocate(setup.host, c->bufferSize));
            if (c->window == nullptr) {
                HostRelease(setup.host, c);
                return CoderResult::OutOfMemory;
            }
        }
    }
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace

CoderResult CreateDeflateCoder(const CoderSetup &setup, StreamCoder **coder) { return Create(setup, coder, false); }

uint64_t DeflateCoderMemory(const uint8_t *, uint32_t, uint64_t outputSize) {
    return sizeof(DeflateCoder) + (outputSize < 65536u ? outputSize : 65536u);
}

uint64_t Deflate64CoderMemory(const uint8_t *, uint32_t, uint64_t outputSize) {
    return sizeof(DeflateCoder) + (outputSize < 131072u ? outputSize : 131072u);
}

CoderResult CreateDeflate64Coder(const CoderSetup &setup, StreamCoder **coder) { return Create(setup, coder, true); }

}  // namespace veskrd
