// PpmdModel.h -- the PPMd variant H model (PPMII) with its sub-allocator,
// as 7z uses it (method 0x030401): everything a decoder and an encoder of
// it share. Only the range coding of the symbols differs between the two
// directions; the decoder is in PpmdDecoder.cpp, the tests' encoder uses the
// same model.
//
// The model lives in one arena of exactly M bytes (the memory size of the
// properties). References into it are 32-bit arena positions, 0 standing
// for null: position 0 is the first byte of the text area, which no
// reference names (a text successor always points past a symbol already
// appended, and the units area never reaches below position 1). Records
// are read and written byte-wise (they are not aligned: the units area
// starts wherever M puts it):
//   context, one 12-byte unit: NumStats u16 @0, SummFreq u16 @2, Stats @4,
//     Suffix @8; a context of one symbol keeps that state at @2..7;
//   state, 6 bytes: Symbol @0, Freq @1, Successor @2 (a context, a text
//     position not yet made into a context, or null).
// The text area [arena start, UnitsStart) holds the symbols appended for
// contexts still to be built; contexts always lie above Text, so a
// successor above Text is a context.
//
// Invariants the code relies on (they hold for every symbol sequence, so
// damaged input cannot break them): the root context has all 256 symbols;
// every other context has a suffix holding all of its symbols; a context is
// at most MaxOrder deep; a state array of n states lies in a block of
// Indx2Units[Units2Indx[ceil(n/2) - 1]] units; the top unit of the arena is
// the root, never freed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace veskrd {

constexpr uint32_t kPpmdPropertiesSize = 5;
constexpr uint32_t kPpmdMinOrder = 2;
constexpr uint32_t kPpmdMaxOrder = 64;
// Below this the units area cannot hold the root context and its 128-unit
// state array (7 * floor(M / 96) >= 129).
constexpr uint32_t kPpmdMinMemory = 1824;
// The largest memory size accepted: every reference and every sum of a
// reference and a block size stays within 32 bits.
constexpr uint32_t kPpmdMaxMemory = 0xFFFFFFFFu - 12 * 3;

constexpr uint32_t kPpmdUnit = 12;
constexpr uint32_t kPpmdMaxFreq = 124;
constexpr uint32_t kPpmdIndexCount = 38;

struct PpmdSee {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
};

struct PpmdModel {
    uint8_t *arena;  // M bytes, from the host
    uint32_t memorySize;
    uint32_t maxOrder;

    // Sub-allocator (references).
    uint32_t text;
    uint32_t unitsStart;
    uint32_t loUnit;
    uint32_t hiUnit;
    uint32_t glueCount;
    uint32_t freeList[kPpmdIndexCount];

    // Model.
    uint32_t minContext;
    uint32_t maxContext;
    uint32_t foundState;  // null during escapes
    int32_t orderFall;
    int32_t runLength;
    int32_t initRl;
    uint32_t initEsc;
    uint32_t numMasked;
    uint32_t prevSuccess;
    uint32_t hiBitsFlag;
    uint32_t escCount;  // u8 values
    uint32_t restarts;  // how many times memory ran out (for tests and benchmarks)
    bool broken;        // an invariant failed: treated as damaged data
    uint8_t charMask[256];
    uint16_t binSumm[128][64];
    PpmdSee see[25][16];
    PpmdSee dummySee;
};

// The tables, shared with the encoder.
struct PpmdTables {
    uint8_t indx2Units[kPpmdIndexCount];
    uint8_t units2Indx[128];
    uint8_t ns2Indx[256];
    uint8_t ns2BsIndx[256];
    uint8_t hb2Flag[256];
};
extern const PpmdTables kPpmd;
extern const uint8_t kPpmdExpEscape[16];

// Reads the five property bytes; false for a length other than 5, an order
// outside 2..64 or a memory size outside kPpmdMinMemory..kPpmdMaxMemory.
[[nodiscard]] bool ParsePpmdProperties(const uint8_t *properties, uint32_t size, uint32_t *order,
                                       uint32_t *memorySize);

// The arena must be set (memorySize bytes); starts the model as at the
// beginning of a stream.
void PpmdStart(PpmdModel *__restrict m, uint8_t *arena, uint32_t memorySize, uint32_t maxOrder);

// ---- Record access ----
//
// On the arena base a = PpmdModel::arena, which functions load once: the
// byte stores into the arena could otherwise be taken to change it.

inline uint8_t *PpmdAt(uint8_t *a, uint32_t ref) { return a + ref; }
// A hint that the record at ref is wanted soon (the model's time goes
// mostly to waiting for records of the arena).
inline void PpmdPrefetch(const uint8_t *a, uint32_t ref) { __builtin_prefetch(a + ref); }
inline uint16_t PpmdGet16(const uint8_t *a, uint32_t ref) {
    uint16_t v;
    memcpy(&v, a + ref, 2);
    return v;
}
inline uint32_t PpmdGet32(const uint8_t *a, uint32_t ref) {
    uint32_t v;
    memcpy(&v, a + ref, 4);
    return v;
}
inline void PpmdSet16(uint8_t *a, uint32_t ref, uint32_t v) {
    const uint16_t x = static_cast<uint16_t>(v);
    memcpy(a + ref, &x, 2);
}
inline void PpmdSet32(uint8_t *a, uint32_t ref, uint32_t v) { memcpy(a + ref, &v, 4); }

