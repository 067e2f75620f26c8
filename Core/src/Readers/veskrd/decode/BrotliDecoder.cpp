// BrotliDecoder.cpp -- Brotli decoding behind the StreamCoder interface.
//
// Design. The decoder is a state machine whose every step is atomic: a step
// first makes sure the bit buffer holds as many bits as it can need at most
// (never more than 56, which one refill always provides while input lasts),
// and only then reads and changes state. When the input runs out before a
// step has its bits, the call returns with the state as it was, having taken
// the few remaining bytes into the bit buffer; the next call goes on there.
// So input and output may come a byte at a time, and no step is ever undone.
// At the true end of the input (the end of the unit, or of the packed
// stream) a step goes ahead on zero bits past the end; if it used any of
// them the bit count turns negative and the stream is refused before the
// next step.
//
// Most of a stream does not need that care: while the input holds a whole
// command's worst case and the room its bytes, commands run through a
// separate loop (FastCommands) that refills the bit buffer with one
// unchecked load, never suspends, and hands anything unusual (a literal
// block switch inside an insert, a dictionary word, the ends of input or
// room) back to the careful loop at the point it reached.
//
// Output. The decoder writes runs of bytes into one buffer with the history
// right behind the write position. In linear output that buffer is the
// caller's, and a backward reference reads it directly. With output in
// pieces it is a ring of min(1 << WBITS, output still to come) bytes (plus
// 16 bytes of slack after its end): a reference reads it modulo its size,
// and every run is copied to the caller's piece as it is made. The window of
// the format is (1 << WBITS) - 16, so the 16 bytes after the write position
// are never history: wide copies may write over them.
//
// Prefix codes decode through tables indexed by the next rootBits bits (8;
// 9 for insert-and-copy codes; 10 for literal codes where each literal
// block type has one code), with subtables for longer codes. Entries carry
// what the next step needs at once (context parts of literals, extra-bit
// counts of commands and distances), so one load gives it. Literals look
// their code up through 64 table pointers, one per context id, set at each
// literal block switch. The tables of a meta-block live in one arena of
// 32-bit entries that grows as codes are read and is reused by the next
// meta-block; codes are referred to by their offset in it.
//
// Safety. Every table index is built from checked code lengths (complete
// codes only), every context-map value is below the number of trees, every
// distance is checked against the history actually there (anything beyond
// is a dictionary reference, itself checked), every length against what the
// meta-block has left, and the meta-block's length against the coder's
// total output before any byte of it is written.
#include "BrotliDecoder.h"

#include <stddef.h>
#include <string.h>

#include "../ground/HostServices.h"
#include "CanonicalCode.h"
#include "BrotliData.h"

namespace veskrd {
namespace {

// ---- Fixed tables of the format ----

constexpr uint32_t kMaxCodeLength = 15;
constexpr uint32_t kLiteralAlphabet = 256;
constexpr uint32_t kCommandAlphabet = 704;
constexpr uint32_t kBlockCountAlphabet = 26;
constexpr uint32_t kMaxDistanceAlphabet = 16 + 120 + (48 << 3);
constexpr uint32_t kMaxAlphabet = kCommandAlphabet;
constexpr uint32_t kRootBits = 8;
// Literal codes of binary data are often longer than 8 bits, and a 10-bit
// root decodes nearly all of them in one lookup; but where literals switch
// between codes by context, the many wide tables in use at once crowd the
// cache. So the wide root serves meta-blocks with one literal code per
// block type, the narrow one those that model context.
constexpr uint32_t kLiteralRootBitsWide = 10;
constexpr uint32_t kLiteralRootBitsNarrow = 8;
// A q11 stream has a hundred or more insert-and-copy codes in use at once:
// a 9-bit root keeps their tables at half the size of a 10-bit one for a
// few more second lookups, which measures faster.
constexpr uint32_t kCommandRootBits = 9;
constexpr uint32_t kSubtableFlag = 0x100;
constexpr uint32_t kSlack = 16;  // bytes a wide copy may write past its end

struct LengthCode {
    uint32_t base;
    uint32_t extra;
};

constexpr LengthCode kInsertCodes[24] = {
    {0, 0},    {1, 0},    {2, 0},    {3, 0},     {4, 0},     {5, 0},     {6, 1},     {8, 1},
    {10, 2},   {14, 2},   {18, 3},   {26, 3},    {34, 4},    {50, 4},    {66, 5},    {98, 5},
    {130, 6},  {194, 7},  {322, 8},  {578, 9},   {1090, 10}, {2114, 12}, {6210, 14}, {22594, 24}};
constexpr LengthCode kCopyCodes[24] = {
    {2, 0},   {3, 0},   {4, 0},   {5, 0},    {6, 0},    {7, 0},    {8, 0},     {9, 0},
    {10, 1},  {12, 1},  {14, 2},  {18, 2},   {22, 3},   {30, 3},   {38, 4},    {54, 4},
    {70, 5},  {102, 5}, {134, 6}, {198, 7},  {326, 8},  {582, 9},  {1094, 10}, {2118, 24}};
constexpr LengthCode kBlockCountCodes[kBlockCountAlphabet] = {
    {1, 2},    {5, 2},    {9, 2},    {13, 2},   {17, 3},   {25, 3},    {33, 3},    {41, 3},   {49, 4},
    {65, 4},   {81, 4},   {97, 4},   {113, 5},  {145, 5},  {177, 5},   {209, 5},   {241, 6},  {305, 6},
    {369, 7},  {497, 8},  {753, 9},  {1265, 10}, {2289, 11}, {4337, 12}, {8433, 13}, {16625, 24}};

// An insert-and-copy symbol: its insert and copy length codes and whether
// it reuses the last distance without a distance code.
struct CommandCode {
    uint32_t insertBase;
    uint32_t copyBase;
    uint8_t insertExtra;
    uint8_t copyExtra;
    uint8_t lastDistance;
};

struct CommandTable {
    CommandCode codes[kCommandAlphabet];
};

constexpr CommandTable MakeCommandTable() {
    // The 64-symbol cells: their first insert and copy length codes.
    constexpr uint32_t insertStart[11] = {0, 0, 0, 0, 8, 8, 0, 16, 8, 16, 16};
    constexpr uint32_t copyStart[11] = {0, 8, 0, 8, 0, 8, 16, 0, 16, 8, 16};
    CommandTable t{};
    for (uint32_t s = 0; s < kCommandAlphabet; ++s) {
        const uint32_t cell = s >> 6;
        const LengthCode ins = kInsertCodes[insertStart[cell] + ((s >> 3) & 7)];
        const LengthCode copy = kCopyCodes[copyStart[cell] + (s & 7)];
        t.codes[s] = {ins.base, copy.base, static_cast<uint8_t>(ins.extra), static_cast<uint8_t>(copy.extra),
                      static_cast<uint8_t>(cell < 2 ? 1 : 0)};
    }
    return t;
}

constexpr CommandTable kCommandTable = MakeCommandTable();

struct CommandDecor {
    uint32_t bits[kCommandAlphabet];
};

constexpr CommandDecor MakeCommandDecor() {
    CommandDecor d{};
    for (uint32_t s = 0; s < kCommandAlphabet; ++s)
        d.bits[s] = (static_cast<uint32_t>(kCommandTable.codes[s].insertExtra) << 9) |
                    (static_cast<uint32_t>(kCommandTable.codes[s].copyExtra) << 26);
    return d;
}

constexpr CommandDecor kCommandDecor = MakeCommandDecor();
static_assert(kCommandTable.codes[703].insertBase == 22594 && kCommandTable.codes[703].copyBase == 2118 &&
                  kCommandTable.codes[383].insertBase == 98 && kCommandTable.codes[383].copyBase == 54,
              "insert-and-copy cells follow the format's table");

// Where the words of each length start in the dictionary.
struct DictionaryOffsets {
    uint32_t offset[25];
};

constexpr uint8_t kDictionaryBits[25] = {0, 0, 0, 0, 10, 10, 11, 11, 10, 10, 10, 10, 10,
                                         9, 9, 8, 7, 7,  8,  7,  7,  6,  6,  5,  5};

constexpr DictionaryOffsets MakeDictionaryOffsets() {
    DictionaryOffsets d{};
    uint32_t at = 0;
    for (uint32_t len = 4; len <= 24; ++len) {
        d.offset[len] = at;
        at += len << kDictionaryBits[len];
    }
    return d;
}

constexpr DictionaryOffsets kDictionaryOffsets = MakeDictionaryOffsets();
static_assert(kDictionaryOffsets.offset[24] + (24u << 5) == kBrotliDictionarySize,
              "the word counts cover the dictionary");

// The order in which the code lengths of the code-length alphabet come.
constexpr uint8_t kCodeLengthOrder[18] = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The fixed code for those code lengths, by the next four bits: the length
// in the low byte, the bits it takes in the high one.
constexpr uint16_t kCodeLengthCode[16] = {
    0x200, 0x204, 0x203, 0x302, 0x200, 0x204, 0x203, 0x401,
    0x200, 0x204, 0x203, 0x302, 0x200, 0x204, 0x203, 0x405};

// ---- Table building ----
//
// Entries: (symbol << 16) | code bits; for a root slot whose codes are
// longer than the root, (subtable offset << 16) | kSubtableFlag | subtable
// index bits, and the subtable's entries carry the whole code length.
//
// Some codes carry more in the free bits of their symbol entries (decor,
// or'ed in per symbol):
// - a literal code used under one context mode only, that mode's two
//   context parts of its symbol: the part as last byte in bits 24..29, as
//   the byte before in bits 10..15. The next literal's context id is then
//   two shifts and an or away from the entry just read;
// - an insert-and-copy code, its symbol's extra bits: insert in bits 9..13,
//   copy in bits 26..30 (the symbol in bits 16..25), so the extra bits
//   follow the code without a lookup by symbol first;
// - a distance code, its symbol's extra bits in bits 9..13.

inline uint32_t SymbolEntry(uint32_t symbol, const uint32_t *decor) {
    return (symbol << 16) | (decor != nullptr ? decor[symbol] : 0);
}

// The entries of the table of a complete code over symbols symbols with
// this root: the root, and subtables. A subtable of s index bits lies under
// a complete subtree s levels deep, so it serves at least s + 1 symbols, and
// 2^s / (s + 1) grows with s up to its largest, 15 - root.
constexpr uint64_t TableBound(uint64_t symbols, uint32_t rootBits) {
    return (1ull << rootBits) + symbols * (1ull << (kMaxCodeLength - rootBits)) / (kMaxCodeLength + 1 - rootBits);
}

// Builds the table of the canonical code with these lengths into table,
// which has room for capacity entries (TableBound of count symbols is
// always enough), returning the entries it takes, or 0 when the code is not
// complete.
uint32_t BuildTable(uint32_t *table, uint32_t capacity, uint32_t rootBits, const uint8_t *lengths, uint32_t count,
                    const uint32_t *decor = nullptr) {
    uint32_t lengthCount[kMaxCodeLength + 1] = {};
    for (uint32_t s = 0; s < count; ++s)
        ++lengthCount[lengths[s]];
    int32_t left = 1;
    uint32_t used = 0;
    for (uint32_t len = 1; len <= kMaxCodeLength; ++len) {
        left = 2 * left - static_cast<int32_t>(lengthCount[len]);
        if (left < 0)
            return 0;
        used += lengthCount[len];
    }
    if (left != 0 || used < 2)
        return 0;
    uint32_t next[kMaxCodeLength + 2];
    next[1] = 0;
    for (uint32_t len = 1; len <= kMaxCodeLength; ++len)
        next[len + 1] = next[len] + lengthCount[len];
    uint16_t sorted[kMaxAlphabet];
    for (uint32_t s = 0; s < count; ++s)
        if (lengths[s] != 0)
            sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);

