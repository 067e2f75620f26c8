// MethodNames.h -- a folder's coders as a short line of text, for hosts that
// show how an entry is stored.
//
// The coders are named in decode order, starting at the packed side: each
// coder comes after the coders whose output it reads, so "7zAES LZMA:16" is
// decrypted, then unpacked, and "LZMA2:24 BCJ" unpacked, then converted. A
// coder of several inputs has the coders feeding them named from its last
// input to its first: a BCJ2 folder with LZMA streams for jumps, calls and
// the main stream reads "LZMA:20 LZMA:20 LZMA2:24 BCJ2".
// Names are separated by one space. Each coder is written as its row of the
// method registry (decode/MethodRegistry.cpp) says:
//
//   Copy, BCJ, BCJ2, PPC, IA64, ARM, ARMT, SPARC, ARM64, RISCV, SWAP2,
//   SWAP4, Deflate, Deflate64, BZip2, LZ5, Lizard, 7zAES
//                                  the name alone (filter start offsets and
//                                  key-derivation settings are not shown;
//                                  LZ5 and Lizard are named though the
//                                  reader does not decode them)
//   LZMA:d, LZMA2:d                d is the dictionary size: the exponent when
//                                  it is a power of two ("LZMA:24" is 16 MiB),
//                                  else a number of MiB with "m", of KiB with
//                                  "k", or of bytes with "b", whichever divides
//                                  it exactly first ("LZMA2:3m", "LZMA:1536k")
//   PPMd:oN:M                      model order N and memory M, always with the
//                                  m/k/b suffix ("PPMd:o6:16m")
//   Delta:N                        the distance N (1 to 256)
//   LZ4:L                          the level L its writer stored (the third
//                                  of five property bytes: "LZ4:3")
//   any other method               its id bytes in upper-case hexadecimal
//                                  ("04F71101"), at least two digits
//
// A method whose properties do not have the expected length is written by
// its name alone. Folders of more coders than any real archive has (above
// kMaxOrderedCoders) are named in header order instead.
#pragma once

#include <stdint.h>

#include "../ground/FolderModel.h"

namespace veskrd {

constexpr uint32_t kMaxOrderedCoders = 32;

// Writes the text for folder into out (no terminator) when out is not null,
// at most capacity bytes; returns the full length of the text either way.
[[nodiscard]] uint32_t FormatFolderMethods(const Folder *folder, char *out, uint32_t capacity);

}  // namespace veskrd
