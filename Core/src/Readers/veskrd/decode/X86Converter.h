// X86Converter.h -- the x86 branch converter (BCJ, method 0x03030103).
#pragma once

#include <stdint.h>

namespace veskrd {

// Converts the absolute CALL/JMP targets in buffer back to relative ones, in
// place, with the opcode search the CPU-feature selector picked.
// startPosition is the stream position of buffer[0]; *state carries
// the converter's prevMask from one piece to the next (0 at the start).
// Returns the position up to which the buffer is final; the bytes after it
// must be presented again at the start of the next piece.
uint64_t ConvertX86Branches(uint8_t *buffer, uint64_t size, uint32_t startPosition, uint32_t *state);

// The same conversion with the portable word-at-a-time search, the one the
// selector falls back to; it exists so tests run that search on every
// machine.
uint64_t ConvertX86BranchesPortable(uint8_t *buffer, uint64_t size, uint32_t startPosition, uint32_t *state);

// The name of the search ConvertX86Branches uses ("sse2" or "portable").
[[nodiscard]] const char *X86SearchInUse();

}  // namespace veskrd
