// PpmdModel.cpp -- the PPMd variant H model: tables, sub-allocator, model
// restart, rescaling, the building of successor contexts and the model
// update after a symbol.
#include "PpmdModel.h"

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
#include <emmintrin.h>
// Selects the vector search in FindState. The scalar loop that follows it there is compiled either
// way and gives the same answer.
#define VESK_PPMD_SSE2 1
#endif

namespace veskrd {
namespace {

constexpr PpmdTables MakeTables() {
    PpmdTables t{};
    // Units per class: four steps of 1, four of 2, four of 3, then of 4.
    uint32_t units = 0, i = 0;
    // The 38 classes come out as 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, then 28 to 128 by
    // fours. Neighbouring classes differ by at most 4, and Split and Glue rely on that.
    for (uint32_t step = 1; step <= 4; ++step)
        for (uint32_t k = 0; k < (step < 4 ? 4u : 26u); ++k)
            t.indx2Units[i++] = static_cast<uint8_t>(units += step);
    // Maps a unit count to the smallest class that holds it: 5 units give class 4, which has 6.
    // Since n grows by one and each class by at least one, a single step of c is enough.
    for (uint32_t n = 1, c = 0; n <= 128; ++n) {
        if (t.indx2Units[c] < n)
            ++c;
        t.units2Indx[n - 1] = static_cast<uint8_t>(c);
    }
    t.ns2Indx[0] = 0;
    t.ns2Indx[1] = 1;
    t.ns2Indx[2] = 2;
    // From 3 on, value 3 + j for j + 1 consecutive entries.
    for (uint32_t k = 3, value = 3, run = 1, left = 1; k < 256; ++k) {
        t.ns2Indx[k] = static_cast<uint8_t>(value);
        if (--left == 0) {
            ++value;
            left = ++run;
        }
    }
    for (uint32_t k = 0; k < 256; ++k) {
        // The values are even and at most 6, so that PpmdBinaryProbability can add prevSuccess
        // (bit 0), hiBitsFlag (8), twice hb2Flag (16) and the run-length bit (32) without overlap.
        // The largest column is 63.
        t.ns2BsIndx[k] = static_cast<uint8_t>(k == 0 ? 0 : k == 1 ? 2 : k <= 10 ? 4 : 6);
        t.hb2Flag[k] = static_cast<uint8_t>(k < 0x40 ? 0 : 8);
    }
    return t;
}

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

inline uint32_t Units(uint32_t index) { return kPpmd.indx2Units[index]; }
// Takes 1 to 128 units. The class found may be larger than asked, so Units(Index(n)) >= n.
inline uint32_t Index(uint32_t units) { return kPpmd.units2Indx[units - 1]; }

// ---- Sub-allocator ----

void Push(PpmdModel *__restrict m, uint32_t block, uint32_t index) {
    uint8_t *const a = m->arena;
    // The link overwrites the first four bytes of the block, so whoever frees a block must have
    // copied its contents out before.
    PpmdSet32(a, block, m->freeList[index]);
    m->freeList[index] = block;
}

// The list must not be empty: a head of 0 would be followed into the text area.
uint32_t Pop(PpmdModel *__restrict m, uint32_t index) {
    uint8_t *const a = m->arena;
    const uint32_t block = m->freeList[index];
    m->freeList[index] = PpmdGet32(a, block);
    return block;
}

// Keeps the first Units(to) units of a block of Units(from) and frees the rest.
void Split(PpmdModel *__restrict m, uint32_t block, uint32_t from, uint32_t to) {
    uint32_t d = Units(from) - Units(to);
    uint32_t rest = block + kPpmdUnit * Units(to);
    // Units to give back need not form a class. Cutting 128 units to 6 leaves 122, whose class
    // would be 124, so 120 are freed first and then 2. What remains after the first piece is at
    // most 3 units, which is always an exact class.
    uint32_t i = Index(d);
    if (Units(i) != d) {
        --i;
        Push(m, rest, i);
        rest += kPpmdUnit * Units(i);
        d -= Units(i);
    }
    Push(m, rest, Index(d));
}

// Free blocks that lie next to each other are joined, and the joined runs
// cut back into blocks of the classes. While it runs, each free block has
// a header: a stamp 0xFFFF @0, its size in units @2, and the links of a
// ring @4 (previous) and @8 (next), the ring's ends kept here.
void Glue(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    // A free block that ends at loUnit looks for a neighbour there. Clearing the byte keeps stale
    // contents of the unused gap from passing for a 0xFFFF stamp.
    if (m->loUnit != m->hiUnit)
        *PpmdAt(a, m->loUnit) = 0;
    uint32_t head = 0, tail = 0;  // 0 stands for the sentinel
    auto prevOf = [a](uint32_t b) { return PpmdGet32(a, b + 4); };
    auto nextOf = [a](uint32_t b) { return PpmdGet32(a, b + 8); };
    auto unlink = [&](uint32_t b) {
        const uint32_t p = prevOf(b), n = nextOf(b);
        if (p == 0)
            head = n;
        else
            PpmdSet32(a, p + 8, n);
        if (n == 0)
            tail = p;
        else
            PpmdSet32(a, n + 4, p);
    };
    for (uint32_t i = 0; i < kPpmdIndexCount; ++i) {
        while (m->freeList[i] != 0) {
            // Pop has to read the list link before the stamp and size overwrite the same four
            // bytes. The header takes 12 bytes, so it fits even a block of one unit.
            const uint32_t b = Pop(m, i);
            PpmdSet32(a, b + 4, 0);
            PpmdSet32(a, b + 8, head);
            if (head == 0)
                tail = b;
            else
                PpmdSet32(a, head + 4, b);
            head = b;
            PpmdSet16(a, b, 0xFFFF);
            PpmdSet16(a, b + 2, Units(i));
        }
    }
    const uint32_t top = m->memorySize - kPpmdUnit;  // the root context
    for (uint32_t b = head; b != 0; b = nextOf(b)) {
        for (;;) {
            const uint32_t nu = PpmdGet16(a, b + 2);
            const uint32_t c = b + kPpmdUnit * nu;
            // Stopping at top keeps the root out of any run and the read inside the arena. Records
            // in use do not match the stamp: NumStats is at most 256, and the second byte of a
            // state array is a frequency, which stays below 255.
            if (c >= top || PpmdGet16(a, c) != 0xFFFF)
                break;
            const uint32_t cu = PpmdGet16(a, c + 2);
            // The size field has 16 bits, and a sum of 0x10000 would be stored as 0.
            if (nu + cu >= 0x10000)
                break;
            unlink(c);
            PpmdSet16(a, b + 2, nu + cu);
        }
    }
    // The ring is emptied before the lists are used again, because Push overwrites the header; the
    // size is therefore read first. A run of 301 units becomes two blocks of 128, one of 44 and
    // one of 1.
    while (head != 0) {
        uint32_t b = head;
        unlink(b);
        uint32_t s = PpmdGet16(a, b + 2);
        while (s > 128) {
            Push(m, b, kPpmdIndexCount - 1);
            b += kPpmdUnit * 128;
            s -= 128;
        }
        uint32_t i = Index(s);
        if (Units(i) != s) {
            --i;
            // k is 1 to 3 here, and for these sizes the class index is the size less one.
            const uint32_t k = s - Units(i);
            Push(m, b + kPpmdUnit * (s - k), k - 1);
        }
        Push(m, b, i);
    }
    (void)tail;
}

uint32_t AllocUnitsRare(PpmdModel *__restrict m, uint32_t index) {
    // Joining is costly, so it runs on the first call after a restart and then only after 255
    // passes have reached the decrement below, that is, found no larger free block either.
    if (m->glueCount == 0) {
        m->glueCount = 255;
        Glue(m);
        if (m->freeList[index] != 0)
            return Pop(m, index);
    }
    // The smallest larger class is taken first, and its surplus goes back to the lists at once.
    for (uint32_t j = index + 1; j < kPpmdIndexCount; ++j) {
        if (m->freeList[j] != 0) {
            const uint32_t b = Pop(m, j);
            Split(m, b, j, index);
            return b;
        }
    }
    m->glueCount = (m->glueCount - 1) & 0xFF;
    const uint32_t s = kPpmdUnit * Units(index);
    // The last resort moves the units area down into the text gap. The strict comparison leaves at
    // least one byte between them, so a returned reference is above text and never 0.
    if (m->unitsStart - m->text > s) {
        m->unitsStart -= s;
        return m->unitsStart;
    }
    return 0;
}

// Contexts are cut from the upper end of the gap between loUnit and hiUnit, state arrays from the
// lower end, until the two meet. After that, both depend on the free lists and AllocUnitsRare.
// Returns 0 when nothing is left.
uint32_t AllocContext(PpmdModel *__restrict m) {
    if (m->hiUnit != m->loUnit) {
        m->hiUnit -= kPpmdUnit;
        return m->hiUnit;
    }
    if (m->freeList[0] != 0)
        return Pop(m, 0);
    return AllocUnitsRare(m, 0);
}

uint32_t AllocUnits(PpmdModel *__restrict m, uint32_t n) {
    const uint32_t i = Index(n);
    if (m->freeList[i] != 0)
        return Pop(m, i);
    // The whole class size is taken from the gap, not just n units, because the block will later
    // be freed by its class.
    const uint32_t s = kPpmdUnit * Units(i);
    if (s <= m->hiUnit - m->loUnit) {
        const uint32_t b = m->loUnit;
        m->loUnit += s;
        return b;
    }
    return AllocUnitsRare(m, i);
}

// Grows a state array of n units to n + 1 (n < 128).
uint32_t ExpandUnits(PpmdModel *__restrict m, uint32_t block, uint32_t n) {
    uint8_t *const a = m->arena;
    // Classes with slack save a move: 5 and 6 units share a class, while going from 4 to 5 needs a
    // new block. On failure the old block is left as it was.
    if (Index(n) == Index(n + 1))
        return block;
    const uint32_t c = AllocUnits(m, n + 1);
    if (c == 0)
        return 0;
    memcpy(PpmdAt(a, c), PpmdAt(a, block), kPpmdUnit * n);
    Push(m, block, Index(n));
    return c;
}

uint32_t ShrinkUnits(PpmdModel *__restrict m, uint32_t block, uint32_t oldN, uint32_t newN) {
    uint8_t *const a = m->arena;
    const uint32_t i0 = Index(oldN), i1 = Index(newN);
    if (i0 == i1)
        return block;
    // A free block of the smaller class is preferred, since the larger block then returns to its
    // list whole; otherwise the tail is split off in place. The array may move, so the caller must
    // store the returned reference.
    if (m->freeList[i1] != 0) {
        const uint32_t c = Pop(m, i1);
        memcpy(PpmdAt(a, c), PpmdAt(a, block), kPpmdUnit * newN);
        Push(m, block, i0);
        return c;
    }
    Split(m, block, i0, i1);
    return block;
}

// ---- Model ----

void RestartModel(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    memset(m->charMask, 0, sizeof(m->charMask));
    // About seven eighths of the memory goes to units, the rest to text. For M = 1824 this is 19 *
    // 84 = 1596 bytes, or 133 units, and 228 bytes of text.
    const uint32_t unitsSize = kPpmdUnit * 7 * (m->memorySize / 96);
    m->text = 0;
    m->hiUnit = m->memorySize;
    m->loUnit = m->unitsStart = m->hiUnit - unitsSize;
    m->glueCount = 0;
    for (uint32_t &head : m->freeList)
        head = 0;

    const uint32_t order = m->maxOrder;
    // Order 6 gives -7, and orders from 12 up give -13. While runLength is negative, its sign bit
    // selects the upper 32 columns in PpmdBinaryProbability.
    m->initRl = -static_cast<int32_t>(order < 12 ? order : 12) - 1;
    // The first context allocated lands in the top unit of the arena, which is where Glue expects
    // the root.
    const uint32_t root = AllocContext(m);
    PpmdSet32(a, root + 8, 0);
    PpmdSet16(a, root, 256);
    // 256 symbols of frequency 1, plus 1 for the escape.
    PpmdSet16(a, root + 2, 257);
    const uint32_t stats = AllocUnits(m, 128);
    PpmdSet32(a, root + 4, stats);
    uint8_t *s = PpmdAt(a, stats);
    for (uint32_t k = 0; k < 256; ++k) {
        s[6 * k] = static_cast<uint8_t>(k);
        s[6 * k + 1] = 1;
        memset(s + 6 * k + 2, 0, 4);
    }
    m->minContext = m->maxContext = root;
    m->orderFall = static_cast<int32_t>(order);
    // Must not be null, because the coding steps read the previous symbol through foundState.
    m->foundState = stats;
    m->runLength = m->initRl;
    m->prevSuccess = 0;
    // The row is the frequency less one. For i = 0 and j = 0 the start value is 16384 - 15581 / 2
    // = 8594.
    for (uint32_t i = 0; i < 128; ++i)
        for (uint32_t j = 0; j < 64; ++j)
            m->binSumm[i][j] = static_cast<uint16_t>(16384 - kInitBinEsc[j & 7] / (i + 2));
    // With shift 3 the first escape estimate is 5 * i + 10: 10 in row 0 and 130 in row 24.
    for (uint32_t i = 0; i < 25; ++i)
        for (PpmdSee &see : m->see[i])
            see = PpmdSee{static_cast<uint16_t>((5 * i + 10) * 8), 3, 4};
    // A shift of 7 keeps PpmdMaskedSymbol from adapting this record. Its sum is never used as an
    // estimate, as PpmdMaskedContext uses 1 instead.
    m->dummySee = PpmdSee{0, 7, 0};
}

void Restart(PpmdModel *__restrict m) {
    RestartModel(m);
    // The value 0 makes PpmdNextSymbol clear the mask and begin again at 1.
    m->escCount = 0;
    ++m->restarts;
}

// The state for symbol in a context of two or more symbols; 0 (and the
// model marked broken) when it has none, which a sound model never asks.
uint32_t FindState(PpmdModel *__restrict m, uint32_t ctx, uint32_t symbol) {
    uint8_t *const a = m->arena;
    const uint32_t stats = PpmdStats(a, ctx);
    const uint8_t *s = PpmdAt(a, stats);
    const uint32_t n = PpmdNumStats(a, ctx);
    uint32_t i = 0;
#ifdef VESK_PPMD_SSE2
    // Eight states (48 bytes) a round: the bytes equal to the symbol, kept
    // where a state's symbol lies; the lowest left is 6 times its index. A
    // round may read past the array (never past the arena), and the bits of
    // states beyond the last are cleared.
    constexpr uint64_t kSymbolBytes = 0x41041041041ull;  // bytes 0, 6, ..., 42
    const __m128i key = _mm_set1_epi8(static_cast<char>(symbol));
    // The division rounds down, so a round is run only if all its 48 bytes lie in the arena.
    // States left near the arena's end fall to the scalar loop, which goes on from the same i.
    const uint32_t rounds = (m->memorySize - stats) / 48;  // rounds inside the arena
    for (uint32_t r = 0; i < n && r < rounds; ++r, i += 8) {
        const uint8_t *p = s + 6 * i;
        const uint64_t b0 = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), key)));
        const uint64_t b1 = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), key)));
        const uint64_t b2 = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), key)));
        uint64_t hits = (b0 | (b1 << 16) | (b2 << 32)) & kSymbolBytes;
        // With three states left, only the low 18 bits are kept.
        if (n - i < 8)
            hits &= (uint64_t{1} << (6 * (n - i))) - 1;
        if (hits != 0)
            return stats + 6 * i + static_cast<uint32_t>(__builtin_ctzll(hits));
    }
