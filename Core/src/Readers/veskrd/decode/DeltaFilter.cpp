// DeltaFilter.cpp -- Delta decoding: out[k] = in[k] + out[k - distance].
//
// The byte loop carries a dependency from each output byte to the one
// `distance` later, which for small distances is a chain through every byte.
// With SSE2 the work goes 16 bytes at a time, by distance:
//   - below 16: within a block the recurrence is a strided prefix sum,
//     done in log steps of shifts and adds; what comes from before the block
//     is the last `distance` output bytes repeated across it. When the
//     distance divides 16 that repeated carry advances by a value computed
//     from the block alone, so the chain from block to block is one add.
//   - 16 to 31: the 16 earlier bytes straddle the two previous output
//     blocks, which stay in registers (an unaligned reload of bytes just
//     stored would miss store forwarding on every block).
//   - 32 and more: the earlier bytes are loaded from the buffer, stored at
//     least two blocks before.
// The distance is a template parameter of the register kernels so that every
// shift is an immediate. All kernels take the bytes before the piece from
// the history, so pieces of any size give the result of one call.
#include "DeltaFilter.h"

#include <string.h>

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veskrd {
namespace {

// The byte loop from position k on; bytes before the piece come from the
// history.
void DecodeBytes(const DeltaState *state, uint8_t *data, size_t size, size_t k) {
    const size_t d = state->distance;
    for (; k < size && k < d; ++k)
        data[k] = static_cast<uint8_t>(data[k] + state->history[256 - d + k]);
    for (; k < size; ++k)
        data[k] = static_cast<uint8_t>(data[k] + data[k - d]);
}

void KeepHistory(DeltaState *state, const uint8_t *data, size_t size) {
    if (size >= 256) {
        memcpy(state->history, data + size - 256, 256);
        return;
    }
    memmove(state->history, state->history + size, 256 - size);
    memcpy(state->history + 256 - size, data, size);
}

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
using Kernel = size_t (*)(const DeltaState *state, uint8_t *data, size_t size);

inline __m128i Load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void Store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Lane j gets the sum of lanes j, j - D, j - 2D, ... of v.
template <int D>
inline __m128i StridedPrefix(__m128i v) {
    v = _mm_add_epi8(v, _mm_slli_si128(v, D));
    if constexpr (2 * D < 16)
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2 * D));
    if constexpr (4 * D < 16)
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4 * D));
    if constexpr (8 * D < 16)
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8 * D));
    return v;
}

// The last D lanes of v repeated from lane 0 across the vector.
template <int D>
inline __m128i RepeatLast(__m128i v) {
    v = _mm_srli_si128(v, 16 - D);
    v = _mm_or_si128(v, _mm_slli_si128(v, D));
    if constexpr (2 * D < 16)
        v = _mm_or_si128(v, _mm_slli_si128(v, 2 * D));
    if constexpr (4 * D < 16)
        v = _mm_or_si128(v, _mm_slli_si128(v, 4 * D));
    if constexpr (8 * D < 16)
        v = _mm_or_si128(v, _mm_slli_si128(v, 8 * D));
    return v;
}

// Distances below 16. Returns the position the byte loop goes on from.
template <int D>
size_t DecodeSmall(const DeltaState *state, uint8_t *data, size_t size) {
    size_t k = 0;
    const __m128i last = Load(state->history + 240);
    if constexpr (16 % D == 0) {
        __m128i carry = RepeatLast<D>(last);
        for (; size - k >= 32; k += 32) {
            const __m128i p0 = StridedPrefix<D>(Load(data + k));
            const __m128i p1 = StridedPrefix<D>(Load(data + k + 16));
            const __m128i c1 = _mm_add_epi8(carry, RepeatLast<D>(p0));
            Store(data + k, _mm_add_epi8(p0, carry));
            Store(data + k + 16, _mm_add_epi8(p1, c1));
            carry = _mm_add_epi8(c1, RepeatLast<D>(p1));
        }
        for (; size - k >= 16; k += 16) {
            const __m128i p = StridedPrefix<D>(Load(data + k));
            Store(data + k, _mm_add_epi8(p, carry));
            carry = _mm_add_epi8(carry, RepeatLast<D>(p));
        }
    } else {
        __m128i previous = last;
        for (; size - k >= 16; k += 16) {
            previous = _mm_add_epi8(StridedPrefix<D>(Load(data + k)), RepeatLast<D>(previous));
            Store(data + k, previous);
        }
    }
    return k;
}

