// X86Converter.cpp -- undoes the x86 branch filter (BCJ) in place.
//
// The filter turned the 32-bit relative targets of CALL (E8) and JMP (E9)
// into absolute addresses. Going back, each E8/E9 byte whose fourth address
// byte is 0x00 or 0xFF (a target within 16 MiB either way) has its address
// made relative again to the next instruction. prevMask remembers which of
// the three bytes before the current one were E8/E9 bytes left alone, and
// the two small tables decide from it whether a close E8/E9 may still be an
// instruction start, and which byte of the new value must then also look
// like a near address.
//
// The hot loop is the search for the next E8/E9 byte: most of any x86 code
// is neither. With SSE2 the buffer is taken in windows of 64 bytes whose
// E8/E9 bytes form one bit mask; the opcodes are visited lowest bit first,
// and the bits that a conversion stepped over are cleared, so each window
// is compared once however many opcodes it holds. Without SSE2 (and near
// the end of the buffer) a word-at-a-time test looks at eight bytes per
// step. Only the opcodes go through the byte-wise rules, so the result is
// the same as testing every byte in turn. The CPU-feature selector picks
// the search once (ground/CpuFeatures.h); the SSE2 one is compiled where
// SSE2 is part of the baseline instruction set and not in the portable
// build.
//
// Piecewise use: the result is the position up to which the buffer is final
// and *state the prevMask as seen from that position, so a caller that
// presents the bytes from the result on again, at the start of the next
// buffer with startPosition advanced by the result, gets exactly the bytes
// that one call over the whole stream would give.
#include "X86Converter.h"

#include <string.h>

#include "../ground/CpuFeatures.h"

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
#define VESK_X86_SSE2_SEARCH 1
#include <emmintrin.h>
#endif

namespace veskrd {
namespace {

constexpr uint8_t kAllowed[8] = {1, 1, 1, 0, 1, 0, 0, 0};
constexpr uint8_t kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};

inline bool IsNearByte(uint8_t b) { return b == 0x00 || b == 0xFF; }

inline uint32_t LoadLe32At(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// First position in [pos, limit) holding E8 or E9, or limit when there is
// none. pos < limit and limit + 4 = size, so the reads may run up to size.
inline uint64_t FindOpcodeWords(const uint8_t *buffer, uint64_t pos, uint64_t limit, uint64_t size) {
    while (size - pos >= 8) {
        uint64_t w;
        memcpy(&w, buffer + pos, 8);
        // A zero byte of x marks an E8/E9 byte. The zero-byte test can flag a
        // byte falsely only above a true zero byte, so its lowest flag (the
        // first byte in memory, little-endian) is exact.
        const uint64_t x = (w & 0xFEFEFEFEFEFEFEFEull) ^ 0xE8E8E8E8E8E8E8E8ull;
        const uint64_t z = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
        if (z != 0) {
            const uint64_t found = pos + static_cast<uint64_t>(__builtin_ctzll(z) >> 3);
            return found < limit ? found : limit;
        }
        pos += 8;
        if (pos >= limit)
            return limit;
    }
    for (; pos < limit; ++pos) {
        if ((buffer[pos] & 0xFE) == 0xE8)
            return pos;
    }
    return limit;
}


// Handles the opcode at pos by the prevMask rules and returns the position
// to go on from: pos + 5 after a conversion, pos + 1 otherwise.
__attribute__((always_inline)) inline uint64_t ConvertAt(uint8_t *buffer, uint64_t pos, uint32_t base,
                                                         uint64_t *prevPos, uint32_t *prevMaskInOut) {
    uint32_t prevMask = *prevMaskInOut;
    const uint64_t d = pos - *prevPos;  // wraps to pos + 1 for the first opcode
    *prevPos = pos;
    if (d > 3) {
        prevMask = 0;
    } else {
        prevMask = (prevMask << (d - 1)) & 7;
        if (prevMask != 0) {
            const uint8_t t = buffer[pos + 4 - kBitNumber[prevMask]];
            if (!kAllowed[prevMask] || IsNearByte(t)) {
                *prevMaskInOut = ((prevMask << 1) & 7) | 1;
                return pos + 1;
            }
        }
    }

    if (!IsNearByte(buffer[pos + 4])) {
        *prevMaskInOut = ((prevMask << 1) & 7) | 1;
        return pos + 1;
    }
    uint32_t src = LoadLe32At(buffer + pos + 1);
    const uint32_t next = base + static_cast<uint32_t>(pos);
    uint32_t dest;
    for (;;) {
        dest = src - next;
        if (prevMask == 0)
            break;
        const uint32_t i = static_cast<uint32_t>(kBitNumber[prevMask]) * 8;
        if (!IsNearByte(static_cast<uint8_t>(dest >> (24 - i))))
            break;
        src = dest ^ ((1u << (32 - i)) - 1);
    }
    buffer[pos + 1] = static_cast<uint8_t>(dest);
    buffer[pos + 2] = static_cast<uint8_t>(dest >> 8);
    buffer[pos + 3] = static_cast<uint8_t>(dest >> 16);
    buffer[pos + 4] = (dest >> 24) & 1 ? 0xFF : 0x00;
    *prevMaskInOut = prevMask;
    return pos + 5;
}

#if defined(VESK_X86_SSE2_SEARCH)
// Bit j set when buffer[j] is E8 or E9, for the 64 bytes at buffer.
inline uint64_t OpcodeMask64(const uint8_t *buffer) {
    const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i e8 = _mm_set1_epi8(static_cast<char>(0xE8));
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buffer + 16 * k));
        m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, fe), e8))))
             << (16 * k);
    }
    return m;
}
#endif

