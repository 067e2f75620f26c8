// FolderPipeline.h -- decodes a folder: builds its graph from the coders,
// bind pairs and packed streams, and runs it.
//
// A folder is a tree: the coder whose output no bind pair consumes gives the
// folder's output; each input of a coder is either a packed stream or the
// output of another coder. Every single-stream coder sits behind the
// StreamCoder interface and is made from its row of the method registry
// (MethodRegistry.h); BCJ2, the one four-input coder, has a node kind of its
// own. Data is pulled from the
// root: each coder node reads its input through a bounded feed buffer that
// its source fills, so no stream is ever held whole unless it already is.
//
// Packed streams come either from one block in memory (all the folder's
// packed streams back to back) or, for packed data too large for one block
// and for sequential extraction, straight from the archive input in pieces.
// A Copy or 7zAES coder fed by a packed stream in memory does not run as a
// coder: the stream is used where it lies (7zAES decrypts it in place
// first); a Copy coder fed from the input reads into its target directly.
//
// Memory mode writes the folder's output into the caller's buffer, which the
// root coder uses as its window (linear output); spill mode hands the output
// in transfer-sized pieces to the context's spill stream.
#pragma once

#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "../ground/FolderModel.h"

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

// Ok when the pipeline can decode the folder; otherwise Unsupported, or
// PasswordError for a 7zAES coder 0 with stream counts other than 1 and 1.
[[nodiscard]] FolderResult CheckFolderSupported(const Folder *folder);

// Sum of the first p packed sizes (wrapping).
[[nodiscard]] uint64_t PackedStreamOffset(const uint64_t *packSizes, uint32_t p);

// Where a folder's packed streams are.
struct PackedSource {
    const uint64_t *packSizes;  // the folder's own run of packed sizes
    uint8_t *block;             // all of them back to back in memory (7zAES decrypts in place), unless
    HostStream *input;          //   this is set: then they are read from it in pieces,
    uint64_t position;          //   packed stream 0 starting at this offset
};

// Decodes the folder into output, exactly outputSize bytes (the folder's
// unpack size). The root coder may use output as its window.
[[nodiscard]] FolderResult DecodeFolderIntoMemory(const DecodeContext &context, const Folder *folder,
                                                  const PackedSource &packed, uint8_t *output, uint64_t outputSize);

// What a spill-mode run delivered to the spill stream.
struct SpillResult {
    uint32_t crc;      // CRC-32 of all bytes written
    uint64_t written;  // number of bytes written
};

// Decodes the folder (folderUnpackSize bytes) to context.spillStream from its
// start, in pieces of at most transferSize bytes staged in transfer.
[[nodiscard]] FolderResult DecodeFolderIntoSpill(const DecodeContext &context, const Folder *folder,
                                                 const PackedSource &packed, uint64_t folderUnpackSize,
                                                 uint8_t *transfer, uint32_t transferSize, SpillResult *result);

// A whole small folder whose packed streams are in memory, into output: the
// form the header reader uses for encoded headers.
[[nodiscard]] FolderResult DecodeFolderBlock(const DecodeContext &context, const Folder *folder,
                                             const uint64_t *packSizes, uint8_t *packed, uint8_t *output,
                                             uint64_t outputSize);

// ---- A folder decoded on demand ----
//
// The pipeline kept between calls: each read continues where the last one
// stopped. Packed data is read from the input in pieces; the output comes
// through a transfer buffer of kFolderStreamPiece bytes the stream owns.
// Memory is the coders' windows and the pipeline's fixed buffers, whatever
// the folder's size.

struct FolderStream;

constexpr uint32_t kFolderStreamPiece = 0x10000;

// Builds the pipeline for the folder (folderUnpackSize bytes in all); the
// packed source must name an input. *stream is null on failure.
[[nodiscard]] FolderResult OpenFolderStream(const DecodeContext &context, const Folder *folder,
                                            const PackedSource &packed, uint64_t folderUnpackSize,
                                            FolderStream **stream);

// The next min(want, kFolderStreamPiece) bytes of the folder's output, at
// *data (valid until the next call). Fewer only at the folder's end.
[[nodiscard]] FolderResult ReadFolderStream(FolderStream *stream, uint64_t want, const uint8_t **data,
                                            uint32_t *got);

// Bytes delivered so far, and the CRC-32 of all of them.
[[nodiscard]] uint64_t FolderStreamPosition(const FolderStream *stream);
[[nodiscard]] uint32_t FolderStreamCrc(const FolderStream *stream);

// The input may have been moved since the last read: the next one seeks.
void FolderStreamInputMoved(FolderStream *stream);

// Joins the threads a block-parallel coder of the stream runs (they start
// again on the next read); accepts null. Called before the reader returns
// to its host, which sees no thread of the reader's between calls.
void PauseFolderStream(FolderStream *stream);

// Releases everything the stream holds; accepts null.
void CloseFolderStream(FolderStream *stream);

}  // namespace veskrd