#endif
    for (; i < n; ++i)
        if (s[6 * i] == symbol)
            return stats + 6 * i;
    m->broken = true;
    return 0;
}

// Symbol, frequency and successor move together, so a reference to either place now names the
// other state and the caller must adjust its own.
void SwapStates(PpmdModel *__restrict m, uint32_t x, uint32_t y) {
    uint8_t *const a = m->arena;
    uint8_t t[6];
    memcpy(t, PpmdAt(a, x), 6);
    memcpy(PpmdAt(a, x), PpmdAt(a, y), 6);
    memcpy(PpmdAt(a, y), t, 6);
}

// Builds the contexts missing along the current symbol's path; null when
// memory ran out (or the model is broken).
uint32_t CreateSuccessors(PpmdModel *__restrict m, bool skip, uint32_t p1) {
    uint8_t *const a = m->arena;
    uint32_t c = m->minContext;
    // up is the text position that the found state and its copies in the suffix contexts share as
    // successor. States still pointing there are collected from the longest context down, then
    // each is given a real context of one symbol.
    const uint32_t up = PpmdSuccessor(a, m->foundState);
    const uint32_t symbol = PpmdSymbol(a, m->foundState);
    uint32_t list[kPpmdMaxOrder + 2];
    uint32_t count = 0;
    bool walk = true;
    // With skip the walk begins at the suffix without testing it, so it has to exist.
    if (up == 0 || (skip && PpmdSuffix(a, c) == 0)) {
        m->broken = true;
        return 0;
    }
    if (!skip) {
        list[count++] = m->foundState;
        walk = PpmdSuffix(a, c) != 0;
    }
    if (walk) {
        bool first = true;
        for (;;) {
            c = PpmdSuffix(a, c);
            PpmdPrefetchSuffix(a, c);  // the next round's context
            uint32_t q;
            // p1 is the state the caller has already found in the first suffix, which saves one
            // search; it says nothing about later suffixes.
            if (first && p1 != 0)
                q = p1;
            else if (PpmdNumStats(a, c) == 1)
                q = PpmdOneState(c);
            else if ((q = FindState(m, c, symbol)) == 0)
                return 0;
            first = false;
            // A different successor means that this order already has its context, and it becomes
            // the suffix of the shortest one built here.
            if (PpmdSuccessor(a, q) != up) {
                c = PpmdSuccessor(a, q);
                break;
            }
            if (count == kPpmdMaxOrder + 2) {
                m->broken = true;
                return 0;
            }
            list[count++] = q;
            if (PpmdSuffix(a, c) == 0)
                break;
        }
    }
    // Possible only with skip, when the first suffix already leads to a context.
    if (count == 0)
        return c;
    const uint32_t newSymbol = *PpmdAt(a, up);
    const uint32_t newSuccessor = up + 1;
    uint32_t freq;
    if (PpmdNumStats(a, c) == 1) {
        freq = PpmdFreq(a, PpmdOneState(c));
    } else {
        const uint32_t s = FindState(m, c, newSymbol);
        if (s == 0)
            return 0;
        // Estimates the new state's frequency from the share newSymbol has in c. With SummFreq 20
        // and 4 symbols, a frequency of 4 gives cf = 3, s0 = 13 and a result of 2; a frequency of
        // 9 gives cf = 8, s0 = 8 and 3.
        const uint32_t cf = PpmdFreq(a, s) - 1;
        const uint32_t s0 = PpmdSummFreq(a, c) - PpmdNumStats(a, c) - cf;
        if (2 * cf <= s0)
            freq = 1 + (5 * cf > s0 ? 1u : 0u);
        else
            freq = 1 + (2 * cf + 3 * s0 - 1) / (2 * s0);
    }
    // Taken from the end, so the shortest context is built first and each one finds its suffix
    // ready. If memory runs out halfway, the caller restarts the model, which discards the partial
    // chain.
    while (count != 0) {
        const uint32_t q = list[--count];
        const uint32_t n = AllocContext(m);
        if (n == 0)
            return 0;
        PpmdSet16(a, n, 1);
        uint8_t *one = PpmdAt(a, n + 2);
        one[0] = static_cast<uint8_t>(newSymbol);
        one[1] = static_cast<uint8_t>(freq);
        PpmdSetSuccessor(a, n + 2, newSuccessor);
        PpmdSet32(a, n + 8, c);
        PpmdSetSuccessor(a, q, n);
        c = n;
    }
    return c;
}

}  // namespace

