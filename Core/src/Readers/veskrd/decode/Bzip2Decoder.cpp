// Bzip2Decoder.cpp -- the BZip2 coder.
//
// Stream layout, most significant bit first throughout: "BZh" and a level
// digit 1..9 (blocks of at most level * 100000 entries); then blocks, each
// opened by the 48-bit magic 0x314159265359 and its 32-bit CRC; then the
// 48-bit end magic 0x177245385090, the 32-bit combined CRC and padding to a
// byte. A block holds a randomised flag, the 24-bit origin pointer of the
// Burrows-Wheeler transform, the map of bytes in use (16 bits for 16 rows,
// then 16 bits for each row in use), 2..6 Huffman tables, the MTF-coded
// list of which table codes each group of 50 symbols, the tables' code
// lengths (a 5-bit start, then per symbol deltas "10" = +1, "11" = -1 and
// "0" = done) and finally the symbols: RUNA/RUNB spell a run of the byte at
// the front of the move-to-front list in bijective base 2, symbol k >= 2
// moves list entry k - 1 to the front and emits it, and the last symbol
// ends the block. The bytes so found are the last column of the sorted
// rotations; undoing the transform gives the block, and undoing the first
// run-length step (four equal bytes are followed by a count 0..255 of
// further copies) gives the output.
//
// Design. The decoder is one state machine whose state lives in the coder,
// so input and output may come in pieces of any size. The bit buffer holds
// up to 64 bits left-aligned; it takes eight bytes in one load while eight
// remain in the caller's input, and single bytes at the end of a piece.
// Header fields are read one small step at a time (each step either has
// all its bits or waits for input without consuming any); the symbol loop
// works the same way but keeps its state in locals and decodes most codes
// with one lookup in a 2^10-entry table per Huffman table.
//
// When a block's last symbol is in, the transform is undone in one go,
// without input or output: a counting pass builds one 32-bit array whose
// entries hold the row of the following block position in their upper
// bits and a byte in their low 8. Walking it from the origin row gives the
// block, but every step waits for the load before it; large blocks are
// therefore walked as many segments side by side (see WalkSegments), so
// that the cache misses of independent walks overlap. The block then sits
// in a byte array from which the run-length step writes output as room
// allows, and the block CRC is taken over what was written, eight bytes
// per step.
//
// Memory: the block buffer is 6 bytes per entry (the array, the byte array,
// which first holds the last column, and the segments' pool) plus 64 KiB
// of pool slack for blocks of 65536 entries or more, sized by the stream's
// level digit but never beyond what setup.outputSize bytes of output can
// need (a block of L entries gives at least L - L / 5 bytes of output):
// 5.5 MB at level 9.
//
// Checks, each a data error: the stream and block magics, every block CRC
// and the combined CRC, an empty used-byte map, 2..6 tables, 1..18002
// selectors (a 900000-entry block needs at most 18001) each naming an
// existing table, code lengths within 1..20 at every step, code length sets
// that over-subscribe the code space, codes that are not in the table,
// groups beyond the last selector, runs or symbols that overflow the block
// (or the output size), an origin pointer not below the block length,
// output beyond setup.outputSize, and input that ends inside a stream.
#include "Bzip2Decoder.h"

#include <string.h>

