// BranchConverters.cpp -- undoes the PowerPC, IA-64, ARM, ARM-Thumb, SPARC,
// ARM64 and RISC-V branch filters in place, and applies SWAP2 and SWAP4.
//
// Each filter rewrote the target field of one kind of call instruction from
// relative to absolute (adding the instruction's position); decoding
// subtracts the position again. Four of them (ARM, PowerPC, SPARC, ARM64)
// look at aligned 32-bit words only, and each word is judged on its own
// bits, so every word is independent of the others.
//
// Most words of any program are not call instructions, so the hot loop is
// the search, and a branch per word (taken at no pattern the predictor can
// learn) would cost more than the rewrite. With SSE2 the buffer is taken in
// blocks of 4 KiB. The search tests 16 bytes (4 words) with one or two
// masked compares; 256 bytes without any candidate are passed over with one
// branch, and the other windows add their candidates' word numbers to a list
// without a branch (8 numbers stored from a table per 8-bit mask, the count
// added). Then the list is rewritten, each word on its own. For ARM,
// PowerPC and SPARC the vector test is the whole condition; for ARM64 it
// finds BL and ADRP, and the rewrite chooses between them and applies
// ADRP's range test without a branch.
//
// ARM-Thumb walks 16-bit steps: a BL is a pair of halfwords, F000-F7FF then
// F800-FFFF, and after a match the walk goes on behind the pair. The second
// halfword of a pair can never begin a pair (its top bits say F8, a first
// half needs F0), and a rewritten pair keeps those top bits, so the pairs
// the walk converts are exactly the pairs found in the original bytes; the
// search can take them all from one mask in any order.
//
// IA-64 works on 16-byte bundles: the template (low 5 bits) says which of
// the three 41-bit slots hold branches, and a slot is rewritten when its
// opcode bits say IP-relative call. The test of all three slots is done on
// two 64-bit words without a branch, and the bundles that have a matching
// slot are listed, as above, before the byte-wise rewrite.
#include "BranchConverters.h"

