// BasicCoders.h -- Copy and 7zAES behind the StreamCoder interface.
#pragma once

#include "../ground/DecodeContext.h"
#include "StreamCoder.h"

namespace veskrd {

// Copy: the input as it is, exactly outputSize bytes.
[[nodiscard]] CoderResult CreateCopyCoder(const CoderSetup &setup, StreamCoder **coder);

// 7zAES: AES-256-CBC with the key derived from the context's password (or
// taken from its key cache). The output is the first outputSize decrypted
// bytes; the input is whole blocks. Properties it does not accept give
// DataError. The key schedule lives in the coder and is wiped at destroy.
[[nodiscard]] CoderResult CreateAesCoder(const CoderSetup &setup, const DecodeContext &context,
                                         StreamCoder **coder);

}  // namespace veskrd
