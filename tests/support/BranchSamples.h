// BranchSamples.h -- random data with planted branch instructions, for the
// tests and benchmarks of the branch converters (no code for these machines
// is on this machine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "TestBytes.h"

namespace vesktest {

using Bytes = std::vector<uint8_t>;

// Plants the instruction a converter rewrites at about one in `every` of its
// aligned positions of data (random otherwise).
using Planter = void (*)(Bytes &data, std::mt19937 &gen, uint32_t every);

inline void PlantArm(Bytes &d, std::mt19937 &g, uint32_t every) {
    for (size_t i = 0; i + 4 <= d.size(); i += 4)
        if (g() % every == 0)
            d[i + 3] = 0xEB;
}

inline void PlantThumb(Bytes &d, std::mt19937 &g, uint32_t every) {
    for (size_t i = 0; i + 4 <= d.size(); i += 2) {
        if (g() % every == 0) {
            d[i + 1] = static_cast<uint8_t>(0xF0 | (g() & 7));
            d[i + 3] = static_cast<uint8_t>(0xF8 | (g() & 7));
            i += 2;
        }
    }
}

inline void PlantPowerPc(Bytes &d, std::mt19937 &g, uint32_t every) {
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
        if (g() % every == 0) {
            d[i] = static_cast<uint8_t>(0x48 | (g() & 3));
            d[i + 3] = static_cast<uint8_t>((d[i + 3] & 0xFC) | 1);
        }
    }
}

inline void PlantSparc(Bytes &d, std::mt19937 &g, uint32_t every) {
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
        if (g() % every == 0) {
            if (g() & 1) {
                d[i] = 0x40;
                d[i + 1] &= 0x3F;
            } else {
                d[i] = 0x7F;
                d[i + 1] |= 0xC0;
            }
        }
    }
}

inline void PlantArm64(Bytes &d, std::mt19937 &g, uint32_t every) {
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
        if (g() % every != 0)
            continue;
        uint32_t w;
        if (g() & 1) {
            w = 0x94000000u | (g() & 0x03FFFFFFu);  // BL
        } else {
            // ADRP with a page offset inside the converted range (and, one
            // time in eight, outside it, where it must stay as it is).
            uint32_t v = (g() & 0x3FFFFu) - 0x20000u;
            if (g() % 8 == 0)
                v = g();
            v &= 0x1FFFFFu;
            w = 0x90000000u | ((v & 3u) << 29) | ((v >> 2) << 5) | (g() & 0x1Fu);
        }
        std::memcpy(&d[i], &w, 4);  // little-endian host
    }
}

inline void PlantIa64(Bytes &d, std::mt19937 &g, uint32_t every) {
    static const uint8_t kTemplates[] = {0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x18, 0x19, 0x1C, 0x1D};
    for (size_t i = 0; i + 16 <= d.size(); i += 16) {
        if (g() % every != 0)
            continue;
        d[i] = static_cast<uint8_t>((d[i] & 0xE0) | kTemplates[g() % sizeof(kTemplates)]);
        for (uint32_t s = 0; s < 3; ++s) {
            if (g() % 3 == 0)
                continue;
            // Opcode 5 in slot bits 37..40, zeros in bits 9..11.
            const uint32_t base = 5 + 41 * s;
            auto setBit = [&](uint32_t bit, bool on) {
                uint8_t &b = d[i + bit / 8];
                b = static_cast<uint8_t>(on ? (b | (1u << (bit % 8))) : (b & ~(1u << (bit % 8))));
            };
            for (uint32_t k = 0; k < 4; ++k)
                setBit(base + 37 + k, (5u >> k) & 1);
            for (uint32_t k = 0; k < 3; ++k)
                setBit(base + 9 + k, false);
        }
    }
}

// Random bytes with plant's instructions at one in `every` positions.
inline Bytes PlantedData(Planter plant, size_t size, uint32_t seed, uint32_t every) {
    Bytes d = RandomBytes(size, seed);
    std::mt19937 g(seed ^ 0x9E3779B9u);
    plant(d, g, every);
    return d;
}

// Positions where a and b differ.
inline size_t CountDifferences(const Bytes &a, const Bytes &b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += a[i] != b[i];
    return n;
}

}  // namespace vesktest