#include <string.h>

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veskrd {
namespace {

// Little-endian and big-endian 32-bit words, independent of the host order.
inline uint32_t LoadLe(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void StoreLe(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t LoadBe(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}
inline void StoreBe(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---- The word converters ----
// Each has a candidate test on the word as loaded little-endian, one or two
// (word & mask) == value comparisons (the vector search uses the same), and
// Rewrite, called for candidates only, which writes the new word for stream
// position pc. For ARM, PowerPC and SPARC the test is the whole condition;
// ARM64's Rewrite also checks the ADRP range and leaves the word alone
// outside it.

struct Arm {
    // BL: the top byte is EB; a 24-bit word offset, counted from pc + 8.
    static constexpr uint32_t kMask0 = 0xFF000000u, kValue0 = 0xEB000000u;
    static constexpr bool kTopByte = true;  // the test is on the top byte alone
    static constexpr bool kTwoPatterns = false;
    static constexpr uint32_t kMask1 = 0, kValue1 = 1;
    static inline void Rewrite(uint8_t *p, uint32_t pc) {
        const uint32_t w = LoadLe(p);
        uint32_t v = (w & 0x00FFFFFFu) << 2;
        v = (v - (pc + 8)) >> 2;
        StoreLe(p, 0xEB000000u | (v & 0x00FFFFFFu));
    }
};

struct PowerPc {
    // Big-endian "bl": primary opcode 18 with AA = 0 and LK = 1; a 24-bit
    // word offset in bits 2..25.
    static constexpr uint32_t kMask0 = 0x030000FCu, kValue0 = 0x01000048u;  // as loaded little-endian
    static constexpr bool kTopByte = false;
    static constexpr bool kTwoPatterns = false;
    static constexpr uint32_t kMask1 = 0, kValue1 = 1;
    static inline void Rewrite(uint8_t *p, uint32_t pc) {
        const uint32_t w = LoadBe(p);
        const uint32_t v = (w & 0x03FFFFFCu) - pc;
        StoreBe(p, 0x48000000u | (v & 0x03FFFFFCu) | 1u);
    }
};

struct Sparc {
    // Big-endian "call" whose 30-bit word displacement is a sign-extended
    // 22-bit value (top ten bits 0x100 or 0x1FF).
    static constexpr uint32_t kMask0 = 0x0000C0FFu, kValue0 = 0x00000040u;
    static constexpr bool kTopByte = false;
    static constexpr bool kTwoPatterns = true;
    static constexpr uint32_t kMask1 = 0x0000C0FFu, kValue1 = 0x0000C07Fu;
    static inline void Rewrite(uint8_t *p, uint32_t pc) {
        uint32_t v = LoadBe(p) << 2;
        v = (v - pc) >> 2;
        v = (((0u - ((v >> 22) & 1u)) << 22) & 0x3FFFFFFFu) | (v & 0x003FFFFFu) | 0x40000000u;
        StoreBe(p, v);
    }
};

struct Arm64 {
    // BL (top six bits 100101) with a 26-bit word offset, and ADRP
    // (1xx10000 in the top byte) whose 21-bit page offset lies within
    // +-512 MiB (checked in Rewrite).
    static constexpr uint32_t kMask0 = 0xFC000000u, kValue0 = 0x94000000u;
    static constexpr bool kTopByte = false;
    static constexpr bool kTwoPatterns = true;
    static constexpr uint32_t kMask1 = 0x9F000000u, kValue1 = 0x90000000u;
    // Both rewrites are computed and the right one chosen without a
    // branch: which kind a candidate is does not follow a pattern.
    static inline void Rewrite(uint8_t *p, uint32_t pc) {
        const uint32_t w = LoadLe(p);
        const uint32_t bl = 0x94000000u | (((w & 0x03FFFFFFu) - (pc >> 2)) & 0x03FFFFFFu);
        uint32_t v = ((w >> 29) & 3u) | ((w >> 3) & 0x001FFFFCu);
        const uint32_t inRange = ((v + 0x00020000u) & 0x001C0000u) == 0;
        v -= pc >> 12;
        const uint32_t adrp = (w & 0x9000001Fu) | ((v & 3u) << 29) | ((v & 0x0003FFFCu) << 3) |
                              ((0u - (v & 0x00020000u)) & 0x00E00000u);
        const uint32_t isBl = 0u - static_cast<uint32_t>((w & kMask0) == kValue0);
        const uint32_t isAdrp = 0u - (static_cast<uint32_t>((w & kMask1) == kValue1) & inRange);
        StoreLe(p, (bl & isBl) | (adrp & isAdrp) | (w & ~(isBl | isAdrp)));
    }
};

template <class K>
inline bool IsCandidate(uint32_t le) {
    return (le & K::kMask0) == K::kValue0 || (K::kTwoPatterns && (le & K::kMask1) == K::kValue1);
}

inline uint32_t WordLe(const uint8_t *p) { return LoadLe(p); }

template <class K>
size_t ConvertWordsPortable(uint8_t *data, size_t size, uint32_t position, size_t from) {
    const size_t end = size & ~static_cast<size_t>(3);
    for (size_t i = from; i < end; i += 4) {
        if (IsCandidate<K>(WordLe(data + i)))
            K::Rewrite(data + i, position + static_cast<uint32_t>(i));
    }
    return end;
}

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
// The top bit of each 32-bit lane is set for the candidates (the other bits
// may be anything).
template <class K>
inline __m128i CandidateLanes(__m128i v) {
    if constexpr (K::kTopByte)
        return _mm_cmpeq_epi8(v, _mm_set1_epi32(static_cast<int>(K::kValue0)));
    const __m128i t0 = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(K::kMask0))),
                                       _mm_set1_epi32(static_cast<int>(K::kValue0)));
    if (!K::kTwoPatterns)
        return t0;
    const __m128i t1 = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(K::kMask1))),
                                       _mm_set1_epi32(static_cast<int>(K::kValue1)));
    return _mm_or_si128(t0, t1);
}

inline uint32_t LaneBits(__m128i t) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(t))); }

