// AesHardware.cpp -- the three AES modes on the x86 AES instructions.
//
// They use the same contexts as the table form. The round keys of a schedule
// are already in the byte order the instructions take, and the decryption
// schedule (InvMixColumns applied to round keys 1..Nr-1) is exactly what the
// inverse-round instruction expects when walked from the end. CBC
// decryption, unlike encryption, has no chain between blocks, so it runs
// eight blocks at a time to keep the instruction pipeline full.
//
// The functions are compiled for the AES instructions alone (target
// attribute); the selector puts them in the slots only when the features in
// use include kAesHardwareNeeds. The portable build compiles none of them.
#include "Aes.h"

#if !defined(VESKRD_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
#define VESK_AES_HARDWARE 1
#include <immintrin.h>
#endif

namespace veskrd {

#if defined(VESK_AES_HARDWARE)

bool AesHardwareAvailable() { return (CpuFeaturesDetected() & kAesHardwareNeeds) == kAesHardwareNeeds; }

namespace {

constexpr uint32_t kMaxRounds = 14;

#define VESK_AES_TARGET __attribute__((target("aes,sse2")))

VESK_AES_TARGET inline uint32_t LoadRoundKeys(const uint32_t *schedule, __m128i *keys) {
    const uint32_t rounds = schedule[0] * 2;
    for (uint32_t i = 0; i <= rounds; ++i)
        keys[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(schedule + 4 + 4 * i));
    return rounds;
}

VESK_AES_TARGET inline __m128i EncryptOne(__m128i block, const __m128i *keys, uint32_t rounds) {
    block = _mm_xor_si128(block, keys[0]);
    for (uint32_t r = 1; r < rounds; ++r)
        block = _mm_aesenc_si128(block, keys[r]);
    return _mm_aesenclast_si128(block, keys[rounds]);
}

VESK_AES_TARGET inline void WipeKeys(__m128i *keys) {
    volatile __m128i *p = keys;
    for (uint32_t i = 0; i <= kMaxRounds; ++i)
        p[i] = _mm_setzero_si128();
}

}  // namespace

VESK_AES_TARGET void AesCbcEncodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    if (blockCount == 0)
        return;
    __m128i keys[kMaxRounds + 1];
    const uint32_t rounds = LoadRoundKeys(context + 4, keys);
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i *>(context));
    for (; blockCount != 0; --blockCount, data += 16) {
        __m128i *p = reinterpret_cast<__m128i *>(data);
        chain = EncryptOne(_mm_xor_si128(chain, _mm_loadu_si128(p)), keys, rounds);
        _mm_storeu_si128(p, chain);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(context), chain);
    WipeKeys(keys);
}

VESK_AES_TARGET void AesCbcDecodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    if (blockCount == 0)
        return;
    __m128i keys[kMaxRounds + 1];
    const uint32_t rounds = LoadRoundKeys(context + 4, keys);
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i *>(context));
    __m128i *p = reinterpret_cast<__m128i *>(data);

    for (; blockCount >= 8; blockCount -= 8, p += 8) {
        __m128i c[8], b[8];
        for (int i = 0; i < 8; ++i) {
            c[i] = _mm_loadu_si128(p + i);
            b[i] = _mm_xor_si128(c[i], keys[rounds]);
        }
        for (uint32_t r = rounds - 1; r != 0; --r) {
            for (int i = 0; i < 8; ++i)
                b[i] = _mm_aesdec_si128(b[i], keys[r]);
        }
        for (int i = 0; i < 8; ++i)
            b[i] = _mm_aesdeclast_si128(b[i], keys[0]);
        _mm_storeu_si128(p, _mm_xor_si128(b[0], chain));
        for (int i = 1; i < 8; ++i)
            _mm_storeu_si128(p + i, _mm_xor_si128(b[i], c[i - 1]));
        chain = c[7];
    }
    for (; blockCount != 0; --blockCount, ++p) {
        const __m128i c = _mm_loadu_si128(p);
        __m128i b = _mm_xor_si128(c, keys[rounds]);
        for (uint32_t r = rounds - 1; r != 0; --r)
            b = _mm_aesdec_si128(b, keys[r]);
        b = _mm_aesdeclast_si128(b, keys[0]);
        _mm_storeu_si128(p, _mm_xor_si128(b, chain));
        chain = c;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(context), chain);
    WipeKeys(keys);
}

VESK_AES_TARGET void AesCtrCodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    if (blockCount == 0)
        return;
    __m128i keys[kMaxRounds + 1];
    const uint32_t rounds = LoadRoundKeys(context + 4, keys);
    uint64_t counter = static_cast<uint64_t>(context[0]) | (static_cast<uint64_t>(context[1]) << 32);
    const int upper0 = static_cast<int>(context[2]);
    const int upper1 = static_cast<int>(context[3]);
    __m128i *p = reinterpret_cast<__m128i *>(data);
    for (; blockCount != 0; --blockCount, ++p) {
        ++counter;
        const __m128i block = _mm_set_epi32(upper1, upper0, static_cast<int>(counter >> 32), static_cast<int>(counter));
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), EncryptOne(block, keys, rounds)));
    }
    context[0] = static_cast<uint32_t>(counter);
    context[1] = static_cast<uint32_t>(counter >> 32);
    WipeKeys(keys);
}

#undef VESK_AES_TARGET

#else

bool AesHardwareAvailable() { return false; }
void AesCbcEncodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    AesCbcEncode(context, data, blockCount);
}
void AesCbcDecodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    AesCbcDecode(context, data, blockCount);
}
void AesCtrCodeHardware(uint32_t *context, uint8_t *data, uint32_t blockCount) {
    AesCtrCode(context, data, blockCount);
}

#endif

}  // namespace veskrd
