// Sha256Hardware.cpp -- SHA-256 block compression on the x86 SHA extensions.
//
// The state lives in two registers in the order the round instruction wants:
// one holds A, B, E, F and the other C, D, G, H (highest lane first). Each
// group of four rounds takes four schedule words; the next four words of the
// schedule are formed from the last sixteen with the two message
// instructions, so the circular 16-word schedule is four registers.
//
// The function is compiled for the extensions alone (target attribute); the
// rest of the plug-in keeps the baseline instruction set, and the selector
// picks it only when the features in use include kSha256HardwareNeeds.
#include "Sha256.h"

#if !defined(VESKRD_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
#define VESK_SHA_HARDWARE 1
#include <immintrin.h>
#endif

namespace veskrd {

#if defined(VESK_SHA_HARDWARE)

bool Sha256HardwareAvailable() {
    return (CpuFeaturesDetected() & kSha256HardwareNeeds) == kSha256HardwareNeeds;
}

__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlocksHardware(uint32_t *state, const uint8_t *data,
                                                                      size_t blockCount) {
    // Reverses the bytes of each 32-bit lane (the message is big-endian).
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));      // lanes A B C D
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));  // lanes E F G H
    abcd = _mm_shuffle_epi32(abcd, 0xB1);                                          // B A D C
    efgh = _mm_shuffle_epi32(efgh, 0x1B);                                          // H G F E
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);                                 // F E B A
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);                              // H G D C

    for (; blockCount != 0; --blockCount, data += 64) {
        const __m128i savedAbef = abef;
        const __m128i savedCdgh = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byteSwap);

#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            const __m128i current = m[group & 3];
            __m128i wk = _mm_add_epi32(
                current,
                _mm_load_si128(reinterpret_cast<const __m128i *>(kSha256RoundConstants + 4 * group)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
            // The next group's words, stored over the four just consumed:
            // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
            if (group < 12) {
                __m128i next = _mm_sha256msg1_epu32(current, m[(group + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(m[(group + 3) & 3], m[(group + 2) & 3], 4));
                m[group & 3] = _mm_sha256msg2_epu32(next, m[(group + 3) & 3]);
            }
        }
        abef = _mm_add_epi32(abef, savedAbef);
        cdgh = _mm_add_epi32(cdgh, savedCdgh);
    }

    __m128i t = _mm_shuffle_epi32(abef, 0x1B);  // A B E F
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);       // G H C D
    abcd = _mm_blend_epi16(t, cdgh, 0xF0);      // A B C D
    efgh = _mm_alignr_epi8(cdgh, t, 8);         // E F G H
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), efgh);
}

#else

bool Sha256HardwareAvailable() {
    return false;
}

void Sha256BlocksHardware(uint32_t *state, const uint8_t *data, size_t blockCount) {
    Sha256BlocksPortable(state, data, blockCount);
}

#endif

}  // namespace veskrd
