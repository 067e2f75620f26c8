// PpmdEncoder.h -- a PPMd (variant H, 7z's range coder) encoder for tests:
// the model of the plug-in's decoder driven the other way, with the range
// encoder of the format (64-bit Low, a carry cache, five flush steps).
// bsdtar, which reads these streams, is the judge from outside.
#pragma once

#include <cstdint>
#include <vector>

namespace vesktest {

struct PpmdEncoded {
    std::vector<uint8_t> stream;
    uint32_t restarts = 0;  // how often the model ran out of memory
};

// The five property bytes for order and memory size.
std::vector<uint8_t> PpmdProperties(uint32_t order, uint32_t memorySize);

// data encoded at order (2..64) with memorySize bytes of model memory.
PpmdEncoded PpmdEncode(const std::vector<uint8_t> &data, uint32_t order, uint32_t memorySize);

}  // namespace vesktest
