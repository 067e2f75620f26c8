// FilterOracle.h -- liblzma's filters as the oracle for the branch converter
// and Delta tests, and random data with planted instructions.
//
// liblzma applies a filter only inside a raw chain that ends in LZMA1 or
// LZMA2, so the filtered bytes are obtained by encoding [filter, LZMA2] and
// decoding the LZMA2 layer alone: what comes out is exactly what the filter
// wrote.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "TestBytes.h"
#include "decode/BranchConverters.h"
#include "ground/FolderModel.h"

namespace vesktest {

using Bytes = std::vector<uint8_t>;

// filter applied by liblzma's encoder to data; options as lzma_filter takes
// them (null for the defaults).
inline Bytes LiblzmaFiltered(lzma_vli filter, void *options, const Bytes &data) {
    lzma_options_lzma lz;
    lzma_lzma_preset(&lz, 0);
    lzma_filter chain[3] = {{filter, options}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, chain), LZMA_OK);
    Bytes packed(data.size() + data.size() / 2 + 65536);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = packed.data();
    s.avail_out = packed.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    packed.resize(s.total_out);
    lzma_end(&s);

    lzma_filter lzma2[2] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_decoder(&s, lzma2), LZMA_OK);
    Bytes filtered(data.size() + 1);
    s.next_in = packed.data();
    s.avail_in = packed.size();
    s.next_out = filtered.data();
    s.avail_out = filtered.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    EXPECT_TRUE(r == LZMA_STREAM_END || r == LZMA_OK);
    EXPECT_EQ(s.total_out, data.size());
    filtered.resize(s.total_out);
    lzma_end(&s);
    return filtered;
}

inline Bytes LiblzmaBranchFiltered(lzma_vli filter, uint32_t startOffset, const Bytes &data) {
    lzma_options_bcj bcj{};
    bcj.start_offset = startOffset;
    return LiblzmaFiltered(filter, &bcj, data);
}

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

using ConvertFn = size_t (*)(uint8_t *data, size_t size, uint32_t position);

struct BranchFilter {
    const char *name;
    uint64_t methodId;
    uint64_t shortId;
    lzma_vli lzmaFilter;
    ConvertFn convert;
    ConvertFn portable;
    Planter plant;
    size_t instruction;  // bytes in one instruction (the longest tail kept back is one less)
};

inline void PrintTo(const BranchFilter &f, std::ostream *os) { *os << f.name; }

inline const std::vector<BranchFilter> &BranchFilters() {
    using namespace veskrd;
    static const std::vector<BranchFilter> filters = {
        {"PowerPc", kMethodPowerPc, kMethodPowerPcShort, LZMA_FILTER_POWERPC, ConvertPowerPcBranches,
         ConvertPowerPcBranchesPortable, PlantPowerPc, 4},
        {"Ia64", kMethodIa64, kMethodIa64Short, LZMA_FILTER_IA64, ConvertIa64Branches, ConvertIa64Branches,
         PlantIa64, 16},
        {"Arm", kMethodArm, kMethodArmShort, LZMA_FILTER_ARM, ConvertArmBranches, ConvertArmBranchesPortable,
         PlantArm, 4},
        {"ArmThumb", kMethodArmThumb, kMethodArmThumbShort, LZMA_FILTER_ARMTHUMB, ConvertArmThumbBranches,
         ConvertArmThumbBranchesPortable, PlantThumb, 4},
        {"Sparc", kMethodSparc, kMethodSparcShort, LZMA_FILTER_SPARC, ConvertSparcBranches,
         ConvertSparcBranchesPortable, PlantSparc, 4},
        {"Arm64", kMethodArm64, kMethodArm64, LZMA_FILTER_ARM64, ConvertArm64Branches, ConvertArm64BranchesPortable,
         PlantArm64, 4},
    };
    return filters;
}

// Random bytes with the filter's instructions planted at one in `every`
// positions.
inline Bytes PlantedData(const BranchFilter &f, size_t size, uint32_t seed, uint32_t every) {
    Bytes d = RandomBytes(size, seed);
    std::mt19937 g(seed ^ 0x9E3779B9u);
    f.plant(d, g, every);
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
