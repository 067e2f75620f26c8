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
// the format allows) giving symbol and length; four streams decode
// interleaved. Sequences decode from tables that carry, per state, the code's
// base value and extra bits with the next state's base and bit count, and run
// as they are decoded. Backward bit streams are read from a 64-bit word that
// is refilled after each sequence (or every four symbols), which always
// leaves enough bits for what follows. Literal and match copies move 16 (or
// 8) bytes at a time and may run up to kSlack bytes past their end while that
// stays inside the run; near the end they go byte by byte.
//
// Safety. Every size read from the stream is checked against what holds it
// before it is used: literal sizes against the block maximum and the output
// left, stream sizes against the block, sequences against the literals left,
// the block's room and the history behind the write position. Table indexes
// are in range by construction (a state's next base plus its bits never
// reaches the table's size), and a bit stream read past its start yields
// harmless bits and then fails its final check.
//
// The bit readers' functions are always inlined: a reader whose address
// reaches a call stays in memory, and every byte the copies store could then
// change it, so it would be reloaded after each one.
#include "ZstdDecoder.h"

#include <stddef.h>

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
    const uint64_t v = (b->word >> 1) >> (63 - n);
    b->word <<= n;
    b->consumed += n;
    return v;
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

// Spreads the distribution over the table and gives each state its next
// base and bit count. Returns false if the spread does not close (it always
// does for a distribution ReadDistribution accepted).
bool BuildFse(const int16_t *norm, uint32_t symbols, uint32_t log, FseCell *cells) {
    const uint32_t size = 1u << log;
    uint32_t high = size - 1;
    uint16_t next[kMaxMlCode + 1];
    for (uint32_t s = 0; s < symbols; ++s) {
        if (norm[s] == -1) {
            cells[high--].symbol = static_cast<uint8_t>(s);
            next[s] = 1;
        } else {
            next[s] = static_cast<uint16_t>(norm[s]);
        }
    }
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    const uint32_t mask = size - 1;
    uint32_t pos = 0;
    for (uint32_t s = 0; s < symbols; ++s) {
        for (int32_t k = 0; k < norm[s]; ++k) {
            cells[pos].symbol = static_cast<uint8_t>(s);
            do
                pos = (pos + step) & mask;
            while (pos > high);
        }
    }
    if (pos != 0)
        return false;
    for (uint32_t u = 0; u < size; ++u) {
        const uint32_t s = cells[u].symbol;
        const uint32_t state = next[s]++;
        const uint32_t bits = log - HighBit(state);
        cells[u].bits = static_cast<uint8_t>(bits);
        cells[u].nextBase = static_cast<uint16_t>((state << bits) - size);
    }
    return true;
}

// ---- Sequence tables ----

// A state of a sequence table in one word, so that the decoding loop keeps
// each of its three current states in one register: the code's base value
// (bits 0..31), its extra bits (32..39), the bits of the next state (40..47)
// and the next state's base (48..63).
using SeqCell = uint64_t;

constexpr SeqCell PackCell(uint32_t base, uint32_t extra, uint32_t bits, uint32_t nextBase) {
    return base | (static_cast<uint64_t>(extra) << 32) | (static_cast<uint64_t>(bits) << 40) |
           (static_cast<uint64_t>(nextBase) << 48);
}
inline uint32_t CellBase(SeqCell c) { return static_cast<uint32_t>(c); }
inline uint32_t CellExtra(SeqCell c) { return static_cast<uint32_t>(c >> 32) & 0xFF; }
inline uint32_t CellBits(SeqCell c) { return static_cast<uint32_t>(c >> 40) & 0xFF; }
inline uint32_t CellNext(SeqCell c) { return static_cast<uint32_t>(c >> 48); }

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
SeqCell MakeSeqCell(Kind kind, uint32_t symbol, uint32_t bits, uint32_t nextBase) {
    switch (kind) {
    case Kind::LiteralLength: return PackCell(kLlBase[symbol], kLlExtra[symbol], bits, nextBase);
    case Kind::MatchLength: return PackCell(kMlBase[symbol], kMlExtra[symbol], bits, nextBase);
    case Kind::Offset: break;
    }
    // Offset values above 3 are offsets plus 3: codes of 2 and more carry
    // the offset's base itself.
    return PackCell(symbol >= 2 ? (1u << symbol) - 3 : 1u << symbol, symbol, bits, nextBase);
}

bool BuildSeqTable(Kind kind, const int16_t *norm, uint32_t symbols, uint32_t log, SeqCell *table) {
    FseCell cells[1u << kMaxLlLog];
    if (!BuildFse(norm, symbols, log, cells))
        return false;
    for (uint32_t u = 0; u < (1u << log); ++u) {
        table[u] = MakeSeqCell(kind, cells[u].symbol, cells[u].bits, cells[u].nextBase);
    }
    return true;
}