    const uint32_t rootSize = 1u << rootBits;
    uint32_t code = 0;  // bit-reversed: the code's first bit is bit 0
    uint32_t i = 0;
    for (; i < used; ++i) {
        const uint32_t symbol = sorted[i];
        const uint32_t len = lengths[symbol];
        if (len > rootBits)
            break;
        for (uint32_t k = code; k < rootSize; k += 1u << len)
            table[k] = SymbolEntry(symbol, decor) | len;
        --lengthCount[len];
        code = NextReversedCode(code, len);
    }
    uint32_t free = rootSize;
    uint32_t prefix = ~0u;
    uint32_t subStart = 0;
    uint32_t subBits = 0;
    for (; i < used; ++i) {
        const uint32_t symbol = sorted[i];
        const uint32_t len = lengths[symbol];
        if ((code & (rootSize - 1)) != prefix) {
            // A new subtable, as deep as the codes under this prefix need.
            prefix = code & (rootSize - 1);
            subBits = SubtableBits(lengthCount, len, rootBits, kMaxCodeLength);
            subStart = free;
            free += 1u << subBits;
            if (free > capacity)
                return 0;  // not within the bound: cannot happen
            table[prefix] = (subStart << 16) | kSubtableFlag | subBits;
        }
        for (uint32_t k = code >> rootBits; k < (1u << subBits); k += 1u << (len - rootBits))
            table[subStart + k] = SymbolEntry(symbol, decor) | len;
        --lengthCount[len];
        code = NextReversedCode(code, len);
    }
    return free;
}

inline uint32_t LookUp(const uint32_t *table, uint32_t rootBits, uint64_t bits) {
    uint32_t e = table[bits & ((1u << rootBits) - 1)];
    if ((e & kSubtableFlag) != 0)
        e = table[(e >> 16) + (static_cast<uint32_t>(bits >> rootBits) & ((1u << (e & 0xFF)) - 1))];
    return e;
}

// ---- Coder state ----

enum State : uint8_t {
    kUnitHeader,
    kStreamHeader,
    kMetaHeader,
    kMetadata,
    kUncompressed,
    kBlockTypes,
    kDistanceParams,
    kContextModes,
    kLiteralMap,
    kDistanceMap,
    kLiteralCodes,
    kCommandCodes,
    kDistanceCodes,
    kCommands,
    kStreamEnd,
    kDone,
    kFailed,
};

// Where the command loop stands.
enum CommandState : uint8_t {
    kCmdStart,     // block switch, then the insert-and-copy symbol
    kCmdExtra,     // the symbol's extra bits
    kCmdLiterals,  // insertLeft literals to go
    kCmdDistance,  // block switch, then the distance
    kCmdCopy,      // copyLeft bytes from distance back
    kCmdWord,      // a dictionary word, partly written
};

// Reading one prefix code.
enum CodePhase : uint8_t {
    kCodeStart,
    kCodeLengthLengths,
    kCodeSymbolLengths,
};

// Reading one context map.
enum MapPhase : uint8_t {
    kMapCount,   // NTREES
    kMapRle,     // RLEMAX
    kMapCode,    // its prefix code
    kMapValues,
    kMapMtf,     // the inverse move-to-front bit
};

struct BlockCategory {
    uint32_t types;  // NBLTYPES
    uint32_t type;
    uint32_t previous;
    uint32_t count;  // elements left in the current block
    uint32_t typeCode;   // arena offsets
    uint32_t countCode;
};

struct CodeReader {
    uint8_t phase;
    uint32_t index;
    uint32_t space;
    uint32_t nonZero;
    uint32_t previousLength;  // the last non-zero length (8 at first)
    uint32_t repeat;          // of the last repeat code
    uint32_t repeatCode;      // 16, 17 or 0
    uint8_t codeLengths[18];
    uint32_t codeLengthTable[32];  // 5-bit root: lengths up to 5 need no subtable
    uint8_t lengths[kMaxAlphabet];
};

struct BrotliCoder {
    StreamCoder base;
    bool linear;
    bool bare;        // one stream without a unit header
    bool firstUnit;
    uint8_t state;
    uint8_t cmdState;
    uint8_t mapPhase;
    uint8_t headerHave;
    uint8_t header[16];

    uint64_t outputSize;
    uint64_t produced;     // by this coder in all
    uint64_t streamStart;  // produced when the current stream began
    uint64_t unitLeft;     // bytes of the current stream not yet taken

    uint64_t bits;
    int32_t bitCount;

    // Window (output in pieces).
    uint8_t *ring;
    uint32_t ringSize;
    uint32_t ringAllocated;
    uint32_t ringPos;
    uint32_t windowSize;  // (1 << WBITS) - 16

    // Stream state carried across meta-blocks.
    uint32_t distances[4];  // last distance first

    // The meta-block.
    bool isLast;
    uint32_t metaLeft;  // bytes it still has to produce (metadata: to skip)
    uint32_t metaLength;
    uint32_t idleCommands;  // dictionary references that gave no bytes
    uint32_t category;  // block category being read, or tree index
    uint32_t phase;
    BlockCategory blocks[3];  // literals, insert-and-copy, distances
    uint32_t postfixBits;
    uint32_t directCodes;
    uint32_t distanceAlphabet;
    uint32_t literalTrees;   // NTREESL
    uint32_t literalRootBits;
    uint32_t distanceTrees;  // NTREESD
    uint32_t rleMax;
    uint32_t mapIndex;
    uint32_t mapCode;  // arena offset of the context map's code
    uint8_t contextModes[256];
    // Per literal tree: the one context mode it is used under, kModeUnused
    // or kModeMixed; and whether every tree has at most one.
    uint8_t literalTreeMode[256];
    bool literalFused;
    uint32_t literalDecor[4][256];  // by context mode
    uint8_t literalMap[64 * 256];
    uint8_t distanceMap[4 * 256];

    // Commands.
    uint32_t insertLeft;
    uint32_t copyLength;
    uint32_t copyLeft;
    uint32_t distance;
    uint32_t command;  // the symbol whose extra bits are pending
    uint32_t wordLength;
    uint32_t wordPos;
    uint8_t word[40];

    // Tables.
    uint32_t *arena;
    uint32_t arenaSize;
    uint32_t arenaUsed;
    uint32_t literalCodes[256];
    // The literal codes of the current literal block type, by context id,
    // and the one code they all are, if so.
    const uint32_t *literalTables[64];
    const uint32_t *literalSingle;
    uint32_t commandCodes[256];
    uint32_t distanceCodes[256];
    uint32_t distanceBase[kMaxDistanceAlphabet];
    uint32_t distanceDecor[kMaxDistanceAlphabet];  // its extra bits << 9