// Whether any word of the 256 bytes at p is a candidate.
template <class K>
inline bool AnyCandidate(const uint8_t *p) {
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 16; ++k)
        any = _mm_or_si128(any, CandidateLanes<K>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * k))));
    return _mm_movemask_ps(_mm_castsi128_ps(any)) != 0;
}

// For each 8-bit mask, the positions of its set bits, lowest first, and
// their number.
struct BitPositions {
    uint8_t at[256][8];
    uint8_t count[256];
};

constexpr BitPositions MakeBitPositions() {
    BitPositions t{};
    for (uint32_t m = 0; m < 256; ++m) {
        uint32_t n = 0;
        for (uint32_t b = 0; b < 8; ++b) {
            if ((m >> b) & 1)
                t.at[m][n++] = static_cast<uint8_t>(b);
        }
        t.count[m] = static_cast<uint8_t>(n);
    }
    return t;
}

constexpr BitPositions kBitPositions = MakeBitPositions();

// Appends base + the positions of the bits of m (8 bits) to list at *n. The
// store is always 8 entries wide; list has room for 8 beyond the last.
inline void AppendPositions(uint16_t *list, size_t *n, uint32_t m, uint16_t base) {
    const __m128i at = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kBitPositions.at[m]));
    const __m128i wide = _mm_add_epi16(_mm_unpacklo_epi8(at, _mm_setzero_si128()),
                                       _mm_set1_epi16(static_cast<short>(base)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(list + *n), wide);
    *n += kBitPositions.count[m];
}

// A block at a time: first the search lists the candidate words of the
// block (no branch per word, one per 64-byte window), then the list is
// rewritten, each word independently of the others.
template <class K>
size_t ConvertWords(uint8_t *data, size_t size, uint32_t position) {
    constexpr size_t kBlock = 4096;
    uint16_t list[kBlock / 4 + 8];
    size_t i = 0;
    while (size - i >= 64) {
        const size_t left = (size - i) & ~static_cast<size_t>(63);
        const size_t blockSize = left < kBlock ? left : kBlock;
        uint8_t *block = data + i;
        size_t n = 0;
        for (size_t j = 0; j < blockSize; j += 64) {
            // Groups of four windows with no candidate at all (most of them
            // in data that holds few instructions) are passed over with one
            // branch; inside a group the windows are listed without one.
            if ((j & 255) == 0 && blockSize - j >= 256 && !AnyCandidate<K>(block + j)) {
                j += 192;
                continue;
            }
            const __m128i t0 = CandidateLanes<K>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j)));
            const __m128i t1 = CandidateLanes<K>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j + 16)));
            const __m128i t2 = CandidateLanes<K>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j + 32)));
            const __m128i t3 = CandidateLanes<K>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j + 48)));
            const uint16_t word = static_cast<uint16_t>(j / 4);
            AppendPositions(list, &n, LaneBits(t0) | LaneBits(t1) << 4, word);
            AppendPositions(list, &n, LaneBits(t2) | LaneBits(t3) << 4, static_cast<uint16_t>(word + 8));
        }
        const uint32_t blockPosition = position + static_cast<uint32_t>(i);
        for (size_t k = 0; k < n; ++k) {
            const uint32_t at = 4u * list[k];
            K::Rewrite(block + at, blockPosition + at);
        }
        i += blockSize;
    }
    return ConvertWordsPortable<K>(data, size, position, i);
}
#else
template <class K>
size_t ConvertWords(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWordsPortable<K>(data, size, position, 0);
}
#endif

// ---- ARM-Thumb ----

inline bool IsThumbPair(const uint8_t *p) { return (p[1] & 0xF8) == 0xF0 && (p[3] & 0xF8) == 0xF8; }

// Rewrites the BL pair at p (pc = its stream position).
inline void RewriteThumbPair(uint8_t *p, uint32_t pc) {
    uint32_t v = ((static_cast<uint32_t>(p[1]) & 7) << 19) | (static_cast<uint32_t>(p[0]) << 11) |
                 ((static_cast<uint32_t>(p[3]) & 7) << 8) | p[2];
    v <<= 1;
    v = ((v - (pc + 4)) >> 1) & 0x003FFFFFu;
    p[1] = static_cast<uint8_t>(0xF0 | ((v >> 19) & 7));
    p[0] = static_cast<uint8_t>(v >> 11);
    p[3] = static_cast<uint8_t>(0xF8 | ((v >> 8) & 7));
    p[2] = static_cast<uint8_t>(v);
}