struct SeqTable {
    SeqCell *cells;  // the custom table's storage (512 cells)
    const SeqCell *current;
    uint32_t log;
    bool valid;  // a table for the repeat mode exists in this frame
};

// ---- Coder state ----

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
    uint32_t hufPairs[kHufSize];
    SeqTable ll, of, ml;
    SeqCell llCells[1u << kMaxLlLog];
    SeqCell ofCells[1u << kMaxOfLog];
    SeqCell mlCells[1u << kMaxMlLog];
    SeqCell llDefault[64];
    SeqCell ofDefault[32];
    SeqCell mlDefault[64];
};

// ---- Huffman ----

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
        uint16_t *to = c->huf + start[w];
        for (uint32_t k = 0; k < span; ++k)
            to[k] = entry;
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

// The two-symbol table: for each 11-bit prefix, the symbol it starts with
// and, when its code and the next one fit in the 11 bits, that next symbol
// too. Entry: first symbol | second << 8 | bits of both << 16 | count << 24.
void BuildHuffmanPairs(ZstdCoder *c);

inline __attribute__((always_inline)) void HufPair(const uint32_t *pairs, BackBits *b, uint8_t **o) {
    const uint32_t e = pairs[b->word >> (64 - kHufLog)];
    const uint16_t two = static_cast<uint16_t>(e);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint16_t stored = __builtin_bswap16(two);
#else
    const uint16_t stored = two;
#endif
    __builtin_memcpy(*o, &stored, 2);
    const uint32_t bits = (e >> 16) & 0xFF;
    b->word <<= bits;
    b->consumed += bits;
    *o += e >> 24;
}