inline uint32_t PpmdNumStats(const uint8_t *a, uint32_t ctx) { return PpmdGet16(a, ctx); }
inline uint32_t PpmdSummFreq(const uint8_t *a, uint32_t ctx) { return PpmdGet16(a, ctx + 2); }
inline uint32_t PpmdStats(const uint8_t *a, uint32_t ctx) { return PpmdGet32(a, ctx + 4); }
inline uint32_t PpmdSuffix(const uint8_t *a, uint32_t ctx) { return PpmdGet32(a, ctx + 8); }
inline uint32_t PpmdOneState(uint32_t ctx) { return ctx + 2; }

// A hint for ctx's suffix, which an escape, the model update and the
// building of successors visit next, and for the states there (where they
// look up the symbol); the load of the suffix's record waits while other
// work goes on.
inline void PpmdPrefetchSuffix(const uint8_t *a, uint32_t ctx) {
    const uint32_t suffix = PpmdSuffix(a, ctx);
    PpmdPrefetch(a, suffix);
    if (suffix != 0 && PpmdNumStats(a, suffix) != 1)
        PpmdPrefetch(a, PpmdStats(a, suffix));
}

inline uint32_t PpmdSymbol(const uint8_t *a, uint32_t s) { return a[s]; }
inline uint32_t PpmdFreq(const uint8_t *a, uint32_t s) { return a[s + 1]; }
inline void PpmdSetFreq(uint8_t *a, uint32_t s, uint32_t f) { a[s + 1] = static_cast<uint8_t>(f); }
inline uint32_t PpmdSuccessor(const uint8_t *a, uint32_t s) { return PpmdGet32(a, s + 2); }
inline void PpmdSetSuccessor(uint8_t *a, uint32_t s, uint32_t v) { PpmdSet32(a, s + 2, v); }

// ---- The steps a coder calls, in the order of one symbol ----

// Rare steps, out of line.
void PpmdRescale(PpmdModel *__restrict m);
void PpmdUpdateModel(PpmdModel *__restrict m);

// The binary-context probability (of the context's one symbol, scaled to
// 2^14) for the current MinContext, which must have one symbol; also sets
// HiBitsFlag from the previous symbol.
inline uint16_t *PpmdBinaryProbability(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    const uint32_t rs = PpmdOneState(m->minContext);
    m->hiBitsFlag = kPpmd.hb2Flag[PpmdSymbol(a, m->foundState)];
    const uint32_t suffixStats = PpmdNumStats(a, PpmdSuffix(a, m->minContext));
    const uint32_t j = m->prevSuccess + kPpmd.ns2BsIndx[suffixStats - 1] + m->hiBitsFlag +
                       2u * kPpmd.hb2Flag[PpmdSymbol(a, rs)] + ((static_cast<uint32_t>(m->runLength) >> 26) & 0x20);
    return &m->binSumm[PpmdFreq(a, rs) - 1][j];
}

// After the binary decision: the context's symbol ...
inline void PpmdBinarySymbol(PpmdModel *__restrict m, uint16_t *probability) {
    uint8_t *const a = m->arena;
    const uint32_t rs = PpmdOneState(m->minContext);
    m->foundState = rs;
    const uint32_t f = PpmdFreq(a, rs);
    if (f < 128)
        PpmdSetFreq(a, rs, f + 1);
    const uint32_t p = *probability;
    *probability = static_cast<uint16_t>(p + 128 - ((p + 32) >> 7));
    m->prevSuccess = 1;
    ++m->runLength;
}

// ... or an escape.
inline void PpmdBinaryEscape(PpmdModel *__restrict m, uint16_t *probability) {
    uint8_t *const a = m->arena;
    const uint32_t rs = PpmdOneState(m->minContext);
    const uint32_t p = *probability - ((*probability + 32u) >> 7);
    *probability = static_cast<uint16_t>(p);
    m->initEsc = kPpmdExpEscape[p >> 10];
    m->numMasked = 1;
    m->charMask[PpmdSymbol(a, rs)] = static_cast<uint8_t>(m->escCount);
    m->prevSuccess = 0;
    m->foundState = 0;
}

// A context of two or more symbols, nothing masked: its first state was
// coded (summFreq is the total it was coded with) ...
inline void PpmdFirstSymbol(PpmdModel *__restrict m, uint32_t summFreq) {
    uint8_t *const a = m->arena;
    const uint32_t ctx = m->minContext;
    const uint32_t s = PpmdStats(a, ctx);
    const uint32_t f = PpmdFreq(a, s);
    m->prevSuccess = 2 * f > summFreq ? 1u : 0u;
    m->runLength += static_cast<int32_t>(m->prevSuccess);
    PpmdSetFreq(a, s, f + 4);
    PpmdSet16(a, ctx + 2, summFreq + 4);
    m->foundState = s;
    if (f + 4 > kPpmdMaxFreq)
        PpmdRescale(m);
}