namespace veskrd {
namespace {

constexpr uint32_t kMaxGroups = 6;
constexpr uint32_t kMaxAlphabet = 258;
constexpr uint32_t kMaxSelectors = 18002;
constexpr uint32_t kGroupSize = 50;
constexpr uint32_t kMaxCodeLength = 20;
constexpr uint32_t kFastBits = 10;
constexpr uint32_t kBlockUnit = 100000;
constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;
constexpr uint8_t kSignature[3] = {'B', 'Z', 'h'};

// ---- The block CRC: polynomial 0x04C11DB7, most significant bit first ----

struct CrcTables {
    uint32_t t[8][256];  // t[k][b]: byte b followed by k zero bytes
};

constexpr CrcTables MakeCrcTables() {
    CrcTables c{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        c.t[0][b] = r;
    }
    for (uint32_t k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b)
            c.t[k][b] = (c.t[k - 1][b] << 8) ^ c.t[0][c.t[k - 1][b] >> 24];
    return c;
}

constexpr CrcTables kCrc = MakeCrcTables();

inline uint32_t LoadBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t LoadBe64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
}

// ---- The randomisation table ----
// Old encoders could mark a block randomised: before the transform, one
// byte in every few hundred had its low bit flipped, at gaps taken in turn
// from this table of 512 (cycling). The decoder flips the same bits back
// after undoing the transform.
constexpr uint16_t kRandomGaps[] = {
    619, 720, 127, 481, 931, 816, 813, 233, 566, 247, 985, 724, 205, 454, 863, 491,
    741, 242, 949, 214, 733, 859, 335, 708, 621, 574, 73, 654, 730, 472, 419, 436,
    278, 496, 867, 210, 399, 680, 480, 51, 878, 465, 811, 169, 869, 675, 611, 697,
    867, 561, 862, 687, 507, 283, 482, 129, 807, 591, 733, 623, 150, 238, 59, 379,
    684, 877, 625, 169, 643, 105, 170, 607, 520, 932, 727, 476, 693, 425, 174, 647,
    73, 122, 335, 530, 442, 853, 695, 249, 445, 515, 909, 545, 703, 919, 874, 474,
    882, 500, 594, 612, 641, 801, 220, 162, 819, 984, 589, 513, 495, 799, 161, 604,
    958, 533, 221, 400, 386, 867, 600, 782, 382, 596, 414, 171, 516, 375, 682, 485,
    911, 276, 98, 553, 163, 354, 666, 933, 424, 341, 533, 870, 227, 730, 475, 186,
    263, 647, 537, 686, 600, 224, 469, 68, 770, 919, 190, 373, 294, 822, 808, 206,
    184, 943, 795, 384, 383, 461, 404, 758, 839, 887, 715, 67, 618, 276, 204, 918,
    873, 777, 604, 560, 951, 160, 578, 722, 79, 804, 96, 409, 713, 940, 652, 934,
    970, 447, 318, 353, 859, 672, 112, 785, 645, 863, 803, 350, 139, 93, 354, 99,
    820, 908, 609, 772, 154, 274, 580, 184, 79, 626, 630, 742, 653, 282, 762, 623,
    680, 81, 927, 626, 789, 125, 411, 521, 938, 300, 821, 78, 343, 175, 128, 250,
    170, 774, 972, 275, 999, 639, 495, 78, 352, 126, 857, 956, 358, 619, 580, 124,
    737, 594, 701, 612, 669, 112, 134, 694, 363, 992, 809, 743, 168, 974, 944, 375,
    748, 52, 600, 747, 642, 182, 862, 81, 344, 805, 988, 739, 511, 655, 814, 334,
    249, 515, 897, 955, 664, 981, 649, 113, 974, 459, 893, 228, 433, 837, 553, 268,
    926, 240, 102, 654, 459, 51, 686, 754, 806, 760, 493, 403, 415, 394, 687, 700,
    946, 670, 656, 610, 738, 392, 760, 799, 887, 653, 978, 321, 576, 617, 626, 502,
    894, 679, 243, 440, 680, 879, 194, 572, 640, 724, 926, 56, 204, 700, 707, 151,
    457, 449, 797, 195, 791, 558, 945, 679, 297, 59, 87, 824, 713, 663, 412, 693,
    342, 606, 134, 108, 571, 364, 631, 212, 174, 643, 304, 329, 343, 97, 430, 751,
    497, 314, 983, 374, 822, 928, 140, 206, 73, 263, 980, 736, 876, 478, 430, 305,
    170, 514, 364, 692, 829, 82, 855, 953, 676, 246, 369, 970, 294, 750, 807, 827,
    150, 790, 288, 923, 804, 378, 215, 828, 592, 281, 565, 555, 710, 82, 896, 831,
    547, 261, 524, 462, 293, 465, 502, 56, 661, 821, 976, 991, 658, 869, 905, 758,
    745, 193, 768, 550, 608, 933, 378, 286, 215, 979, 792, 961, 61, 688, 793, 644,
    986, 403, 106, 366, 905, 644, 372, 567, 466, 434, 645, 210, 389, 550, 919, 135,
    780, 773, 635, 389, 707, 100, 626, 958, 165, 504, 920, 176, 193, 713, 857, 265,
    203, 50, 668, 108, 645, 990, 626, 197, 510, 357, 358, 850, 858, 364, 936, 638,
};
static_assert(sizeof(kRandomGaps) / sizeof(kRandomGaps[0]) == 512, "the table has 512 gaps");

// ---- Huffman tables ----
// Canonical codes: shorter codes first, equal lengths in symbol order.
// fast[] maps the next kFastBits bits to (symbol << 5) | length for every
// code of at most kFastBits bits; 0 means a longer code (or none), found by
// comparing against the first code of each longer length.
struct HuffmanTable {
    uint16_t fast[1u << kFastBits];
    uint32_t first[kMaxCodeLength + 1];   // first code of each length, as a length-bit number
    uint16_t count[kMaxCodeLength + 1];   // codes of each length
    uint16_t offset[kMaxCodeLength + 1];  // index in sorted[] of the first code of each length
    uint16_t sorted[kMaxAlphabet];        // symbols in code order
    uint32_t maxLength;
};

// Fails on a set that over-subscribes the code space. Sets that leave part
// of it unused are accepted; a code that falls there fails when it is read.
[[nodiscard]] bool BuildHuffmanTable(HuffmanTable *t, const uint8_t *lengths, uint32_t alphabet) {
    uint16_t count[kMaxCodeLength + 1] = {};
    for (uint32_t i = 0; i < alphabet; ++i)
        ++count[lengths[i]];
    int64_t left = 1;
    uint32_t code = 0, index = 0;
    t->maxLength = 0;
    for (uint32_t len = 1; len <= kMaxCodeLength; ++len) {
        left = (left << 1) - count[len];
        if (left < 0)
            return false;
        t->first[len] = code;
        t->count[len] = count[len];
        t->offset[len] = static_cast<uint16_t>(index);
        index += count[len];
        code = (code + count[len]) << 1;
        if (count[len] != 0)
            t->maxLength = len;
    }
    uint16_t next[kMaxCodeLength + 1];
    for (uint32_t len = 1; len <= kMaxCodeLength; ++len)
        next[len] = t->offset[len];
    for (uint32_t i = 0; i < alphabet; ++i)
        t->sorted[next[lengths[i]]++] = static_cast<uint16_t>(i);
    memset(t->fast, 0, sizeof(t->fast));
    for (uint32_t len = 1; len <= kFastBits; ++len) {
        const uint32_t span = 1u << (kFastBits - len);
        for (uint32_t k = 0; k < t->count[len]; ++k) {
            const uint16_t entry = static_cast<uint16_t>((t->sorted[t->offset[len] + k] << 5) | len);
            uint16_t *p = t->fast + ((t->first[len] + k) << (kFastBits - len));
            for (uint32_t j = 0; j < span; ++j)
                p[j] = entry;
        }
    }
    return true;
}

// A code longer than kFastBits (or none): peek holds the next 20 bits.
// Returns (symbol << 5) | length, or 0 when no code matches.
inline uint32_t DecodeLongCode(const HuffmanTable *t, uint32_t peek) {
    for (uint32_t len = kFastBits + 1; len <= t->maxLength; ++len) {
        const uint32_t c = (peek >> (kMaxCodeLength - len)) - t->first[len];
        if (c < t->count[len])
            return (static_cast<uint32_t>(t->sorted[t->offset[len] + c]) << 5) | len;
    }
    return 0;
}

// ---- Move to front ----
// Moving entry i < 16 to the front is one select of 16 bytes: entries
// 1..i from the list shifted by one, the others unchanged.
typedef uint8_t MtfVector __attribute__((vector_size(16)));

struct MtfMasks {
    uint8_t m[16][16];
};

constexpr MtfMasks MakeMtfMasks() {
    MtfMasks t{};
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t k = 1; k <= i; ++k)
            t.m[i][k] = 0xFF;
    return t;
}