// Distances 16 to 31: the bytes D back from a block are the last 32 - D
// bytes of the block two back, then the first D - 16 of the block before.
template <int D>
size_t DecodeMedium(const DeltaState *state, uint8_t *data, size_t size) {
    __m128i older = Load(state->history + 224);
    __m128i newer = Load(state->history + 240);
    size_t k = 0;
    for (; size - k >= 16; k += 16) {
        __m128i back;
        if constexpr (D == 16)
            back = newer;
        else
            back = _mm_or_si128(_mm_srli_si128(older, 32 - D), _mm_slli_si128(newer, D - 16));
        const __m128i out = _mm_add_epi8(Load(data + k), back);
        Store(data + k, out);
        older = newer;
        newer = out;
    }
    return k;
}

// Distances 32 to 256: the first D bytes need the history, the rest reads
// output stored at least two blocks earlier.
size_t DecodeLarge(const DeltaState *state, uint8_t *data, size_t size) {
    const size_t d = state->distance;
    size_t k = 0;
    for (; k < d && size - k >= 16 && d - k >= 16; k += 16)
        Store(data + k, _mm_add_epi8(Load(data + k), Load(state->history + 256 - d + k)));
    if (k < d) {
        const size_t stop = size < d ? size : d;
        DecodeBytes(state, data, stop, k);
        k = stop;
    }
    for (; size - k >= 64; k += 64) {
        Store(data + k, _mm_add_epi8(Load(data + k), Load(data + k - d)));
        Store(data + k + 16, _mm_add_epi8(Load(data + k + 16), Load(data + k + 16 - d)));
        Store(data + k + 32, _mm_add_epi8(Load(data + k + 32), Load(data + k + 32 - d)));
        Store(data + k + 48, _mm_add_epi8(Load(data + k + 48), Load(data + k + 48 - d)));
    }
    for (; size - k >= 16; k += 16)
        Store(data + k, _mm_add_epi8(Load(data + k), Load(data + k - d)));
    return k;
}

constexpr Kernel kKernels[32] = {
    nullptr,           DecodeSmall<1>,    DecodeSmall<2>,    DecodeSmall<3>,    DecodeSmall<4>,
    DecodeSmall<5>,    DecodeSmall<6>,    DecodeSmall<7>,    DecodeSmall<8>,    DecodeSmall<9>,
    DecodeSmall<10>,   DecodeSmall<11>,   DecodeSmall<12>,   DecodeSmall<13>,   DecodeSmall<14>,
    DecodeSmall<15>,   DecodeMedium<16>,  DecodeMedium<17>,  DecodeMedium<18>,  DecodeMedium<19>,
    DecodeMedium<20>,  DecodeMedium<21>,  DecodeMedium<22>,  DecodeMedium<23>,  DecodeMedium<24>,
    DecodeMedium<25>,  DecodeMedium<26>,  DecodeMedium<27>,  DecodeMedium<28>,  DecodeMedium<29>,
    DecodeMedium<30>,  DecodeMedium<31>,
};
#endif

}  // namespace

void InitDelta(DeltaState *state, uint32_t distance) {
    state->distance = distance;
    memset(state->history, 0, sizeof(state->history));
}

void DecodeDelta(DeltaState *state, uint8_t *data, size_t size) {
#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
    const uint32_t d = state->distance;
    const size_t k = d < 32 ? kKernels[d](state, data, size) : DecodeLarge(state, data, size);
    DecodeBytes(state, data, size, k);
    KeepHistory(state, data, size);
#else
    DecodeDeltaPortable(state, data, size);
#endif
}

void DecodeDeltaPortable(DeltaState *state, uint8_t *data, size_t size) {
    DecodeBytes(state, data, size, 0);
    KeepHistory(state, data, size);
}

}  // namespace veskrd
