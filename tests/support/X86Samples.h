// X86Samples.h -- real x86-64 machine code for tests: this machine's own
// executables and shared libraries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace vesktest {

// Exactly bytes of x86-64 ELF files from /usr/bin and /usr/lib/x86_64-linux-gnu,
// taken alternately from both in sorted order and concatenated; the same
// machine gives the same bytes. Empty when no such file is found.
std::vector<uint8_t> MachineX86Code(size_t bytes);

}  // namespace vesktest
