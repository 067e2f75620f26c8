// Sha256.cpp -- SHA-256 context handling and the portable compression.
//
// The update fills the context buffer only up to the next block boundary;
// every whole block after that is compressed directly from the input. The
// results are those of feeding the bytes one at a time.
//
// The block compression is reached through one slot, picked once by the
// CPU-feature selector (ground/CpuFeatures.h): the first call stores the
// best variant the features in use allow, and every later call goes
// straight to it.
#include "Sha256.h"

#include <string.h>

#include "../ground/HostServices.h"

namespace veskrd {

alignas(16) const uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t LoadBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void StoreBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void ResolveAndCompress(uint32_t *state, const uint8_t *data, size_t blockCount);

// Best first; the portable form needs nothing.
const CpuVariant<Sha256BlocksFn> kVariants[] = {
#if !defined(VESKRD_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
    {"sha-extensions", kSha256HardwareNeeds, Sha256BlocksHardware},
#endif
    {"portable", 0, Sha256BlocksPortable},
};

// The variant in use; starts at the resolver.
Sha256BlocksFn g_blocks = ResolveAndCompress;

void ResolveAndCompress(uint32_t *state, const uint8_t *data, size_t blockCount) {
    ResolveCpuSlot(&g_blocks, ListOf(kVariants))(state, data, blockCount);
}

inline void CompressBlocks(uint32_t *state, const uint8_t *data, size_t blockCount) {
    LoadCpuSlot(&g_blocks)(state, data, blockCount);
}

}  // namespace

CpuVariantList<Sha256BlocksFn> Sha256Variants() { return ListOf(kVariants); }

const CpuVariant<Sha256BlocksFn> &Sha256VariantInUse() {
    return CpuVariantInSlot(&g_blocks, static_cast<Sha256BlocksFn>(ResolveAndCompress), ListOf(kVariants));
}

bool Sha256UseVariant(Sha256Variant variant) {
    Sha256BlocksFn chosen = nullptr;
    switch (variant) {
    case Sha256Variant::Automatic: chosen = PickCpuVariant(ListOf(kVariants), CpuFeatures()).function; break;
    case Sha256Variant::Portable: chosen = Sha256BlocksPortable; break;
    case Sha256Variant::Hardware:
        if (!Sha256HardwareAvailable())
            return false;
        chosen = Sha256BlocksHardware;
        break;
    }
    StoreCpuSlot(&g_blocks, chosen);
    return true;
}

// The 64 rounds run as four passes of 16 over a circular schedule of 16
// words; within a pass the eight working variables rotate through the macro
// arguments instead of being shifted.
#define VESK_SHA_S0(x) (Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22))
#define VESK_SHA_S1(x) (Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25))
#define VESK_SHA_s0(x) (Rotr(x, 7) ^ Rotr(x, 18) ^ ((x) >> 3))
#define VESK_SHA_s1(x) (Rotr(x, 17) ^ Rotr(x, 19) ^ ((x) >> 10))
// Rounds of the first pass take the message words as they are; later passes
// first replace word j mod 16 by the next schedule word.
#define VESK_SHA_ROUND_BODY(a, b, c, d, e, f, g, h, k, w_)                                   \
    do {                                                                                     \
        uint32_t t1_ = h + VESK_SHA_S1(e) + (g ^ (e & (f ^ g))) + (k) + (w_);                 \
        uint32_t t2_ = VESK_SHA_S0(a) + ((a & b) | (c & (a | b)));                           \
        d += t1_;                                                                            \
        h = t1_ + t2_;                                                                       \
    } while (0)
#define VESK_SHA_ROUND_FIRST(a, b, c, d, e, f, g, h, j) \
    VESK_SHA_ROUND_BODY(a, b, c, d, e, f, g, h, kSha256RoundConstants[j], w[j])
#define VESK_SHA_ROUND_LATER(a, b, c, d, e, f, g, h, j)                                                        \
    VESK_SHA_ROUND_BODY(a, b, c, d, e, f, g, h, kSha256RoundConstants[pass + (j)],                                   \
                        (w[j] += VESK_SHA_s1(w[((j) + 14) & 15]) + w[((j) + 9) & 15] + VESK_SHA_s0(w[((j) + 1) & 15])))