constexpr MtfMasks kMtfMasks = MakeMtfMasks();

// ---- The coder ----

enum class Phase : uint8_t {
    FirstStream,   // "BZh" + level digit, required
    NextStream,    // after an end-of-stream record: another stream, or the end
    BlockMagic,    // a block magic or the end magic
    BlockCrc,
    BlockOrigin,   // randomised flag and origin pointer
    UsedRows,      // 16 bits: which rows of 16 bytes are in use
    UsedBytes,     // 16 bits for each row in use
    Counts,        // table count and selector count
    Selectors,
    LengthStart,   // a table's 5-bit starting length
    Lengths,       // the deltas for each symbol
    Symbols,
    Output,
    StreamCrc,
    Done,
    Failed,
};

enum class Step : uint8_t { Go, Starved, OutputFull, Error };

// ---- Undoing the transform ----
//
// forward[r] = (next << 8) | byte: at row r the block has byte, and the
// row of the following position is next. A walk from the origin row gives
// the block in order, but each step waits for the load before it, and the
// array is far larger than the nearer caches. So large blocks are walked
// as segments: kSegments rows (the origin and rows spread evenly) are
// marked, kSlots walks run side by side, each from a marked row until it
// reaches the next marked one, writing its bytes into chunks of a scratch
// pool; then the segments are linked in the order the walks met them and
// copied out, starting with the origin's. Every row lies on one cycle of
// the row permutation; in a sound block that cycle holds all n rows. When
// the origin's cycle is shorter (a periodic block, or damage), a plain walk
// of n steps would go round it again and again; the copy-out repeats it the
// same way, so both forms give the same bytes and the CRC decides.
// A mark is the top bit of an entry (rows take 20 bits, bytes 8); a slot
// whose walk ends takes the next segment not yet started.
constexpr uint32_t kSegments = 64;
constexpr uint32_t kSlots = 16;
constexpr uint32_t kChunk = 1024;
constexpr uint32_t kSegmentedFrom = 65536;  // smaller blocks stay in the near caches
constexpr uint32_t kMark = 0x80000000u;
constexpr uint32_t kRowMask = 0x007FFFFFu;  // the row field without the mark
constexpr uint32_t kMaxChunks = 9 * kBlockUnit / kChunk + kSegments + 2;

struct Segment {
    uint32_t start;       // its marked row
    uint32_t next;        // the segment whose row it ran into
    uint32_t firstChunk;
    uint32_t length;
};

struct WalkScratch {
    Segment segments[kSegments];
    uint16_t chunkNext[kMaxChunks];
};

struct Bzip2Coder {
    StreamCoder base;
    uint64_t outputLimit;  // setup.outputSize
    uint64_t produced;

    // Input of the current call, and the bit buffer (left-aligned; the bits
    // below bitCount are zero or the stream's next bits).
    const uint8_t *in;
    const uint8_t *inEnd;
    uint64_t bits;
    uint32_t bitCount;

    Phase phase;
    bool randomised;
    bool singleBlock;  // DecodeBzip2Block: stop after one block

    // Stream.
    uint32_t levelLimit;   // level digit * 100000
    uint32_t capacity;     // block entries the buffer holds (<= levelLimit)
    uint32_t allocated;    // entries of the current block buffer
    uint32_t combinedCrc;  // computed over the blocks so far
    uint8_t *buffer;       // one host block: forward[allocated], bytes[allocated], then the walk's pool

    // Block header.
    uint32_t storedCrc;
    uint32_t origin;
    uint32_t usedRows;
    uint32_t row;
    uint32_t usedCount;
    uint32_t alphabet;
    uint32_t groups;
    uint32_t selectorCount;
    uint32_t selectorIndex;  // while reading selectors, then while decoding symbols
    uint32_t table;          // while reading lengths: the table; while decoding: the current one
    uint32_t symbol;
    uint32_t length;
    uint8_t groupMtf[kMaxGroups];

    // Symbol decoding.
    uint32_t groupLeft;
    uint32_t run;
    uint32_t runWeight;
    uint32_t entries;
    uint8_t mtfSpace[1 + 256];  // the list at mtfSpace + 1, after a byte of padding
    uint8_t used[256];
    uint32_t byteCount[256];

    // Output of the block.
    uint32_t blockPos;
    uint32_t blockLength;
    uint32_t lastByte;  // 256 at a block's start
    uint32_t sameCount;
    uint32_t pending;   // copies of lastByte still to write
    uint32_t blockCrc;

    uint8_t selectors[kMaxSelectors];
    uint8_t lengths[kMaxGroups][kMaxAlphabet];
    HuffmanTable tables[kMaxGroups];
    WalkScratch walk;
};

