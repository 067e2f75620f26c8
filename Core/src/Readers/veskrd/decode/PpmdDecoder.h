// PpmdDecoder.h -- the PPMd coder (method 0x030401, variant H with the
// range coder 7z uses) behind the StreamCoder interface.
//
// Properties: five bytes, the model order (2..64) and the model memory size
// M (little-endian u32, kPpmdMinMemory..kPpmdMaxMemory, see PpmdModel.h).
// Other lengths or values are a data error. The model memory is one block
// of exactly M bytes from the host, taken when the coder is created (none
// for an output size of 0); a refusal is OutOfMemory.
//
// The stream carries no end marker: the coder produces exactly the coder's
// output size and then ends. Checks, each a data error: a first byte other
// than 0, a coded value outside its total, an escape below the order-0
// context, input that ends before the output does, and a final range-coder
// state other than the one the encoder's flush leaves (code 0).
//
// Input in pieces: a symbol reads at most kPpmdMaxSymbolInput bytes, so
// while more input may follow, the coder decodes only while that many are
// at hand and otherwise returns Ok without progress, asking for more. Output
// may come in pieces of any size; the coder keeps no window.
#pragma once

#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

// Each range-coder step normalises with at most 3 bytes (the range stays at
// least 2^24 / 2^17 before it), and a symbol takes one step per context it
// visits: at most 65.
constexpr uint32_t kPpmdMaxSymbolInput = 3 * (64 + 1);

[[nodiscard]] CoderResult CreatePpmdCoder(const CoderSetup &setup, StreamCoder **coder);

// The most bytes the coder holds: its state, and the model memory of the
// properties unless the output is empty (0 for properties it refuses).
// Output in pieces or not, the model is the same.
[[nodiscard]] uint64_t PpmdCoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize);

// How many times the model of a coder made by CreatePpmdCoder ran out of
// memory and restarted (for tests and benchmarks).
[[nodiscard]] uint32_t PpmdCoderRestarts(const StreamCoder *coder);

}  // namespace veskrd
