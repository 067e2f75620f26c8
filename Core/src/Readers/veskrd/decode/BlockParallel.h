// BlockParallel.h -- an LZMA2 or BZip2 stream decoded block by block on
// several threads, its output delivered in order.
//
// Both formats cut their data into blocks that decode on their own: LZMA2
// blocks start with a chunk that resets the dictionary (multi-threaded
// encoders write one per block), and every BZip2 block is its own transform
// with its own CRC. Worker threads decode blocks ahead, each into a buffer
// of its own taken from the host on the calling thread; the reader receives
// the blocks' bytes in order. How many blocks are in flight is bounded by
// the threads granted and by what the host's allocator gives: the first
// block's buffers are taken when the stream opens (without them the caller
// decodes on one thread, as before), further ones only while the host
// grants them.
//
// The result is that of a decode on one thread: the same bytes, and the
// same status where a block is damaged. LZMA2 blocks are located exactly
// from the chunk headers. BZip2 blocks are located by their 48-bit
// signature, which may also occur inside data: a block decoded from such a
// false start is never used, since the calling thread walks the stream from
// its first block and takes a worker's block only when it starts exactly
// where the previous one ended and matches its CRC; any block it has no
// good worker result for, it decodes itself. The stream CRCs are checked on
// the calling thread, in order.
//
// Threads are made on the first read after open or after a pause and joined
// by PauseBlockStream and CloseBlockStream; they call nothing of the host's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "FolderPipeline.h"

namespace veskrd {

struct BlockStream;

// Where the coder's packed stream is: read from input at position, or held
// in memory at span; size bytes either way.
struct BlockSource {
    HostStream *input;
    uint64_t position;
    const uint8_t *span;
    uint64_t size;
};

// Sets up the block-parallel decode of one LZMA2 (kMethodLzma2) or BZip2
// coder of outputSize bytes. With decodeAhead, an LZMA stream or an LZMA2
// stream without independent blocks of a few MiB or more is decoded ahead
// by one worker while the caller takes the pieces before (for a folder read
// from its start to its end: a pause between reads joins the worker). Ok
// with *stream null when the stream does not qualify (one thread granted,
// fewer than two blocks, a damaged chunk walk, or its first block's buffers
// refused): the caller then decodes as usual.
// OutOfMemory or DataError only where a decode on one thread would report
// the same (reading the input failed: DataError).
[[nodiscard]] FolderResult OpenBlockStream(const DecodeContext &context, uint64_t methodId,
                                           const uint8_t *properties, uint32_t propertiesSize,
                                           const BlockSource &source, uint64_t outputSize, bool decodeAhead,
                                           BlockStream **stream);

// Fills base[*pos, size) with the next bytes, advancing *pos; *finished is
// set once all outputSize bytes are delivered and the stream has ended.
[[nodiscard]] FolderResult ReadBlockStream(BlockStream *stream, uint8_t *base, size_t size, size_t *pos,
                                           bool *finished);

// The next bytes where they lie, at most want of them: *data and *got, valid
// until the next call. *got is 0 for the stream's last piece, which
// ReadBlockStream then gives (with the checks of the stream's end).
[[nodiscard]] FolderResult ReadBlockStreamInPlace(BlockStream *stream, size_t want, const uint8_t **data,
                                                  size_t *got);

// Joins the worker threads; blocks they had not started stay queued for the
// next read.
void PauseBlockStream(BlockStream *stream);

// Joins the threads and releases everything; accepts null.
void CloseBlockStream(BlockStream *stream);

}  // namespace veskrd