inline uint32_t *ForwardArray(Bzip2Coder *s) { return reinterpret_cast<uint32_t *>(s->buffer); }
inline uint8_t *BlockBytes(Bzip2Coder *s) { return s->buffer + static_cast<size_t>(s->allocated) * 4; }
inline uint8_t *WalkPool(Bzip2Coder *s) { return s->buffer + static_cast<size_t>(s->allocated) * 5; }

// The block buffer for blocks of up to entries entries: the walk's pool
// takes at most one partial chunk per segment beyond the block's bytes.
inline uint32_t BlockBufferSize(uint32_t entries) {
    return entries * 5u + (entries >= kSegmentedFrom ? entries + kSegments * kChunk : 0u);
}

// Makes at least n (<= 57) bits available; false when the input ran out first.
[[nodiscard]] inline bool Need(Bzip2Coder *s, uint32_t n) {
    while (s->bitCount < n) {
        if (s->in == s->inEnd)
            return false;
        s->bits |= static_cast<uint64_t>(*s->in++) << (56 - s->bitCount);
        s->bitCount += 8;
    }
    return true;
}

inline uint32_t Peek(const Bzip2Coder *s, uint32_t n) { return static_cast<uint32_t>(s->bits >> (64 - n)); }

inline void Skip(Bzip2Coder *s, uint32_t n) {
    s->bits <<= n;
    s->bitCount -= n;
}

inline uint32_t Take(Bzip2Coder *s, uint32_t n) {
    const uint32_t v = Peek(s, n);
    Skip(s, n);
    return v;
}

// Sizes the block buffer for a stream of the given level digit.
[[nodiscard]] CoderResult StartStream(Bzip2Coder *s, uint32_t digit) {
    s->levelLimit = digit * kBlockUnit;
    const uint64_t need = s->outputLimit + s->outputLimit / 4 + 8;
    s->capacity = need < s->levelLimit ? static_cast<uint32_t>(need) : s->levelLimit;
    s->combinedCrc = 0;
    if (s->capacity > s->allocated) {
        if (s->buffer != nullptr)
            HostRelease(s->base.host, s->buffer);
        s->buffer = nullptr;
        s->allocated = 0;
        s->buffer = static_cast<uint8_t *>(HostAllocate(s->base.host, BlockBufferSize(s->capacity)));
        if (s->buffer == nullptr)
            return CoderResult::OutOfMemory;
        s->allocated = s->capacity;
    }
    return CoderResult::Ok;
}

// The walk of large blocks; pool holds at least n + kSegments * kChunk bytes
// (each segment leaves at most one chunk partly filled).
void WalkSegments(uint32_t *forward, uint32_t n, uint32_t origin, uint8_t *pool, uint8_t *bytes,
                  WalkScratch *w) {
    const uint32_t spacing = n / kSegments;
    uint32_t count = 0;
    w->segments[count++].start = origin;
    for (uint32_t i = 1; i < kSegments; ++i)
        if (i * spacing != origin)
            w->segments[count++].start = i * spacing;
    for (uint32_t i = 0; i < count; ++i)
        forward[w->segments[i].start] |= kMark;
    // The row -> segment map for marked rows other than the origin.
    uint32_t rowToSegment[kSegments];
    for (uint32_t k = 0; k < kSegments; ++k)
        rowToSegment[k] = kSegments;  // not a segment
    for (uint32_t i = 1; i < count; ++i)
        rowToSegment[w->segments[i].start / spacing] = i;

    uint32_t nextChunk = 0;
    uint32_t pos[kSlots], segOf[kSlots], chunkOf[kSlots];
    uint8_t *write[kSlots];
    uint8_t *chunkEnd[kSlots];
    uint32_t pending = 0, active = 0;
    auto begin = [&](uint32_t slot, uint32_t seg) {
        const uint32_t c = nextChunk++;
        Segment &sg = w->segments[seg];
        sg.firstChunk = c;
        sg.length = 0;
        w->chunkNext[c] = 0;
        segOf[slot] = seg;
        chunkOf[slot] = c;
        write[slot] = pool + static_cast<size_t>(c) * kChunk;
        chunkEnd[slot] = write[slot] + kChunk;
        // The first step leaves the segment's own mark behind.
        const uint32_t e = forward[sg.start];
        *write[slot]++ = static_cast<uint8_t>(e);
        pos[slot] = (e >> 8) & kRowMask;
    };
    while (active < kSlots && pending < count)
        begin(active++, pending++);
    while (active != 0) {
        for (uint32_t slot = 0; slot < active;) {
            const uint32_t e = forward[pos[slot]];
            if ((e & kMark) == 0) {
                *write[slot]++ = static_cast<uint8_t>(e);
                pos[slot] = (e >> 8) & kRowMask;
                if (write[slot] == chunkEnd[slot]) {
                    const uint32_t c = nextChunk++;
                    w->chunkNext[chunkOf[slot]] = static_cast<uint16_t>(c);
                    w->chunkNext[c] = 0;
                    chunkOf[slot] = c;
                    w->segments[segOf[slot]].length += kChunk;
                    write[slot] = pool + static_cast<size_t>(c) * kChunk;
                    chunkEnd[slot] = write[slot] + kChunk;
                }
                ++slot;
                continue;
            }
            // Reached a marked row: this segment is complete.
            Segment &sg = w->segments[segOf[slot]];
            sg.length += kChunk - static_cast<uint32_t>(chunkEnd[slot] - write[slot]);
            const uint32_t row = pos[slot];
            sg.next = row == origin ? 0 : rowToSegment[row / spacing];
            if (pending < count) {
                begin(slot, pending++);
                ++slot;
            } else {
                --active;
                pos[slot] = pos[active];
                segOf[slot] = segOf[active];
                chunkOf[slot] = chunkOf[active];
                write[slot] = write[active];
                chunkEnd[slot] = chunkEnd[active];
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i)
        forward[w->segments[i].start] &= ~kMark;

    // Copy out from the origin's segment round its cycle.
    uint32_t done = 0, seg = 0;
    for (uint32_t steps = 0; steps < count; ++steps) {
        const Segment &sg = w->segments[seg];
        uint32_t left = sg.length, c = sg.firstChunk;
        while (left != 0 && done < n) {
            uint32_t k = left < kChunk ? left : kChunk;
            if (k > n - done)
                k = n - done;  // cannot happen: the segments share no row
            memcpy(bytes + done, pool + static_cast<size_t>(c) * kChunk, k);
            done += k;
            left -= k;
            c = w->chunkNext[c];
        }
        seg = sg.next;
        if (seg == 0 || seg >= count)
            break;
    }
    for (uint32_t i = done; i < n; ++i)
        bytes[i] = bytes[i - done];
}

// Undoes the transform of the entries in BlockBytes (the last column) and
// leaves the block there, randomisation undone.
void UndoTransform(Bzip2Coder *s) {
    const uint32_t n = s->entries;
    uint32_t *forward = ForwardArray(s);
    uint8_t *bytes = BlockBytes(s);
    uint32_t start[256];
    uint32_t sum = 0;
    for (uint32_t c = 0; c < 256; ++c) {
        start[c] = sum;
        sum += s->byteCount[c];
    }
    // Row i ends with byte c, so c starts row j = start[c]++ (rows starting
    // with equal bytes are in the order of the rows they precede), whose
    // following row is i.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = bytes[i];
        forward[start[c]++] = (i << 8) | c;
    }
    if (n >= kSegmentedFrom) {
        WalkSegments(forward, n, s->origin, WalkPool(s), bytes, &s->walk);
    } else {
        uint32_t p = s->origin;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t e = forward[p];
            bytes[k] = static_cast<uint8_t>(e);
            p = e >> 8;
        }
    }
    if (s->randomised) {
        uint32_t at = 0, k = 0;
        for (;;) {
            const uint32_t gap = kRandomGaps[k];
            k = (k + 1) & 511;
            if (at + gap - 2 >= n)
                break;
            bytes[at + gap - 2] ^= 1;
            at += gap;
        }
    }
}

