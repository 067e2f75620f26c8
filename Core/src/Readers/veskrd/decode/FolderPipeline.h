// FolderPipeline.h -- decodes a folder: builds its graph from the coders,
// bind pairs and packed streams, and runs it.
//
// A folder is a tree: the coder whose output no bind pair consumes gives the
// folder's output; each input of a coder is either a packed stream or the
// output of another coder. Every coder sits behind the StreamCoder interface
// and is made from its row of the method registry (MethodRegistry.h); BCJ2
// is a coder of four inputs. Data is pulled from the root: each coder node
// reads each of its inputs through a bounded feed buffer that the input's
// source fills, so no stream is ever held whole unless it already is.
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
#include "FolderSource.h"

namespace veskrd {

// Ok when the pipeline can decode the folder; otherwise Unsupported, or
// PasswordError for a 7zAES coder 0 with stream counts other than 1 and 1.
[[nodiscard]] FolderResult CheckFolderSupported(const Folder *folder);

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
