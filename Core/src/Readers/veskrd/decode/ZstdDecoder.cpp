// ZstdDecoder.cpp -- Zstandard decoding behind the StreamCoder interface.
//
// Design. The coder is a state machine over the frame layer (magic, frame
// header, skippable frames, block headers, checksum) that takes its fields a
// byte at a time when it must, so input may come in pieces of any size. A
// block is the unit of work: a raw or RLE block streams straight through; a
// compressed block is decoded whole, from the caller's input where all its
// bytes are there at once and from a gathered copy otherwise.
//
// Where output goes. Every block writes straight ahead into one run of bytes
// with the frame's history in the bytes before it:
//   - linear output with room for the whole block: the caller's buffer, whose
//     earlier bytes are the history;
//   - linear output with less room: a staging buffer of one block, whose
//     history is the caller's buffer up to the output position (the "older
//     segment"); the block is then handed out as room comes;
//   - output in pieces: the coder's window buffer of W + 2 blocks (W the
//     frame's window, capped by what is left of the output). A block starts
//     at the write position unless fewer than one block of room is left, in
//     which case writing restarts at the buffer's front and the bytes before
//     that point become the older segment. The buffer is sized so that the
//     last W bytes before any write position, and every byte a block (with
//     its copy slack) writes, never overlap.
// A match whose source lies in the current segment is one forward copy; one
// that reaches into the older segment copies that part first, then goes on
// from the segment's start.
//
// Speed. Literals decode with one 2,048-entry table (11 bits, the longest code
// the format allows) giving symbol and length; runs of 1,024 literals and
// more use a second table that gives two symbols a lookup where both codes
// fit in the 11 bits, written in runs from the codes in table order. The four
// streams decode interleaved, counted in safe rounds, with a marker bit in
// each stream's word in place of a bit count. Sequences decode from tables
// that carry, per state, the code's base value and extra bits with the next
// state's base and bit count, the three tables in one array; the loop points
// at the current cells and loads each field where it is needed, and runs
// each sequence as it is decoded. Its critical path is the chain through the
// bit stream (cells, bits, reload, next cells), so a sequence's three extra
// fields come in one read and its three state updates in another.
// Backward bit streams are read from a 64-bit word that is refilled after
// each sequence (or every four symbols), which always leaves enough bits for
// what follows. Literal and match copies move 16 (or 8) bytes at a time and
// may run up to kSlack bytes past their end while that stays inside the run;
// near the end they go byte by byte. The block decoder is compiled twice,
// portable and for BMI2 (shifts by any register, bzhi, tzcnt), and one slot
// picks the form from the processor's features on the first block.
//
// Safety. Every size read from the stream is checked against what holds it
// before it is used: literal sizes against the block maximum and the output
// left, stream sizes against the block, sequences against the block's room
// and the history behind the write position, and the literals they take
// against those decoded once the block is done (a sequence never advances
// its literals by more than its output, so they cannot leave their buffer
// before that). Table indexes are in range by construction (a state's next
// base plus its bits never reaches the table's size), and a bit stream read
// past its start yields harmless bits and then fails its final check.
//
// The bit readers' functions are always inlined: a reader whose address
// reaches a call stays in memory, and every byte the copies store could then
// change it, so it would be reloaded after each one.
#include "ZstdDecoder.h"

#include <stddef.h>

#include "../ground/CpuFeatures.h"
#include "../ground/HostServices.h"
#include "WordCopy.h"