// Decodes symbols until the end of the block, the end of the input, or a
// failed check. Works on locals and stores them back on every exit.
[[nodiscard]] Step DecodeSymbols(Bzip2Coder *s, bool inputEnd) {
    const uint8_t *in = s->in;
    const uint8_t *const inEnd = s->inEnd;
    uint64_t bits = s->bits;
    uint32_t bitCount = s->bitCount;
    uint32_t groupLeft = s->groupLeft;
    uint32_t run = s->run;
    uint32_t runWeight = s->runWeight;
    uint32_t entries = s->entries;
    uint32_t selectorIndex = s->selectorIndex;
    const HuffmanTable *table = &s->tables[s->table];
    const uint32_t capacity = s->capacity;
    const uint32_t endSymbol = s->alphabet - 1;
    uint8_t *const bytes = BlockBytes(s);
    uint8_t *const mtf = s->mtfSpace + 1;
    uint32_t *const byteCount = s->byteCount;
    Step result = Step::Go;

    for (;;) {
        if (groupLeft == 0) {
            if (selectorIndex == s->selectorCount) {
                result = Step::Error;
                break;
            }
            s->table = s->selectors[selectorIndex++];
            table = &s->tables[s->table];
            groupLeft = kGroupSize;
        }
        if (inEnd - in >= 8) {
            bits |= LoadBe64(in) >> bitCount;
            in += (63 - bitCount) >> 3;
            bitCount |= 56;
        } else {
            while (bitCount < 56 && in != inEnd) {
                bits |= static_cast<uint64_t>(*in++) << (56 - bitCount);
                bitCount += 8;
            }
        }
        uint32_t entry = table->fast[bits >> (64 - kFastBits)];
        if ((entry & 31) == 0)
            entry = DecodeLongCode(table, static_cast<uint32_t>(bits >> (64 - kMaxCodeLength)));
        const uint32_t len = entry & 31;
        if (len == 0 || len > bitCount) {
            // Either no code matches or its bits are not all here. With
            // fewer than 20 bits at hand more input may complete the code.
            result = (bitCount >= kMaxCodeLength || inputEnd) ? Step::Error : Step::Starved;
            break;
        }
        bits <<= len;
        bitCount -= len;
        --groupLeft;
        const uint32_t sym = entry >> 5;
        if (sym <= 1) {
            // RUNA adds the weight, RUNB twice the weight; the weight doubles.
            run += runWeight << sym;
            runWeight <<= 1;
            if (run > capacity) {
                result = Step::Error;
                break;
            }
            continue;
        }
        if (run != 0) {
            if (run > capacity - entries) {
                result = Step::Error;
                break;
            }
            const uint8_t b = mtf[0];
            memset(bytes + entries, b, run);
            byteCount[b] += run;
            entries += run;
            run = 0;
        }
        runWeight = 1;
        if (sym == endSymbol) {
            result = Step::Go;
            s->phase = Phase::Output;
            break;
        }
        if (entries == capacity) {
            result = Step::Error;
            break;
        }
        const uint32_t index = sym - 1;
        const uint8_t b = mtf[index];
        if (index < 16) {
            // Entries 1..index take their left neighbour, in one 16-byte
            // select (the byte before the list is readable padding).
            MtfVector here, left, mask;
            memcpy(&here, mtf, 16);
            memcpy(&left, mtf - 1, 16);
            memcpy(&mask, kMtfMasks.m[index], 16);
            here = (left & mask) | (here & ~mask);
            memcpy(mtf, &here, 16);
        } else {
            memmove(mtf + 1, mtf, index);
        }
        mtf[0] = b;
        bytes[entries++] = b;
        ++byteCount[b];
    }

    s->in = in;
    s->bits = bits;
    s->bitCount = bitCount;
    s->groupLeft = groupLeft;
    s->run = run;
    s->runWeight = runWeight;
    s->entries = entries;
    s->selectorIndex = selectorIndex;
    return result;
}

