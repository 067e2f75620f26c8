// Crc32Folding.cpp -- CRC-32 by folding with carry-less multiplication.
//
// The mathematics. Read the message as a polynomial M over GF(2), its first
// bit (bit 0 of the first byte: the CRC is reflected) the highest power.
// With the register R the table form computes (R x^(8n) + M x^32) mod P for
// n bytes, and that is the CRC of M with R xored into its first four bytes,
// so the register enters once, at the start, and the rest is M x^32 mod P.
//
// A 16-byte block loaded little-endian is a 128-bit value whose bit t holds
// the coefficient of x^(127-t): its low half H (bits 0..63) the powers
// x^127..x^64, its high half L the powers x^63..x^0. An accumulator A that
// stands D bits before the end of the next block B is worth A x^D + B, and
//
//     A x^D = H x^(D+64) + L x^D  ==  H (x^(D+63) mod P) x + L (x^(D-1) mod P) x   (mod P).
//
// Each product of a 64-bit half and a 32-bit remainder has at most 96
// coefficients, so the two together fit the 128 bits of a block again, and
// xoring B in gives a new accumulator congruent to everything read so far.
// That is one fold: two carry-less multiplications and two xors.
//
// Bit order. The instruction multiplies bit i by bit j into bit i + j. With
// H's bit i standing for x^(63-i) and a constant's bit j for x^(63-j), the
// product bit t stands for x^(126-t): exactly the 128-bit layout above for
// the product times x. So a remainder r (degree <= 31) goes into the upper
// half of a 64-bit constant, bit 63-d for the coefficient of x^d, which is
// the reflected 32-bit form of r shifted up by 32; the extra factor x is
// why the constants are x^(D+63) and x^(D-1) rather than x^(D+64) and x^D.
// Every constant below is computed from the polynomial at compile time.
//
// The end. The last accumulator A must become A x^32 mod P. Two folds of
// the same kind narrow it: H x^96 == H (x^95 mod P) x leaves a 96-bit value
// B = H (x^95 mod P) x + L x^32, and its top 32 coefficients U give
// U x^64 == U (x^63 mod P) x, leaving a 64-bit V congruent to A x^32.
// V mod P is a Barrett reduction: with mu = floor(x^64 / P) the quotient is
// q = floor(floor(V / x^32) mu / x^32), exact over GF(2), and the remainder
// is the low 32 coefficients of V + q P. Both products fall into the same
// bit layout when mu and P (33 coefficients each) are written reflected in
// 33 bits, bit 32-d for x^d.
//
// The loops. The 128-bit variant keeps eight accumulators 128 bytes apart
// (D = 1024), the 256-bit one eight registers of two blocks (256 bytes,
// D = 2048 per lane), the 512-bit one four registers of four blocks
// (256 bytes, D = 2048); independent accumulators hide the multiplier's
// latency. At the end each accumulator is folded over its distance to the
// last one, the results are xored, whole blocks left over are folded in one
// at a time, and the last bytes of a partial block go through the table
// form with the reduced register. The 512-bit loop asks for the lines 16 KiB
// ahead of it, which keeps more reads from memory in flight than the
// processor's own prefetching does.
//
// Beside the multiplier. The folding loops run at the rate one carry-less
// multiplier takes them, whatever the register width. The affine variant
// gives the otherwise idle vector units work of their own: each group of
// 256 bytes folded by multiplication is joined by 64 bytes from each of two
// regions at the end of the buffer, checksummed with the GF(2) affine
// instruction (below). A region's register from 0 joins the one before it
// as R x^(8 n) + r, with x^(8 n) mod P put together from a table of
// x^(128 * 2^k) mod P and the products reduced as at the end.
#include "Crc32.h"

#if defined(VESKRD_CRC_FOLDING)

#include <immintrin.h>