    CodeReader code;
};

enum class Step : uint8_t { Done, More, Bad, NoMemory };

// The bytes of one call, and where output goes.
struct Cursor {
    const uint8_t *in;
    const uint8_t *inEnd;   // the call's input, cut at the end of the unit
    bool lastInput;         // nothing follows inEnd for this unit
    uint8_t *out;           // the buffer written: the caller's, or the ring
    size_t start;           // where this call's run began
    size_t pos;
    size_t limit;           // writes stop here
    uint32_t ringSize;      // 0 in linear output
    uint64_t streamBase;    // stream bytes out = streamBase + pos
};

inline __attribute__((always_inline)) uint64_t Load64(const uint8_t *p) {
    uint64_t word;
    memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

inline __attribute__((always_inline)) void Refill(uint64_t &bits, int32_t &bitCount, Cursor &cur) {
    if (cur.inEnd - cur.in >= 8) {
        bits |= Load64(cur.in) << bitCount;
        cur.in += (63 - bitCount) >> 3;
        bitCount |= 56;
    } else {
        while (bitCount <= 56 && cur.in < cur.inEnd) {
            bits |= static_cast<uint64_t>(*cur.in++) << bitCount;
            bitCount += 8;
        }
    }
}

// Whether a step that needs up to n bits may go ahead: true when they are
// there, or when no more input will come (the bits past the end read as
// zeros, and using them turns the count negative); false when the step must
// wait for input. A negative count fails the stream here.
enum class Need : uint8_t { Go, Wait, Bad };

inline __attribute__((always_inline)) Need Ensure(uint64_t &bits, int32_t &bitCount, Cursor &cur, int32_t n) {
    if (bitCount >= n)
        return Need::Go;
    if (bitCount < 0)
        return Need::Bad;
    Refill(bits, bitCount, cur);
    if (bitCount >= n || (cur.in == cur.inEnd && cur.lastInput))
        return Need::Go;
    return Need::Wait;
}

inline uint32_t TakeBits(uint64_t &bits, int32_t &bitCount, uint32_t n) {
    const uint32_t v = static_cast<uint32_t>(bits) & ((1u << n) - 1);
    bits >>= n;
    bitCount -= static_cast<int32_t>(n);
    return v;
}

inline uint32_t TakeSymbol(uint64_t &bits, int32_t &bitCount, const uint32_t *table, uint32_t rootBits) {
    const uint32_t e = LookUp(table, rootBits, bits);
    bits >>= e & 0xFF;
    bitCount -= static_cast<int32_t>(e & 0xFF);
    return e >> 16;
}

Step NeedToStep(Need n) { return n == Need::Wait ? Step::More : Step::Bad; }

#define ENSURE(n)                                                   \
    do {                                                            \
        const Need need_ = Ensure(c->bits, c->bitCount, cur, (n)); \
        if (need_ != Need::Go)                                      \
            return NeedToStep(need_);                               \
    } while (0)

// ---- The arena ----

[[nodiscard]] bool Reserve(BrotliCoder *c, uint32_t entries) {
    if (c->arenaSize - c->arenaUsed >= entries)
        return true;
    uint32_t size = c->arenaSize < 16384 ? 16384 : c->arenaSize;
    while (size - c->arenaUsed < entries)
        size *= 2;
    uint32_t *grown = HostAllocateArray<uint32_t>(c->base.host, size);
    if (grown == nullptr)
        return false;
    if (c->arenaUsed != 0)
        CopyBytes(grown, c->arena, static_cast<uint64_t>(c->arenaUsed) * 4);
    HostRelease(c->base.host, c->arena);
    c->arena = grown;
    c->arenaSize = size;
    return true;
}

// The table of the code in c->code.lengths, put in the arena.
Step StoreTable(BrotliCoder *c, uint32_t alphabet, uint32_t rootBits, uint32_t *offset, const uint32_t *decor) {
    const uint32_t bound = static_cast<uint32_t>(TableBound(alphabet, rootBits));
    if (!Reserve(c, bound))
        return Step::NoMemory;
    const uint32_t size = BuildTable(c->arena + c->arenaUsed, bound, rootBits, c->code.lengths, alphabet, decor);
    if (size == 0)
        return Step::Bad;
    *offset = c->arenaUsed;
    c->arenaUsed += size;
    return Step::Done;
}

// A code of one symbol, which takes no bits.
Step StoreSingle(BrotliCoder *c, uint32_t symbol, uint32_t rootBits, uint32_t *offset, const uint32_t *decor) {
    const uint32_t size = 1u << rootBits;
    if (!Reserve(c, size))
        return Step::NoMemory;
    *offset = c->arenaUsed;
    for (uint32_t k = 0; k < size; ++k)
        c->arena[c->arenaUsed + k] = SymbolEntry(symbol, decor);
    c->arenaUsed += size;
    return Step::Done;
}

// ---- Prefix codes ----

uint32_t AlphabetBits(uint32_t alphabet) {
    uint32_t n = 0;
    while ((1u << n) < alphabet)
        ++n;
    return n;
}

// Reads one prefix code over an alphabet of the given size; on Done its
// table is at *offset in the arena, its entries carrying decor when given.
Step ReadCode(BrotliCoder *c, Cursor &cur, uint32_t alphabet, uint32_t rootBits, uint32_t *offset,
              const uint32_t *decor = nullptr) {
    CodeReader &r = c->code;
    if (r.phase == kCodeStart) {
        ENSURE(2);
        const uint32_t kind = static_cast<uint32_t>(c->bits) & 3;
        if (kind == 1) {
            // A simple code: up to four symbols, at most 2 + 2 + 4 * 10 + 1 bits.
            const uint32_t width = AlphabetBits(alphabet);
            ENSURE(static_cast<int32_t>(5 + 4 * width));
            uint64_t bits = c->bits >> 2;
            const uint32_t count = static_cast<uint32_t>(bits & 3) + 1;
            bits >>= 2;
            uint32_t symbols[4];
            for (uint32_t k = 0; k < count; ++k) {
                symbols[k] = static_cast<uint32_t>(bits) & ((1u << width) - 1);
                bits >>= width;
                if (symbols[k] >= alphabet)
                    return Step::Bad;
                for (uint32_t j = 0; j < k; ++j)
                    if (symbols[j] == symbols[k])
                        return Step::Bad;
            }
            uint32_t used = 4 + count * width;
            uint32_t treeSelect = 0;
            if (count == 4) {
                treeSelect = static_cast<uint32_t>(bits) & 1;
                ++used;
            }
            c->bits >>= used;
            c->bitCount -= static_cast<int32_t>(used);
            if (c->bitCount < 0)
                return Step::Bad;
            if (count == 1)
                return StoreSingle(c, symbols[0], rootBits, offset, decor);
            FillBytes(r.lengths, 0, alphabet);
            static constexpr uint8_t kLengths[4][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 2, 0}, {2, 2, 2, 2}};
            static constexpr uint8_t kTreeSelect1[4] = {1, 2, 3, 3};
            for (uint32_t k = 0; k < count; ++k)
                r.lengths[symbols[k]] = treeSelect != 0 ? kTreeSelect1[k] : kLengths[count - 1][k];
            return StoreTable(c, alphabet, rootBits, offset, decor);
        }
        // A complex code: HSKIP, then the code-length code's lengths.
        TakeBits(c->bits, c->bitCount, 2);
        r.index = kind;
        r.space = 0;
        r.nonZero = 0;
        FillBytes(r.codeLengths, 0, sizeof r.codeLengths);
        r.phase = kCodeLengthLengths;
    }
    if (r.phase == kCodeLengthLengths) {
        while (r.index < 18) {
            ENSURE(4);
            const uint32_t e = kCodeLengthCode[c->bits & 15];
            TakeBits(c->bits, c->bitCount, e >> 8);
            const uint32_t len = e & 0xFF;
            r.codeLengths[kCodeLengthOrder[r.index++]] = static_cast<uint8_t>(len);
            if (len != 0) {
                r.space += 32u >> len;
                ++r.nonZero;
                if (r.space >= 32)
                    break;
            }
        }
        if (r.nonZero != 1 && r.space != 32)
            return Step::Bad;
        if (r.nonZero == 1) {
            uint32_t only = 0;
            for (uint32_t s = 0; s < 18; ++s)
                if (r.codeLengths[s] != 0)
                    only = s;
            for (uint32_t k = 0; k < 32; ++k)
                r.codeLengthTable[k] = only << 16;
        } else if (BuildTable(r.codeLengthTable, 32, 5, r.codeLengths, 18) != 32) {
            return Step::Bad;
        }
        r.index = 0;
        r.space = 0;
        r.previousLength = 8;
        r.repeat = 0;
        r.repeatCode = 0;
        r.phase = kCodeSymbolLengths;
    }
    while (r.index < alphabet && r.space < 32768) {
        ENSURE(8);  // a code-length symbol of up to 5 bits and up to 3 extra
        const uint32_t e = r.codeLengthTable[c->bits & 31];
        const uint32_t symbol = e >> 16;
        uint32_t used = e & 0xFF;
        if (symbol < 16) {
            c->bits >>= used;
            c->bitCount -= static_cast<int32_t>(used);
            r.lengths[r.index++] = static_cast<uint8_t>(symbol);
            if (symbol != 0) {
                r.previousLength = symbol;
                r.space += 32768u >> symbol;
            }
            r.repeatCode = 0;
            continue;
        }
        const uint32_t extraBits = symbol == 16 ? 2 : 3;
        const uint32_t extra = static_cast<uint32_t>(c->bits >> used) & ((1u << extraBits) - 1);
        used += extraBits;
        c->bits >>= used;
        c->bitCount -= static_cast<int32_t>(used);
        const uint32_t len = symbol == 16 ? r.previousLength : 0;
        if (r.repeatCode != symbol)
            r.repeat = 0;
        const uint32_t before = r.repeat;
        if (r.repeat > 0)
            r.repeat = (r.repeat - 2) << extraBits;
        r.repeat += extra + 3;
        const uint32_t add = r.repeat - before;
        if (add > alphabet - r.index)
            return Step::Bad;
        FillBytes(r.lengths + r.index, static_cast<uint8_t>(len), add);
        r.index += add;
        if (len != 0)
            r.space += add * (32768u >> len);
        r.repeatCode = symbol;
    }
    if (c->bitCount < 0 || r.space != 32768)
        return Step::Bad;
    FillBytes(r.lengths + r.index, 0, alphabet - r.index);
    r.phase = kCodeStart;
    return StoreTable(c, alphabet, rootBits, offset, decor);
}

// ---- Header fields ----

// NBLTYPES, NTREES: 1..256 in 1 to 11 bits.
bool PeekTypeCount(uint64_t bits, uint32_t *value, uint32_t *used) {
    if ((bits & 1) == 0) {
        *value = 1;
        *used = 1;
        return true;
    }
    const uint32_t n = static_cast<uint32_t>(bits >> 1) & 7;
    *value = (1u << n) + 1 + (static_cast<uint32_t>(bits >> 4) & ((1u << n) - 1));
    *used = 4 + n;
    return true;
}

Step ReadBlockCount(BrotliCoder *c, Cursor &cur, const BlockCategory &b, uint32_t *count) {
    ENSURE(15 + 24);
    const uint32_t symbol = TakeSymbol(c->bits, c->bitCount, c->arena + b.countCode, kRootBits);
    const LengthCode lc = kBlockCountCodes[symbol];
    *count = lc.base + TakeBits(c->bits, c->bitCount, lc.extra);
    return c->bitCount < 0 ? Step::Bad : Step::Done;
}

Step ReadBlockTypes(BrotliCoder *c, Cursor &cur) {
    while (c->category < 3) {
        BlockCategory &b = c->blocks[c->category];
        Step s = Step::Done;
        switch (c->phase) {
        case 0: {
            ENSURE(11);
            uint32_t used = 0;
            PeekTypeCount(c->bits, &b.types, &used);
            TakeBits(c->bits, c->bitCount, used);
            b.type = 0;
            b.previous = 1;
            b.count = 1u << 24;
            if (b.types == 1) {
                ++c->category;
                continue;
            }
            c->phase = 1;
            [[fallthrough]];
        }
        case 1:
            s = ReadCode(c, cur, b.types + 2, kRootBits, &b.typeCode);
            if (s != Step::Done)
                return s;
            c->phase = 2;
            [[fallthrough]];
        case 2:
            s = ReadCode(c, cur, kBlockCountAlphabet, kRootBits, &b.countCode);
            if (s != Step::Done)
                return s;
            c->phase = 3;
            [[fallthrough]];
        default:
            s = ReadBlockCount(c, cur, b, &b.count);
            if (s != Step::Done)
                return s;
            c->phase = 0;
            ++c->category;
        }
    }
    return Step::Done;
}

void InverseMoveToFront(uint8_t *v, uint32_t size) {
    uint8_t mtf[256];
    for (uint32_t i = 0; i < 256; ++i)
        mtf[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < size; ++i) {
        uint32_t index = v[i];
        const uint8_t value = mtf[index];
        v[i] = value;
        for (; index != 0; --index)
            mtf[index] = mtf[index - 1];
        mtf[0] = value;
    }
}

// Reads NTREES and, for two or more, the context map of size entries.
Step ReadContextMap(BrotliCoder *c, Cursor &cur, uint32_t *trees, uint8_t *map, uint32_t size) {
    for (;;) {
        switch (c->mapPhase) {
        case kMapCount: {
            ENSURE(11);
            uint32_t used = 0;
            PeekTypeCount(c->bits, trees, &used);
            TakeBits(c->bits, c->bitCount, used);
            FillBytes(map, 0, size);
            if (*trees == 1)
                return Step::Done;
            c->mapPhase = kMapRle;
            break;
        }
        case kMapRle:
            ENSURE(5);
            if ((c->bits & 1) == 0) {
                c->rleMax = 0;
                TakeBits(c->bits, c->bitCount, 1);
            } else {
                c->rleMax = (static_cast<uint32_t>(c->bits >> 1) & 15) + 1;
                TakeBits(c->bits, c->bitCount, 5);
            }
            c->mapPhase = kMapCode;
            c->mapIndex = 0;
            break;
        case kMapCode: {
            Step s = ReadCode(c, cur, *trees + c->rleMax, kRootBits, &c->mapCode);
            if (s != Step::Done)
                return s;
            c->mapPhase = kMapValues;
            break;
        }
        case kMapValues:
            while (c->mapIndex < size) {
                ENSURE(15 + 16);
                const uint32_t symbol = TakeSymbol(c->bits, c->bitCount, c->arena + c->mapCode, kRootBits);
                if (symbol == 0) {
                    map[c->mapIndex++] = 0;
                } else if (symbol <= c->rleMax) {
                    const uint32_t run = (1u << symbol) + TakeBits(c->bits, c->bitCount, symbol);
                    if (run > size - c->mapIndex)
                        return Step::Bad;
                    c->mapIndex += run;  // the map starts as zeros
                } else {
                    map[c->mapIndex++] = static_cast<uint8_t>(symbol - c->rleMax);
                }
            }
            if (c->bitCount < 0)
                return Step::Bad;
            c->mapPhase = kMapMtf;
            break;
        default: {
            ENSURE(1);
            if (TakeBits(c->bits, c->bitCount, 1) != 0)
                InverseMoveToFront(map, size);
            for (uint32_t i = 0; i < size; ++i)
                if (map[i] >= *trees)
                    return Step::Bad;
            // The map's code is needed no more: give its entries back.
            c->arenaUsed = c->mapCode;
            c->mapPhase = kMapCount;
            return Step::Done;
        }
        }
    }
}

// Takes a block-switch command of category b (type code, then count) from
// bits that hold all of it (54 bits at most); false when it is not valid.
inline bool TakeBlockSwitch(const uint32_t *arena, BlockCategory &b, uint64_t &bits, int32_t &bitCount) {
    if (b.types == 1)
        return false;  // more elements than a meta-block can have
    const uint32_t symbol = TakeSymbol(bits, bitCount, arena + b.typeCode, kRootBits);
    uint32_t type;
    if (symbol == 0)
        type = b.previous;
    else if (symbol == 1)
        type = b.type + 1 == b.types ? 0 : b.type + 1;
    else
        type = symbol - 2;
    if (type >= b.types)
        return false;
    b.previous = b.type;
    b.type = type;
    const uint32_t countSymbol = TakeSymbol(bits, bitCount, arena + b.countCode, kRootBits);
    const LengthCode lc = kBlockCountCodes[countSymbol];
    b.count = lc.base + TakeBits(bits, bitCount, lc.extra);
    return true;
}

Step ReadBlockSwitch(BrotliCoder *c, Cursor &cur, BlockCategory &b) {
    if (b.types == 1)
        return Step::Bad;
    ENSURE(15 + 15 + 24);
    if (!TakeBlockSwitch(c->arena, b, c->bits, c->bitCount))
        return Step::Bad;
    return c->bitCount < 0 ? Step::Bad : Step::Done;
}

void SetDistanceCodes(BrotliCoder *c) {
    const uint32_t postfix = c->postfixBits;
    const uint32_t direct = c->directCodes;
    c->distanceAlphabet = 16 + direct + (48u << postfix);
    for (uint32_t d = 0; d < 16 + direct; ++d) {
        c->distanceDecor[d] = 0;
        c->distanceBase[d] = d < 16 ? 0 : d - 15;
    }
    for (uint32_t d = 16 + direct; d < c->distanceAlphabet; ++d) {
        const uint32_t k = d - direct - 16;
        const uint32_t extra = 1 + (k >> (postfix + 1));
        const uint32_t hcode = k >> postfix;
        const uint32_t lcode = k & ((1u << postfix) - 1);
        const uint32_t offset = ((2 + (hcode & 1)) << extra) - 4;
        c->distanceDecor[d] = extra << 9;
        c->distanceBase[d] = (offset << postfix) + lcode + direct + 1;
    }
}

// Points the literal tables at the codes of the current literal block type.
void SelectLiteralBlock(BrotliCoder *c) {
    const uint8_t *map = c->literalMap + 64 * c->blocks[0].type;
    bool single = true;
    for (uint32_t k = 0; k < 64; ++k) {
        c->literalTables[k] = c->arena + c->literalCodes[map[k]];
        single = single && map[k] == map[0];
    }
    c->literalSingle = single ? c->literalTables[0] : nullptr;
}

constexpr uint8_t kModeUnused = 4;
constexpr uint8_t kModeMixed = 5;

// Finds the context mode each literal tree is used under.
void SetLiteralTreeModes(BrotliCoder *c) {
    FillBytes(c->literalTreeMode, kModeUnused, sizeof c->literalTreeMode);
    c->literalFused = true;
    for (uint32_t i = 0; i < 64 * c->blocks[0].types; ++i) {
        const uint8_t mode = c->contextModes[i >> 6];
        uint8_t &m = c->literalTreeMode[c->literalMap[i]];
        if (m == kModeUnused) {
            m = mode;
        } else if (m != mode) {
            m = kModeMixed;
            c->literalFused = false;
        }
    }
}

// The meta-block header from NBLTYPESL to the last prefix code.
Step ReadMetaHeader(BrotliCoder *c, Cursor &cur) {
    Step s;
    switch (c->state) {
    case kBlockTypes:
        s = ReadBlockTypes(c, cur);
        if (s != Step::Done)
            return s;
        c->state = kDistanceParams;
        [[fallthrough]];
    case kDistanceParams:
        ENSURE(6);
        c->postfixBits = TakeBits(c->bits, c->bitCount, 2);
        c->directCodes = TakeBits(c->bits, c->bitCount, 4) << c->postfixBits;
        SetDistanceCodes(c);
        c->category = 0;
        c->state = kContextModes;
        [[fallthrough]];
    case kContextModes:
        while (c->category < c->blocks[0].types) {
            ENSURE(2);
            c->contextModes[c->category++] = static_cast<uint8_t>(TakeBits(c->bits, c->bitCount, 2));
        }
        c->state = kLiteralMap;
        c->mapPhase = kMapCount;
        [[fallthrough]];
    case kLiteralMap:
        s = ReadContextMap(c, cur, &c->literalTrees, c->literalMap, 64 * c->blocks[0].types);
        if (s != Step::Done)
            return s;
        c->state = kDistanceMap;
        [[fallthrough]];
    case kDistanceMap:
        s = ReadContextMap(c, cur, &c->distanceTrees, c->distanceMap, 4 * c->blocks[2].types);
        if (s != Step::Done)
            return s;
        c->state = kLiteralCodes;
        c->category = 0;
        c->literalRootBits = kLiteralRootBitsWide;
        for (uint32_t i = 0; i < 64 * c->blocks[0].types; ++i)
            if (c->literalMap[i] != c->literalMap[i & ~63u])
                c->literalRootBits = kLiteralRootBitsNarrow;
        SetLiteralTreeModes(c);
        [[fallthrough]];
    case kLiteralCodes:
        while (c->category < c->literalTrees) {
            const uint8_t mode = c->literalTreeMode[c->category];
            const uint32_t *decor = mode < 4 ? c->literalDecor[mode] : nullptr;
            s = ReadCode(c, cur, kLiteralAlphabet, c->literalRootBits, &c->literalCodes[c->category], decor);
            if (s != Step::Done)
                return s;
            ++c->category;
        }
        c->state = kCommandCodes;
        c->category = 0;
        [[fallthrough]];
    case kCommandCodes:
        while (c->category < c->blocks[1].types) {
            s = ReadCode(c, cur, kCommandAlphabet, kCommandRootBits, &c->commandCodes[c->category],
                         kCommandDecor.bits);
            if (s != Step::Done)
                return s;
            ++c->category;
        }
        c->state = kDistanceCodes;
        c->category = 0;
        [[fallthrough]];
    default:
        while (c->category < c->distanceTrees) {
            s = ReadCode(c, cur, c->distanceAlphabet, kRootBits, &c->distanceCodes[c->category], c->distanceDecor);
            if (s != Step::Done)
                return s;
            ++c->category;
        }
        c->state = kCommands;
        c->cmdState = kCmdStart;
        SelectLiteralBlock(c);
        return Step::Done;
    }
}

// ---- Output ----

inline __attribute__((always_inline)) void Copy16(uint8_t *to, const uint8_t *from) {
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + 8, &b, 8);
}

