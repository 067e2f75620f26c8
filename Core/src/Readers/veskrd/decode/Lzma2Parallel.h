// Lzma2Parallel.h -- one LZMA2 stream decoded on several threads, block by
// block.
//
// Multi-threaded encoders cut their input into blocks and start each block
// with a chunk that resets the dictionary (control byte 1, or 0xE0 and up):
// nothing before such a chunk is ever referred to again, so each block can
// be decoded on its own into its place in the output. The blocks are found
// from the chunk headers alone, whose sizes lead from one header to the
// next.
//
// The parallel decode is an optimisation only: whenever it cannot finish
// with every block checked (a damaged or truncated block, a refused block of
// memory, a thread that cannot be made) it reports so and the caller decodes
// the folder as usual, which gives the status a decode on one thread gives.
// Threads: every block they use comes from the host on the calling thread
// before they start and goes back after they are joined; they call nothing
// of the host's.
#pragma once

#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "../ground/FolderModel.h"
#include "FolderSource.h"

namespace veskrd {

// Where a block starts: its first chunk header in the packed stream, its
// first byte in the output.
struct Lzma2Block {
    uint64_t packedOffset;
    uint64_t unpackedOffset;
};

// Walks the chunk headers of the LZMA2 stream in packed[0, packedSize).
// Returns the number of blocks (runs of chunks that each start with a
// dictionary reset), writing the first min(count, capacity) of them to
// blocks; 0 when the walk does not end exactly at the stream's last byte
// with its end byte, the first chunk does not reset the dictionary, a header
// is malformed, or the unpacked sizes do not add up to unpackSize.
[[nodiscard]] uint32_t ScanLzma2Blocks(const uint8_t *packed, uint64_t packedSize, uint64_t unpackSize,
                                       Lzma2Block *blocks, uint32_t capacity);

// Decodes the LZMA2 stream (dictionary property byte `property`) into
// output[0, outputSize) on up to threads threads (the calling one
// included). True when every block decoded and checked; false when the
// stream has fewer than two blocks or anything failed: output is then
// undefined and the caller decodes on one thread. host is used only on the
// calling thread.
[[nodiscard]] bool DecodeLzma2Parallel(HostContext *host, uint8_t property, const uint8_t *packed,
                                       uint64_t packedSize, uint8_t *output, uint64_t outputSize, uint32_t threads);

// The folder-pipeline hook for memory mode: when context.decodeThreads is
// above 1, the folder is an LZMA2 coder reading one packed stream held in
// memory, alone or below a chain of in-place filters (branch converters,
// Delta), and DecodeLzma2Parallel and the filters succeed, the folder is in
// output and the result is true. Otherwise false and nothing is decided:
// the caller decodes as usual.
[[nodiscard]] bool DecodeFolderLzma2Parallel(const DecodeContext &context, const Folder *folder,
                                             const PackedSource &packed, uint8_t *output, uint64_t outputSize);

// Whether the hook above may decode the folder, from its coders alone:
// threads, and LZMA2 alone or below in-place filters. Such a folder needs
// its packed stream held whole in memory for that.
[[nodiscard]] bool Lzma2ParallelMayApply(const DecodeContext &context, const Folder *folder, uint64_t outputSize);

}  // namespace veskrd
