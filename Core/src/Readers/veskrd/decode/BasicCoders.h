// BasicCoders.h -- the coders that keep the size of their stream: Copy,
// 7zAES and the x86 branch converter, behind the StreamCoder interface.
#pragma once

#include "StreamCoder.h"

namespace veskrd {

// Copy: the input as it is, exactly outputSize bytes.
[[nodiscard]] CoderResult CreateCopyCoder(const CoderSetup &setup, StreamCoder **coder);

// 7zAES: AES-256-CBC with the key derived from setup.decode's password (or
// taken from its key cache). The output is the first outputSize decrypted
// bytes; the input is whole blocks. Properties it does not accept give
// DataError. The key schedule lives in the coder and is wiped at destroy.
[[nodiscard]] CoderResult CreateAesCoder(const CoderSetup &setup, StreamCoder **coder);

// The x86 branch converter (BCJ), in pieces: the bytes after the last
// complete instruction are carried into the next piece; the last bytes of
// the stream go out unconverted.
[[nodiscard]] CoderResult CreateX86Coder(const CoderSetup &setup, StreamCoder **coder);

}  // namespace veskrd