namespace veskrd {
namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;  // the low 4 bits are free
constexpr uint32_t kMaxBlock = 128 * 1024;
constexpr size_t kSlack = 32;  // how far a wild copy may write past its end
constexpr uint32_t kHufLog = 11;
constexpr uint32_t kHufSize = 1u << kHufLog;
constexpr uint32_t kMaxLlLog = 9, kMaxMlLog = 9, kMaxOfLog = 8;
constexpr uint32_t kMaxLlCode = 35, kMaxMlCode = 52, kMaxOfCode = 31;

inline uint32_t HighBit(uint64_t v) { return 63u - static_cast<uint32_t>(__builtin_clzll(v)); }

// ---- XXH64 ----

constexpr uint64_t kP1 = 11400714785074694791ull;
constexpr uint64_t kP2 = 14029467366897019727ull;
constexpr uint64_t kP3 = 1609587929392839161ull;
constexpr uint64_t kP4 = 9650029242287828579ull;
constexpr uint64_t kP5 = 2870177450012600261ull;

inline uint64_t Rotl(uint64_t x, uint32_t r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t XxRound(uint64_t acc, uint64_t lane) { return Rotl(acc + lane * kP2, 31) * kP1; }
inline uint64_t XxMerge(uint64_t h, uint64_t v) { return (h ^ XxRound(0, v)) * kP1 + kP4; }

struct Xxh64State {
    uint64_t v[4];
    uint64_t total;
    uint64_t seed;
    uint8_t buffer[32];
    uint32_t buffered;
};

void XxhInit(Xxh64State *s, uint64_t seed) {
    s->v[0] = seed + kP1 + kP2;
    s->v[1] = seed + kP2;
    s->v[2] = seed;
    s->v[3] = seed - kP1;
    s->total = 0;
    s->seed = seed;
    s->buffered = 0;
}

inline void XxStripe(Xxh64State *s, const uint8_t *p) {
    s->v[0] = XxRound(s->v[0], Load64(p));
    s->v[1] = XxRound(s->v[1], Load64(p + 8));
    s->v[2] = XxRound(s->v[2], Load64(p + 16));
    s->v[3] = XxRound(s->v[3], Load64(p + 24));
}

void XxhUpdate(Xxh64State *s, const uint8_t *p, size_t n) {
    s->total += n;
    if (s->buffered != 0) {
        size_t take = 32 - s->buffered;
        if (take > n)
            take = n;
        __builtin_memcpy(s->buffer + s->buffered, p, take);
        s->buffered += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        if (s->buffered < 32)
            return;
        XxStripe(s, s->buffer);
        s->buffered = 0;
    }
    for (; n >= 32; p += 32, n -= 32)
        XxStripe(s, p);
    if (n != 0)
        __builtin_memcpy(s->buffer, p, n);
    s->buffered = static_cast<uint32_t>(n);
}

uint64_t XxhDigest(const Xxh64State *s) {
    uint64_t h;
    if (s->total >= 32) {
        h = Rotl(s->v[0], 1) + Rotl(s->v[1], 7) + Rotl(s->v[2], 12) + Rotl(s->v[3], 18);
        for (uint32_t k = 0; k < 4; ++k)
            h = XxMerge(h, s->v[k]);
    } else {
        h = s->seed + kP5;
    }
    h += s->total;
    const uint8_t *p = s->buffer;
    uint32_t n = s->buffered;
    for (; n >= 8; p += 8, n -= 8)
        h = Rotl(h ^ XxRound(0, Load64(p)), 27) * kP1 + kP4;
    if (n >= 4) {
        h = Rotl(h ^ (static_cast<uint64_t>(LoadLe32(p)) * kP1), 23) * kP2 + kP3;
        p += 4;
        n -= 4;
    }
    for (; n != 0; ++p, --n)
        h = Rotl(h ^ (*p * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

// ---- Backward bit streams ----
//
// The stream is read from its last byte towards its first. word holds the
// bits still to read at its top: it is loaded from the 8 bytes at ptr (for a
// stream shorter than 8 bytes, from its bytes below as many high bytes
// already taken) and shifted left by the bits taken since, so a read is one
// shift of word and its update another. consumed counts the bits taken from
// the 8 bytes at ptr; the stream is used up exactly when ptr is at its start
// and consumed is 64. Past that, reads give zeros and consumed goes above
// 64, which the final check refuses.

struct BackBits {
    uint64_t word;
    uint32_t consumed;
    const uint8_t *ptr;
    const uint8_t *start;
};

[[nodiscard]] inline __attribute__((always_inline)) bool BackInit(BackBits *b, const uint8_t *p, size_t n) {
    if (n == 0 || p[n - 1] == 0)
        return false;  // no end mark
    b->start = p;
    uint64_t w;
    if (n >= 8) {
        b->ptr = p + n - 8;
        w = Load64(b->ptr);
        b->consumed = 0;
    } else {
        b->ptr = p;
        w = 0;
        for (size_t i = 0; i < n; ++i)
            w |= static_cast<uint64_t>(p[i]) << (8 * i);
        b->consumed = static_cast<uint32_t>(8 * (8 - n));
    }
    b->consumed += static_cast<uint32_t>(__builtin_clz(p[n - 1])) - 23;
    b->word = b->consumed < 64 ? w << b->consumed : 0;
    return true;
}

// n bits (0 to 57), most significant first.
inline __attribute__((always_inline)) uint64_t BackRead(BackBits *b, uint32_t n) {
    const uint64_t v = (b->word >> 1) >> (~n & 63);  // 63 - n, as one instruction
    b->word <<= n;
    b->consumed += n;
    return v;
}

// The same read for the sequence loop, by rotation: the bits read come
// round to the bottom of the word, where a mask keeps them, so a read is
// one rotate and one masking load where the shifts take a count register
// each. The bits rotated in below are never read: the loop reloads before a
// word's loaded bits run out, and past the stream's start (where the shift
// would give zeros) they are as harmless as any other value the final check
// refuses.
constexpr uint64_t kLowMask[58] = {
#define VESK_MASK(n) ((1ull << (n)) - 1)
    VESK_MASK(0),  VESK_MASK(1),  VESK_MASK(2),  VESK_MASK(3),  VESK_MASK(4),  VESK_MASK(5),  VESK_MASK(6),
    VESK_MASK(7),  VESK_MASK(8),  VESK_MASK(9),  VESK_MASK(10), VESK_MASK(11), VESK_MASK(12), VESK_MASK(13),
    VESK_MASK(14), VESK_MASK(15), VESK_MASK(16), VESK_MASK(17), VESK_MASK(18), VESK_MASK(19), VESK_MASK(20),
    VESK_MASK(21), VESK_MASK(22), VESK_MASK(23), VESK_MASK(24), VESK_MASK(25), VESK_MASK(26), VESK_MASK(27),
    VESK_MASK(28), VESK_MASK(29), VESK_MASK(30), VESK_MASK(31), VESK_MASK(32), VESK_MASK(33), VESK_MASK(34),
    VESK_MASK(35), VESK_MASK(36), VESK_MASK(37), VESK_MASK(38), VESK_MASK(39), VESK_MASK(40), VESK_MASK(41),
    VESK_MASK(42), VESK_MASK(43), VESK_MASK(44), VESK_MASK(45), VESK_MASK(46), VESK_MASK(47), VESK_MASK(48),
    VESK_MASK(49), VESK_MASK(50), VESK_MASK(51), VESK_MASK(52), VESK_MASK(53), VESK_MASK(54), VESK_MASK(55),
    VESK_MASK(56), VESK_MASK(57),
#undef VESK_MASK
};

inline __attribute__((always_inline)) uint64_t BackReadRotating(BackBits *b, uint32_t n) {
    b->word = (b->word << n) | (b->word >> ((64 - n) & 63));
    b->consumed += n;
    return b->word & kLowMask[n];
}

// The sequence loop's read: by rotation, or, where shifts by any register
// are one instruction each (BMI2's shlx and shrx), by the plain shifts.
template <bool kShiftX>
inline __attribute__((always_inline)) uint64_t BackReadSeq(BackBits *b, uint32_t n) {
    if constexpr (kShiftX)
        return BackRead(b, n);
    else
        return BackReadRotating(b, n);
}

inline __attribute__((always_inline)) void BackReload(BackBits *b) {
    if (b->ptr - b->start >= 8) {
        // consumed is at most 64 here: never more than 8 bytes back.
        b->ptr -= b->consumed >> 3;
        b->consumed &= 7;
        b->word = Load64(b->ptr) << b->consumed;
        return;
    }
    size_t n = b->consumed >> 3;
    const size_t room = static_cast<size_t>(b->ptr - b->start);
    if (n > room)
        n = room;
    if (n == 0)
        return;
    b->ptr -= n;
    b->consumed -= static_cast<uint32_t>(n * 8);
    b->word = b->consumed < 64 ? Load64(b->ptr) << b->consumed : 0;
}

// The low n bits of v (n at most 57): one bzhi with BMI2, a masking load
// from the table otherwise (the mask by shifts would take four
// instructions and the count register).
template <bool kShiftX>
inline __attribute__((always_inline)) uint64_t LowBits(uint64_t v, uint32_t n) {
    return v & ((1ull << n) - 1);
}

inline bool BackDone(const BackBits *b) { return b->ptr == b->start && b->consumed == 64; }
inline bool BackOverrun(const BackBits *b) { return b->ptr == b->start && b->consumed > 64; }

// ---- FSE ----

struct FseCell {
    uint16_t nextBase;
    uint8_t bits;
    uint8_t symbol;
};

// Reads a normalized distribution of at most maxSymbol + 1 symbols and
// accuracy log at most maxLog. Returns the bytes it took, 0 when damaged.
size_t ReadDistribution(const uint8_t *p, size_t size, uint32_t maxLog, uint32_t maxSymbol, int16_t *norm,
                        uint32_t *symbols, uint32_t *log) {
    if (size == 0)
        return 0;
    const uint32_t accuracy = (p[0] & 15u) + 5;
    if (accuracy > maxLog)
        return 0;
    const uint64_t limit = static_cast<uint64_t>(size) * 8;
    uint64_t pos = 4;
    // The next n (at most 16) bits at pos, as a little-endian number; bytes
    // past the end read as zero and the caller checks pos against limit.
    auto peek = [&](uint32_t n) -> uint32_t {
        const size_t at = static_cast<size_t>(pos >> 3);
        uint32_t v = 0;
        for (size_t i = 0; i < 3 && at + i < size; ++i)
            v |= static_cast<uint32_t>(p[at + i]) << (8 * i);
        return (v >> (pos & 7)) & ((1u << n) - 1);
    };
    const uint32_t total = 1u << accuracy;
    uint32_t used = 0;
    uint32_t s = 0;
    while (used < total) {
        if (s > maxSymbol)
            return 0;
        const uint32_t most = total - used + 1;  // the largest value that can come
        const uint32_t bits = HighBit(most) + 1;
        const uint32_t threshold = 1u << bits;
        const uint32_t lowCount = threshold - 1 - most;  // values that take one bit less
        uint32_t value = peek(bits - 1);
        if (value < lowCount) {
            pos += bits - 1;
        } else {
            value = peek(bits);
            if (value >= threshold / 2)
                value -= lowCount;
            pos += bits;
        }
        if (pos > limit)
            return 0;
        const int32_t probability = static_cast<int32_t>(value) - 1;
        norm[s++] = static_cast<int16_t>(probability);
        used += probability < 0 ? 1u : static_cast<uint32_t>(probability);
        if (probability == 0) {
            for (;;) {
                const uint32_t repeat = peek(2);
                pos += 2;
                if (pos > limit)
                    return 0;
                for (uint32_t k = 0; k < repeat; ++k) {
                    if (s > maxSymbol)
                        return 0;
                    norm[s++] = 0;
                }
                if (repeat != 3)
                    break;
            }
        }
    }
    if (used != total)
        return 0;
    *symbols = s;
    *log = accuracy;
    return static_cast<size_t>((pos + 7) >> 3);
}

// Spreads the distribution over a table of 2^log cells (symbolAt gets each
// cell's symbol) and sets next[s] to the first state of each symbol.
// Returns false if the spread does not close (it always does for a
// distribution ReadDistribution accepted).
bool SpreadSymbols(const int16_t *norm, uint32_t symbols, uint32_t log, uint8_t *symbolAt, uint16_t *next) {
    const uint32_t size = 1u << log;
    uint32_t high = size - 1;
    for (uint32_t s = 0; s < symbols; ++s) {
        if (norm[s] == -1) {
            symbolAt[high--] = static_cast<uint8_t>(s);
            next[s] = 1;
        } else {
            next[s] = static_cast<uint16_t>(norm[s]);
        }
    }
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    const uint32_t mask = size - 1;
    if (high == size - 1) {
        // No cell is set aside: the k-th symbol in order goes to cell
        // k * step (mod size), which the step, odd, makes a permutation, and
        // the cells can be written independently of each other.
        uint8_t run[1u << kMaxLlLog];
        uint32_t at = 0;
        for (uint32_t s = 0; s < symbols; ++s) {
            if (norm[s] > 0) {
                const uint32_t n = static_cast<uint32_t>(norm[s]);
                if (n > size - at)
                    return false;
                __builtin_memset(run + at, static_cast<int>(s), n);
                at += n;
            }
        }
        if (at != size)
            return false;
        for (uint32_t k = 0; k < size; ++k)
            symbolAt[(k * step) & mask] = run[k];
        return true;
    }
    uint32_t pos = 0;
    for (uint32_t s = 0; s < symbols; ++s) {
        for (int32_t k = 0; k < norm[s]; ++k) {
            symbolAt[pos] = static_cast<uint8_t>(s);
            do
                pos = (pos + step) & mask;
            while (pos > high);
        }
    }
    return pos == 0;
}

// The state that follows each cell: its bit count and the base the bits
// are added to.
inline __attribute__((always_inline)) void NextState(uint16_t *next, uint32_t s, uint32_t log, uint32_t *bits,
                                                     uint32_t *base) {
    const uint32_t state = next[s]++;
    *bits = log - HighBit(state);
    *base = (state << *bits) - (1u << log);
}

// The decoding table of a distribution: each cell's symbol, next base and
// bit count.
bool BuildFse(const int16_t *norm, uint32_t symbols, uint32_t log, FseCell *cells) {
    uint8_t symbolAt[1u << kMaxLlLog];
    uint16_t next[kMaxMlCode + 1];
    if (!SpreadSymbols(norm, symbols, log, symbolAt, next))
        return false;
    for (uint32_t u = 0; u < (1u << log); ++u) {
        const uint32_t s = symbolAt[u];
        uint32_t bits, base;
        NextState(next, s, log, &bits, &base);
        cells[u] = {static_cast<uint16_t>(base), static_cast<uint8_t>(bits), static_cast<uint8_t>(s)};
    }
    return true;
}

// ---- Sequence tables ----

// A state of a sequence table: the code's base value and extra bits, the
// bits of the next state and the next state's base. The decoding loop holds
// a pointer to each current cell and loads each field where it needs it:
// a field then comes straight from its load, with no shift or mask between
// the cell and the bit reads that wait for it.
struct SeqCell {
    uint32_t base;
    uint8_t extra;
    uint8_t bits;
    uint16_t next;
};

constexpr SeqCell PackCell(uint32_t base, uint32_t extra, uint32_t bits, uint32_t nextBase) {
    return {base, static_cast<uint8_t>(extra), static_cast<uint8_t>(bits), static_cast<uint16_t>(nextBase)};
}
inline uint32_t CellBase(const SeqCell *c) { return c->base; }
inline uint32_t CellExtra(const SeqCell *c) { return c->extra; }
inline uint32_t CellBits(const SeqCell *c) { return c->bits; }
inline uint32_t CellNext(const SeqCell *c) { return c->next; }

constexpr uint32_t kLlBase[kMaxLlCode + 1] = {0,  1,  2,   3,   4,   5,    6,    7,    8,    9,     10,    11,
                                              12, 13, 14,  15,  16,  18,   20,   22,   24,   28,    32,    40,
                                              48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr uint8_t kLlExtra[kMaxLlCode + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  1,  1,
                                              1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kMlBase[kMaxMlCode + 1] = {
    3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  16,   17,   18,   19,   20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30,  31,  32,  33,  34,   35,   37,   39,   41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t kMlExtra[kMaxMlCode + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                              2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

constexpr int16_t kLlDefault[kMaxLlCode + 1] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                                2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr int16_t kMlDefault[kMaxMlCode + 1] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr int16_t kOfDefault[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

enum class Kind : uint8_t { LiteralLength, Offset, MatchLength };

// The cell of a code, for a state whose next state takes bits bits.
constexpr SeqCell MakeSeqCell(Kind kind, uint32_t symbol, uint32_t bits, uint32_t nextBase) {
    switch (kind) {
    case Kind::LiteralLength: return PackCell(kLlBase[symbol], kLlExtra[symbol], bits, nextBase);
    case Kind::MatchLength: return PackCell(kMlBase[symbol], kMlExtra[symbol], bits, nextBase);
    case Kind::Offset: break;
    }
    // Offset values above 3 are offsets plus 3: codes of 2 and more carry
    // the offset's base itself.
    return PackCell(symbol >= 2 ? (1u << symbol) - 3 : 1u << symbol, symbol, bits, nextBase);
}

// Each code's base and extra bits, its cells' other fields left 0.
struct CodeCells {
    SeqCell code[kMaxMlCode + 1];
};

constexpr CodeCells MakeCodeCells(Kind kind, uint32_t count) {
    CodeCells t{};
    for (uint32_t s = 0; s < count; ++s)
        t.code[s] = MakeSeqCell(kind, s, 0, 0);
    return t;
}

constexpr CodeCells kCodeCells[3] = {MakeCodeCells(Kind::LiteralLength, kMaxLlCode + 1),
                                     MakeCodeCells(Kind::Offset, kMaxOfCode + 1),
                                     MakeCodeCells(Kind::MatchLength, kMaxMlCode + 1)};

// The three tables live in one array (kLlAt, kOfAt, kMlAt), and a cell's
// next base counts from the array's start: the sequence loop then finds
// every next cell from one base register.
constexpr uint32_t kLlAt = 0, kOfAt = 1u << kMaxLlLog, kMlAt = kOfAt + (1u << kMaxOfLog);
constexpr uint32_t kSeqCells = kMlAt + (1u << kMaxMlLog);

// Fills table (the cells of one table, at cell at of the array).
bool BuildSeqTable(Kind kind, const int16_t *norm, uint32_t symbols, uint32_t log, SeqCell *table, uint32_t at) {
    uint8_t symbolAt[1u << kMaxLlLog];
    uint16_t next[kMaxMlCode + 1];
    if (!SpreadSymbols(norm, symbols, log, symbolAt, next))
        return false;
    const SeqCell *const code = kCodeCells[static_cast<uint32_t>(kind)].code;
    for (uint32_t u = 0; u < (1u << log); ++u) {
        const uint32_t s = symbolAt[u];
        uint32_t bits, base;
        NextState(next, s, log, &bits, &base);
        table[u] = code[s];
        table[u].bits = static_cast<uint8_t>(bits);
        table[u].next = static_cast<uint16_t>(base + at);
    }
    return true;
}

struct SeqTable {
    SeqCell *cells;  // the table's place in the array
    uint32_t at;     // the index of cells in the array
    uint32_t log;
    bool valid;  // a table for the repeat mode exists in this frame
};

// ---- Coder state ----

// The two-symbol table: for each 11-bit prefix, the symbol it starts with
// and, when its code and the next one fit in the 11 bits, that next symbol
// too, with the bits of both and how many there are. The loop reads each
// field with a load of its own: no shifts or masks stand between the lookup
// and the next one.
struct HufPair {
    uint8_t symbol[2];
    uint8_t bits;
    uint8_t count;
};


enum State : uint8_t {
    kMagic,
    kFrameHeader,
    kSkipSize,
    kSkipping,
    kBlockHeader,
    kRawBlock,
    kRleBlock,
    kCompressedBlock,
    kChecksum,
    kFlush,
    kFailed,
    kEnded,
};

struct ZstdCoder {
    StreamCoder base;
    bool linear;
    uint8_t state;
    uint8_t afterFlush;  // the state that follows kFlush
    uint64_t outputSize;
    uint64_t produced;  // bytes decoded in all (some may still be pending)

    // The frame.
    uint64_t frameStart;  // produced when the frame began
    uint64_t window;
    uint64_t contentSize;
    bool hasContentSize;
    bool hasChecksum;
    bool lastBlock;
    uint32_t blockMax;
    uint32_t rep[3];

    // Fields gathered a byte at a time.
    uint8_t field[20];
    uint32_t fieldHave;
    uint32_t fieldNeed;
    uint64_t skipLeft;

    // The block.
    uint8_t blockType;
    uint32_t blockSize;
    uint32_t blockLeft;  // raw and RLE: bytes still to produce
    uint8_t rleByte;
    uint8_t *gather;  // a compressed block that arrives in pieces
    uint32_t gatherCapacity;
    uint32_t gatherHave;

    // Buffers.
    uint8_t *literals;
    uint32_t literalCapacity;
    uint8_t *stage;  // linear output without room for a block
    uint32_t stageCapacity;
    uint8_t *ring;  // output in pieces: the window
    size_t ringCapacity;  // allocated, kSlack included
    size_t ringSize;      // in use for this frame
    size_t ringPos;
    size_t oldEnd;  // the older segment ends here once writing has wrapped
    bool wrapping;  // the frame may outgrow the buffer
    bool wrapped;
    const uint8_t *pending;  // decoded bytes not yet handed out
    size_t pendingSize;

    Xxh64State xxh;

    // Entropy tables.
    bool hufValid;
    bool hufPairsValid;
    uint16_t huf[kHufSize];  // symbol | bits << 8
    HufPair hufPairs[kHufSize];
    SeqTable ll, of, ml;
    SeqCell seqCells[kSeqCells];
    SeqCell llDefault[64];  // the predefined tables, as they are copied to seqCells
    SeqCell ofDefault[32];
    SeqCell mlDefault[64];
};

// ---- Huffman ----

// n copies of a 2- or 4-byte table entry from to on, eight bytes a store
// (the tables are rebuilt for most blocks, and most of their runs are long).
template <typename T>
inline void FillEntries(T *to, T value, uint32_t n) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "entries of 2 or 4 bytes");
    constexpr uint32_t kPer = 8 / sizeof(T);
    uint8_t pattern[8];
    for (uint32_t k = 0; k < kPer; ++k)
        __builtin_memcpy(pattern + k * sizeof(T), &value, sizeof(T));
    uint64_t word;
    __builtin_memcpy(&word, pattern, 8);
    uint32_t j = 0;
    for (; j + kPer <= n; j += kPer)
        __builtin_memcpy(to + j, &word, 8);
    for (; j < n; ++j)
        to[j] = value;
}

// Fills the decoding table from weights of symbols 0..count-1 (the last
// symbol's weight is deduced here). False when the weights make no tree.
bool BuildHuffman(ZstdCoder *c, uint8_t *weights, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t s = 0; s < count; ++s) {
        if (weights[s] > kHufLog)
            return false;
        if (weights[s] != 0)
            sum += 1u << (weights[s] - 1);
    }
    if (sum == 0 || count >= 256)
        return false;
    const uint32_t maxBits = HighBit(sum) + 1;
    if (maxBits > kHufLog)
        return false;
    const uint32_t rest = (1u << maxBits) - sum;
    if ((rest & (rest - 1)) != 0)
        return false;
    weights[count] = static_cast<uint8_t>(HighBit(rest) + 1);
    const uint32_t symbols = count + 1;
    uint32_t rankCount[kHufLog + 2] = {};
    for (uint32_t s = 0; s < symbols; ++s)
        ++rankCount[weights[s]];
    if (rankCount[1] == 0 || symbols - rankCount[0] < 2)
        return false;
    // Codes are handed out from the lowest weight up; a code of weight w
    // covers 2^(w - 1) slots of a maxBits table, scaled to kHufLog bits.
    const uint32_t scale = kHufLog - maxBits;
    uint32_t start[kHufLog + 2];
    uint32_t at = 0;
    for (uint32_t w = 1; w <= maxBits; ++w) {
        start[w] = at;
        at += rankCount[w] << (w - 1 + scale);
    }
    for (uint32_t s = 0; s < symbols; ++s) {
        const uint32_t w = weights[s];
        if (w == 0)
            continue;
        const uint32_t span = 1u << (w - 1 + scale);
        const uint16_t entry = static_cast<uint16_t>(s | ((maxBits + 1 - w) << 8));
        FillEntries(c->huf + start[w], entry, span);
        start[w] += span;
    }
    c->hufValid = true;
    c->hufPairsValid = false;
    return true;
}

// Reads a tree description; returns the bytes it took, 0 when damaged.
size_t ReadHuffmanTree(ZstdCoder *c, const uint8_t *p, size_t size) {
    if (size == 0)
        return 0;
    uint8_t weights[256];
    const uint32_t header = p[0];
    uint32_t count = 0;
    size_t used;
    if (header >= 128) {
        count = header - 127;
        used = 1 + (count + 1) / 2;
        if (used > size)
            return 0;
        for (uint32_t i = 0; i < count; ++i)
            weights[i] = static_cast<uint8_t>((i & 1) == 0 ? p[1 + i / 2] >> 4 : p[1 + i / 2] & 15);
    } else {
        used = 1 + header;
        if (used > size || header == 0)
            return 0;
        int16_t norm[kHufLog + 1];
        uint32_t symbols = 0, log = 0;
        const size_t tableSize = ReadDistribution(p + 1, header, 6, kHufLog, norm, &symbols, &log);
        if (tableSize == 0)
            return 0;
        FseCell cells[64];
        if (!BuildFse(norm, symbols, log, cells))
            return 0;
        BackBits b;
        if (!BackInit(&b, p + 1 + tableSize, header - tableSize))
            return 0;
        // Two states take turns, the first for even weights; the stream is
        // done when a state update needs bits that are not there (they read
        // as zeros), and the other state gives the last weight.
        uint32_t s1 = static_cast<uint32_t>(BackRead(&b, log));
        uint32_t s2 = static_cast<uint32_t>(BackRead(&b, log));
        BackReload(&b);
        if (BackOverrun(&b))
            return 0;
        // At most 255 weights come (the last symbol's is deduced).
        for (;;) {
            if (count + 2 > 255)
                return 0;
            weights[count++] = cells[s1].symbol;
            s1 = cells[s1].nextBase + static_cast<uint32_t>(BackRead(&b, cells[s1].bits));
            BackReload(&b);
            if (BackOverrun(&b)) {
                weights[count++] = cells[s2].symbol;
                break;
            }
            weights[count++] = cells[s2].symbol;
            s2 = cells[s2].nextBase + static_cast<uint32_t>(BackRead(&b, cells[s2].bits));
            BackReload(&b);
            if (BackOverrun(&b)) {
                if (count + 1 > 255)
                    return 0;
                weights[count++] = cells[s1].symbol;
                break;
            }
        }
    }
    if (!BuildHuffman(c, weights, count))
        return 0;
    return used;
}

inline __attribute__((always_inline)) uint8_t HufSymbol(const uint16_t *table, BackBits *b) {
    const uint32_t e = table[b->word >> (64 - kHufLog)];
    b->word <<= e >> 8;
    b->consumed += e >> 8;
    return static_cast<uint8_t>(e);
}

void BuildHuffmanPairs(ZstdCoder *c);

// A stream in the two-symbol loop: word holds the bits still to read at its
// top, then a 1 where the bits loaded from ptr end, then zeros. The 1 counts
// the bits taken since the load (its position), so the lookups update
// nothing but word; it takes the place of the loaded word's lowest bit,
// which a round never reaches (a round reads 55 bits and looks 11 ahead of
// the last, from at most 7 bits in).
struct PairBits {
    uint64_t word;
    const uint8_t *ptr;
};

inline __attribute__((always_inline)) PairBits PairStart(const BackBits &b) {
    return {(Load64(b.ptr) | 1) << b.consumed, b.ptr};
}

inline __attribute__((always_inline)) void PairReload(PairBits *f) {
    const uint32_t taken = static_cast<uint32_t>(__builtin_ctzll(f->word));
    f->ptr -= taken >> 3;
    f->word = (Load64(f->ptr) | 1) << (taken & 7);
}

inline __attribute__((always_inline)) void PairEnd(const PairBits &f, BackBits *b) {
    b->ptr = f.ptr;
    b->consumed = static_cast<uint32_t>(__builtin_ctzll(f.word));
    b->word = Load64(f.ptr) << b->consumed;
}

inline __attribute__((always_inline)) void PairStep(const HufPair *pairs, PairBits *f, uint8_t **o) {
    const HufPair &e = pairs[f->word >> (64 - kHufLog)];
    __builtin_memcpy(*o, e.symbol, 2);
    f->word <<= e.bits;
    *o += e.count;
}

// One Huffman stream of exactly n symbols into out: pairs of symbols while
// a whole word of the stream and ten bytes of room are ahead, then one at a
// time.
inline __attribute__((always_inline)) bool DecodeHufStream(const uint16_t *table, const HufPair *pairs,
                                                           const uint8_t *p, size_t size, uint8_t *out, size_t n) {
    BackBits b;
    if (!BackInit(&b, p, size))
        return false;
    uint8_t *const end = out + n;
    if (pairs != nullptr) {
        for (;;) {
            size_t rounds = static_cast<size_t>(b.ptr - b.start) / 7;
            const size_t room = static_cast<size_t>(end - out) / 10;
            rounds = room < rounds ? room : rounds;
            if (rounds == 0)
                break;
            PairBits f = PairStart(b);
            do {
                PairReload(&f);
                for (uint32_t i = 0; i < 5; ++i)
                    PairStep(pairs, &f, &out);
            } while (--rounds != 0);
            PairEnd(f, &b);
        }
    }
    while (end - out >= 4) {
        BackReload(&b);
        out[0] = HufSymbol(table, &b);
        out[1] = HufSymbol(table, &b);
        out[2] = HufSymbol(table, &b);
        out[3] = HufSymbol(table, &b);
        out += 4;
    }
    BackReload(&b);
    while (out < end)
        *out++ = HufSymbol(table, &b);
    BackReload(&b);
    return BackDone(&b);
}

inline __attribute__((always_inline)) bool DecodeHuf4(const uint16_t *table, const HufPair *pairs, const uint8_t *p,
                                                      size_t size, uint8_t *out, size_t n) {
    if (size < 10)
        return false;
    const size_t s1 = LoadLe16(p), s2 = LoadLe16(p + 2), s3 = LoadLe16(p + 4);
    if (s1 + s2 + s3 + 6 >= size)
        return false;
    const size_t s4 = size - 6 - s1 - s2 - s3;
    const size_t seg = (n + 3) / 4;
    if (3 * seg > n)
        return false;
    const uint8_t *q = p + 6;
    BackBits b0, b1, b2, b3;
    if (!BackInit(&b0, q, s1) || !BackInit(&b1, q + s1, s2) || !BackInit(&b2, q + s1 + s2, s3) ||
        !BackInit(&b3, q + s1 + s2 + s3, s4))
        return false;
    uint8_t *o0 = out, *o1 = out + seg, *o2 = out + 2 * seg, *o3 = out + 3 * seg;
    uint8_t *const e0 = out + seg, *const e1 = out + 2 * seg, *const e2 = out + 3 * seg, *const e3 = out + n;
    // Interleaved while every stream has a whole word ahead and room for
    // what one round gives (a stream never writes into the next one's part).
    if (pairs != nullptr) {
        // A round takes at most 55 bits (7 bytes back) of each stream and
        // gives at most 10 bytes of each: the rounds that are safe for all
        // four are counted first and then run without checks.
        for (;;) {
            size_t rounds = static_cast<size_t>(b0.ptr - b0.start) / 7;
            const size_t limits[7] = {
                static_cast<size_t>(b1.ptr - b1.start) / 7, static_cast<size_t>(b2.ptr - b2.start) / 7,
                static_cast<size_t>(b3.ptr - b3.start) / 7, static_cast<size_t>(e0 - o0) / 10,
                static_cast<size_t>(e1 - o1) / 10,          static_cast<size_t>(e2 - o2) / 10,
                static_cast<size_t>(e3 - o3) / 10};
            for (size_t limit : limits)
                rounds = limit < rounds ? limit : rounds;
            if (rounds == 0)
                break;
            PairBits f0 = PairStart(b0), f1 = PairStart(b1), f2 = PairStart(b2), f3 = PairStart(b3);
            do {
                PairReload(&f0);
                PairReload(&f1);
                PairReload(&f2);
                PairReload(&f3);
                for (uint32_t i = 0; i < 5; ++i) {
                    PairStep(pairs, &f0, &o0);
                    PairStep(pairs, &f1, &o1);
                    PairStep(pairs, &f2, &o2);
                    PairStep(pairs, &f3, &o3);
                }
            } while (--rounds != 0);
            PairEnd(f0, &b0);
            PairEnd(f1, &b1);
            PairEnd(f2, &b2);
            PairEnd(f3, &b3);
        }
    }
    BackBits *const bs[4] = {&b0, &b1, &b2, &b3};
    uint8_t *os[4] = {o0, o1, o2, o3};
    uint8_t *const es[4] = {e0, e1, e2, e3};
    for (uint32_t k = 0; k < 4; ++k) {
        BackBits bk = *bs[k];
        uint8_t *o = os[k];
        while (o < es[k]) {
            BackReload(&bk);
            *o++ = HufSymbol(table, &bk);
        }
        BackReload(&bk);
        if (!BackDone(&bk))
            return false;
    }
    return true;
}

// Built from the codes in the order the one-symbol table lays them out
// (longest first): the entries of a first code of n1 bits are its 2^(11 - n1)
// prefixes, and the symbol after it is the code those 11 - n1 bits start.
// Codes longer than that come first and give no second symbol; each code
// that fits covers a run of entries. So each entry is written once, in runs,
// with no lookup of its own.
void BuildHuffmanPairs(ZstdCoder *c) {
    uint8_t symbol[256], length[256];
    uint16_t position[256];
    uint32_t count = 0;
    for (uint32_t v = 0; v < kHufSize; ++count) {
        const uint32_t e = c->huf[v];
        symbol[count] = static_cast<uint8_t>(e);
        length[count] = static_cast<uint8_t>(e >> 8);
        position[count] = static_cast<uint16_t>(v);
        v += 1u << (kHufLog - (e >> 8));
    }
    // fit[r]: the first code (in table order) of at most r bits; lengths
    // only fall along the order.
    uint32_t fit[kHufLog + 1];
    uint32_t k = count;
    for (uint32_t r = 0; r <= kHufLog; ++r) {
        while (k > 0 && length[k - 1] <= r)
            --k;
        fit[r] = k;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n1 = length[i], room = kHufLog - n1;
        HufPair *const row = c->hufPairs + position[i];
        const uint32_t first = fit[room];
        const uint32_t cut = (first < count ? position[first] : kHufSize) >> n1;
        const HufPair single = {{symbol[i], 0}, static_cast<uint8_t>(n1), 1};
        FillEntries(row, single, cut);
        uint32_t j = cut;
        for (uint32_t m = first; m < count; ++m) {
            const HufPair pair = {{symbol[i], symbol[m]}, static_cast<uint8_t>(n1 + length[m]), 2};
            const uint32_t run = 1u << (room - length[m]);
            FillEntries(row + j, pair, run);
            j += run;
        }
    }
    c->hufPairsValid = true;
}

// ---- Block output ----

// Where a compressed block writes, and the history it may copy from.
struct BlockOut {
    uint8_t *seg;        // the current segment's first byte of the frame
    uint8_t *dst;        // the block's first byte
    uint8_t *limit;      // its output ends by here
    uint8_t *wildEnd;    // copies may write up to here
    const uint8_t *oldEnd;  // the older segment ends here,
    size_t oldSize;         // with this many bytes of the frame's history
    uint64_t window;
};

inline void WildCopy16(uint8_t *d, const uint8_t *s, size_t n) {
    if (n > 256) {
        __builtin_memcpy(d, s, n);  // the library's copy is faster on long runs
        return;
    }
    uint8_t *const end = d + n;
    do {
        Copy16(d, s);
        d += 16;
        s += 16;
    } while (d < end);
}

// A match of n bytes from distance back in the same run; may write up to
// kSlack bytes past the end.
inline void WildMatch(uint8_t *d, size_t distance, size_t n) {
    const uint8_t *s = d - distance;
    uint8_t *const end = d + n;
    if (distance >= 16) {
        if (n > 256 && distance >= n) {
            __builtin_memcpy(d, s, n);  // apart: the library's copy is faster on long runs
            return;
        }
        Copy16(d, s);
        Copy16(d + 16, s + 16);
        d += 32;
        s += 32;
        while (d < end) {
            Copy16(d, s);
            Copy16(d + 16, s + 16);
            d += 32;
            s += 32;
        }
    } else if (distance >= 8) {
        do {
            Copy8(d, s);
            d += 8;
            s += 8;
        } while (d < end);
    } else {
        // Eight bytes one at a time lay down the pattern; then 8-byte
        // copies from the nearest whole number of periods at least 8 back.
        static constexpr uint8_t kPeriods[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        for (uint32_t k = 0; k < 8; ++k)
            d[k] = s[k];
        d += 8;
        s = d - kPeriods[distance];
        while (d < end) {
            Copy8(d, s);
            d += 8;
            s += 8;
        }
    }
}

// Executes one sequence at d with exact copies, whatever its place:
// near the ends of the buffers, or with a match that reaches back past the
// segment's start. Returns where the sequence ends, or null when it
// breaks the block's bounds.
__attribute__((noinline)) uint8_t *ExecuteCareful(const BlockOut &o, uint8_t *d, const uint8_t *lit,
                                                  const uint8_t *litEnd, size_t ll, size_t ml, size_t offset) {
    if (lit > litEnd || ll > static_cast<size_t>(litEnd - lit) || ll + ml > static_cast<size_t>(o.limit - d))
        return nullptr;
    __builtin_memcpy(d, lit, ll);
    d += ll;
    const size_t inSeg = static_cast<size_t>(d - o.seg);
    if (offset <= inSeg) {
        const uint8_t *s = d - offset;
        for (size_t k = 0; k < ml; ++k)
            d[k] = s[k];
        return d + ml;
    }
    if (offset > o.window || offset - inSeg > o.oldSize)
        return nullptr;
    const size_t back = offset - inSeg;
    const uint8_t *s = o.oldEnd - back;
    const size_t first = back < ml ? back : ml;
    __builtin_memcpy(d, s, first);
    d += first;
    s = o.seg;
    for (size_t k = first; k < ml; ++k)
        *d++ = *s++;
    return d;
}

// ---- Sequences ----

// A decoded sequence: literals to copy, then a match.
struct Sequence {
    size_t ll;
    size_t ml;
    size_t offset;
};

// The sequence decoder: the bit stream, the tables and the current cell of
// each, and the repeat offsets.
struct SeqReader {
    BackBits b;
    const SeqCell *cells;  // the three tables' array
    const SeqCell *llc, *ofc, *mlc;
    uint32_t rep0, rep1, rep2;
    uint32_t stateBits;  // what the last state update took
};

// Where the sequences run: the write position, the literals, the end of
// the room for whole-chunk copies, and the segments of the block's output
// (copied from BlockOut: the loops keep them in registers, where every byte
// a copy stores could change a field read through a reference).
struct SeqRun {
    uint8_t *d;
    const uint8_t *litPos;
    const uint8_t *litEnd;
    const uint8_t *fastEnd;
    const uint8_t *seg;
    const uint8_t *oldEnd;
};

// Decodes the next sequence and updates the states; false when its offset is
// a repeat offset of zero. kShiftX: the reads shift (where shifts by a
// register are single instructions that take any register) rather than
// rotate.
template <bool kShiftX>
[[nodiscard]] inline __attribute__((always_inline)) bool ReadSequence(SeqReader *r, Sequence *s) {
    const SeqCell *const ofc = r->ofc, *const mlc = r->mlc, *const llc = r->llc;
    const uint32_t ofExtra = CellExtra(ofc), mlExtra = CellExtra(mlc), llExtra = CellExtra(llc);
    // Offset codes of two extra bits or more are new offsets (their base
    // has the 3 repeat values taken off already); codes 0 and 1 give
    // values 1 to 3, the repeat offsets. Telling them apart by the code
    // lets the branch resolve before the bits are read.
    // The three fields are read at once where they fit in what is left of
    // the word after a reload together with the state bits (57 bits: 31
    // and 26), and split after: the reads are a chain through the word, and
    // each one left out shortens the loop's critical path.
    uint32_t offBits;
    size_t ll;
    if (__builtin_expect(ofExtra + mlExtra + llExtra <= 31, 1)) {
        const uint64_t x = BackReadSeq<kShiftX>(&r->b, ofExtra + mlExtra + llExtra);
        offBits = static_cast<uint32_t>(x >> (mlExtra + llExtra));
        s->ml = CellBase(mlc) + static_cast<size_t>(LowBits<kShiftX>(x >> llExtra, mlExtra));
        ll = CellBase(llc) + static_cast<size_t>(LowBits<kShiftX>(x, llExtra));
    } else {
        offBits = static_cast<uint32_t>(BackReadSeq<kShiftX>(&r->b, ofExtra));
        s->ml = CellBase(mlc) + static_cast<size_t>(BackReadSeq<kShiftX>(&r->b, mlExtra));
        BackReload(&r->b);
        ll = CellBase(llc) + static_cast<size_t>(BackReadSeq<kShiftX>(&r->b, llExtra));
    }
    s->ll = ll;
    uint32_t offset;
    if (ofExtra > 1) {
        offset = CellBase(ofc) + offBits;
        r->rep2 = r->rep1;
        r->rep1 = r->rep0;
        r->rep0 = offset;
    } else {
        const uint32_t index = CellBase(ofc) + offBits - (ll != 0 ? 1u : 0u);
        if (index == 0) {
            offset = r->rep0;
        } else if (index == 1) {
            offset = r->rep1;
            r->rep1 = r->rep0;
            r->rep0 = offset;
        } else {
            offset = index == 2 ? r->rep2 : r->rep0 - 1;
            if (offset == 0)
                return false;
            r->rep2 = r->rep1;
            r->rep1 = r->rep0;
            r->rep0 = offset;
        }
    }
    s->offset = offset;
    // The states are updated after the last sequence too (no branch);
    // those bits are not in the stream, and the final check allows them.
    // The three states' bits in one read, split as above.
    const uint32_t llBits = CellBits(llc), mlBits = CellBits(mlc), ofBits = CellBits(ofc);
    r->stateBits = llBits + mlBits + ofBits;
    const uint64_t y = BackReadSeq<kShiftX>(&r->b, r->stateBits);
    const uint32_t llState = CellNext(llc) + static_cast<uint32_t>(y >> (mlBits + ofBits));
    const uint32_t mlState = CellNext(mlc) + static_cast<uint32_t>(LowBits<kShiftX>(y >> ofBits, mlBits));
    const uint32_t ofState = CellNext(ofc) + static_cast<uint32_t>(LowBits<kShiftX>(y, ofBits));
    BackReload(&r->b);
    r->ofc = r->cells + ofState;
    r->mlc = r->cells + mlState;
    r->llc = r->cells + llState;
    return true;
}

// Runs one sequence at run->d; false when it breaks the block's bounds.
[[nodiscard]] inline __attribute__((always_inline)) bool RunSequence(const BlockOut &o, SeqRun *run,
                                                                     const Sequence &s) {
    uint8_t *d = run->d;
    // Most sequences: literals and match well inside the room, the match
    // inside the segment; copies then run in whole chunks.
    // Literals are not checked here: the run never advances them by
    // more than the output, so they stay inside their buffer (which has
    // a block and kSlack), and the check after the loop refuses a block
    // that took more than there are.
    if (__builtin_expect(static_cast<ptrdiff_t>(s.ll + s.ml) <= run->fastEnd - d &&
                             s.offset <= static_cast<size_t>(d - run->seg) + s.ll,
                         1)) {
        WildCopy16(d, run->litPos, s.ll);
        d += s.ll;
        WildMatch(d, s.offset, s.ml);
        run->d = d + s.ml;
    } else {
        d = ExecuteCareful(o, d, run->litPos, run->litEnd, s.ll, s.ml, s.offset);
        if (d == nullptr)
            return false;
        run->d = d;
    }
    run->litPos += s.ll;
    return true;
}

// Each sequence runs as soon as it is decoded.
template <bool kShiftX>
inline __attribute__((always_inline)) bool RunSequences(const BlockOut &o, SeqReader *reader, SeqRun *out,
                                                        uint32_t count) {
    SeqReader r = *reader;  // in registers: nothing the copies store can change it
    SeqRun run = *out;
    for (uint32_t left = count; left != 0; --left) {
        Sequence s;
        if (!ReadSequence<kShiftX>(&r, &s) || !RunSequence(o, &run, s))
            return false;
    }
    *reader = r;
    *out = run;
    return true;
}

// The literal streams on their own, like the sequence loop below.
__attribute__((noinline)) bool DecodeLiteralsPortable(const uint16_t *table, const HufPair *pairs, const uint8_t *p,
                                                      size_t size, uint8_t *out, size_t n, bool fourStreams) {
    return fourStreams ? DecodeHuf4(table, pairs, p, size, out, n) : DecodeHufStream(table, pairs, p, size, out, n);
}

#if !defined(VESKRD_PORTABLE) && defined(__x86_64__)
__attribute__((noinline, target("bmi,bmi2"))) bool DecodeLiteralsBmi2(const uint16_t *table, const HufPair *pairs,
                                                                      const uint8_t *p, size_t size, uint8_t *out,
                                                                      size_t n, bool fourStreams) {
    return fourStreams ? DecodeHuf4(table, pairs, p, size, out, n) : DecodeHufStream(table, pairs, p, size, out, n);
}
#else
bool DecodeLiteralsBmi2(const uint16_t *table, const HufPair *pairs, const uint8_t *p, size_t size, uint8_t *out,
                        size_t n, bool fourStreams) {
    return DecodeLiteralsPortable(table, pairs, p, size, out, n, fourStreams);
}
#endif

// The sequence loop on its own, where its registers are its own, in the
// two forms of the block decoder.
inline __attribute__((always_inline)) bool RunSequencesPortable(const BlockOut &o, SeqReader *r, SeqRun *run,
                                                                uint32_t count) {
    return RunSequences<false>(o, r, run, count);
}

#if !defined(VESKRD_PORTABLE) && defined(__x86_64__)
__attribute__((noinline, target("bmi,bmi2"))) bool RunSequencesBmi2(const BlockOut &o, SeqReader *r, SeqRun *run,
                                                                    uint32_t count) {
    return RunSequences<true>(o, r, run, count);
}
#else
bool RunSequencesBmi2(const BlockOut &o, SeqReader *r, SeqRun *run, uint32_t count) {
    return RunSequencesPortable(o, r, run, count);
}
#endif

// ---- Compressed blocks ----

enum class Verdict : uint8_t { Ok, Damaged, Unsupported };

// Reads one table of the sequences section in the given mode; returns the
// bytes it took, or SIZE_MAX when damaged.
size_t ReadSeqTable(SeqTable &t, Kind kind, uint32_t mode, const uint8_t *p, size_t size, const SeqCell *defaults,
                    uint32_t defaultLog, uint32_t maxLog, uint32_t maxCode) {
    switch (mode) {
    case 0:
        __builtin_memcpy(t.cells, defaults, sizeof(SeqCell) << defaultLog);
        t.log = defaultLog;
        t.valid = true;
        return 0;
    case 1: {
        if (size < 1 || p[0] > maxCode)
            return SIZE_MAX;
        t.cells[0] = MakeSeqCell(kind, p[0], 0, t.at);
        t.log = 0;
        t.valid = true;
        return 1;
    }
    case 2: {
        int16_t norm[kMaxMlCode + 1];
        uint32_t symbols = 0, log = 0;
        const size_t used = ReadDistribution(p, size, maxLog, maxCode, norm, &symbols, &log);
        if (used == 0 || !BuildSeqTable(kind, norm, symbols, log, t.cells, t.at))
            return SIZE_MAX;
        t.log = log;
        t.valid = true;
        return used;
    }
    default:
        return t.valid ? 0 : SIZE_MAX;
    }
}

// Decodes a compressed block of size bytes at p into o; *written is its
// output size. The hot loops (literal streams, sequences) are inlined here,
// so each processor variant below compiles them all for its instructions.
template <bool kShiftX>
inline __attribute__((always_inline)) Verdict DecodeCompressedBody(ZstdCoder *c, const uint8_t *p, size_t size,
                                                                   BlockOut &o, size_t *written) {
    // Literals section header.
    if (size < 1)
        return Verdict::Damaged;
    const uint32_t b0 = p[0];
    const uint32_t litType = b0 & 3;
    const uint32_t format = (b0 >> 2) & 3;
    size_t regenerated = 0, compressed = 0, header = 0;
    bool fourStreams = false;
    if (litType < 2) {
        if ((format & 1) == 0) {
            regenerated = b0 >> 3;
            header = 1;
        } else if (format == 1) {
            if (size < 2)
                return Verdict::Damaged;
            regenerated = (b0 >> 4) + (static_cast<size_t>(p[1]) << 4);
            header = 2;
        } else {
            if (size < 3)
                return Verdict::Damaged;
            regenerated = (b0 >> 4) + (static_cast<size_t>(p[1]) << 4) + (static_cast<size_t>(p[2]) << 12);
            header = 3;
        }
    } else {
        fourStreams = format != 0;
        if (format < 2) {
            if (size < 3)
                return Verdict::Damaged;
            const uint32_t v = p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
            regenerated = (v >> 4) & 0x3FF;
            compressed = (v >> 14) & 0x3FF;
            header = 3;
        } else if (format == 2) {
            if (size < 4)
                return Verdict::Damaged;
            const uint32_t v = LoadLe32(p);
            regenerated = (v >> 4) & 0x3FFF;
            compressed = (v >> 18) & 0x3FFF;
            header = 4;
        } else {
            if (size < 5)
                return Verdict::Damaged;
            const uint64_t v = LoadLe32(p) | (static_cast<uint64_t>(p[4]) << 32);
            regenerated = static_cast<size_t>((v >> 4) & 0x3FFFF);
            compressed = static_cast<size_t>((v >> 22) & 0x3FFFF);
            header = 5;
        }
    }
    if (regenerated > static_cast<size_t>(o.limit - o.dst) || regenerated > c->blockMax)
        return Verdict::Damaged;
    uint8_t *const lit = c->literals;
    size_t pos = header;
    switch (litType) {
    case 0:
        if (regenerated > size - pos)
            return Verdict::Damaged;
        __builtin_memcpy(lit, p + pos, regenerated);
        pos += regenerated;
        break;
    case 1:
        if (pos >= size)
            return Verdict::Damaged;
        __builtin_memset(lit, p[pos], regenerated);
        pos += 1;
        break;
    default: {
        if (compressed > size - pos)
            return Verdict::Damaged;
        const uint8_t *q = p + pos;
        size_t streams = compressed;
        if (litType == 2) {
            const size_t tree = ReadHuffmanTree(c, q, compressed);
            if (tree == 0)
                return Verdict::Damaged;
            q += tree;
            streams -= tree;
        } else if (!c->hufValid) {
            return Verdict::Damaged;
        }
        // Pairs pay for their table on the longer runs of literals.
        if (regenerated >= 1024 && !c->hufPairsValid)
            BuildHuffmanPairs(c);
        const HufPair *pairs = regenerated >= 1024 ? c->hufPairs : nullptr;
        const bool ok = (kShiftX ? DecodeLiteralsBmi2 : DecodeLiteralsPortable)(c->huf, pairs, q, streams, lit,
                                                                                regenerated, fourStreams);
        if (!ok)
            return Verdict::Damaged;
        pos += compressed;
        break;
    }
    }
    const uint8_t *litPos = lit;
    const uint8_t *const litEnd = lit + regenerated;

    // Sequences section header.
    if (pos >= size)
        return Verdict::Damaged;
    uint32_t sequences = p[pos];
    if (sequences < 128) {
        pos += 1;
    } else if (sequences < 255) {
        if (size - pos < 2)
            return Verdict::Damaged;
        sequences = ((sequences - 128) << 8) + p[pos + 1];
        pos += 2;
    } else {
        if (size - pos < 3)
            return Verdict::Damaged;
        sequences = p[pos + 1] + (static_cast<uint32_t>(p[pos + 2]) << 8) + 0x7F00;
        pos += 3;
    }
    uint8_t *d = o.dst;
    if (sequences == 0) {
        if (pos != size)
            return Verdict::Damaged;
        if (regenerated > static_cast<size_t>(o.limit - d))
            return Verdict::Damaged;
        CopyBytes(d, lit, regenerated);
        *written = regenerated;
        return Verdict::Ok;
    }
    if (pos >= size)
        return Verdict::Damaged;
    // The two low bits are reserved and written as zeros; they do not change
    // how the section reads, and like the reference decoder this one ignores
    // them.
    const uint32_t modes = p[pos++];
    size_t used = ReadSeqTable(c->ll, Kind::LiteralLength, modes >> 6, p + pos, size - pos, c->llDefault, 6,
                               kMaxLlLog, kMaxLlCode);
    if (used == SIZE_MAX)
        return Verdict::Damaged;
    pos += used;
    used = ReadSeqTable(c->of, Kind::Offset, (modes >> 4) & 3, p + pos, size - pos, c->ofDefault, 5, kMaxOfLog,
                        kMaxOfCode);
    if (used == SIZE_MAX)
        return Verdict::Damaged;
    pos += used;
    used = ReadSeqTable(c->ml, Kind::MatchLength, (modes >> 2) & 3, p + pos, size - pos, c->mlDefault, 6,
                        kMaxMlLog, kMaxMlCode);
    if (used == SIZE_MAX)
        return Verdict::Damaged;
    pos += used;

    SeqReader r;
    if (!BackInit(&r.b, p + pos, size - pos))
        return Verdict::Damaged;
    r.cells = c->seqCells;
    r.llc = r.cells + kLlAt + BackRead(&r.b, c->ll.log);
    r.ofc = r.cells + kOfAt + BackRead(&r.b, c->of.log);
    r.mlc = r.cells + kMlAt + BackRead(&r.b, c->ml.log);
    BackReload(&r.b);
    r.rep0 = c->rep[0];
    r.rep1 = c->rep[1];
    r.rep2 = c->rep[2];
    r.stateBits = 0;
    SeqRun run;
    run.d = d;
    run.litPos = litPos;
    run.litEnd = litEnd;
    // Chunked copies stay kSlack short of where they may write.
    const uint8_t *const wildLimit = o.wildEnd - o.dst >= static_cast<ptrdiff_t>(kSlack) ? o.wildEnd - kSlack : o.dst;
    run.fastEnd = wildLimit < o.limit ? wildLimit : o.limit;
    run.seg = o.seg;
    run.oldEnd = o.oldEnd;
    if (!(kShiftX ? RunSequencesBmi2 : RunSequencesPortable)(o, &r, &run, sequences))
        return Verdict::Damaged;
    d = run.d;
    litPos = run.litPos;
    BackReload(&r.b);
    if (r.b.ptr != r.b.start || r.b.consumed != 64 + r.stateBits || litPos > litEnd)
        return Verdict::Damaged;
    c->rep[0] = r.rep0;
    c->rep[1] = r.rep1;
    c->rep[2] = r.rep2;
    const size_t rest = static_cast<size_t>(litEnd - litPos);
    if (rest > static_cast<size_t>(o.limit - d))
        return Verdict::Damaged;
    CopyBytes(d, litPos, rest);
    *written = static_cast<size_t>(d + rest - o.dst);
    return Verdict::Ok;
}

// ---- The block kernel's variants ----
//
// One slot for the compressed-block decoder, resolved on the first block
// from the processor's features. The BMI2 form is the same source compiled
// for BMI1 and BMI2: shifts by a count in any register (shlx, shrx), bit
// fields (bzhi) and tzcnt for the stream markers, and the sequence reads by
// shifts rather than rotations.

using BlockFn = Verdict (*)(ZstdCoder *, const uint8_t *, size_t, BlockOut &, size_t *);

Verdict DecodeCompressedPortable(ZstdCoder *c, const uint8_t *p, size_t size, BlockOut &o, size_t *written) {
    return DecodeCompressedBody<false>(c, p, size, o, written);
}

#if !defined(VESKRD_PORTABLE) && defined(__x86_64__)
#define VESK_ZSTD_BMI2 1
__attribute__((target("bmi,bmi2"))) Verdict DecodeCompressedBmi2(ZstdCoder *c, const uint8_t *p, size_t size,
                                                                 BlockOut &o, size_t *written) {
    return DecodeCompressedBody<true>(c, p, size, o, written);
}
#endif

const CpuVariant<BlockFn> kBlockVariants[] = {
#if defined(VESK_ZSTD_BMI2)
    {"bmi2", kCpuBmi2, DecodeCompressedBmi2},
#endif
    {"portable", 0, DecodeCompressedPortable},
};

Verdict ResolveAndDecode(ZstdCoder *c, const uint8_t *p, size_t size, BlockOut &o, size_t *written);

// The variant in use; starts at the resolver.
BlockFn g_decodeBlock = ResolveAndDecode;

Verdict ResolveAndDecode(ZstdCoder *c, const uint8_t *p, size_t size, BlockOut &o, size_t *written) {
    return ResolveCpuSlot(&g_decodeBlock, ListOf(kBlockVariants))(c, p, size, o, written);
}

inline Verdict DecodeCompressed(ZstdCoder *c, const uint8_t *p, size_t size, BlockOut &o, size_t *written) {
    return LoadCpuSlot(&g_decodeBlock)(c, p, size, o, written);
}

// ---- The frame layer ----

void Fail(ZstdCoder *c) { c->state = kFailed; }

// Takes input bytes into c->field until it holds need bytes.
bool Gather(ZstdCoder *c, CoderIo *io, uint32_t need) {
    while (c->fieldHave < need && io->inputPos < io->inputSize)
        c->field[c->fieldHave++] = io->input[io->inputPos++];
    return c->fieldHave >= need;
}

// Bytes decoded for the current frame so far.
inline uint64_t FrameProduced(const ZstdCoder *c) { return c->produced - c->frameStart; }

// The frame's history in the caller's buffer, before outputPos.
inline size_t LinearHistory(const ZstdCoder *c, const CoderIo *io) {
    const uint64_t h = FrameProduced(c);
    return h < io->outputPos ? static_cast<size_t>(h) : io->outputPos;
}

void Produced(ZstdCoder *c, const uint8_t *p, size_t n) {
    if (c->hasChecksum)
        XxhUpdate(&c->xxh, p, n);
    c->produced += n;
}

// After a block: the next block, or the frame's end, where a declared
// content size must have come out exactly.
[[nodiscard]] CoderResult BlockDone(ZstdCoder *c) {
    uint8_t next = kBlockHeader;
    if (c->lastBlock) {
        if (c->hasContentSize && c->produced - c->frameStart != c->contentSize)
            return CoderResult::DataError;
        next = c->hasChecksum ? kChecksum : kMagic;
    }
    c->fieldHave = 0;
    if (c->pendingSize != 0) {
        c->state = kFlush;
        c->afterFlush = next;
    } else {
        c->state = next;
    }
    return CoderResult::Ok;
}

CoderResult StartFrame(ZstdCoder *c) {
    const uint8_t *h = c->field;
    const uint32_t fhd = h[0];
    if ((fhd & 8) != 0)
        return CoderResult::DataError;  // the reserved bit
    const bool single = (fhd & 0x20) != 0;
    uint32_t p = 1;
    uint64_t window = 0;
    if (!single) {
        const uint32_t wd = h[p++];
        const uint32_t log = 10 + (wd >> 3);
        window = (1ull << log) + ((1ull << log) >> 3) * (wd & 7);
    }
    static constexpr uint8_t kDidSize[4] = {0, 1, 2, 4};
    uint32_t did = 0;
    for (uint32_t k = 0; k < kDidSize[fhd & 3]; ++k)
        did |= static_cast<uint32_t>(h[p + k]) << (8 * k);
    p += kDidSize[fhd & 3];
    if (did != 0)
        return CoderResult::Unsupported;  // a dictionary this container cannot carry
    const uint32_t fcsFlag = fhd >> 6;
    c->hasContentSize = fcsFlag != 0 || single;
    c->contentSize = 0;
    if (c->hasContentSize) {
        switch (fcsFlag) {
        case 0: c->contentSize = h[p]; break;
        case 1: c->contentSize = LoadLe16(h + p) + 256u; break;
        case 2: c->contentSize = LoadLe32(h + p); break;
        default: c->contentSize = LoadLe64(h + p); break;
        }
    }
    const uint64_t left = c->outputSize - c->produced;
    if (c->hasContentSize && c->contentSize > left)
        return CoderResult::DataError;
    if (single)
        window = c->contentSize;
    c->window = window;
    c->blockMax = static_cast<uint32_t>(window < kMaxBlock ? window : kMaxBlock);
    c->hasChecksum = (fhd & 4) != 0;
    if (c->hasChecksum)
        XxhInit(&c->xxh, 0);
    c->frameStart = c->produced;
    c->rep[0] = 1;
    c->rep[1] = 4;
    c->rep[2] = 8;
    c->hufValid = false;
    c->ll.valid = c->of.valid = c->ml.valid = false;
    c->lastBlock = false;
    if (c->linear)
        return CoderResult::Ok;

    // Output in pieces: a window buffer for this frame.
    const uint64_t cap = c->hasContentSize ? c->contentSize : left;
    const uint64_t w = window < cap ? window : cap;
    if (w > kZstdMaxWindow)
        return CoderResult::Unsupported;
    const uint64_t wrapSize = w + 2ull * c->blockMax + kSlack;
    c->wrapping = cap > wrapSize;
    c->ringSize = static_cast<size_t>(c->wrapping ? wrapSize : cap);
    c->ringPos = 0;
    c->wrapped = false;
    const size_t need = c->ringSize + kSlack;
    if (need > c->ringCapacity) {
        HostRelease(c->base.host, c->ring);
        c->ringCapacity = 0;
        c->ring = static_cast<uint8_t *>(HostAllocate(c->base.host, static_cast<uint32_t>(need)));
        if (c->ring == nullptr)
            return CoderResult::OutOfMemory;
        c->ringCapacity = need;
    }
    return CoderResult::Ok;
}

// Output in pieces: makes sure a block of up to blockMax bytes fits ahead
// of the write position.
void PrepareRing(ZstdCoder *c) {
    if (c->wrapping && c->ringPos + c->blockMax > c->ringSize) {
        c->oldEnd = c->ringPos;
        c->ringPos = 0;
        c->wrapped = true;
    }
}

// Decodes the gathered (or in-place) compressed block.
CoderResult RunCompressed(ZstdCoder *c, CoderIo *io, const uint8_t *content) {
    const uint64_t left = c->outputSize - c->produced;
    size_t limit = static_cast<size_t>(left < c->blockMax ? left : c->blockMax);
    if (!c->linear && limit > c->ringSize - c->ringPos)
        limit = c->ringSize - c->ringPos;  // a frame that fits whole: its declared size
    BlockOut o;
    o.window = c->window;
    bool direct = false;
    if (c->linear) {
        const size_t room = io->outputSize - io->outputPos;
        const size_t history = LinearHistory(c, io);
        if (room >= limit) {
            direct = true;
            o.dst = io->output + io->outputPos;
            o.seg = o.dst - history;
            o.wildEnd = io->output + io->outputSize;
            o.oldEnd = nullptr;
            o.oldSize = 0;
        } else {
            if (c->stage == nullptr) {
                const uint64_t want = (c->outputSize < kMaxBlock ? c->outputSize : kMaxBlock) + kSlack;
                c->stage = static_cast<uint8_t *>(HostAllocate(c->base.host, static_cast<uint32_t>(want)));
                if (c->stage == nullptr)
                    return CoderResult::OutOfMemory;
                c->stageCapacity = static_cast<uint32_t>(want);
            }
            o.dst = o.seg = c->stage;
            o.wildEnd = c->stage + c->stageCapacity;
            o.oldEnd = io->output + io->outputPos;
            o.oldSize = history;
        }
    } else {
        o.dst = c->ring + c->ringPos;
        o.seg = c->ring;
        o.wildEnd = c->ring + c->ringSize + kSlack;
        o.oldEnd = c->ring + c->oldEnd;
        o.oldSize = c->wrapped ? static_cast<size_t>(c->window) : 0;
    }
    o.limit = o.dst + limit;
    size_t written = 0;
    const Verdict v = DecodeCompressed(c, content, c->blockSize, o, &written);
    if (v != Verdict::Ok)
        return v == Verdict::Unsupported ? CoderResult::Unsupported : CoderResult::DataError;
    Produced(c, o.dst, written);
    if (direct) {
        io->outputPos += written;
    } else {
        c->pending = o.dst;
        c->pendingSize = written;
        if (!c->linear)
            c->ringPos += written;
    }
    return BlockDone(c);
}

CoderResult Step(ZstdCoder *c, CoderIo *io, bool *blocked) {
    const size_t available = io->inputSize - io->inputPos;
    switch (c->state) {
    case kFlush: {
        size_t n = io->outputSize - io->outputPos;
        if (n > c->pendingSize)
            n = c->pendingSize;
        CopyBytes(io->output + io->outputPos, c->pending, n);
        io->outputPos += n;
        c->pending += n;
        c->pendingSize -= n;
        if (c->pendingSize != 0) {
            *blocked = true;
            return CoderResult::Ok;
        }
        c->state = c->afterFlush;
        return CoderResult::Ok;
    }
    case kMagic: {
        if (c->fieldHave == 0 && available == 0 && io->inputEnd) {
            if (c->produced != c->outputSize)
                return CoderResult::DataError;  // the stream ends short of the output
            c->state = kEnded;
            return CoderResult::StreamEnd;
        }
        if (!Gather(c, io, 4)) {
            *blocked = true;
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        }
        const uint32_t magic = LoadLe32(c->field);
        c->fieldHave = 0;
        if (magic == kFrameMagic) {
            c->state = kFrameHeader;
            c->fieldNeed = 1;
        } else if ((magic & ~15u) == kSkippableMagic) {
            c->state = kSkipSize;
        } else {
            return CoderResult::DataError;
        }
        return CoderResult::Ok;
    }
    case kFrameHeader: {
        if (!Gather(c, io, c->fieldNeed)) {
            *blocked = true;
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        }
        if (c->fieldNeed == 1) {
            static constexpr uint8_t kDidSize[4] = {0, 1, 2, 4};
            static constexpr uint8_t kFcsSize[4] = {0, 2, 4, 8};
            const uint32_t fhd = c->field[0];
            const bool single = (fhd & 0x20) != 0;
            c->fieldNeed = 1 + (single ? 0u : 1u) + kDidSize[fhd & 3] +
                           ((fhd >> 6) == 0 ? (single ? 1u : 0u) : kFcsSize[fhd >> 6]);
            if (c->fieldNeed > 1)
                return CoderResult::Ok;
        }
        const CoderResult r = StartFrame(c);
        if (r != CoderResult::Ok)
            return r;
        c->fieldHave = 0;
        c->state = kBlockHeader;
        return CoderResult::Ok;
    }
    case kSkipSize:
        if (!Gather(c, io, 4)) {
            *blocked = true;
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        }
        c->skipLeft = LoadLe32(c->field);
        c->fieldHave = 0;
        c->state = kSkipping;
        return CoderResult::Ok;
    case kSkipping: {
        size_t n = available;
        if (n > c->skipLeft)
            n = static_cast<size_t>(c->skipLeft);
        io->inputPos += n;
        c->skipLeft -= n;
        if (c->skipLeft == 0) {
            c->state = kMagic;
            return CoderResult::Ok;
        }
        *blocked = true;
        return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
    }
    case kBlockHeader: {
        if (!Gather(c, io, 3)) {
            *blocked = true;
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        }
        const uint32_t h = c->field[0] | (static_cast<uint32_t>(c->field[1]) << 8) |
                           (static_cast<uint32_t>(c->field[2]) << 16);
        c->fieldHave = 0;
        c->lastBlock = (h & 1) != 0;
        c->blockType = static_cast<uint8_t>((h >> 1) & 3);
        c->blockSize = h >> 3;
        if (c->blockType == 3 || c->blockSize > c->blockMax)
            return CoderResult::DataError;
        if (c->blockType != 2 && c->blockSize > c->outputSize - c->produced)
            return CoderResult::DataError;  // more output than the coder gives
        if (!c->linear && !c->wrapping && c->blockType != 2 && c->blockSize > c->ringSize - c->ringPos)
            return CoderResult::DataError;  // more than the frame's declared size
        if (!c->linear)
            PrepareRing(c);
        c->blockLeft = c->blockSize;
        c->gatherHave = 0;
        c->state = c->blockType == 0 ? kRawBlock : c->blockType == 1 ? kRleBlock : kCompressedBlock;
        return CoderResult::Ok;
    }
    case kRawBlock: {
        size_t n = available < c->blockLeft ? available : c->blockLeft;
        if (c->linear) {
            const size_t room = io->outputSize - io->outputPos;
            if (n > room)
                n = room;
            uint8_t *to = io->output + io->outputPos;
            CopyBytes(to, io->input + io->inputPos, n);  // n may be 0 with a null output
            io->outputPos += n;
            Produced(c, to, n);
        } else {
            uint8_t *to = c->ring + c->ringPos;
            CopyBytes(to, io->input + io->inputPos, n);
            c->ringPos += n;
            Produced(c, to, n);
            c->pending = to;
            c->pendingSize = n;
        }
        io->inputPos += n;
        c->blockLeft -= static_cast<uint32_t>(n);
        if (c->blockLeft == 0)
            return BlockDone(c);
        if (c->pendingSize != 0) {
            c->state = kFlush;
            c->afterFlush = kRawBlock;
            return CoderResult::Ok;
        }
        *blocked = true;  // for input (the stream ends inside the block), or for room
        return io->inputEnd && io->inputPos == io->inputSize ? CoderResult::DataError : CoderResult::Ok;
    }
    case kRleBlock: {
        if (!Gather(c, io, 1)) {
            *blocked = true;
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        }
        const uint8_t value = c->field[0];
        size_t n = c->blockLeft;
        uint8_t *to;
        if (c->linear) {
            const size_t room = io->outputSize - io->outputPos;
            if (n > room)
                n = room;
            to = io->output + io->outputPos;
            io->outputPos += n;
        } else {
            to = c->ring + c->ringPos;
            c->ringPos += n;
            c->pending = to;
            c->pendingSize = n;
        }
        FillBytes(to, value, n);
        Produced(c, to, n);
        c->blockLeft -= static_cast<uint32_t>(n);
        if (c->blockLeft == 0)
            return BlockDone(c);
        *blocked = true;  // linear output without room
        return CoderResult::Ok;
    }
    case kCompressedBlock: {
        if (c->gatherHave == 0 && available >= c->blockSize) {
            const uint8_t *content = io->input + io->inputPos;
            const CoderResult r = RunCompressed(c, io, content);
            if (r == CoderResult::Ok)
                io->inputPos += c->blockSize;
            return r;
        }
        if (c->gather == nullptr || c->gatherCapacity < c->blockSize) {
            HostRelease(c->base.host, c->gather);
            c->gatherCapacity = 0;
            c->gather = static_cast<uint8_t *>(HostAllocate(c->base.host, c->blockMax));
            if (c->gather == nullptr)
                return CoderResult::OutOfMemory;
            c->gatherCapacity = c->blockMax;
        }
        size_t n = c->blockSize - c->gatherHave;
        if (n > available)
            n = available;
        CopyBytes(c->gather + c->gatherHave, io->input + io->inputPos, n);
        io->inputPos += n;
        c->gatherHave += static_cast<uint32_t>(n);
        if (c->gatherHave < c->blockSize) {
            *blocked = true;
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        }
        return RunCompressed(c, io, c->gather);
    }
    case kChecksum: {
        if (!Gather(c, io, 4)) {
            *blocked = true;
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;
        }
        c->fieldHave = 0;
        if (static_cast<uint32_t>(XxhDigest(&c->xxh)) != LoadLe32(c->field))
            return CoderResult::DataError;
        c->state = kMagic;
        return CoderResult::Ok;
    }
    default:
        return CoderResult::DataError;
    }
}

CoderResult Code(StreamCoder *base, CoderIo *io) {
    ZstdCoder *c = reinterpret_cast<ZstdCoder *>(base);
    if (c->state == kEnded)
        return CoderResult::StreamEnd;
    if (c->state == kFailed)
        return CoderResult::DataError;
    for (;;) {
        bool blocked = false;
        const CoderResult r = Step(c, io, &blocked);
        if (r == CoderResult::DataError)
            Fail(c);
        if (r != CoderResult::Ok || blocked)
            return r;
    }
}

void Destroy(StreamCoder *base) {
    ZstdCoder *c = reinterpret_cast<ZstdCoder *>(base);
    HostContext *host = c->base.host;
    HostRelease(host, c->ring);
    HostRelease(host, c->stage);
    HostRelease(host, c->gather);
    HostRelease(host, c->literals);
    HostRelease(host, c);
}

constexpr StreamCoderOps kZstdOps = {&Code, &Destroy};

void BuildDefault(Kind kind, const int16_t *norm, uint32_t symbols, uint32_t log, SeqCell *table, uint32_t at) {
    const bool ok = BuildSeqTable(kind, norm, symbols, log, table, at);
    (void)ok;  // the predefined distributions are complete
}

}  // namespace

const char *ZstdVariantInUse() {
    return CpuVariantInSlot(&g_decodeBlock, static_cast<BlockFn>(ResolveAndDecode), ListOf(kBlockVariants)).name;
}

uint64_t Xxh64(const uint8_t *data, size_t size, uint64_t seed) {
    Xxh64State s;
    XxhInit(&s, seed);
    XxhUpdate(&s, data, size);
    return XxhDigest(&s);
}

uint64_t ZstdCoderMemory(const uint8_t *, uint32_t, uint64_t outputSize) {
    const uint64_t block = outputSize < kMaxBlock ? outputSize : kMaxBlock;
    const uint64_t windowCap = kZstdMaxWindow + 2ull * kMaxBlock + kSlack;
    const uint64_t window = outputSize < windowCap ? outputSize : windowCap;
    // The state, the literals, the window and a gathered block.
    return sizeof(ZstdCoder) + (block + kSlack) + (window + kSlack) + block;
}

CoderResult CreateZstdCoder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    ZstdCoder *c = static_cast<ZstdCoder *>(HostAllocate(setup.host, sizeof(ZstdCoder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    FillBytes(c, 0, offsetof(ZstdCoder, seqCells));
    c->base.ops = &kZstdOps;
    c->base.host = setup.host;
    c->linear = setup.linearOutput;
    c->state = kMagic;
    c->outputSize = setup.outputSize;
    // Literals never outnumber a block's output, nor the coder's.
    const uint64_t literals = (setup.outputSize < kMaxBlock ? setup.outputSize : kMaxBlock) + kSlack;
    c->literals = static_cast<uint8_t *>(HostAllocate(setup.host, static_cast<uint32_t>(literals)));
    if (c->literals == nullptr) {
        HostRelease(setup.host, c);
        return CoderResult::OutOfMemory;
    }
    c->literalCapacity = static_cast<uint32_t>(literals);
    // A damaged block may copy literals past the ones it decoded (and then
    // fails): what it reads is then defined.
    FillBytes(c->literals, 0, literals);
    c->ll.cells = c->seqCells + kLlAt;
    c->ll.at = kLlAt;
    c->of.cells = c->seqCells + kOfAt;
    c->of.at = kOfAt;
    c->ml.cells = c->seqCells + kMlAt;
    c->ml.at = kMlAt;
    BuildDefault(Kind::LiteralLength, kLlDefault, kMaxLlCode + 1, 6, c->llDefault, kLlAt);
    BuildDefault(Kind::Offset, kOfDefault, 29, 5, c->ofDefault, kOfAt);
    BuildDefault(Kind::MatchLength, kMlDefault, kMaxMlCode + 1, 6, c->mlDefault, kMlAt);
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