const PpmdTables kPpmd = MakeTables();
// Indexed by a binary probability shifted right by 10. Probabilities stay below 2^14, so the index
// is at most 15.
const uint8_t kPpmdExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// The outputs are written before the range check, so they may hold refused values when the result
// is false.
bool ParsePpmdProperties(const uint8_t *properties, uint32_t size, uint32_t *order, uint32_t *memorySize) {
    if (size != kPpmdPropertiesSize || properties == nullptr)
        return false;
    *order = properties[0];
    *memorySize = static_cast<uint32_t>(properties[1]) | (static_cast<uint32_t>(properties[2]) << 8) |
                  (static_cast<uint32_t>(properties[3]) << 16) | (static_cast<uint32_t>(properties[4]) << 24);
    return *order >= kPpmdMinOrder && *order <= kPpmdMaxOrder && *memorySize >= kPpmdMinMemory &&
           *memorySize <= kPpmdMaxMemory;
}

void PpmdStart(PpmdModel *__restrict m, uint8_t *arena, uint32_t memorySize, uint32_t maxOrder) {
    m->arena = arena;
    m->memorySize = memorySize;
    m->maxOrder = maxOrder;
    m->restarts = 0;
    m->broken = false;
    m->hiBitsFlag = 0;
    m->initEsc = 0;
    m->numMasked = 0;
    // Not 0: the cleared mask holds zeros, and a mark of 0 would make every symbol count as
    // masked.
    m->escCount = 1;
    RestartModel(m);
}