size_t ConvertThumbFrom(uint8_t *data, size_t size, uint32_t position, size_t i) {
    if (size < 4)
        return 0;
    for (; i <= size - 4; i += 2) {
        if (IsThumbPair(data + i)) {
            RewriteThumbPair(data + i, position + static_cast<uint32_t>(i));
            i += 2;
        }
    }
    return i;
}

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
// Bit 2k+1 set when the pair at p + 2k is a BL, for k in 0..7. Reads
// p[0..18).
inline uint32_t ThumbPairBits(const uint8_t *p) {
    const __m128i f8 = _mm_set1_epi8(static_cast<char>(0xF8));
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
    const __m128i a = _mm_cmpeq_epi8(_mm_and_si128(first, f8), _mm_set1_epi8(static_cast<char>(0xF0)));
    const __m128i b = _mm_cmpeq_epi8(_mm_and_si128(second, f8), f8);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(a, b))) & 0xAAAAu;
}

size_t ConvertThumb(uint8_t *data, size_t size, uint32_t position) {
    size_t i = 0;
    // Windows of 64 pair positions' worth of bytes; the pairs read up to
    // 66 bytes, so a window needs 2 bytes after it.
    while (size - i >= 66) {
        uint64_t m = static_cast<uint64_t>(ThumbPairBits(data + i)) |
                     static_cast<uint64_t>(ThumbPairBits(data + i + 16)) << 16 |
                     static_cast<uint64_t>(ThumbPairBits(data + i + 32)) << 32 |
                     static_cast<uint64_t>(ThumbPairBits(data + i + 48)) << 48;
        const size_t window = i;
        // A pair at the window's last position ends 2 bytes into the next
        // window, whose first position is then its second half.
        i += (m >> 63) != 0 ? 66 : 64;
        while (m != 0) {
            const size_t at = window + static_cast<size_t>(__builtin_ctzll(m)) - 1;
            RewriteThumbPair(data + at, position + static_cast<uint32_t>(at));
            m &= m - 1;
        }
    }
    return ConvertThumbFrom(data, size, position, i);
}
#endif

// ---- IA-64 ----

// Which slots of a bundle may hold branches, by template.
constexpr uint8_t kIa64BranchSlots[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};

inline uint64_t Load64Le(const uint8_t *p) {
    uint64_t v = 0;
    for (uint32_t k = 8; k-- > 0;)
        v = v << 8 | p[k];
    return v;
}

// Bits 0..2: slot s has opcode 5 in bits 37..40 and 0 in bits 9..11.
inline uint32_t Ia64CallSlots(const uint8_t *bundle) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t lo, hi;
    memcpy(&lo, bundle, 8);
    memcpy(&hi, bundle + 8, 8);
#else
    const uint64_t lo = Load64Le(bundle);
    const uint64_t hi = Load64Le(bundle + 8);
#endif
    // Slot 0 is bundle bits 5..45, slot 1 bits 46..86, slot 2 bits 87..127.
    const uint32_t s0 = (lo & 0x00003C000001C000ull) == 0x0000140000000000ull;
    const uint32_t s1 = ((lo & 0x0380000000000000ull) == 0) & ((hi & 0x0000000000780000ull) == 0x0000000000280000ull);
    const uint32_t s2 = (hi & 0xF000000700000000ull) == 0x5000000000000000ull;
    return s0 | s1 << 1 | s2 << 2;
}