namespace veskrd {
namespace {

constexpr uint32_t kReflectedPoly = 0xEDB88320u;

// x^k mod P in the reflected 32-bit form (bit j for x^(31-j)).
constexpr uint32_t XPowModP(uint32_t k) {
    uint32_t r = 0x80000000u;  // x^0
    for (; k != 0; --k)
        r = (r >> 1) ^ ((r & 1) ? kReflectedPoly : 0);
    return r;
}

// The 64-bit multiplier for x^k mod P: bit 63-d for the coefficient of x^d.
constexpr uint64_t Multiplier(uint32_t k) { return static_cast<uint64_t>(XPowModP(k)) << 32; }

// A 33-coefficient polynomial in normal form (bit d for x^d) written
// reflected in 33 bits (bit 32-d for x^d).
constexpr uint64_t Reflect33(uint64_t v) {
    uint64_t r = 0;
    for (int d = 0; d <= 32; ++d)
        if ((v >> d) & 1)
            r |= 1ull << (32 - d);
    return r;
}

// P in normal form, x^32 included.
constexpr uint64_t NormalPoly() {
    uint64_t n = 1ull << 32;
    for (int j = 0; j < 32; ++j)
        if ((kReflectedPoly >> j) & 1)
            n |= 1ull << (31 - j);
    return n;
}

// floor(x^64 / P) in normal form, by long division.
constexpr uint64_t BarrettQuotient() {
    const uint64_t p = NormalPoly();
    uint64_t remainder = (p & 0xFFFFFFFFull) << 32;  // x^64 - x^32 P
    uint64_t q = 1ull << 32;
    for (int d = 31; d >= 0; --d) {
        if ((remainder >> (d + 32)) & 1) {
            q |= 1ull << d;
            remainder ^= p << d;
        }
    }
    return q;
}

constexpr uint64_t kPolyReflected33 = Reflect33(NormalPoly());
constexpr uint64_t kMuReflected33 = Reflect33(BarrettQuotient());
static_assert(kPolyReflected33 == ((static_cast<uint64_t>(kReflectedPoly) << 1) | 1), "P written in 33 bits");

// The multipliers of one fold over D bits: for the low half, for the high half.
template <uint32_t kBits>
struct FoldBy {
    static_assert(kBits >= 128 && kBits % 128 == 0, "folds go over whole blocks");
    static constexpr long long kLow = static_cast<long long>(Multiplier(kBits + 63));
    static constexpr long long kHigh = static_cast<long long>(Multiplier(kBits - 1));
};

#define VESK_FOLD128 __attribute__((target("pclmul,sse4.1")))
#define VESK_FOLD256 __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1")))
#define VESK_FOLD512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,vpclmulqdq,pclmul,sse4.1")))

template <uint32_t kBits>
VESK_FOLD128 inline __m128i Constants128() {
    return _mm_set_epi64x(FoldBy<kBits>::kHigh, FoldBy<kBits>::kLow);
}

VESK_FOLD128 inline __m128i Load128(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// a x^D for the distance whose multipliers k holds.
VESK_FOLD128 inline __m128i Fold128(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// V mod P for V of degree <= 63 (bit i for x^(63-i)), by Barrett reduction.
VESK_FOLD128 inline uint32_t ReduceBarrett(uint64_t v) {
    const __m128i barrett =
        _mm_set_epi64x(static_cast<long long>(kPolyReflected33), static_cast<long long>(kMuReflected33));
    const __m128i vHigh = _mm_cvtsi64_si128(static_cast<long long>(v & 0xFFFFFFFFull));
    const uint32_t q = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_clmulepi64_si128(vHigh, barrett, 0x00)));
    const __m128i qp = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(q)), barrett, 0x10);
    return static_cast<uint32_t>((static_cast<uint64_t>(_mm_cvtsi128_si64(qp)) ^ v) >> 32);
}

// A x^32 mod P for the accumulator A: the register after A's bytes.
VESK_FOLD128 inline uint32_t Reduce(__m128i a) {
    const __m128i narrow = _mm_set_epi64x(0, static_cast<long long>(Multiplier(95)));
    const __m128i b = _mm_xor_si128(_mm_clmulepi64_si128(a, narrow, 0x00), _mm_slli_si128(_mm_srli_si128(a, 8), 4));
    const __m128i top = _mm_set_epi64x(0, static_cast<long long>(Multiplier(63)));
    const __m128i c = _mm_xor_si128(_mm_clmulepi64_si128(b, top, 0x00), b);
    return ReduceBarrett(static_cast<uint64_t>(_mm_extract_epi64(c, 1)));
}