inline __attribute__((always_inline)) void Copy8(uint8_t *to, const uint8_t *from) {
    uint64_t a;
    memcpy(&a, from, 8);
    memcpy(to, &a, 8);
}

// Copies length bytes from distance back to out, writing fewer than 16
// bytes past the end; the source lies whole before out.
inline __attribute__((always_inline)) void CopyWide(uint8_t *out, uint32_t distance, uint32_t length) {
    uint8_t *dst = out;
    const uint8_t *src = out - distance;
    uint8_t *const end = out + length;
    if (distance >= 16) {
        // Most copies are short: the first 16 bytes before any loop.
        Copy16(dst, src);
        if (length > 16) {
            do {
                dst += 16;
                src += 16;
                Copy16(dst, src);
            } while (dst + 16 < end);
        }
    } else if (distance >= 8) {
        do {
            Copy8(dst, src);
            dst += 8;
            src += 8;
        } while (dst < end);
    } else if (distance == 1) {
        memset(dst, *src, length);
    } else {
        // Each word is right in its first distance bytes.
        do {
            Copy8(dst, src);
            dst += distance;
            src += distance;
        } while (dst < end);
    }
}

// Copies n bytes from distance back, one at a time, with the source taken
// modulo the ring (linear output: ringSize 0, never wraps).
void CopySlow(uint8_t *buf, size_t pos, uint32_t ringSize, uint32_t distance, uint32_t n) {
    size_t src = distance <= pos ? pos - distance : pos + ringSize - distance;
    for (uint32_t k = 0; k < n; ++k) {
        buf[pos + k] = buf[src];
        if (++src == ringSize)
            src = 0;
    }
}