void RewriteIa64Bundle(uint8_t *bundle, uint32_t pc, uint32_t slots) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (((slots >> s) & 1) == 0)
            continue;
        const uint32_t bitPos = 5 + 41 * s;
        const uint32_t bytePos = bitPos >> 3;
        const uint32_t bitRes = bitPos & 7;
        uint64_t x = 0;
        for (uint32_t k = 6; k-- > 0;)
            x = x << 8 | bundle[bytePos + k];
        uint64_t n = x >> bitRes;
        if (((n >> 37) & 0xF) != 5 || ((n >> 9) & 7) != 0)
            continue;
        uint32_t v = static_cast<uint32_t>((n >> 13) & 0xFFFFF) | static_cast<uint32_t>(((n >> 36) & 1) << 20);
        v <<= 4;
        v = (v - pc) >> 4;
        n &= ~(static_cast<uint64_t>(0x8FFFFF) << 13);
        n |= static_cast<uint64_t>(v & 0xFFFFF) << 13;
        n |= static_cast<uint64_t>(v & 0x100000) << 16;
        x = (x & ((static_cast<uint64_t>(1) << bitRes) - 1)) | (n << bitRes);
        for (uint32_t k = 0; k < 6; ++k)
            bundle[bytePos + k] = static_cast<uint8_t>(x >> (8 * k));
    }
}

// ---- RISC-V ----
//
// Most positions of a RISC-V program hold neither a JAL with rd x1/x5 (first
// byte EF) nor an AUIPC (low 7 bits 17), and at those the scan just steps 2
// bytes. With SSE2 the scan finds the next even position whose first byte is
// EF or has low bits 17 sixteen bytes at a time, and only those go through
// the rewrite, which decides how far to step on.

// Undoes the conversion at p (8 bytes readable), stream position pc, and
// returns how far the scan steps on.
inline size_t RewriteRiscVAt(uint8_t *p, uint32_t pc) {
    if (p[0] == 0xEF) {
        if ((p[1] & 0x0D) != 0)
            return 2;  // JAL with an rd other than x1 or x5
        const uint32_t a = static_cast<uint32_t>(p[1] >> 4) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
        const uint32_t d = (2 * a - pc) & 0x1FFFFFu;
        const uint32_t word = (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1] & 0x0F) << 8) |
                              ((d >> 20) & 1) << 31 | ((d >> 1) & 0x3FF) << 21 | ((d >> 11) & 1) << 20 |
                              (d & 0xFF000u);
        StoreLe(p, word);
        return 4;
    }
    if ((p[0] & 0x7F) != 0x17)
        return 2;
    const uint32_t w1 = LoadLe(p);
    const uint32_t r = (w1 >> 7) & 31;
    if (r == 2) {
        const uint32_t low = w1 >> 12;  // the second instruction's low 20 bits
        const uint32_t s = low >> 15;   // its rs1: the AUIPC register
        if ((low & 3) != 3 || s == 0 || s == 2)
            return 4;
        const uint32_t d = LoadBe(p + 4) - pc;
        StoreLe(p, 0x17 | s << 7 | ((d + 0x800) & 0xFFFFF000u));
        StoreLe(p + 4, low | (d & 0xFFF) << 20);
        return 8;
    }
    if (r == 0)
        return 4;
    const uint32_t w2 = LoadLe(p + 4);
    if ((w2 & 3) != 3 || ((w2 >> 15) & 31) != r)
        return 6;
    // A lone AUIPC x2 stored in disguise.
    StoreLe(p, 0x117 | (w2 & 0xFFFFF) << 12);
    StoreLe(p + 4, (w1 & 0xFFFFF000u) | (w2 >> 20));
    return 8;
}

size_t ConvertRiscVFrom(uint8_t *data, size_t size, uint32_t position, size_t i) {
    while (size - i >= 8)
        i += RewriteRiscVAt(data + i, position + static_cast<uint32_t>(i));
    return i;
}

}  // namespace

size_t ConvertArmBranches(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWords<Arm>(data, size, position);
}
size_t ConvertPowerPcBranches(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWords<PowerPc>(data, size, position);
}
size_t ConvertSparcBranches(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWords<Sparc>(data, size, position);
}
size_t ConvertArm64Branches(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWords<Arm64>(data, size, position);
}
size_t ConvertArmThumbBranches(uint8_t *data, size_t size, uint32_t position) {
#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
    return ConvertThumb(data, size, position);
#else
    return ConvertThumbFrom(data, size, position, 0);
#endif
}