// One Huffman stream of exactly n symbols into out: pairs of symbols while
// a whole word of the stream and ten bytes of room are ahead, then one at a
// time.
bool DecodeHufStream(const uint16_t *table, const uint32_t *pairs, const uint8_t *p, size_t size, uint8_t *out,
                     size_t n) {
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
            do {
                b.ptr -= b.consumed >> 3;
                b.consumed &= 7;
                b.word = Load64(b.ptr) << b.consumed;
                for (uint32_t i = 0; i < 5; ++i)
                    HufPair(pairs, &b, &out);
            } while (--rounds != 0);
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

bool DecodeHuf4(const uint16_t *table, const uint32_t *pairs, const uint8_t *p, size_t size, uint8_t *out,
                size_t n) {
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
            const size_t limits[7] = {static_cast<size_t>(b1.ptr - b1.start) / 7, static_cast<size_t>(b2.ptr - b2.start) / 7,
                                      static_cast<size_t>(b3.ptr - b3.start) / 7, static_cast<size_t>(e0 - o0) / 10,
                                      static_cast<size_t>(e1 - o1) / 10,         static_cast<size_t>(e2 - o2) / 10,
                                      static_cast<size_t>(e3 - o3) / 10};
            for (size_t limit : limits)
                rounds = limit < rounds ? limit : rounds;
            if (rounds == 0)
                break;
            do {
                b0.ptr -= b0.consumed >> 3;
                b0.consumed &= 7;
                b0.word = Load64(b0.ptr) << b0.consumed;
                b1.ptr -= b1.consumed >> 3;
                b1.consumed &= 7;
                b1.word = Load64(b1.ptr) << b1.consumed;
                b2.ptr -= b2.consumed >> 3;
                b2.consumed &= 7;
                b2.word = Load64(b2.ptr) << b2.consumed;
                b3.ptr -= b3.consumed >> 3;
                b3.consumed &= 7;
                b3.word = Load64(b3.ptr) << b3.consumed;
                for (uint32_t i = 0; i < 5; ++i) {
                    HufPair(pairs, &b0, &o0);
                    HufPair(pairs, &b1, &o1);
                    HufPair(pairs, &b2, &o2);
                    HufPair(pairs, &b3, &o3);
                }
            } while (--rounds != 0);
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

void BuildHuffmanPairs(ZstdCoder *c) {
    for (uint32_t v = 0; v < kHufSize; ++v) {
        const uint32_t first = c->huf[v];
        const uint32_t n1 = first >> 8;
        const uint32_t second = c->huf[(v << n1) & (kHufSize - 1)];
        const uint32_t n2 = second >> 8;
        if (n1 + n2 <= kHufLog)
            c->hufPairs[v] = (first & 0xFF) | ((second & 0xFF) << 8) | ((n1 + n2) << 16) | (2u << 24);
        else
            c->hufPairs[v] = (first & 0xFF) | (n1 << 16) | (1u << 24);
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

// Executes one sequence at *dstp with exact copies, whatever its place:
// near the ends of the buffers, or with a match that reaches back past the
// segment's start. False when it breaks the block's bounds.
__attribute__((noinline)) bool ExecuteCareful(const BlockOut &o, uint8_t **dstp, const uint8_t **litp,
                                              const uint8_t *litEnd, size_t ll, size_t ml, size_t offset) {
    uint8_t *d = *dstp;
    const uint8_t *lit = *litp;
    if (ll > static_cast<size_t>(litEnd - lit) || ll + ml > static_cast<size_t>(o.limit - d))
        return false;
    __builtin_memcpy(d, lit, ll);
    d += ll;
    *litp = lit + ll;
    const size_t inSeg = static_cast<size_t>(d - o.seg);
    if (offset <= inSeg) {
        const uint8_t *s = d - offset;
        for (size_t k = 0; k < ml; ++k)
            d[k] = s[k];
        *dstp = d + ml;
        return true;
    }
    if (offset > o.window || offset - inSeg > o.oldSize)
        return false;
    const size_t back = offset - inSeg;
    const uint8_t *s = o.oldEnd - back;
    const size_t first = back < ml ? back : ml;
    __builtin_memcpy(d, s, first);
    d += first;
    s = o.seg;
    for (size_t k = first; k < ml; ++k)
        *d++ = *s++;
    *dstp = d;
    return true;
}

// ---- Compressed blocks ----

enum class Verdict : uint8_t { Ok, Damaged, Unsupported };

// Reads one table of the sequences section in the given mode; returns the
// bytes it took, or SIZE_MAX when damaged.
size_t ReadSeqTable(SeqTable &t, Kind kind, uint32_t mode, const uint8_t *p, size_t size, const SeqCell *defaults,
                    uint32_t defaultLog, uint32_t maxLog, uint32_t maxCode) {
    switch (mode) {
    case 0:
        t.current = defaults;
        t.log = defaultLog;
        t.valid = true;
        return 0;
    case 1: {
        if (size < 1 || p[0] > maxCode)
            return SIZE_MAX;
        t.cells[0] = MakeSeqCell(kind, p[0], 0, 0);
        t.current = t.cells;
        t.log = 0;
        t.valid = true;
        return 1;
    }
    case 2: {
        int16_t norm[kMaxMlCode + 1];
        uint32_t symbols = 0, log = 0;
        const size_t used = ReadDistribution(p, size, maxLog, maxCode, norm, &symbols, &log);
        if (used == 0 || !BuildSeqTable(kind, norm, symbols, log, t.cells))
            return SIZE_MAX;
        t.current = t.cells;
        t.log = log;
        t.valid = true;
        return used;
    }
    default:
        return t.valid ? 0 : SIZE_MAX;
    }
}

// Decodes a compressed block of size bytes at p into o; *written is its
// output size.
Verdict DecodeCompressed(ZstdCoder *c, const uint8_t *p, size_t size, BlockOut &o, size_t *written) {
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
        const uint32_t *pairs = regenerated >= 1024 ? c->hufPairs : nullptr;
        const bool ok = fourStreams ? DecodeHuf4(c->huf, pairs, q, streams, lit, regenerated)
                                    : DecodeHufStream(c->huf, pairs, q, streams, lit, regenerated);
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
        __builtin_memcpy(d, lit, regenerated);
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

    BackBits b;
    if (!BackInit(&b, p + pos, size - pos))
        return Verdict::Damaged;
    const SeqCell *const llt = c->ll.current;
    const SeqCell *const oft = c->of.current;
    const SeqCell *const mlt = c->ml.current;
    uint32_t llState = static_cast<uint32_t>(BackRead(&b, c->ll.log));
    uint32_t ofState = static_cast<uint32_t>(BackRead(&b, c->of.log));
    uint32_t mlState = static_cast<uint32_t>(BackRead(&b, c->ml.log));
    BackReload(&b);
    uint32_t rep0 = c->rep[0], rep1 = c->rep[1], rep2 = c->rep[2];
    // Chunked copies stay kSlack short of where they may write.
    const uint8_t *const wildLimit = o.wildEnd - o.dst >= static_cast<ptrdiff_t>(kSlack) ? o.wildEnd - kSlack : o.dst;
    const uint8_t *const fastEnd = wildLimit < o.limit ? wildLimit : o.limit;
    // The next sequence's states and cells are read before this one's copies
    // run: the copies store bytes, which the compiler must assume could
    // change the tables, so loads after them would wait for every store.
    uint8_t *const seg = o.seg;
    uint32_t stateBits = 0;
    SeqCell ofc = oft[ofState];
    SeqCell mlc = mlt[mlState];
    SeqCell llc = llt[llState];
    for (uint32_t i = 0;;) {
        const uint32_t ofExtra = CellExtra(ofc), mlExtra = CellExtra(mlc), llExtra = CellExtra(llc);
        // Offset codes of two extra bits or more are new offsets (their base
        // has the 3 repeat values taken off already); codes 0 and 1 give
        // values 1 to 3, the repeat offsets. Telling them apart by the code
        // lets the branch resolve before the bits are read.
        const uint32_t offBits = static_cast<uint32_t>(BackRead(&b, ofExtra));
        const size_t ml = CellBase(mlc) + static_cast<size_t>(BackRead(&b, mlExtra));
        if (ofExtra + mlExtra + llExtra > 31)
            BackReload(&b);
        const size_t ll = CellBase(llc) + static_cast<size_t>(BackRead(&b, llExtra));
        uint32_t offset;
        if (ofExtra > 1) {
            offset = CellBase(ofc) + offBits;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = offset;
        } else {
            const uint32_t index = CellBase(ofc) + offBits - (ll != 0 ? 1u : 0u);
            if (index == 0) {
                offset = rep0;
            } else if (index == 1) {
                offset = rep1;
                rep1 = rep0;
                rep0 = offset;
            } else {
                offset = index == 2 ? rep2 : rep0 - 1;
                if (offset == 0)
                    return Verdict::Damaged;
                rep2 = rep1;
                rep1 = rep0;
                rep0 = offset;
            }
        }
        // The states are updated after the last sequence too (no branch);
        // those bits are not in the stream, and the final check allows them.
        stateBits = CellBits(llc) + CellBits(mlc) + CellBits(ofc);
        llState = CellNext(llc) + static_cast<uint32_t>(BackRead(&b, CellBits(llc)));
        mlState = CellNext(mlc) + static_cast<uint32_t>(BackRead(&b, CellBits(mlc)));
        ofState = CellNext(ofc) + static_cast<uint32_t>(BackRead(&b, CellBits(ofc)));
        BackReload(&b);
        const bool more = ++i != sequences;
        ofc = oft[ofState];
        mlc = mlt[mlState];
        llc = llt[llState];
        // Most sequences: literals and match well inside the room, the match
        // inside the segment; copies then run in whole chunks.
        if (__builtin_expect(ll <= static_cast<size_t>(litEnd - litPos) && static_cast<ptrdiff_t>(ll + ml) <= fastEnd - d &&
                                 offset <= static_cast<size_t>(d - seg) + ll,
                             1)) {
            WildCopy16(d, litPos, ll);
            d += ll;
            litPos += ll;
            WildMatch(d, offset, ml);
            d += ml;
        } else if (!ExecuteCareful(o, &d, &litPos, litEnd, ll, ml, offset)) {
            return Verdict::Damaged;
        }
        if (!more)
            break;
    }
    BackReload(&b);
    if (b.ptr != b.start || b.consumed != 64 + stateBits)
        return Verdict::Damaged;
    c->rep[0] = rep0;
    c->rep[1] = rep1;
    c->rep[2] = rep2;
    const size_t rest = static_cast<size_t>(litEnd - litPos);
    if (rest > static_cast<size_t>(o.limit - d))
        return Verdict::Damaged;
    __builtin_memcpy(d, litPos, rest);
    *written = static_cast<size_t>(d + rest - o.dst);
    return Verdict::Ok;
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
        __builtin_memcpy(io->output + io->outputPos, c->pending, n);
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
            if (n != 0)  // an empty raw block, or no room yet: the output may be null
                __builtin_memcpy(to, io->input + io->inputPos, n);
            io->outputPos += n;
            Produced(c, to, n);
        } else {
            uint8_t *to = c->ring + c->ringPos;
            __builtin_memcpy(to, io->input + io->inputPos, n);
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
        __builtin_memset(to, value, n);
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
        __builtin_memcpy(c->gather + c->gatherHave, io->input + io->inputPos, n);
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

void BuildDefault(Kind kind, const int16_t *norm, uint32_t symbols, uint32_t log, SeqCell *table) {
    const bool ok = BuildSeqTable(kind, norm, symbols, log, table);
    (void)ok;  // the predefined distributions are complete
}

}  // namespace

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
    FillBytes(c, 0, offsetof(ZstdCoder, llCells));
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
    c->ll.cells = c->llCells;
    c->of.cells = c->ofCells;
    c->ml.cells = c->mlCells;
    BuildDefault(Kind::LiteralLength, kLlDefault, kMaxLlCode + 1, 6, c->llDefault);
    BuildDefault(Kind::Offset, kOfDefault, 29, 5, c->ofDefault);
    BuildDefault(Kind::MatchLength, kMlDefault, kMaxMlCode + 1, 6, c->mlDefault);
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
