// Xxh32.cpp -- the 32-bit xxHash (see Xxh32.h).
#include "Xxh32.h"

#include <string.h>

#include "../ground/HostServices.h"

namespace veskrd {
namespace {

constexpr uint32_t kPrime1 = 0x9E3779B1u;
constexpr uint32_t kPrime2 = 0x85EBCA77u;
constexpr uint32_t kPrime3 = 0xC2B2AE3Du;
constexpr uint32_t kPrime4 = 0x27D4EB2Fu;
constexpr uint32_t kPrime5 = 0x165667B1u;

inline uint32_t Rotl(uint32_t v, int r) { return (v << r) | (v >> (32 - r)); }

inline uint32_t Round(uint32_t acc, uint32_t lane) { return Rotl(acc + lane * kPrime2, 13) * kPrime1; }

// Keeps v in a general register. Without it compilers turn the four lanes
// into one vector, and without a vector 32-bit multiply (SSE2 has none)
// that is several times slower than four scalar multiplies.
inline void InRegister(uint32_t &v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#else
    (void)v;
#endif
}

// Runs whole stripes of data through the lanes; returns the bytes used.
size_t Stripes(uint32_t *lanes, const uint8_t *data, size_t size) {
    uint32_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    const uint8_t *p = data;
    const uint8_t *end = data + (size & ~size_t{15});
    while (p != end) {
        a = Round(a, LoadLe32(p));
        b = Round(b, LoadLe32(p + 4));
        c = Round(c, LoadLe32(p + 8));
        d = Round(d, LoadLe32(p + 12));
        InRegister(a);
        InRegister(b);
        InRegister(c);
        InRegister(d);
        p += 16;
    }
    lanes[0] = a;
    lanes[1] = b;
    lanes[2] = c;
    lanes[3] = d;
    return static_cast<size_t>(p - data);
}

// The lanes (or the seed, for input under one stripe), the length and the
// last bytes, mixed.
uint32_t Finish(const uint32_t *lanes, uint32_t seed, uint64_t total, const uint8_t *tail, size_t tailSize) {
    uint32_t h = total >= 16 ? Rotl(lanes[0], 1) + Rotl(lanes[1], 7) + Rotl(lanes[2], 12) + Rotl(lanes[3], 18)
                             : seed + kPrime5;
    h += static_cast<uint32_t>(total);
    size_t i = 0;
    for (; i + 4 <= tailSize; i += 4)
        h = Rotl(h + LoadLe32(tail + i) * kPrime3, 17) * kPrime4;
    for (; i < tailSize; ++i)
        h = Rotl(h + tail[i] * kPrime5, 11) * kPrime1;
    h ^= h >> 15;
    h *= kPrime2;
    h ^= h >> 13;
    h *= kPrime3;
    h ^= h >> 16;
    return h;
}

void InitLanes(uint32_t *lanes, uint32_t seed) {
    lanes[0] = seed + kPrime1 + kPrime2;
    lanes[1] = seed + kPrime2;
    lanes[2] = seed;
    lanes[3] = seed - kPrime1;
}

}  // namespace

void Xxh32Init(Xxh32State *state, uint32_t seed) {
    InitLanes(state->lanes, seed);
    state->total = 0;
    state->seed = seed;
    state->pending = 0;
}

void Xxh32Update(Xxh32State *state, const uint8_t *data, size_t size) {
    if (size == 0)
        return;
    state->total += size;
    if (state->pending != 0) {
        const size_t n = size < 16 - state->pending ? size : 16 - state->pending;
        memcpy(state->stripe + state->pending, data, n);
        state->pending += static_cast<uint32_t>(n);
        data += n;
        size -= n;
        if (state->pending < 16)
            return;
        Stripes(state->lanes, state->stripe, 16);
        state->pending = 0;
    }
    const size_t used = Stripes(state->lanes, data, size);
    memcpy(state->stripe, data + used, size - used);
    state->pending = static_cast<uint32_t>(size - used);
}

uint32_t Xxh32Digest(const Xxh32State *state) {
    return Finish(state->lanes, state->seed, state->total, state->stripe, state->pending);
}

uint32_t Xxh32(const uint8_t *data, size_t size, uint32_t seed) {
    uint32_t lanes[4];
    InitLanes(lanes, seed);
    const size_t used = Stripes(lanes, data, size);
    return Finish(lanes, seed, size, data + used, size - used);
}

}  // namespace veskrd
