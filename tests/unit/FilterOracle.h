// FilterOracle.h -- liblzma's filters as the oracle for the branch converter
// and Delta tests, and the table of converters they run over.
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

#include "BranchSamples.h"
#include "CoderHarness.h"
#include "decode/BranchConverters.h"
#include "decode/MethodRegistry.h"

namespace vesktest {

using Bytes = std::vector<uint8_t>;

// filter applied by liblzma's encoder to data; options as lzma_filter takes
// them (null for the defaults).
inline Bytes LiblzmaFiltered(lzma_vli filter, void *options, const Bytes &data) {
    return LiblzmaFilteredThrough(filter, options, LZMA_FILTER_LZMA2, data, 65536, data.size() + 1);
}

inline Bytes LiblzmaBranchFiltered(lzma_vli filter, uint32_t startOffset, const Bytes &data) {
    lzma_options_bcj bcj{};
    bcj.start_offset = startOffset;
    return LiblzmaFiltered(filter, &bcj, data);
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
    return PlantedData(f.plant, size, seed, every);
}

}  // namespace vesktest
