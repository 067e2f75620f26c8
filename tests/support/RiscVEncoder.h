// RiscVEncoder.h -- the RISC-V branch filter's encoder for tests (Debian's
// liblzma has none): JAL x1/x5 and AUIPC pairs to absolute addresses, and
// AUIPC x2 words that would look converted into their disguised form, with
// the scan steps the decoder takes, so that the decoder gives back the input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vesktest {

// The stored form of code as the filter writes it, for start offset start
// (even). The last bytes where fewer than 8 remain are left as they are.
std::vector<uint8_t> RiscVEncode(const std::vector<uint8_t> &code, uint32_t start = 0);

}  // namespace vesktest