// a b mod P for reflected 32-bit remainders. The product's bit t stands for
// x^(62-t); one place up it has the layout ReduceBarrett takes.
VESK_FOLD128 inline uint32_t MultiplyMod(uint32_t a, uint32_t b) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                                 _mm_cvtsi32_si128(static_cast<int>(b)), 0x00);
    return ReduceBarrett(static_cast<uint64_t>(_mm_cvtsi128_si64(product)) << 1);
}

// The same product at compile time: Horner over a's coefficients, highest first.
constexpr uint32_t MultiplyModConstant(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int j = 0; j < 32; ++j) {
        r = (r >> 1) ^ ((r & 1) ? kReflectedPoly : 0);
        if ((a >> j) & 1)
            r ^= b;
    }
    return r;
}

// x^(128 * 2^k) mod P: the shift over 16 * 2^k bytes.
struct ShiftTable {
    uint32_t power[56];
    constexpr ShiftTable() : power() {
        power[0] = XPowModP(128);
        for (int k = 1; k < 56; ++k)
            power[k] = MultiplyModConstant(power[k - 1], power[k - 1]);
    }
};
constexpr ShiftTable kShifts;

// x^(128 n) mod P: moves a register over 16 n bytes of zeros.
VESK_FOLD128 inline uint32_t ShiftOverBlocks(size_t n) {
    uint32_t k = XPowModP(0);
    for (int bit = 0; n != 0; ++bit, n >>= 1)
        if (n & 1)
            k = MultiplyMod(k, kShifts.power[bit]);
    return k;
}

// Folds the whole blocks left into a, reduces, and takes the last bytes.
VESK_FOLD128 inline uint32_t Finish(__m128i a, const uint8_t *p, size_t size) {
    const __m128i k = Constants128<128>();
    for (; size >= 16; p += 16, size -= 16)
        a = _mm_xor_si128(Fold128(a, k), Load128(p));
    const uint32_t reg = Reduce(a);
    return size == 0 ? reg : CrcUpdatePortable(reg, p, size);
}

// Below these sizes the wider loops have nothing to gain.
constexpr size_t kMinFold128 = 64;
constexpr size_t kMinFold256 = 512;
constexpr size_t kMinFold512 = 512;
// How far ahead of the 512-bit loop the next lines are requested.
constexpr size_t kPrefetchDistance = 16384;

}  // namespace

VESK_FOLD128 uint32_t CrcUpdateFold128(uint32_t reg, const uint8_t *p, size_t size) {
    if (size < kMinFold128)
        return CrcUpdatePortable(reg, p, size);
    const __m128i first = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    if (size < 128)
        return Finish(first, p + 16, size - 16);

    __m128i x[8];
    x[0] = first;
    for (int i = 1; i < 8; ++i)
        x[i] = Load128(p + 16 * i);
    p += 128;
    size -= 128;
    const __m128i k = Constants128<1024>();
    for (; size >= 128; p += 128, size -= 128) {
        for (int i = 0; i < 8; ++i)
            x[i] = _mm_xor_si128(Fold128(x[i], k), Load128(p + 16 * i));
    }
    __m128i a = _mm_xor_si128(Fold128(x[0], Constants128<896>()), Fold128(x[1], Constants128<768>()));
    a = _mm_xor_si128(a, _mm_xor_si128(Fold128(x[2], Constants128<640>()), Fold128(x[3], Constants128<512>())));
    a = _mm_xor_si128(a, _mm_xor_si128(Fold128(x[4], Constants128<384>()), Fold128(x[5], Constants128<256>())));
    a = _mm_xor_si128(a, _mm_xor_si128(Fold128(x[6], Constants128<128>()), x[7]));
    return Finish(a, p, size);
}

namespace {

template <uint32_t kBits>
VESK_FOLD256 inline __m256i Constants256() {
    return _mm256_set_epi64x(FoldBy<kBits>::kHigh, FoldBy<kBits>::kLow, FoldBy<kBits>::kHigh, FoldBy<kBits>::kLow);
}

VESK_FOLD256 inline __m256i Load256(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

VESK_FOLD256 inline __m256i Fold256(__m256i a, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00), _mm256_clmulepi64_epi128(a, k, 0x11));
}

}  // namespace