// Writes block output into [*out, outEnd); updates the block CRC over what
// it wrote. Returns Go when the block is complete, OutputFull otherwise.
[[nodiscard]] Step WriteBlock(Bzip2Coder *s, uint8_t **outPtr, uint8_t *outEnd) {
    uint8_t *out = *outPtr;
    uint8_t *const outStart = out;
    const uint8_t *const bytes = BlockBytes(s);
    uint32_t pos = s->blockPos;
    const uint32_t length = s->blockLength;
    uint32_t last = s->lastByte;
    uint32_t same = s->sameCount;
    uint32_t pending = s->pending;

    if (pending == 0) {
        // Fast loop: room for any one step (a byte, or a count of up to 255).
        while (pos != length && outEnd - out >= 256) {
            const uint32_t b = bytes[pos++];
            if (same == 4) {
                memset(out, static_cast<int>(last), b);
                out += b;
                same = 0;
                continue;
            }
            *out++ = static_cast<uint8_t>(b);
            same = (b == last) ? same + 1 : 1;
            last = b;
        }
    }
    for (;;) {
        if (pending != 0) {
            const size_t room = static_cast<size_t>(outEnd - out);
            const uint32_t n = pending < room ? pending : static_cast<uint32_t>(room);
            if (n != 0)
                memset(out, static_cast<int>(last), n);
            out += n;
            pending -= n;
            if (pending != 0)
                break;
        }
        if (pos == length)
            break;
        if (same == 4) {
            pending = bytes[pos++];
            same = 0;
            continue;
        }
        if (out == outEnd)
            break;
        const uint32_t b = bytes[pos++];
        *out++ = static_cast<uint8_t>(b);
        same = (b == last) ? same + 1 : 1;
        last = b;
    }

    s->blockCrc = Bzip2CrcUpdate(s->blockCrc, outStart, static_cast<size_t>(out - outStart));
    s->blockPos = pos;
    s->lastByte = last;
    s->sameCount = same;
    s->pending = pending;
    *outPtr = out;
    return (pos == length && pending == 0) ? Step::Go : Step::OutputFull;
}

// Ends a block whose output is all written: checks its CRC.
[[nodiscard]] bool FinishBlock(Bzip2Coder *s) {
    const uint32_t crc = ~s->blockCrc;
    if (crc != s->storedCrc)
        return false;
    s->combinedCrc = ((s->combinedCrc << 1) | (s->combinedCrc >> 31)) ^ crc;
    s->phase = Phase::BlockMagic;
    return true;
}

// Prepares the symbol loop once the header is read.
[[nodiscard]] bool StartSymbols(Bzip2Coder *s) {
    for (uint32_t t = 0; t < s->groups; ++t)
        if (!BuildHuffmanTable(&s->tables[t], s->lengths[t], s->alphabet))
            return false;
    for (uint32_t i = 0; i < s->usedCount; ++i)
        s->mtfSpace[1 + i] = s->used[i];
    memset(s->byteCount, 0, sizeof(s->byteCount));
    s->selectorIndex = 0;
    s->table = 0;
    s->groupLeft = 0;
    s->run = 0;
    s->runWeight = 1;
    s->entries = 0;
    s->phase = Phase::Symbols;
    return true;
}