void PpmdRescale(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    const uint32_t ctx = m->minContext;
    const uint32_t stats = PpmdStats(a, ctx);
    const uint32_t oldCount = PpmdNumStats(a, ctx);
    // The found state to the front, the others keeping their order.
    for (uint32_t s = m->foundState; s != stats; s -= 6)
        SwapStates(m, s, s - 6);
    uint8_t *st = PpmdAt(a, stats);
    st[1] = static_cast<uint8_t>(st[1] + 4);
    uint32_t summFreq = PpmdSummFreq(a, ctx) + 4;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < oldCount; ++i)
        sum += st[6 * i + 1];
    // The part of SummFreq that belongs to no state is the escape share.
    uint32_t esc = summFreq - sum;
    // Rounding up keeps a frequency of 1 at 1. At orderFall 0 it drops to 0 instead, and the
    // symbol is removed below.
    const uint32_t adder = m->orderFall != 0 ? 1 : 0;
    summFreq = 0;
    for (uint32_t i = 0; i < oldCount; ++i) {
        const uint32_t f = (st[6 * i + 1] + adder) >> 1;
        st[6 * i + 1] = static_cast<uint8_t>(f);
        summFreq += f;
        if (i != 0 && f > st[6 * (i - 1) + 1]) {
            uint8_t t[6];
            memcpy(t, st + 6 * i, 6);
            uint32_t j = i;
            do {
                memcpy(st + 6 * j, st + 6 * (j - 1), 6);
                --j;
            } while (j != 0 && f > st[6 * (j - 1) + 1]);
            memcpy(st + 6 * j, t, 6);
        }
    }
    uint32_t count = oldCount;
    // The array is sorted by falling frequency, so the zeros are all at its end. Each removed
    // symbol adds 1 to the escape share.
    if (st[6 * (count - 1) + 1] == 0) {
        uint32_t zeros = 0;
        while (count > 0 && st[6 * (count - 1) + 1] == 0) {
            --count;
            ++zeros;
        }
        esc += zeros;
        PpmdSet16(a, ctx, count);
        if (count == 1) {
            uint8_t one[6];
            // The state is saved first because Push overwrites the start of the array. With
            // frequency 60 and esc 5 the loop gives 30, then 15. The early return matters: in a
            // one-symbol context the state occupies the bytes of SummFreq and Stats.
            memcpy(one, st, 6);
            uint32_t f = one[1];
            do {
                f -= f >> 1;
                esc >>= 1;
            } while (esc > 1);
            one[1] = static_cast<uint8_t>(f);
            Push(m, stats, Index((oldCount + 1) >> 1));
            memcpy(PpmdAt(a, ctx + 2), one, 6);
            m->foundState = PpmdOneState(ctx);
            return;
        }
    }
    esc -= esc >> 1;
    PpmdSet16(a, ctx + 2, summFreq + esc);
    const uint32_t oldUnits = (oldCount + 1) >> 1, newUnits = (count + 1) >> 1;
    uint32_t newStats = stats;
    if (oldUnits != newUnits) {
        newStats = ShrinkUnits(m, stats, oldUnits, newUnits);
        PpmdSet32(a, ctx + 4, newStats);
    }
    // The array may have moved, so state references taken before the call are stale.
    m->foundState = newStats;
}