VESK_FOLD256 uint32_t CrcUpdateFold256(uint32_t reg, const uint8_t *p, size_t size) {
    if (size < kMinFold256)
        return CrcUpdateFold128(reg, p, size);
    __m256i y[8];
    y[0] = _mm256_xor_si256(Load256(p), _mm256_setr_epi32(static_cast<int>(reg), 0, 0, 0, 0, 0, 0, 0));
    for (int i = 1; i < 8; ++i)
        y[i] = Load256(p + 32 * i);
    p += 256;
    size -= 256;
    const __m256i k = Constants256<2048>();
    for (; size >= 256; p += 256, size -= 256) {
        for (int i = 0; i < 8; ++i)
            y[i] = _mm256_xor_si256(Fold256(y[i], k), Load256(p + 32 * i));
    }
    // Each register over its distance to the last one, lane by lane.
    __m256i s = _mm256_xor_si256(Fold256(y[0], Constants256<1792>()), Fold256(y[1], Constants256<1536>()));
    s = _mm256_xor_si256(s, _mm256_xor_si256(Fold256(y[2], Constants256<1280>()), Fold256(y[3], Constants256<1024>())));
    s = _mm256_xor_si256(s, _mm256_xor_si256(Fold256(y[4], Constants256<768>()), Fold256(y[5], Constants256<512>())));
    s = _mm256_xor_si256(s, _mm256_xor_si256(Fold256(y[6], Constants256<256>()), y[7]));
    // Then the first lane over the second.
    const __m128i a =
        _mm_xor_si128(Fold128(_mm256_castsi256_si128(s), Constants128<128>()), _mm256_extracti128_si256(s, 1));
    return Finish(a, p, size);
}

namespace {

template <uint32_t kBits>
VESK_FOLD512 inline __m512i Constants512() {
    return _mm512_set_epi64(FoldBy<kBits>::kHigh, FoldBy<kBits>::kLow, FoldBy<kBits>::kHigh, FoldBy<kBits>::kLow,
                            FoldBy<kBits>::kHigh, FoldBy<kBits>::kLow, FoldBy<kBits>::kHigh, FoldBy<kBits>::kLow);
}

VESK_FOLD512 inline __m512i Load512(const uint8_t *p) { return _mm512_loadu_si512(p); }

// a x^D ^ b in one pass (0x96: the xor of three inputs).
VESK_FOLD512 inline __m512i Fold512Xor(__m512i a, __m512i k, __m512i b) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11), b,
                                     0x96);
}

// Four registers of four blocks each, the last ending where the data ends,
// folded into one block.
VESK_FOLD512 inline __m128i CombineLanes512(const __m512i *z) {
    // Each register over its distance to the last one, lane by lane.
    __m512i s = Fold512Xor(z[0], Constants512<1536>(), z[3]);
    s = Fold512Xor(z[1], Constants512<1024>(), s);
    s = Fold512Xor(z[2], Constants512<512>(), s);
    // Then lanes 0, 1 and 2 over their distances to lane 3, which is kept
    // as it is.
    const __m512i lanes = _mm512_set_epi64(0, 0, FoldBy<128>::kHigh, FoldBy<128>::kLow, FoldBy<256>::kHigh,
                                           FoldBy<256>::kLow, FoldBy<384>::kHigh, FoldBy<384>::kLow);
    __m512i f = _mm512_mask_blend_epi64(0xC0, Fold512Xor(s, lanes, _mm512_setzero_si512()), s);
    // The xor of the four lanes, by swapping halves and then neighbours.
    f = _mm512_xor_si512(f, _mm512_maskz_shuffle_i64x2(0xFF, f, f, 0x4E));
    f = _mm512_xor_si512(f, _mm512_maskz_shuffle_i64x2(0xFF, f, f, 0xB1));
    return _mm512_maskz_extracti32x4_epi32(0xF, f, 0);
}