// Runs the header and block phases. Returns the step that stopped it:
// Starved, OutputFull, Error, or Go when the last stream has ended.
[[nodiscard]] Step Run(Bzip2Coder *s, CoderIo *io, CoderResult *failure) {
    for (;;) {
        switch (s->phase) {
        case Phase::FirstStream:
        case Phase::NextStream: {
            // After a stream, input that does not go on with "BZh" is not
            // another stream: the coder's data has ended. So has it once the
            // streams so far gave the whole output: what follows is left
            // unread, as every coder leaves the bytes after its end.
            const bool next = s->phase == Phase::NextStream;
            if (next && s->produced == s->outputLimit)
                return Step::Go;
            for (uint32_t k = 1; k <= 3; ++k) {
                if (!Need(s, 8 * k)) {
                    if (next && io->inputEnd)
                        return Step::Go;
                    return Step::Starved;
                }
                if ((Peek(s, 8 * k) & 0xFF) != kSignature[k - 1]) {
                    if (next)
                        return Step::Go;
                    return Step::Error;
                }
            }
            if (!Need(s, 32))
                return Step::Starved;
            const uint32_t digit = Take(s, 32) & 0xFF;
            if (digit < '1' || digit > '9')
                return Step::Error;
            const CoderResult r = StartStream(s, digit - '0');
            if (r != CoderResult::Ok) {
                *failure = r;
                return Step::Error;
            }
            s->phase = Phase::BlockMagic;
            break;
        }
        case Phase::BlockMagic: {
            if (!Need(s, 48))
                return Step::Starved;
            const uint64_t magic = (static_cast<uint64_t>(Take(s, 24)) << 24) | Take(s, 24);
            if (magic == kBlockMagic)
                s->phase = Phase::BlockCrc;
            else if (magic == kEndMagic)
                s->phase = Phase::StreamCrc;
            else
                return Step::Error;
            break;
        }
        case Phase::BlockCrc:
            if (!Need(s, 32))
                return Step::Starved;
            s->storedCrc = Take(s, 32);
            s->phase = Phase::BlockOrigin;
            break;
        case Phase::BlockOrigin:
            if (!Need(s, 25))
                return Step::Starved;
            s->randomised = Take(s, 1) != 0;
            s->origin = Take(s, 24);
            if (s->origin >= s->capacity)
                return Step::Error;
            s->phase = Phase::UsedRows;
            break;
        case Phase::UsedRows:
            if (!Need(s, 16))
                return Step::Starved;
            s->usedRows = Take(s, 16);
            if (s->usedRows == 0)
                return Step::Error;
            s->row = 0;
            s->usedCount = 0;
            s->phase = Phase::UsedBytes;
            break;
        case Phase::UsedBytes:
            while (s->row < 16) {
                if ((s->usedRows & (0x8000u >> s->row)) != 0) {
                    if (!Need(s, 16))
                        return Step::Starved;
                    const uint32_t bitsOfRow = Take(s, 16);
                    for (uint32_t j = 0; j < 16; ++j)
                        if ((bitsOfRow & (0x8000u >> j)) != 0)
                            s->used[s->usedCount++] = static_cast<uint8_t>(s->row * 16 + j);
                }
                ++s->row;
            }
            if (s->usedCount == 0)
                return Step::Error;
            s->alphabet = s->usedCount + 2;
            s->phase = Phase::Counts;
            break;
        case Phase::Counts:
            if (!Need(s, 18))
                return Step::Starved;
            s->groups = Take(s, 3);
            s->selectorCount = Take(s, 15);
            if (s->groups < 2 || s->groups > kMaxGroups || s->selectorCount == 0 ||
                s->selectorCount > kMaxSelectors)
                return Step::Error;
            for (uint32_t g = 0; g < s->groups; ++g)
                s->groupMtf[g] = static_cast<uint8_t>(g);
            s->selectorIndex = 0;
            s->phase = Phase::Selectors;
            break;
        case Phase::Selectors:
            while (s->selectorIndex < s->selectorCount) {
                // A unary number below the table count: that many 1 bits, then 0.
                uint32_t j = 0;
                for (;;) {
                    if (!Need(s, j + 1))
                        return Step::Starved;
                    if (((Peek(s, j + 1)) & 1) == 0)
                        break;
                    if (++j >= s->groups)
                        return Step::Error;
                }
                Skip(s, j + 1);
                const uint8_t v = s->groupMtf[j];
                for (; j != 0; --j)
                    s->groupMtf[j] = s->groupMtf[j - 1];
                s->groupMtf[0] = v;
                s->selectors[s->selectorIndex++] = v;
            }
            s->table = 0;
            s->phase = Phase::LengthStart;
            break;
        case Phase::LengthStart:
            if (s->table == s->groups) {
                if (!StartSymbols(s))
                    return Step::Error;
                break;
            }
            if (!Need(s, 5))
                return Step::Starved;
            s->length = Take(s, 5);
            s->symbol = 0;
            s->phase = Phase::Lengths;
            break;
        case Phase::Lengths:
            while (s->symbol < s->alphabet) {
                if (s->length < 1 || s->length > kMaxCodeLength)
                    return Step::Error;
                if (!Need(s, 1))
                    return Step::Starved;
                if (Peek(s, 1) == 0) {
                    Skip(s, 1);
                    s->lengths[s->table][s->symbol++] = static_cast<uint8_t>(s->length);
                    continue;
                }
                if (!Need(s, 2))
                    return Step::Starved;
                s->length += (Take(s, 2) & 1) ? static_cast<uint32_t>(-1) : 1u;
            }
            ++s->table;
            s->phase = Phase::LengthStart;
            break;
        case Phase::Symbols: {
            const Step step = DecodeSymbols(s, io->inputEnd);
            if (step != Step::Go)
                return step;
            if (s->origin >= s->entries)
                return Step::Error;
            UndoTransform(s);
            s->blockPos = 0;
            s->blockLength = s->entries;
            s->lastByte = 256;
            s->sameCount = 0;
            s->pending = 0;
            s->blockCrc = 0xFFFFFFFFu;
            break;
        }
        case Phase::Output: {
            uint8_t *out = io->output + io->outputPos;
            size_t room = io->outputSize - io->outputPos;
            const uint64_t allowed = s->outputLimit - s->produced;
            const bool limitBinds = allowed <= room;
            if (limitBinds)
                room = static_cast<size_t>(allowed);
            uint8_t *const start = out;
            const Step step = WriteBlock(s, &out, start + room);
            io->outputPos += static_cast<size_t>(out - start);
            s->produced += static_cast<uint64_t>(out - start);
            if (step != Step::Go)
                return limitBinds ? Step::Error : Step::OutputFull;
            if (!FinishBlock(s))
                return Step::Error;
            if (s->singleBlock)
                return Step::Go;
            break;
        }
        case Phase::StreamCrc:
            if (!Need(s, 32))
                return Step::Starved;
            if (Take(s, 32) != s->combinedCrc)
                return Step::Error;
            Skip(s, s->bitCount & 7);  // the stream is padded to a byte
            s->phase = Phase::NextStream;
            break;
        case Phase::Done:
            return Step::Go;
        case Phase::Failed:
            return Step::Error;
        }
    }
}