uint32_t TransformWord(uint8_t *dst, const uint8_t *word, uint32_t length, uint32_t id) {
    const BrotliTransform &t = kBrotliTransforms[id];
    uint32_t n = 0;
    for (uint32_t k = 0; k < t.prefixLength; ++k)
        dst[n++] = static_cast<uint8_t>(t.prefix[k]);
    uint32_t skip = 0;
    uint32_t take = length;
    if (t.kind >= kTransformOmitLast1) {
        const uint32_t omit = t.kind - kTransformOmitLast1 + 1;
        take = length > omit ? length - omit : 0;
    } else if (t.kind >= kTransformOmitFirst1) {
        skip = t.kind - kTransformOmitFirst1 + 1;
        if (skip > length)
            skip = length;
        take = length - skip;
    }
    uint8_t *body = dst + n;
    memcpy(body, word + skip, take);
    n += take;
    if (t.kind == kTransformFermentFirst || t.kind == kTransformFermentAll) {
        uint32_t i = 0;
        while (i < take) {
            uint32_t step;
            if (body[i] < 192) {
                if (body[i] >= 97 && body[i] <= 122)
                    body[i] ^= 32;
                step = 1;
            } else if (body[i] < 224) {
                if (i + 1 < take)
                    body[i + 1] ^= 32;
                step = 2;
            } else {
                if (i + 2 < take)
                    body[i + 2] ^= 5;
                step = 3;
            }
            if (t.kind == kTransformFermentFirst)
                break;
            i += step;
        }
    }
    for (uint32_t k = 0; k < t.suffixLength; ++k)
        dst[n++] = static_cast<uint8_t>(t.suffix[k]);
    return n;
}

enum class Stop : uint8_t { NeedInput, NeedRoom, MetaEnd, Bad, NoMemory };

// The last two bytes of the stream before pos (zeros before its start),
// taken from the window.
inline __attribute__((always_inline)) void LastTwoBytes(const uint8_t *buf, size_t pos, uint32_t ringSize,
                                                        uint64_t streamOut, uint32_t *p1, uint32_t *p2) {
    *p1 = streamOut >= 1 ? buf[pos >= 1 ? pos - 1 : pos + ringSize - 1] : 0;
    *p2 = streamOut >= 2 ? buf[pos >= 2 ? pos - 2 : pos + ringSize - 2] : 0;
}

// The distance of a distance symbol below 16: one of the last four, or a
// near value of the last two. False when that is not positive.
inline bool RecentDistance(const uint32_t *distances, uint32_t symbol, uint32_t *d) {
    static constexpr uint8_t kSlot[16] = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    static constexpr int8_t kDelta[16] = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};
    const int64_t v = static_cast<int64_t>(distances[kSlot[symbol]]) + kDelta[symbol];
    *d = static_cast<uint32_t>(v);
    return v > 0;
}

inline void PushDistance(uint32_t *distances, uint32_t d) {
    distances[3] = distances[2];
    distances[2] = distances[1];
    distances[1] = distances[0];
    distances[0] = d;
}

// The part of the command loop's state the fast loop takes and gives back.
struct CommandRegs {
    uint64_t bits;
    int32_t bitCount;
    size_t pos;
    uint32_t metaLeft;
    uint32_t insertLeft;
    uint32_t command;
    uint32_t copyLength;
    uint32_t distance;
    uint32_t litCount;
    uint32_t cmdCount;
    uint32_t dstCount;
};

// Where the fast loop hands the command back to the careful one.
enum class Resume : uint8_t { Command, Literals, DistanceKnown, Bad };

// Input the fast loop wants beyond its literals before a command: more
// than the bytes of everything else a command can read (two block switches
// of 54 bits, a code of 15 bits and up to 48 extra bits, a distance code and
// 24 extra bits: 27 bytes), the 7 bytes the bit buffer may hold ahead, and
// the eight bytes a refill loads.
constexpr ptrdiff_t kFastInput = 48;

// Refills the bit buffer to at least 56 bits with one unaligned load: the
// caller has made sure eight bytes are there to read. Bits above the count
// already hold the stream's next bits, so or'ing them in again changes
// nothing.
#define FAST_REFILL()                            \
    do {                                         \
        bits |= Load64(in) << bitCount;          \
        in += (63 - bitCount) >> 3;              \
        bitCount |= 56;                          \
    } while (0)

// Decodes the literals from out to end, three to a refill (15 bits at most
// each): entryAt gives the table entry of the next literal from the bits.
template <typename EntryAt>
inline __attribute__((always_inline)) void FastLiterals(uint64_t &bits, int32_t &bitCount, const uint8_t *&in,
                                                        uint8_t *out, uint8_t *const end, EntryAt entryAt) {
    auto one = [&]() {
        const uint32_t e = entryAt(bits);
        bits >>= e & 0xFF;
        bitCount -= static_cast<int32_t>(e & 0xFF);
        *out++ = static_cast<uint8_t>(e >> 16);
    };
    while (end - out >= 3) {
        FAST_REFILL();
        one();
        one();
        one();
    }
    while (out != end) {
        FAST_REFILL();
        one();
    }
}

// Runs whole commands while nothing out of the common needs care: the
// input holds a command's worst case (literals counted at two bytes each),
// the room holds its literals and copy and the wide copy's slack, no
// literal block switch comes within an insert, the distance is within the
// history. So the bit buffer is refilled without checks and no step
// suspends. Anything else goes back to RunCommands at the point the
// returned value names, with regs updated.
__attribute__((noinline)) Resume FastCommands(BrotliCoder *c, Cursor &cur, CommandRegs &regs) {
    uint64_t bits = regs.bits;
    int32_t bitCount = regs.bitCount;
    const uint8_t *in = cur.in;
    const uint8_t *const inEnd = cur.inEnd;
    uint8_t *const buf = cur.out;
    size_t pos = regs.pos;
    const size_t limit = cur.limit;
    const uint32_t ringSize = cur.ringSize;
    uint32_t metaLeft = regs.metaLeft;
    uint32_t insertLeft = 0;
    uint32_t command = regs.command;
    uint32_t copyLength = regs.copyLength;
    uint32_t distance = regs.distance;
    uint32_t litCount = regs.litCount;
    uint32_t cmdCount = regs.cmdCount;
    uint32_t dstCount = regs.dstCount;
    const uint32_t *const arena = c->arena;
    const uint32_t *cmdTable = arena + c->commandCodes[c->blocks[1].type];
    const uint32_t *const *const litTables = c->literalTables;
    const uint32_t *const litSingle = c->literalSingle;
    const uint32_t litRoot = c->literalRootBits;
    const uint8_t *const lut = kBrotliContextLookup + 512 * c->contextModes[c->blocks[0].type];
    const uint8_t *distanceMap = c->distanceMap + 4 * c->blocks[2].type;
    const uint32_t windowSize = c->windowSize;
    const uint32_t postfixBits = c->postfixBits;
    Resume resume = Resume::Command;
    if (litSingle == nullptr && !c->literalFused)
        goto done;  // literal trees shared across context modes: the careful loop
    while (metaLeft != 0 && inEnd - in >= kFastInput) {
        FAST_REFILL();
        if (cmdCount == 0) {
            if (!TakeBlockSwitch(arena, c->blocks[1], bits, bitCount)) {
                resume = Resume::Bad;
                goto done;
            }
            cmdCount = c->blocks[1].count;
            cmdTable = arena + c->commandCodes[c->blocks[1].type];
            FAST_REFILL();
        }
        {
            const uint32_t e = LookUp(cmdTable, kCommandRootBits, bits);
            const uint32_t len = e & 0xFF;
            const uint32_t insertExtra = (e >> 9) & 31;
            const uint32_t copyExtra = (e >> 26) & 31;
            command = (e >> 16) & 0x3FF;
            bits >>= len;
            bitCount -= static_cast<int32_t>(len);
            --cmdCount;
            if (static_cast<int32_t>(insertExtra + copyExtra) > bitCount)
                FAST_REFILL();
            const CommandCode &cc = kCommandTable.codes[command];
            const uint32_t v = static_cast<uint32_t>(bits);
            const uint64_t rest = bits >> insertExtra;
            insertLeft = cc.insertBase + (v & ((1u << insertExtra) - 1));
            copyLength = cc.copyBase + (static_cast<uint32_t>(rest) & ((1u << copyExtra) - 1));
            bits = rest >> copyExtra;
            bitCount -= static_cast<int32_t>(insertExtra + copyExtra);
        }
        if (insertLeft > metaLeft) {
            resume = Resume::Bad;
            goto done;
        }
        metaLeft -= insertLeft;
        if (insertLeft > litCount || limit - pos < static_cast<size_t>(insertLeft) + copyLength + kSlack ||
            inEnd - in < kFastInput + 2 * static_cast<ptrdiff_t>(insertLeft)) {
            resume = Resume::Literals;
            goto done;
        }
        if (insertLeft != 0) {
            uint8_t *out = buf + pos;
            uint8_t *const end = out + insertLeft;
            if (litSingle != nullptr) {
                FastLiterals(bits, bitCount, in, out, end, [&](uint64_t b) { return LookUp(litSingle, litRoot, b); });
            } else {
                uint32_t p1, p2;
                LastTwoBytes(buf, pos, ringSize, cur.streamBase + pos, &p1, &p2);
                uint32_t context = lut[p1] | lut[256 + p2];
                uint32_t part2 = lut[256 + p1];
                FastLiterals(bits, bitCount, in, out, end, [&](uint64_t b) {
                    const uint32_t e = LookUp(litTables[context], litRoot, b);
                    context = (e >> 24) | part2;
                    part2 = (e >> 10) & 63;
                    return e;
                });
            }
            pos += insertLeft;
            litCount -= insertLeft;
            insertLeft = 0;
        }
        if (metaLeft == 0)
            break;  // the copy of a meta-block's last command is not used
        if (kCommandTable.codes[command].lastDistance != 0) {
            distance = c->distances[0];
        } else {
            FAST_REFILL();
            if (dstCount == 0) {
                if (!TakeBlockSwitch(arena, c->blocks[2], bits, bitCount)) {
                    resume = Resume::Bad;
                    goto done;
                }
                dstCount = c->blocks[2].count;
                distanceMap = c->distanceMap + 4 * c->blocks[2].type;
                FAST_REFILL();
            }
            --dstCount;
            const uint32_t tree = distanceMap[copyLength > 4 ? 3 : copyLength - 2];
            const uint32_t e = LookUp(arena + c->distanceCodes[tree], kRootBits, bits);
            bits >>= e & 0xFF;
            bitCount -= static_cast<int32_t>(e & 0xFF);
            const uint32_t symbol = e >> 16;
            uint32_t d;
            if (symbol < 16) {
                if (!RecentDistance(c->distances, symbol, &d)) {
                    resume = Resume::Bad;
                    goto done;
                }
            } else {
                d = c->distanceBase[symbol] + (TakeBits(bits, bitCount, (e >> 9) & 31) << postfixBits);
            }
            distance = d;
            const uint64_t out = cur.streamBase + pos;
            const uint32_t maxDistance = out < windowSize ? static_cast<uint32_t>(out) : windowSize;
            if (d > maxDistance) {
                resume = Resume::DistanceKnown;  // a dictionary word
                goto done;
            }
            if (symbol != 0)
                PushDistance(c->distances, d);
        }
        {
            const uint64_t out = cur.streamBase + pos;
            const uint32_t maxDistance = out < windowSize ? static_cast<uint32_t>(out) : windowSize;
            if (distance > maxDistance || copyLength > metaLeft) {
                resume = Resume::DistanceKnown;
                goto done;
            }
        }
        // The room for the copy and its slack was checked with the literals.
        if (distance <= pos)
            CopyWide(buf + pos, distance, copyLength);
        else
            CopySlow(buf, pos, ringSize, distance, copyLength);
        pos += copyLength;
        metaLeft -= copyLength;
    }
done:
    regs.bits = bits;
    regs.bitCount = bitCount;
    regs.pos = pos;
    regs.metaLeft = metaLeft;
    regs.insertLeft = insertLeft;
    regs.command = command;
    regs.copyLength = copyLength;
    regs.distance = distance;
    regs.litCount = litCount;
    regs.cmdCount = cmdCount;
    regs.dstCount = dstCount;
    cur.in = in;
    return resume;
}