// The 512-bit loop over groups (at least 1) of 256 bytes at p, the register
// xored into the first four bytes; returns them folded into one block.
VESK_FOLD512 inline __m128i FoldGroups512(uint32_t reg, const uint8_t *p, size_t groups) {
    __m512i z[4];
    z[0] = _mm512_xor_si512(Load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
    for (int i = 1; i < 4; ++i)
        z[i] = Load512(p + 64 * i);
    const __m512i k = Constants512<2048>();
    for (size_t g = 1; g < groups; ++g) {
        p += 256;
        for (int i = 0; i < 4; ++i)
            _mm_prefetch(reinterpret_cast<const char *>(p + kPrefetchDistance + 64 * i), _MM_HINT_T0);
        for (int i = 0; i < 4; ++i)
            z[i] = Fold512Xor(z[i], k, Load512(p + 64 * i));
    }
    return CombineLanes512(z);
}

}  // namespace

VESK_FOLD512 uint32_t CrcUpdateFold512(uint32_t reg, const uint8_t *p, size_t size) {
    if (size < kMinFold512)
        return CrcUpdateFold256(reg, p, size);
    const size_t groups = size / 256;
    const __m128i a = FoldGroups512(reg, p, groups);
    return Finish(a, p + 256 * groups, size - 256 * groups);
}

namespace {

#define VESK_AFFINE \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,gfni,avx2,vpclmulqdq,pclmul,sse4.1")))

// The affine side regions. A region of 64 n bytes is read as 16 streams of
// 4-byte words: stream q takes the words at 64 i + 4 q. Each stream keeps a
// 32-bit state S (reflected, like a register) with S' = W + S x^512 mod P
// for its next word W, so after the region the 16 states, written back in
// place as 64 bytes, are congruent to the region itself and their register
// from 0 is the region's.
//
// S -> S x^512 mod P is a 32x32 matrix over GF(2): the column of state bit
// i (x^(31-i)) is x^(543-i) mod P. The affine instruction applies one 8x8
// matrix to every byte of a 64-bit lane, so the states are kept transposed:
// lane c + 4h holds byte c of streams 8h..8h+7. Output byte c' then takes
// byte c of the same streams through block (c', c): rotating the four lanes
// of each half by s = 0..3 brings byte c' - s under lane c', and one affine
// instruction per rotation, with the blocks (c', c' - s) in its lanes,
// covers all sixteen blocks for all sixteen streams.
struct AffineBlocks {
    // [rotation][lane]: the 8x8 block for output byte lane % 4 from input
    // byte (lane - rotation) % 4; row b (output bit b) in byte 7 - b.
    uint64_t matrix[4][8];
    constexpr AffineBlocks() : matrix() {
        uint32_t column[32] = {};
        for (int i = 0; i < 32; ++i)
            column[i] = XPowModP(543 - static_cast<uint32_t>(i));
        for (int s = 0; s < 4; ++s) {
            for (int lane = 0; lane < 8; ++lane) {
                const int out = lane % 4, in = (lane % 4 - s + 4) % 4;
                uint64_t m = 0;
                for (int b = 0; b < 8; ++b) {
                    uint64_t row = 0;
                    for (int k = 0; k < 8; ++k)
                        if ((column[8 * in + k] >> (8 * out + b)) & 1)
                            row |= 1u << k;
                    m |= row << (8 * (7 - b));
                }
                matrix[s][lane] = m;
            }
        }
    }
};
constexpr AffineBlocks kAffine;

VESK_AFFINE inline __m512i AffineMatrix(int s) {
    return _mm512_loadu_si512(kAffine.matrix[s]);
}

// Byte 4q + c of 64 natural bytes <-> byte 8 (c + 4 (q / 8)) + q % 8 of the
// transposed form.
struct TransposeIndex {
    uint8_t toTransposed[64], toNatural[64];
    constexpr TransposeIndex() : toTransposed(), toNatural() {
        for (int q = 0; q < 16; ++q) {
            for (int c = 0; c < 4; ++c) {
                const int natural = 4 * q + c, transposed = 8 * (c + 4 * (q / 8)) + q % 8;
                toTransposed[transposed] = static_cast<uint8_t>(natural);
                toNatural[natural] = static_cast<uint8_t>(transposed);
            }
        }
    }
};
constexpr TransposeIndex kTranspose;

// Lane d of each half from lane (d - s) % 4 of the same half.
constexpr int RotateImmediate(int s) {
    int imm = 0;
    for (int d = 0; d < 4; ++d)
        imm |= ((d - s + 4) % 4) << (2 * d);
    return imm;
}

VESK_AFFINE inline __m512i AffineStep(__m512i state, __m512i word, const __m512i *m) {
    const __m512i a0 = _mm512_gf2p8affine_epi64_epi8(state, m[0], 0);
    const __m512i r1 = _mm512_maskz_permutex_epi64(0xFF, state, RotateImmediate(1));
    const __m512i a1 = _mm512_gf2p8affine_epi64_epi8(r1, m[1], 0);
    const __m512i r2 = _mm512_maskz_permutex_epi64(0xFF, state, RotateImmediate(2));
    const __m512i a2 = _mm512_gf2p8affine_epi64_epi8(r2, m[2], 0);
    const __m512i r3 = _mm512_maskz_permutex_epi64(0xFF, state, RotateImmediate(3));
    const __m512i a3 = _mm512_gf2p8affine_epi64_epi8(r3, m[3], 0);
    return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a0, a1, a2, 0x96), a3, word, 0x96);
}