void PpmdUpdateModel(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    uint8_t fsCopy[6];
    memcpy(fsCopy, PpmdAt(a, m->foundState), 6);
    const uint32_t fsSymbol = fsCopy[0], fsFreq = fsCopy[1];
    uint32_t fsSuccessor;
    memcpy(&fsSuccessor, fsCopy + 2, 4);
    uint32_t p = 0;
    const uint32_t suffix = PpmdSuffix(a, m->minContext);
    // A symbol still rare here is also counted in the suffix context. The state found there is
    // handed to CreateSuccessors; when p stays 0, that function searches for itself.
    if (fsFreq < 31 && suffix != 0) {
        PpmdPrefetchSuffix(a, suffix);  // where building successors goes next
        if (PpmdNumStats(a, suffix) != 1) {
            p = FindState(m, suffix, fsSymbol);
            if (p == 0)
                return;
            if (p != PpmdStats(a, suffix) && PpmdFreq(a, p) >= PpmdFreq(a, p - 6)) {
                SwapStates(m, p, p - 6);
                p -= 6;
            }
            // The limit leaves at most 116, below kPpmdMaxFreq, so no rescale is needed here.
            if (PpmdFreq(a, p) < 115) {
                PpmdSetFreq(a, p, PpmdFreq(a, p) + 2);
                PpmdSet16(a, suffix + 2, PpmdSummFreq(a, suffix) + 2);
            }
        } else {
            p = PpmdOneState(suffix);
            if (PpmdFreq(a, p) < 32)
                PpmdSetFreq(a, p, PpmdFreq(a, p) + 1);
        }
    }
    // PpmdNextSymbol has already dealt with successors that are contexts, so here the successor is
    // still a text position. No longer context lacks the symbol, and nothing is appended to the
    // text.
    if (m->orderFall == 0) {
        const uint32_t c = CreateSuccessors(m, true, p);
        if (c == 0) {
            // Also reached when the model is broken; that flag survives the restart, and
            // PpmdNextSymbol reports it.
            Restart(m);
            return;
        }
        PpmdSetSuccessor(a, m->foundState, c);
        m->minContext = m->maxContext = c;
        return;
    }
    *PpmdAt(a, m->text) = static_cast<uint8_t>(fsSymbol);
    ++m->text;
    uint32_t successor = m->text;
    // Text has to stay below unitsStart, for the next append and for the subtraction in
    // AllocUnitsRare.
    if (m->text >= m->unitsStart) {
        Restart(m);
        return;
    }
    if (fsSuccessor != 0) {
        if (fsSuccessor <= m->text) {
            fsSuccessor = CreateSuccessors(m, false, p);
            if (fsSuccessor == 0) {
                Restart(m);
                return;
            }
        }
        // At full order the states added below can point straight at the finished context. They
        // then do not need the byte just appended, and it is taken back.
        if (--m->orderFall == 0) {
            successor = fsSuccessor;
            if (m->maxContext != m->minContext)
                --m->text;
        }
    } else {
        PpmdSetSuccessor(a, m->foundState, successor);
        fsSuccessor = m->minContext;
    }
    const uint32_t ns = PpmdNumStats(a, m->minContext);
    // Meaningless if minContext has one symbol, but then maxContext equals it and the loop does
    // not run.
    const uint32_t s0 = PpmdSummFreq(a, m->minContext) - ns - (fsFreq - 1);
    for (uint32_t c = m->maxContext; c != m->minContext; c = PpmdSuffix(a, c)) {
        const uint32_t k = PpmdNumStats(a, c);
        uint32_t summFreq;
        if (k != 1) {
            // An even count fills its units completely; an odd one has a free slot in the last
            // unit.
            if ((k & 1) == 0) {
                if (k >= 256) {
                    m->broken = true;
                    return;
                }
                const uint32_t stats = ExpandUnits(m, PpmdStats(a, c), k >> 1);
                if (stats == 0) {
                    Restart(m);
                    return;
                }
                PpmdSet32(a, c + 4, stats);
            }
            summFreq = PpmdSummFreq(a, c);
            summFreq += (2 * k < ns ? 1u : 0u) + 2u * ((4 * k <= ns && summFreq <= 8 * k) ? 1u : 0u);
        } else {
            const uint32_t unit = AllocUnits(m, 1);
            if (unit == 0) {
                Restart(m);
                return;
            }
            uint8_t one[6];
            // Copied out first, since storing Stats overwrites part of the state.
            memcpy(one, PpmdAt(a, c + 2), 6);
            one[1] = static_cast<uint8_t>(one[1] < 30 ? 2 * one[1] : 120);
            memcpy(PpmdAt(a, unit), one, 6);
            PpmdSet32(a, c + 4, unit);
            summFreq = one[1] + m->initEsc + (ns > 3 ? 1u : 0u);
        }
        // The new symbol's frequency follows its share in minContext: 1 to 3 when small, else 4 to
        // 7. With fsFreq 2, summFreq 10 and s0 20, cf is 64 against sf 30, which gives 2 and a new
        // total of 13.
        uint32_t cf = 2 * fsFreq * (summFreq + 6);
        const uint32_t sf = s0 + summFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf ? 1u : 0u) + (cf >= 4 * sf ? 1u : 0u);
            summFreq += 3;
        } else {
            cf = 4 + (cf >= 9 * sf ? 1u : 0u) + (cf >= 12 * sf ? 1u : 0u) + (cf >= 15 * sf ? 1u : 0u);
            summFreq += cf;
        }
        PpmdSet16(a, c + 2, summFreq);
        uint8_t *added = PpmdAt(a, PpmdStats(a, c) + 6 * k);
        added[0] = static_cast<uint8_t>(fsSymbol);
        added[1] = static_cast<uint8_t>(cf);
        memcpy(added + 2, &successor, 4);
        PpmdSet16(a, c, k + 1);
    }
    m->maxContext = m->minContext = fsSuccessor;
}