#undef FAST_REFILL

// The commands of a meta-block, until it ends, the input runs out or the
// room does.
Stop RunCommands(BrotliCoder *c, Cursor &cur) {
    uint64_t bits = c->bits;
    int32_t bitCount = c->bitCount;
    uint8_t *const buf = cur.out;
    size_t pos = cur.pos;
    const size_t limit = cur.limit;
    const uint32_t ringSize = cur.ringSize;
    uint32_t metaLeft = c->metaLeft;
    uint32_t insertLeft = c->insertLeft;
    uint32_t command = c->command;
    uint32_t copyLength = c->copyLength;
    uint32_t copyLeft = c->copyLeft;
    uint32_t distance = c->distance;
    const uint32_t *const arena = c->arena;
    BlockCategory &lit = c->blocks[0];
    BlockCategory &cmd = c->blocks[1];
    BlockCategory &dst = c->blocks[2];
    uint32_t litCount = lit.count;
    uint32_t cmdCount = cmd.count;
    uint32_t dstCount = dst.count;
    const uint32_t *const *const litTables = c->literalTables;
    const uint32_t *litSingle = c->literalSingle;
    const uint32_t literalRoot = c->literalRootBits;
    const bool fused = c->literalFused;
    const uint8_t *lut = kBrotliContextLookup + 512 * c->contextModes[lit.type];
    Stop stop = Stop::Bad;

#define NEED(n, st)                                        \
    do {                                                   \
        const Need need_ = Ensure(bits, bitCount, cur, (n)); \
        if (need_ != Need::Go) {                           \
            c->cmdState = (st);                            \
            stop = need_ == Need::Wait ? Stop::NeedInput : Stop::Bad; \
            goto suspend;                                  \
        }                                                  \
    } while (0)
    // A block switch of category b, read through the coder's bit buffer;
    // the new count goes to the local variable local.
#define BLOCK_SWITCH(b, local, st)                          \
    do {                                                    \
        NEED(54, st);                                       \
        c->bits = bits;                                     \
        c->bitCount = bitCount;                             \
        if (ReadBlockSwitch(c, cur, b) != Step::Done) {     \
            stop = Stop::Bad;                               \
            goto suspend;                                   \
        }                                                   \
        bits = c->bits;                                     \
        bitCount = c->bitCount;                             \
        local = b.count;                                    \
    } while (0)

    switch (c->cmdState) {
    case kCmdStart: goto command;
    case kCmdExtra: goto commandExtra;
    case kCmdLiterals: goto literals;
    case kCmdDistance: goto distanceCode;
    case kCmdCopy: goto copy;
    default: goto word;
    }

command:
    for (;;) {
        if (metaLeft != 0 && cur.inEnd - cur.in >= kFastInput && bitCount >= 0 && bitCount < 64) {
            CommandRegs regs{bits,     bitCount, pos,      metaLeft, insertLeft, command,
                             copyLength, distance, litCount, cmdCount, dstCount};
            const Resume r = FastCommands(c, cur, regs);
            bits = regs.bits;
            bitCount = regs.bitCount;
            pos = regs.pos;
            metaLeft = regs.metaLeft;
            insertLeft = regs.insertLeft;
            command = regs.command;
            copyLength = regs.copyLength;
            distance = regs.distance;
            litCount = regs.litCount;
            cmdCount = regs.cmdCount;
            dstCount = regs.dstCount;
            switch (r) {
            case Resume::Command: break;
            case Resume::Literals: goto literals;
            case Resume::DistanceKnown: goto distanceKnown;
            default: stop = Stop::Bad; goto suspend;
            }
        }
        if (metaLeft == 0) {
            stop = Stop::MetaEnd;
            c->cmdState = kCmdStart;
            goto suspend;
        }
        if (cmdCount == 0)
            BLOCK_SWITCH(cmd, cmdCount, kCmdStart);
        NEED(15, kCmdStart);
        --cmdCount;
        command = TakeSymbol(bits, bitCount, arena + c->commandCodes[cmd.type], kCommandRootBits) & 0x3FF;
    commandExtra : {
        const CommandCode &cc = kCommandTable.codes[command];
        NEED(cc.insertExtra + cc.copyExtra, kCmdExtra);
        insertLeft = cc.insertBase + TakeBits(bits, bitCount, cc.insertExtra);
        copyLength = cc.copyBase + TakeBits(bits, bitCount, cc.copyExtra);
        if (insertLeft > metaLeft) {
            stop = Stop::Bad;
            goto suspend;
        }
        metaLeft -= insertLeft;  // the literals are counted here, before they come
    }
    literals:
        while (insertLeft != 0) {
            if (pos == limit) {
                c->cmdState = kCmdLiterals;
                stop = Stop::NeedRoom;
                goto suspend;
            }
            if (litCount == 0) {
                BLOCK_SWITCH(lit, litCount, kCmdLiterals);
                SelectLiteralBlock(c);
                lut = kBrotliContextLookup + 512 * c->contextModes[lit.type];
                litSingle = c->literalSingle;
            }
            // Literals up to the end of the room, the insert or the block.
            size_t n = limit - pos;
            if (n > insertLeft)
                n = insertLeft;
            if (n > litCount)
                n = litCount;
            const size_t end = pos + n;
            if (litSingle != nullptr) {
                // One code for every context of this block type.
                do {
                    NEED(15, kCmdLiterals);
                    buf[pos++] = static_cast<uint8_t>(TakeSymbol(bits, bitCount, litSingle, literalRoot));
                    --insertLeft;
                    --litCount;
                } while (pos != end);
            } else {
                // The context: the last two bytes of the stream, zeros
                // before its start, taken from the window.
                uint32_t p1, p2;
                LastTwoBytes(buf, pos, ringSize, cur.streamBase + pos, &p1, &p2);
                if (fused) {
                    // The entries carry their symbol's context parts.
                    uint32_t context = lut[p1] | lut[256 + p2];
                    uint32_t part2 = lut[256 + p1];
                    do {
                        NEED(15, kCmdLiterals);
                        const uint32_t e = LookUp(litTables[context], literalRoot, bits);
                        bits >>= e & 0xFF;
                        bitCount -= static_cast<int32_t>(e & 0xFF);
                        buf[pos++] = static_cast<uint8_t>(e >> 16);
                        context = (e >> 24) | part2;
                        part2 = (e >> 10) & 63;
                        --insertLeft;
                        --litCount;
                    } while (pos != end);
                } else {
                    do {
                        NEED(15, kCmdLiterals);
                        const uint32_t *table = litTables[lut[p1] | lut[256 + p2]];
                        p2 = p1;
                        p1 = TakeSymbol(bits, bitCount, table, literalRoot) & 0xFF;
                        buf[pos++] = static_cast<uint8_t>(p1);
                        --insertLeft;
                        --litCount;
                    } while (pos != end);
                }
            }
        }
        if (metaLeft == 0) {
            if (bitCount < 0) {
                stop = Stop::Bad;
                goto suspend;
            }
            continue;
        }
    distanceCode : {
        if (kCommandTable.codes[command].lastDistance != 0) {
            distance = c->distances[0];
        } else {
            if (dstCount == 0)
                BLOCK_SWITCH(dst, dstCount, kCmdDistance);
            NEED(15 + 24, kCmdDistance);
            --dstCount;
            const uint32_t context = copyLength > 4 ? 3 : copyLength - 2;
            const uint32_t tree = c->distanceMap[4 * dst.type + context];
            const uint32_t symbol = TakeSymbol(bits, bitCount, arena + c->distanceCodes[tree], kRootBits);
            if (bitCount < 0) {
                stop = Stop::Bad;
                goto suspend;
            }
            uint32_t d;
            if (symbol < 16) {
                if (!RecentDistance(c->distances, symbol, &d)) {
                    stop = Stop::Bad;
                    goto suspend;
                }
            } else {
                d = c->distanceBase[symbol] +
                    (TakeBits(bits, bitCount, c->distanceDecor[symbol] >> 9) << c->postfixBits);
            }
            distance = d;
            const uint64_t out = cur.streamBase + pos;
            const uint32_t maxDistance = out < c->windowSize ? static_cast<uint32_t>(out) : c->windowSize;
            if (symbol != 0 && d <= maxDistance)
                PushDistance(c->distances, d);
        }
    distanceKnown:
        const uint64_t out = cur.streamBase + pos;
        const uint32_t maxDistance = out < c->windowSize ? static_cast<uint32_t>(out) : c->windowSize;
        if (distance > maxDistance) {
            // A word of the static dictionary.
            if (copyLength < 4 || copyLength > 24) {
                stop = Stop::Bad;
                goto suspend;
            }
            const uint32_t id = distance - maxDistance - 1;
            const uint32_t wordBits = kDictionaryBits[copyLength];
            const uint32_t transform = id >> wordBits;
            if (transform >= kBrotliTransformCount) {
                stop = Stop::Bad;
                goto suspend;
            }
            const uint32_t offset =
                kDictionaryOffsets.offset[copyLength] + (id & ((1u << wordBits) - 1)) * copyLength;
            c->wordLength = TransformWord(c->word, kBrotliDictionary + offset, copyLength, transform);
            c->wordPos = 0;
            // A word may transform to nothing; a meta-block can have no more
            // such commands than bytes, so a stream cannot spin on them.
            if (c->wordLength == 0 && ++c->idleCommands > c->metaLength) {
                stop = Stop::Bad;
                goto suspend;
            }
            if (c->wordLength > metaLeft) {
                stop = Stop::Bad;
                goto suspend;
            }
            goto word;
        }
        if (copyLength > metaLeft) {
            stop = Stop::Bad;
            goto suspend;
        }
        copyLeft = copyLength;
    }
    copy : {
        uint32_t n = copyLeft;
        const uint32_t d = distance;
        if (n == 0)
            continue;
        if (pos == limit) {
            c->cmdState = kCmdCopy;
            stop = Stop::NeedRoom;
            goto suspend;
        }
        if (n > limit - pos)
            n = static_cast<uint32_t>(limit - pos);
        // Wide copies write up to kSlack bytes past the end: within the
        // run in linear output; in the ring into its slack, or over bytes
        // older than the window.
        if (d <= pos && (ringSize != 0 || pos + n + kSlack <= limit))
            CopyWide(buf + pos, d, n);
        else
            CopySlow(buf, pos, ringSize, d, n);
        pos += n;
        metaLeft -= n;
        copyLeft -= n;
        if (copyLeft != 0) {
            c->cmdState = kCmdCopy;
            stop = Stop::NeedRoom;
            goto suspend;
        }
        continue;
    }
    word:
        while (c->wordPos < c->wordLength) {
            if (pos == limit) {
                c->cmdState = kCmdWord;
                stop = Stop::NeedRoom;
                goto suspend;
            }
            buf[pos++] = c->word[c->wordPos++];
            --metaLeft;
        }
    }

suspend:
#undef NEED
#undef BLOCK_SWITCH
    c->bits = bits;
    c->bitCount = bitCount;
    lit.count = litCount;
    cmd.count = cmdCount;
    dst.count = dstCount;
    c->metaLeft = metaLeft;
    c->insertLeft = insertLeft;
    c->command = command;
    c->copyLength = copyLength;
    c->copyLeft = copyLeft;
    c->distance = distance;
    cur.pos = pos;
    if (stop != Stop::Bad && bitCount < 0)
        stop = Stop::Bad;
    return stop;
}