// ... or a later state s (not the first) ...
inline void PpmdLaterSymbol(PpmdModel *__restrict m, uint32_t s) {
    uint8_t *const a = m->arena;
    const uint32_t ctx = m->minContext;
    m->prevSuccess = 0;
    const uint32_t f = PpmdFreq(a, s) + 4;
    PpmdSetFreq(a, s, f);
    PpmdSet16(a, ctx + 2, PpmdSummFreq(a, ctx) + 4);
    m->foundState = s;
    if (f > PpmdFreq(a, s - 6)) {
        uint8_t t[6];
        memcpy(t, PpmdAt(a, s), 6);
        memcpy(PpmdAt(a, s), PpmdAt(a, s - 6), 6);
        memcpy(PpmdAt(a, s - 6), t, 6);
        m->foundState = s - 6;
        if (f > kPpmdMaxFreq)
            PpmdRescale(m);
    }
}

// ... or an escape: every symbol of the context is masked.
inline void PpmdFirstEscape(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    const uint32_t ctx = m->minContext;
    m->hiBitsFlag = kPpmd.hb2Flag[PpmdSymbol(a, m->foundState)];
    const uint32_t n = PpmdNumStats(a, ctx);
    const uint8_t mark = static_cast<uint8_t>(m->escCount);
    const uint8_t *s = PpmdAt(a, PpmdStats(a, ctx));
    for (uint32_t i = 0; i < n; ++i)
        m->charMask[s[6 * i]] = mark;
    m->numMasked = n;
    m->prevSuccess = 0;
    m->foundState = 0;
}

// Moves MinContext down the suffixes to the next context with unmasked
// symbols. False when there is none (an escape below order 0: damaged data).
[[nodiscard]] inline bool PpmdNextContext(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    uint32_t ctx = m->minContext;
    do {
        ++m->orderFall;
        ctx = PpmdSuffix(a, ctx);
        if (ctx == 0)
            return false;
    } while (PpmdNumStats(a, ctx) == m->numMasked);
    m->minContext = ctx;
    return true;
}

// Picks the escape estimate for the masked step in MinContext and sums the
// frequencies of its unmasked states; returns the SEE record (the dummy for
// a context of 256 symbols) and sets *escFreq and *freqSum.
[[nodiscard]] PpmdSee *PpmdMaskedContext(PpmdModel *__restrict m, uint32_t *escFreq, uint32_t *freqSum);

// A state's frequency if its symbol is not masked in the current symbol's
// escapes, else 0 (without a branch: which symbols are masked is close to
// random).
inline uint32_t PpmdOpenFreq(const uint8_t *mask, uint8_t mark, const uint8_t *state) {
    return state[1] & (0u - (mask[state[0]] != mark ? 1u : 0u));
}

// The masked step coded state s ...
inline void PpmdMaskedSymbol(PpmdModel *__restrict m, PpmdSee *see, uint32_t s) {
    uint8_t *const a = m->arena;
    if (see->shift < 7 && --see->count == 0) {
        see->summ = static_cast<uint16_t>(see->summ * 2);
        see->count = static_cast<uint8_t>(3u << see->shift);
        ++see->shift;
    }
    const uint32_t ctx = m->minContext;
    const uint32_t f = PpmdFreq(a, s) + 4;
    PpmdSetFreq(a, s, f);
    PpmdSet16(a, ctx + 2, PpmdSummFreq(a, ctx) + 4);
    m->foundState = s;
    if (f > kPpmdMaxFreq)
        PpmdRescale(m);
    m->escCount = (m->escCount + 1) & 0xFF;
    m->runLength = m->initRl;
}

// ... or escaped again (total is the total it was coded with).
// The context's symbols masked before keep their mark: all are marked.
inline void PpmdMaskedEscape(PpmdModel *__restrict m, PpmdSee *see, uint32_t total) {
    uint8_t *const a = m->arena;
    const uint8_t mark = static_cast<uint8_t>(m->escCount);
    const uint32_t ctx = m->minContext;
    const uint32_t n = PpmdNumStats(a, ctx);
    const uint8_t *s = PpmdAt(a, PpmdStats(a, ctx));
    for (uint32_t i = 0; i < n; ++i)
        m->charMask[s[6 * i]] = mark;
    see->summ = static_cast<uint16_t>(see->summ + total);
    m->numMasked = n;
}

// After a symbol (FoundState set): on to the next context, updating the
// model when it has to be (and restarting it when memory runs out). False
// when the model broke an invariant.
[[nodiscard]] inline bool PpmdNextSymbol(PpmdModel *__restrict m) {
    uint8_t *const a = m->arena;
    const uint32_t successor = PpmdSuccessor(a, m->foundState);
    if (m->orderFall == 0 && successor > m->text) {
        m->minContext = m->maxContext = successor;
        return true;
    }
    PpmdUpdateModel(m);
    if (m->escCount == 0) {
        m->escCount = 1;
        memset(m->charMask, 0, sizeof(m->charMask));
    }
    return !m->broken;
}

}  // namespace veskrd