CoderResult Code(StreamCoder *coder, CoderIo *io) {
    Bzip2Coder *s = reinterpret_cast<Bzip2Coder *>(coder);
    if (s->phase == Phase::Done)
        return CoderResult::StreamEnd;
    if (s->phase == Phase::Failed)
        return CoderResult::DataError;
    if (io->inputPos > io->inputSize || io->outputPos > io->outputSize) {
        s->phase = Phase::Failed;
        return CoderResult::DataError;
    }
    const size_t inputStart = io->inputPos;
    s->in = io->input + io->inputPos;
    s->inEnd = io->input + io->inputSize;
    CoderResult failure = CoderResult::DataError;
    const Step step = Run(s, io, &failure);
    io->inputPos = static_cast<size_t>(s->in - io->input);
    // Keep only the bits that were counted, so the buffer never carries
    // bytes of this call's input that the next call will present again.
    s->bits = s->bitCount == 0 ? 0 : s->bits & (~0ull << (64 - s->bitCount));
    s->in = s->inEnd = nullptr;
    switch (step) {
    case Step::Go: {
        // The whole bytes still in the bit buffer follow the last stream;
        // hand back those that came with this call.
        const size_t taken = io->inputPos - inputStart;
        const size_t unread = s->bitCount / 8;
        io->inputPos -= unread < taken ? unread : taken;
        s->phase = Phase::Done;
        return CoderResult::StreamEnd;
    }
    case Step::Starved:
        if (io->inputEnd) {
            s->phase = Phase::Failed;
            return CoderResult::DataError;
        }
        return CoderResult::Ok;
    case Step::OutputFull:
        return CoderResult::Ok;
    case Step::Error:
        break;
    }
    s->phase = Phase::Failed;
    return failure;
}

void Destroy(StreamCoder *coder) {
    Bzip2Coder *s = reinterpret_cast<Bzip2Coder *>(coder);
    HostContext *host = s->base.host;
    if (s->buffer != nullptr)
        HostRelease(host, s->buffer);
    HostRelease(host, s);
}

const StreamCoderOps kBzip2Ops = {&Code, &Destroy};

}  // namespace

uint32_t Bzip2CrcUpdate(uint32_t reg, const uint8_t *p, size_t size) {
    while (size >= 8) {
        const uint32_t x = reg ^ LoadBe32(p);
        reg = kCrc.t[7][x >> 24] ^ kCrc.t[6][(x >> 16) & 0xFF] ^ kCrc.t[5][(x >> 8) & 0xFF] ^ kCrc.t[4][x & 0xFF] ^
              kCrc.t[3][p[4]] ^ kCrc.t[2][p[5]] ^ kCrc.t[1][p[6]] ^ kCrc.t[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size-- != 0)
        reg = (reg << 8) ^ kCrc.t[0][(reg >> 24) ^ *p++];
    return reg;
}

const uint16_t *Bzip2RandomGaps() { return kRandomGaps; }

CoderResult PrepareBzip2Blocks(StreamCoder *coder, uint32_t digit) {
    Bzip2Coder *s = reinterpret_cast<Bzip2Coder *>(coder);
    s->singleBlock = true;
    return digit >= 1 && digit <= 9 ? StartStream(s, digit) : CoderResult::Unsupported;
}

uint32_t Bzip2BlockLevel(const StreamCoder *coder) {
    return reinterpret_cast<const Bzip2Coder *>(coder)->levelLimit / kBlockUnit;
}

Bzip2BlockVerdict DecodeBzip2Block(StreamCoder *coder, const uint8_t *input, size_t inputSize, uint32_t startBit,
                                   bool inputEnd, uint8_t *output, size_t outputSize, Bzip2BlockResult *result) {
    Bzip2Coder *s = reinterpret_cast<Bzip2Coder *>(coder);
    result->produced = 0;
    result->crc = 0;
    result->endBit = 0;
    if (inputSize == 0 || startBit > 7 || s->buffer == nullptr)
        return Bzip2BlockVerdict::Bad;
    s->in = input + 1;
    s->inEnd = input + inputSize;
    s->bits = static_cast<uint64_t>(input[0]) << 56;
    s->bitCount = 8;
    Skip(s, startBit);
    if (!Need(s, 48))
        return inputEnd ? Bzip2BlockVerdict::Bad : Bzip2BlockVerdict::NeedInput;
    if ((s->bits >> 16) != kBlockMagic)
        return Bzip2BlockVerdict::Bad;
    s->phase = Phase::BlockMagic;
    s->produced = 0;
    s->outputLimit = ~0ull;
    s->combinedCrc = 0;
    CoderIo io = {input, inputSize, 0, inputEnd, output, outputSize, 0};
    CoderResult failure = CoderResult::DataError;
    const Step step = Run(s, &io, &failure);
    result->produced = io.outputPos;
    const uint64_t consumed = static_cast<uint64_t>(s->in - input) * 8 - s->bitCount;
    s->in = s->inEnd = nullptr;
    switch (step) {
    case Step::Go:
        result->crc = s->storedCrc;
        result->endBit = consumed;
        return Bzip2BlockVerdict::Ok;
    case Step::Starved: return inputEnd ? Bzip2BlockVerdict::Bad : Bzip2BlockVerdict::NeedInput;
    case Step::OutputFull: return Bzip2BlockVerdict::NeedRoom;
    default: return Bzip2BlockVerdict::Bad;
    }
}

uint64_t Bzip2CoderMemory(const uint8_t *, uint32_t, uint64_t outputSize) {
    const uint64_t need = outputSize + outputSize / 4 + 8;
    const uint32_t most = 9 * kBlockUnit;
    return sizeof(Bzip2Coder) + BlockBufferSize(need < most ? static_cast<uint32_t>(need) : most);
}

CoderResult CreateBzip2Coder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    Bzip2Coder *s = static_cast<Bzip2Coder *>(HostAllocate(setup.host, sizeof(Bzip2Coder)));
    if (s == nullptr)
        return CoderResult::OutOfMemory;
    memset(s, 0, sizeof(*s));
    s->base.ops = &kBzip2Ops;
    s->base.host = setup.host;
    s->outputLimit = setup.outputSize;
    s->phase = Phase::FirstStream;
    *coder = &s->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