PpmdSee *PpmdMaskedContext(PpmdModel *__restrict m, uint32_t *escFreq, uint32_t *freqSum) {
    uint8_t *const a = m->arena;
    const uint32_t ctx = m->minContext;
    const uint32_t n = PpmdNumStats(a, ctx);
    // At least 1, because PpmdNextContext passes over contexts whose symbols are all masked.
    const uint32_t d = n - m->numMasked;
    PpmdSee *see;
    // The root has no suffix to compare with, so it must not reach the column computation.
    if (n == 256) {
        see = &m->dummySee;
        *escFreq = 1;
    } else {
        const int32_t suffixExtra =
            static_cast<int32_t>(PpmdNumStats(a, PpmdSuffix(a, ctx))) - static_cast<int32_t>(n);
        const uint32_t column = (static_cast<int32_t>(d) < suffixExtra ? 1u : 0u) +
                                2u * (PpmdSummFreq(a, ctx) < 11 * n ? 1u : 0u) +
                                4u * (m->numMasked > d ? 1u : 0u) + m->hiBitsFlag;
        see = &m->see[kPpmd.ns2Indx[d - 1]][column];
        const uint32_t r = see->summ >> see->shift;
        // The estimate is taken out now, and PpmdMaskedEscape adds the step's total back only on
        // an escape, so coded symbols lower later estimates. A sum of 80 with shift 3 gives 10 and
        // leaves 70.
        see->summ = static_cast<uint16_t>(see->summ - r);
        *escFreq = r != 0 ? r : 1;
    }
    const uint8_t *s = PpmdAt(a, PpmdStats(a, ctx));
    const uint8_t mark = static_cast<uint8_t>(m->escCount);
    // Two states a round, two sums: a masked context has at least two.
    const uint8_t *mask = m->charMask;
    uint32_t sum0 = 0, sum1 = 0;
    const uint8_t *p = s;
    for (const uint8_t *pairs = s + 12 * (n >> 1); p != pairs; p += 12) {
        sum0 += PpmdOpenFreq(mask, mark, p);
        sum1 += PpmdOpenFreq(mask, mark, p + 6);
    }
    if ((n & 1) != 0)
        sum0 += PpmdOpenFreq(mask, mark, p);
    *freqSum = sum0 + sum1;
    return see;
}

}  // namespace veskrd