size_t ConvertIa64Branches(uint8_t *data, size_t size, uint32_t position) {
    // As for the word converters: a block's bundles with a call slot are
    // listed first (without a branch per bundle), then rewritten.
    constexpr size_t kBlockBundles = 256;
    uint16_t list[kBlockBundles];
    uint8_t listSlots[kBlockBundles];
    const size_t end = size & ~static_cast<size_t>(15);
    for (size_t i = 0; i < end;) {
        const size_t left = (end - i) / 16;
        const size_t bundles = left < kBlockBundles ? left : kBlockBundles;
        uint8_t *block = data + i;
        size_t n = 0;
        for (size_t b = 0; b < bundles; ++b) {
            const uint8_t *bundle = block + 16 * b;
            const uint32_t slots = kIa64BranchSlots[bundle[0] & 0x1F] & Ia64CallSlots(bundle);
            list[n] = static_cast<uint16_t>(b);
            listSlots[n] = static_cast<uint8_t>(slots);
            n += slots != 0;
        }
        const uint32_t blockPosition = position + static_cast<uint32_t>(i);
        for (size_t k = 0; k < n; ++k) {
            const uint32_t at = 16u * list[k];
            RewriteIa64Bundle(block + at, blockPosition + at, listSlots[k]);
        }
        i += 16 * bundles;
    }
    return end;
}

size_t ConvertArmBranchesPortable(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWordsPortable<Arm>(data, size, position, 0);
}
size_t ConvertPowerPcBranchesPortable(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWordsPortable<PowerPc>(data, size, position, 0);
}
size_t ConvertSparcBranchesPortable(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWordsPortable<Sparc>(data, size, position, 0);
}
size_t ConvertArm64BranchesPortable(uint8_t *data, size_t size, uint32_t position) {
    return ConvertWordsPortable<Arm64>(data, size, position, 0);
}
size_t ConvertArmThumbBranchesPortable(uint8_t *data, size_t size, uint32_t position) {
    return ConvertThumbFrom(data, size, position, 0);
}

size_t ConvertRiscVBranchesPortable(uint8_t *data, size_t size, uint32_t position) {
    return size < 8 ? 0 : ConvertRiscVFrom(data, size, position, 0);
}

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
size_t ConvertRiscVBranches(uint8_t *data, size_t size, uint32_t position) {
    if (size < 8)
        return 0;
    const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
    const __m128i low7 = _mm_set1_epi8(0x7F);
    const __m128i auipc = _mm_set1_epi8(0x17);
    size_t i = 0;
    // A candidate found in the 16 bytes at i may lie 14 bytes in and needs 8.
    while (size - i >= 24) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, ef), _mm_cmpeq_epi8(_mm_and_si128(v, low7), auipc));
        const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(hit)) & 0x5555u;
        if (m == 0) {
            i += 16;
            continue;
        }
        i += static_cast<size_t>(__builtin_ctz(m));
        i += RewriteRiscVAt(data + i, position + static_cast<uint32_t>(i));
    }
    return ConvertRiscVFrom(data, size, position, i);
}
#else
size_t ConvertRiscVBranches(uint8_t *data, size_t size, uint32_t position) {
    return ConvertRiscVBranchesPortable(data, size, position);
}
#endif

size_t ConvertSwap2(uint8_t *data, size_t size, uint32_t) {
    const size_t n = size & ~size_t{1};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, data + i, 8);
        v = (v & 0x00FF00FF00FF00FFull) << 8 | (v >> 8 & 0x00FF00FF00FF00FFull);
        memcpy(data + i, &v, 8);
    }
    for (; i < n; i += 2) {
        const uint8_t t = data[i];
        data[i] = data[i + 1];
        data[i + 1] = t;
    }
    return n;
}

size_t ConvertSwap4(uint8_t *data, size_t size, uint32_t) {
    const size_t n = size & ~size_t{3};
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v;
        memcpy(&v, data + i, 4);
        v = __builtin_bswap32(v);
        memcpy(data + i, &v, 4);
    }
    return n;
}

}  // namespace veskrd