constexpr int kAffineRegions = 2;
constexpr size_t kAffineGroup = 256 + 64 * kAffineRegions;
constexpr size_t kMinAffine = 8192;
// Far beyond the caches the loop waits for memory, not for the multiplier,
// and one stream of reads is faster than three.
constexpr size_t kMaxAffine = size_t(32) << 20;

}  // namespace

VESK_AFFINE uint32_t CrcUpdateFold512Affine(uint32_t reg, const uint8_t *p, size_t size) {
    if (size < kMinAffine || size >= kMaxAffine)
        return CrcUpdateFold512(reg, p, size);
    const size_t groups = size / kAffineGroup;
    const __m512i toTransposed = _mm512_loadu_si512(kTranspose.toTransposed);
    const __m512i m[4] = {AffineMatrix(0), AffineMatrix(1), AffineMatrix(2), AffineMatrix(3)};
    const uint8_t *region[kAffineRegions];
    __m512i state[kAffineRegions];
    for (int j = 0; j < kAffineRegions; ++j) {
        region[j] = p + 256 * groups + 64 * groups * static_cast<size_t>(j);
        state[j] = _mm512_maskz_permutexvar_epi8(~0ull, toTransposed, Load512(region[j]));
    }

    __m512i z[4];
    const uint8_t *v = p;
    z[0] = _mm512_xor_si512(Load512(v), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
    for (int i = 1; i < 4; ++i)
        z[i] = Load512(v + 64 * i);
    const __m512i k = Constants512<2048>();
    for (size_t g = 1; g < groups; ++g) {
        v += 256;
        for (int i = 0; i < 4; ++i)
            _mm_prefetch(reinterpret_cast<const char *>(v + kPrefetchDistance + 64 * i), _MM_HINT_T0);
        for (int i = 0; i < 4; ++i)
            z[i] = Fold512Xor(z[i], k, Load512(v + 64 * i));
        for (int j = 0; j < kAffineRegions; ++j) {
            const __m512i word = _mm512_maskz_permutexvar_epi8(~0ull, toTransposed, Load512(region[j] + 64 * g));
            state[j] = AffineStep(state[j], word, m);
        }
    }
    reg = Reduce(CombineLanes512(z));

    // Each region continues the register of what comes before it.
    const __m512i toNatural = _mm512_loadu_si512(kTranspose.toNatural);
    const uint32_t shift = ShiftOverBlocks(4 * groups);
    for (int j = 0; j < kAffineRegions; ++j) {
        alignas(64) uint8_t natural[64];
        _mm512_store_si512(natural, _mm512_maskz_permutexvar_epi8(~0ull, toNatural, state[j]));
        reg = MultiplyMod(reg, shift) ^ CrcUpdateFold128(0, natural, 64);
    }
    const size_t done = kAffineGroup * groups;
    return CrcUpdateFold128(reg, p + done, size - done);
}

#undef VESK_AFFINE

#undef VESK_FOLD128
#undef VESK_FOLD256
#undef VESK_FOLD512

}  // namespace veskrd

#endif  // VESKRD_CRC_FOLDING