#define VESK_SHA_EIGHT(ROUND, j)               \
    do {                                       \
        ROUND(a, b, c, d, e, f, g, h, (j) + 0); \
        ROUND(h, a, b, c, d, e, f, g, (j) + 1); \
        ROUND(g, h, a, b, c, d, e, f, (j) + 2); \
        ROUND(f, g, h, a, b, c, d, e, (j) + 3); \
        ROUND(e, f, g, h, a, b, c, d, (j) + 4); \
        ROUND(d, e, f, g, h, a, b, c, (j) + 5); \
        ROUND(c, d, e, f, g, h, a, b, (j) + 6); \
        ROUND(b, c, d, e, f, g, h, a, (j) + 7); \
    } while (0)

void Sha256Transform(uint32_t *state, const uint32_t *words) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = words[i];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    VESK_SHA_EIGHT(VESK_SHA_ROUND_FIRST, 0);
    VESK_SHA_EIGHT(VESK_SHA_ROUND_FIRST, 8);
    for (unsigned pass = 16; pass < 64; pass += 16) {
        VESK_SHA_EIGHT(VESK_SHA_ROUND_LATER, 0);
        VESK_SHA_EIGHT(VESK_SHA_ROUND_LATER, 8);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#undef VESK_SHA_EIGHT
#undef VESK_SHA_ROUND_LATER
#undef VESK_SHA_ROUND_FIRST
#undef VESK_SHA_ROUND_BODY
#undef VESK_SHA_S0
#undef VESK_SHA_S1
#undef VESK_SHA_s0
#undef VESK_SHA_s1

void Sha256BlocksPortable(uint32_t *state, const uint8_t *data, size_t blockCount) {
    uint32_t words[16];
    for (; blockCount != 0; --blockCount, data += 64) {
        for (int j = 0; j < 16; ++j)
            words[j] = LoadBe32(data + 4 * j);
        Sha256Transform(state, words);
    }
    // The words are message bytes, which may be password bytes.
    SecureWipe(words, sizeof(words));
}

void Sha256Init(Sha256Context *context) {
    for (int i = 0; i < 8; ++i)
        context->state[i] = kInitialState[i];
    context->byteCount = 0;
}

void Sha256Update(Sha256Context *context, const uint8_t *data, uint32_t size) {
    if (size == 0)
        return;
    uint32_t position = static_cast<uint32_t>(context->byteCount) & 63;
    context->byteCount += size;
    if (position != 0) {
        uint32_t room = 64 - position;
        if (size < room) {
            memcpy(context->buffer + position, data, size);
            return;
        }
        memcpy(context->buffer + position, data, room);
        CompressBlocks(context->state, context->buffer, 1);
        data += room;
        size -= room;
    }
    if (size >= 64) {
        uint32_t whole = size / 64;
        CompressBlocks(context->state, data, whole);
        data += static_cast<size_t>(whole) * 64;
        size -= whole * 64;
    }
    if (size != 0)
        memcpy(context->buffer, data, size);
}

void Sha256Final(Sha256Context *context, uint8_t *digest) {
    uint64_t bitLength = context->byteCount << 3;
    uint32_t position = static_cast<uint32_t>(context->byteCount) & 63;
    context->buffer[position++] = 0x80;
    if (position > 56) {
        memset(context->buffer + position, 0, 64 - position);
        CompressBlocks(context->state, context->buffer, 1);
        position = 0;
    }
    memset(context->buffer + position, 0, 56 - position);
    StoreBe32(context->buffer + 56, static_cast<uint32_t>(bitLength >> 32));
    StoreBe32(context->buffer + 60, static_cast<uint32_t>(bitLength));
    CompressBlocks(context->state, context->buffer, 1);
    for (int i = 0; i < 8; ++i)
        StoreBe32(digest + 4 * i, context->state[i]);
    Sha256Init(context);
}

}  // namespace veskrd
