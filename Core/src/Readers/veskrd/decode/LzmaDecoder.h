// LzmaDecoder.h -- the LZMA coder (method 0x030101).
#pragma once

#include <stdint.h>

struct ArchiveHandle;  // the state of one open archive (interface/ArchiveHandle.h)

namespace veskrd {

struct Coder;
struct SpillWriter;

// Decodes one LZMA packed stream. In memory mode (spill null) the output goes
// to target, which must take exactly targetSize bytes. In spill mode (spill
// non-null) the folder's output of folderUnpackSize bytes is produced in
// pieces of at most targetSize bytes into target and handed to the spill
// writer piece by piece.
// Returns 0, 1 (data error), E_FAIL_ (properties not accepted),
// E_OUTOFMEMORY_, or StatusTempStreamError (the spill stream refused a write).
[[nodiscard]] int32_t DecodeLzmaCoder(ArchiveHandle *handle, const Coder *coder, const uint8_t *input,
                                      uint64_t inputSize, uint64_t folderUnpackSize, uint8_t *target,
                                      uint64_t targetSize, SpillWriter *spill);

}  // namespace veskrd