// ---- Stream and meta-block framing ----

// The stream header: WBITS.
Step ReadStreamHeader(BrotliCoder *c, Cursor &cur) {
    ENSURE(7);
    const uint32_t b = static_cast<uint32_t>(c->bits);
    uint32_t wbits, used;
    if ((b & 1) == 0) {
        wbits = 16;
        used = 1;
    } else if (((b >> 1) & 7) != 0) {
        wbits = 17 + ((b >> 1) & 7);
        used = 4;
    } else {
        const uint32_t m = (b >> 4) & 7;
        if (m == 1)
            return Step::Bad;
        wbits = m == 0 ? 17 : 8 + m;
        used = 7;
    }
    TakeBits(c->bits, c->bitCount, used);
    if (c->bitCount < 0)
        return Step::Bad;
    c->windowSize = (1u << wbits) - 16;
    if (!c->linear) {
        const uint64_t left = c->outputSize - c->produced;
        const uint32_t need = left < (1u << wbits) ? static_cast<uint32_t>(left) : 1u << wbits;
        if (need + kSlack > c->ringAllocated) {
            HostRelease(c->base.host, c->ring);
            c->ringAllocated = 0;
            c->ring = static_cast<uint8_t *>(HostAllocate(c->base.host, need + kSlack));
            if (c->ring == nullptr)
                return Step::NoMemory;
            c->ringAllocated = need + kSlack;
        }
        c->ringSize = need;
        c->ringPos = 0;
    }
    c->streamStart = c->produced;
    c->distances[0] = 4;
    c->distances[1] = 11;
    c->distances[2] = 15;
    c->distances[3] = 16;
    return Step::Done;
}

// ISLAST to ISUNCOMPRESSED (at most 1 + 1 + 2 + 24 + 1 bits, or 1 + 1 + 2 +
// 1 + 2 + 24 for metadata).
Step ReadMetaBlockStart(BrotliCoder *c, Cursor &cur) {
    ENSURE(31);
    uint64_t b = c->bits;
    uint32_t used = 1;
    const bool last = (b & 1) != 0;
    if (last) {
        ++used;
        if (((b >> 1) & 1) != 0) {
            TakeBits(c->bits, c->bitCount, used);
            c->isLast = true;
            c->state = kStreamEnd;
            return c->bitCount < 0 ? Step::Bad : Step::Done;
        }
    }
    const uint32_t nibbleCode = static_cast<uint32_t>(b >> used) & 3;
    used += 2;
    c->isLast = last;
    if (nibbleCode == 3) {
        // Metadata: a reserved zero bit, MSKIPBYTES, MSKIPLEN - 1.
        if (((b >> used) & 1) != 0)
            return Step::Bad;
        ++used;
        const uint32_t skipBytes = static_cast<uint32_t>(b >> used) & 3;
        used += 2;
        uint32_t skip = 0;
        if (skipBytes != 0) {
            skip = static_cast<uint32_t>(b >> used) & ((1u << (8 * skipBytes)) - 1);
            used += 8 * skipBytes;
            if (skipBytes > 1 && (skip >> (8 * (skipBytes - 1))) == 0)
                return Step::Bad;
            ++skip;
        }
        TakeBits(c->bits, c->bitCount, used);
        if (c->bitCount < 0)
            return Step::Bad;
        c->metaLeft = skip;
        c->state = kMetadata;
        return Step::Done;
    }
    const uint32_t nibbles = nibbleCode + 4;
    const uint32_t mlen = (static_cast<uint32_t>(b >> used) & ((1u << (4 * nibbles)) - 1)) + 1;
    if (nibbles > 4 && ((mlen - 1) >> (4 * (nibbles - 1))) == 0)
        return Step::Bad;
    used += 4 * nibbles;
    bool uncompressed = false;
    if (!last) {
        uncompressed = ((b >> used) & 1) != 0;
        ++used;
    }
    TakeBits(c->bits, c->bitCount, used);
    if (c->bitCount < 0)
        return Step::Bad;
    if (mlen > c->outputSize - c->produced - (cur.pos - cur.start))
        return Step::Bad;  // more than the coder's output has room for
    c->metaLeft = mlen;
    c->metaLength = mlen;
    c->idleCommands = 0;
    if (uncompressed) {
        c->state = kUncompressed;
        return Step::Done;
    }
    c->arenaUsed = 0;
    c->category = 0;
    c->phase = 0;
    c->code.phase = kCodeStart;
    c->insertLeft = 0;
    c->state = kBlockTypes;
    return Step::Done;
}

// Drops the bits up to the next byte boundary, which must be zero.
bool AlignToByte(BrotliCoder *c) {
    const uint32_t pad = static_cast<uint32_t>(c->bitCount) & 7;
    if ((c->bits & ((1u << pad) - 1)) != 0)
        return false;
    c->bits >>= pad;
    c->bitCount -= static_cast<int32_t>(pad);
    return true;
}

// Takes up to n whole bytes, from the bit buffer first (byte aligned), into
// to (null: skipped); returns how many.
uint32_t TakeBytes(BrotliCoder *c, Cursor &cur, uint8_t *to, uint32_t n) {
    uint32_t k = 0;
    while (k < n && c->bitCount >= 8) {
        if (to != nullptr)
            to[k] = static_cast<uint8_t>(c->bits);
        c->bits >>= 8;
        c->bitCount -= 8;
        ++k;
    }
    if (c->bitCount == 0)
        c->bits = 0;  // what a wide refill read ahead is taken again below
    size_t avail = static_cast<size_t>(cur.inEnd - cur.in);
    if (avail > n - k)
        avail = n - k;
    if (avail != 0 && to != nullptr)
        CopyBytes(to + k, cur.in, avail);
    cur.in += avail;
    return k + static_cast<uint32_t>(avail);
}

void StartUnit(BrotliCoder *c) {
    c->state = kStreamHeader;
    c->bits = 0;
    c->bitCount = 0;
}