enum class Search { Words, Vector };

uint64_t ResolveAndConvert(uint8_t *buffer, uint64_t size, uint32_t startPosition, uint32_t *state);
// The search in use; starts at the resolver.
uint64_t (*g_convert)(uint8_t *, uint64_t, uint32_t, uint32_t *) = ResolveAndConvert;

template <Search kSearch>
uint64_t Convert(uint8_t *buffer, uint64_t size, uint32_t startPosition, uint32_t *state) {
    if (size < 5)
        return 0;
    uint32_t prevMask = *state & 7;
    const uint64_t limit = size - 4;  // the last four bytes never start an instruction
    const uint32_t base = startPosition + 5;
    uint64_t pos = 0;
    uint64_t prevPos = ~static_cast<uint64_t>(0);  // -1: no opcode seen yet

    while (pos < limit) {
#if defined(VESK_X86_SSE2_SEARCH)
        if (kSearch == Search::Vector && size - pos >= 64) {
            // A window of 64 bytes: its opcodes are taken from one bit mask,
            // dropping those that a conversion stepped over.
            const uint64_t window = pos;
            uint64_t m = OpcodeMask64(buffer + window);
            const uint64_t windowEnd = limit - window < 64 ? limit : window + 64;
            if (limit - window < 64)
                m &= (1ull << (limit - window)) - 1;
            while (m != 0) {
                pos = ConvertAt(buffer, window + static_cast<uint64_t>(__builtin_ctzll(m)), base, &prevPos,
                                &prevMask);
                const uint64_t done = pos - window;
                m = done >= 64 ? 0 : m & (~0ull << done);
            }
            if (pos < windowEnd)
                pos = windowEnd;
            continue;
        }
#endif
        pos = FindOpcodeWords(buffer, pos, limit, size);
        if (pos == limit)
            break;
        pos = ConvertAt(buffer, pos, base, &prevPos, &prevMask);
    }

    const uint64_t d = pos - prevPos;
    *state = d > 3 ? 0 : (prevMask << (d - 1)) & 7;
    return pos;
}

using ConvertFn = uint64_t (*)(uint8_t *, uint64_t, uint32_t, uint32_t *);

// Best first; the word-at-a-time search needs nothing.
const CpuVariant<ConvertFn> kVariants[] = {
#if defined(VESK_X86_SSE2_SEARCH)
    {"sse2", kCpuSse2, Convert<Search::Vector>},
#endif
    {"portable", 0, Convert<Search::Words>},
};

uint64_t ResolveAndConvert(uint8_t *buffer, uint64_t size, uint32_t startPosition, uint32_t *state) {
    return ResolveCpuSlot(&g_convert, ListOf(kVariants))(buffer, size, startPosition, state);
}

}  // namespace

uint64_t ConvertX86Branches(uint8_t *buffer, uint64_t size, uint32_t startPosition, uint32_t *state) {
    return LoadCpuSlot(&g_convert)(buffer, size, startPosition, state);
}

uint64_t ConvertX86BranchesPortable(uint8_t *buffer, uint64_t size, uint32_t startPosition, uint32_t *state) {
    return Convert<Search::Words>(buffer, size, startPosition, state);
}

const char *X86SearchInUse() {
    return CpuVariantInSlot(&g_convert, static_cast<ConvertFn>(ResolveAndConvert), ListOf(kVariants)).name;
}

}  // namespace veskrd
