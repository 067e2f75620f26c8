// FolderSource.h -- what every folder decoder shares: where a folder's
// packed streams are, and what a run reports. Apart from FolderPipeline.h so
// that the decoders the pipeline calls (the parallel LZMA2 and block
// decoders) include this and not the pipeline.
#pragma once

#include <stdint.h>

#include "../ground/HostServices.h"

namespace veskrd {

// What a folder run reports. The archive layer takes it as an ArchiveResult
// (FromFolderResult); the interface maps it to host statuses (FolderStatus).
enum class FolderResult : uint8_t {
    Ok,
    OutOfMemory,      // the host refused a block (2)
    DataError,        // damaged data, or sizes that do not fit together (4)
    PasswordError,    // a coder behind 7zAES failed: most likely the wrong key (8)
    SpillWriteError,  // the spill stream refused a write (15)
    Unsupported,      // a method or a graph this reader does not decode (43)
    Cancelled,        // the host's progress callback asked to stop (50)
};

// The host status for a result: 0, 2, 4, 8, 15, 43 or 50.
[[nodiscard]] int32_t FolderStatus(FolderResult result);

// Sum of the first p packed sizes (wrapping).
[[nodiscard]] uint64_t PackedStreamOffset(const uint64_t *packSizes, uint32_t p);

// Where a folder's packed streams are.
struct PackedSource {
    const uint64_t *packSizes;  // the folder's own run of packed sizes
    uint8_t *block;             // all of them back to back in memory (7zAES decrypts in place), unless
    HostStream *input;          //   this is set: then they are read from it in pieces,
    uint64_t position;          //   packed stream 0 starting at this offset
};

}  // namespace veskrd