// The unit header. Returns More while it is incomplete. The first unit may
// instead be a bare stream, told by its first four bytes.
Step ReadUnitHeader(BrotliCoder *c, const uint8_t *&in, const uint8_t *inEnd, bool inputEnd) {
    const uint32_t want = c->firstUnit && c->headerHave < 4 ? 4 : 16;
    while (c->headerHave < want && in < inEnd)
        c->header[c->headerHave++] = *in++;
    if (c->firstUnit && c->headerHave <= 4 && (c->headerHave == 4 || (inputEnd && in == inEnd))) {
        if (c->headerHave < 4 || LoadLe32(c->header) != 0x184D2A50u) {
            // A bare stream: what was taken goes to the bit buffer.
            c->bare = true;
            c->firstUnit = false;
            StartUnit(c);
            for (uint32_t k = 0; k < c->headerHave; ++k)
                c->bits |= static_cast<uint64_t>(c->header[k]) << (8 * k);
            c->bitCount = static_cast<int32_t>(8 * c->headerHave);
            c->unitLeft = ~0ull;
            return Step::Done;
        }
        while (c->headerHave < 16 && in < inEnd)
            c->header[c->headerHave++] = *in++;
    }
    if (c->headerHave < 16)
        return Step::More;
    if (LoadLe32(c->header) != 0x184D2A50u || LoadLe32(c->header + 4) != 8 || LoadLe16(c->header + 12) != 0x5242)
        return Step::Bad;
    c->firstUnit = false;
    c->unitLeft = LoadLe32(c->header + 8);
    c->headerHave = 0;
    StartUnit(c);
    return Step::Done;
}

// Runs the stream and meta-block states until something stops them.
// Output goes to cur.out; returns the reason it stopped.
Stop Run(BrotliCoder *c, Cursor &cur) {
    for (;;) {
        Step s = Step::Done;
        switch (c->state) {
        case kMetaHeader:
            s = ReadMetaBlockStart(c, cur);
            break;
        case kMetadata:
        case kUncompressed: {
            if (!AlignToByte(c))
                return Stop::Bad;
            if (c->state == kMetadata) {
                c->metaLeft -= TakeBytes(c, cur, nullptr, c->metaLeft);
            } else {
                size_t room = cur.limit - cur.pos;
                const uint32_t want = room < c->metaLeft ? static_cast<uint32_t>(room) : c->metaLeft;
                const uint32_t n = TakeBytes(c, cur, cur.out + cur.pos, want);
                if (n != 0) {
                    cur.pos += n;
                    c->metaLeft -= n;
                }
                if (c->metaLeft != 0 && cur.pos == cur.limit)
                    return Stop::NeedRoom;
            }
            if (c->metaLeft != 0)
                return cur.lastInput ? Stop::Bad : Stop::NeedInput;
            c->state = c->isLast ? kStreamEnd : kMetaHeader;
            break;
        }
        case kCommands: {
            const Stop stop = RunCommands(c, cur);
            if (stop != Stop::MetaEnd)
                return stop;
            c->state = c->isLast ? kStreamEnd : kMetaHeader;
            break;
        }
        case kStreamEnd:
            return Stop::MetaEnd;
        default:
            s = ReadMetaHeader(c, cur);
            break;
        }
        if (s == Step::More)
            return Stop::NeedInput;
        if (s != Step::Done)
            return s == Step::NoMemory ? Stop::NoMemory : Stop::Bad;
    }
}

// ---- The coder ----

CoderResult Fail(BrotliCoder *c, CoderResult r) {
    c->state = kFailed;
    return r;
}

CoderResult Code(StreamCoder *base, CoderIo *io) {
    BrotliCoder *c = reinterpret_cast<BrotliCoder *>(base);
    if (c->state == kDone)
        return CoderResult::StreamEnd;
    if (c->state == kFailed)
        return CoderResult::DataError;

    const uint8_t *in = io->input + (io->inputPos < io->inputSize ? io->inputPos : io->inputSize);
    const uint8_t *const inEnd = io->input + io->inputSize;
    size_t outPos = io->outputPos < io->outputSize ? io->outputPos : io->outputSize;
    CoderResult result = CoderResult::Ok;

    for (;;) {
        if (c->state == kUnitHeader) {
            if (in == inEnd && c->headerHave == 0) {
                // Between units: the packed stream may end here.
                if (!io->inputEnd)
                    break;
                if (c->produced != c->outputSize) {
                    result = Fail(c, CoderResult::DataError);
                } else {
                    c->state = kDone;
                    result = CoderResult::StreamEnd;
                }
                break;
            }
            const Step s = ReadUnitHeader(c, in, inEnd, io->inputEnd);
            if (s == Step::More) {
                if (io->inputEnd)
                    result = Fail(c, CoderResult::DataError);
                break;
            }
            if (s == Step::Bad) {
                result = Fail(c, CoderResult::DataError);
                break;
            }
        }

        // This call's bytes of the current stream.
        Cursor cur;
        cur.in = in;
        const size_t avail = static_cast<size_t>(inEnd - in);
        cur.inEnd = c->unitLeft < avail ? in + c->unitLeft : inEnd;
        cur.lastInput = io->inputEnd || c->unitLeft <= avail;
        Stop stop = Stop::NeedInput;
        if (c->state == kStreamHeader) {
            const Step s = ReadStreamHeader(c, cur);
            if (s == Step::Done)
                c->state = kMetaHeader;
            else
                stop = s == Step::More ? Stop::NeedInput : s == Step::NoMemory ? Stop::NoMemory : Stop::Bad;
        }
        if (c->state != kStreamHeader && c->linear) {
            cur.out = io->output;
            cur.start = cur.pos = outPos;
            cur.limit = io->outputSize;
            cur.ringSize = 0;
            // Stream bytes out = streamBase + pos, and never more history
            // than the buffer holds before outPos.
            const uint64_t streamOut = c->produced - c->streamStart;
            cur.streamBase = streamOut <= outPos ? streamOut - outPos : 0;
            stop = Run(c, cur);
            c->produced += cur.pos - outPos;
            outPos = cur.pos;
        } else if (c->state != kStreamHeader) {
            for (;;) {
                if (c->ringPos == c->ringSize)
                    c->ringPos = 0;
                const size_t start = c->ringPos;
                size_t room = io->outputSize - outPos;
                if (room > c->ringSize - start)
                    room = c->ringSize - start;
                cur.out = c->ring;
                cur.start = cur.pos = start;
                cur.limit = start + room;
                cur.ringSize = c->ringSize;
                cur.streamBase = c->produced - c->streamStart - start;
                stop = Run(c, cur);
                const size_t n = cur.pos - start;
                if (n != 0)
                    CopyBytes(io->output + outPos, c->ring + start, n);
                outPos += n;
                c->ringPos += static_cast<uint32_t>(n);
                c->produced += n;
                // Room ran out at the end of the ring, not of the piece: wrap.
                if (stop != Stop::NeedRoom || outPos == io->outputSize || c->ringPos != c->ringSize ||
                    c->ringSize == 0)
                    break;
            }
        }
        in = cur.in;
        if (!c->bare)
            c->unitLeft -= static_cast<size_t>(cur.in - (inEnd - avail));

        if (stop == Stop::Bad) {
            result = Fail(c, CoderResult::DataError);
            break;
        }
        if (stop == Stop::NoMemory) {
            result = Fail(c, CoderResult::OutOfMemory);
            break;
        }
        if (stop != Stop::MetaEnd)
            break;
        // The stream has ended: its last byte's pad bits must be zero, and it
        // must use its unit exactly (a bare stream: the packed stream).
        if (c->bitCount < 0 || !AlignToByte(c) || c->bitCount != 0) {
            result = Fail(c, CoderResult::DataError);
            break;
        }
        if (c->bare) {
            if (in != inEnd) {
                result = Fail(c, CoderResult::DataError);
                break;
            }
            if (!io->inputEnd)
                break;  // to see that nothing follows
            if (c->produced != c->outputSize) {
                result = Fail(c, CoderResult::DataError);
                break;
            }
            c->state = kDone;
            result = CoderResult::StreamEnd;
            break;
        }
        if (c->unitLeft != 0) {
            result = Fail(c, CoderResult::DataError);
            break;
        }
        c->state = kUnitHeader;
    }
    io->outputPos = outPos;
    io->inputPos = static_cast<size_t>(in - io->input);
    return result;
}

void Destroy(StreamCoder *base) {
    BrotliCoder *c = reinterpret_cast<BrotliCoder *>(base);
    HostContext *host = c->base.host;
    HostRelease(host, c->ring);
    HostRelease(host, c->arena);
    HostRelease(host, c);
}

constexpr StreamCoderOps kBrotliOps = {&Code, &Destroy};

}  // namespace

namespace {

constexpr uint64_t LiteralTableBound() {
    const uint64_t wide = TableBound(kLiteralAlphabet, kLiteralRootBitsWide);
    const uint64_t narrow = TableBound(kLiteralAlphabet, kLiteralRootBitsNarrow);
    return wide > narrow ? wide : narrow;
}

// Every code one meta-block header can declare: 256 literal, insert-and-copy
// and distance codes, the block-type and block-count codes of the three
// categories and a context map's code (given back before the literal codes,
// but counted). The arena doubles as it grows, so it ends below twice that.
constexpr uint64_t kArenaBound =
    2 * 4 *
    (256 * LiteralTableBound() + 256 * TableBound(kCommandAlphabet, kCommandRootBits) +
     256 * TableBound(kMaxDistanceAlphabet, kRootBits) +
     3 * (TableBound(256 + 2, kRootBits) + TableBound(kBlockCountAlphabet, kRootBits)) +
     TableBound(256 + 16, kRootBits));

}  // namespace

uint64_t BrotliCoderMemory(const uint8_t *, uint32_t, uint64_t outputSize) {
    const uint64_t window = outputSize < (1u << 24) ? outputSize : (1u << 24);
    return sizeof(BrotliCoder) + window + kSlack + kArenaBound;
}

CoderResult CreateBrotliCoder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    BrotliCoder *c = static_cast<BrotliCoder *>(HostAllocate(setup.host, sizeof(BrotliCoder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    FillBytes(c, 0, offsetof(BrotliCoder, contextModes));
    c->arena = nullptr;
    c->arenaSize = 0;
    c->arenaUsed = 0;
    c->base.ops = &kBrotliOps;
    c->base.host = setup.host;
    c->linear = setup.linearOutput;
    c->firstUnit = true;
    c->state = kUnitHeader;
    c->outputSize = setup.outputSize;
    for (uint32_t m = 0; m < 4; ++m)
        for (uint32_t s = 0; s < 256; ++s)
            c->literalDecor[m][s] = (static_cast<uint32_t>(kBrotliContextLookup[512 * m + s]) << 24) |
                                    (static_cast<uint32_t>(kBrotliContextLookup[512 * m + 256 + s]) << 10);
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
