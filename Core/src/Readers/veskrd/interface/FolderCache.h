// FolderCache.h -- the one folder an open archive keeps unpacked.
//
// States:
//   empty   buffer null (folder any; a spill stream left by an earlier
//           failure may still be open until the next fill or close)
//   memory  folder f's whole output in buffer, bufferSize bytes
//   spill   buffer is the 64 KiB transfer buffer; folder f's whole output is
//           in spillStream from offset 0
// Operations: Fill brings a folder in (from the archive input through the
// folder pipeline), Slice writes one file's bytes to a sink, Drop empties
// the cache (releasing the buffer and the spill stream), Forget empties it
// for a file without data (the spill stream stays).
#pragma once

#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "../ground/HostServices.h"

namespace veskrd {

struct ArchiveDatabase;

// The piece a spilled folder is copied through.
constexpr uint32_t kTransferBufferSize = 0x10000;

// The archive's bytes: the stream positioned for each read, and its size.
struct ArchiveInput {
    HostStream *stream;
    uint64_t size;
};

struct FolderCache {
    int32_t folder;           // the folder held or last filled; -1 for none
    uint8_t *buffer;
    uint32_t bufferSize;
    int32_t spillMode;        // 1 in the spill state (and after a failed spill fill)
    HostStream *spillStream;
    // The CRC-32 of the whole memory buffer, when the fill computed it for
    // the folder's own CRC: a file that covers the whole folder is checked
    // against it instead of a second pass over the same bytes.
    bool wholeCrcKnown;
    uint32_t wholeCrc;
};

enum class FolderCacheState : uint8_t { Empty, Memory, Spill };

void InitFolderCache(FolderCache *cache);
[[nodiscard]] FolderCacheState CacheState(const FolderCache &cache);
// A request for a file of folder f is served without unpacking.
[[nodiscard]] bool CacheHolds(const FolderCache &cache, uint32_t f);

// Releases the buffer and the spill stream.
void DropFolderCache(FolderCache *cache, HostContext *host);
// Releases the buffer and forgets the folder; the spill mode and stream stay.
void ForgetFolder(FolderCache *cache, HostContext *host);

// Unpacks folder f of db, read from input, into the cache (memory, or spill
// when the folder is too large or its buffer is refused; the spill stream
// comes from context.host) and checks the folder CRC. Returns a host
// status; the cache may be left half-filled on failure (the caller drops
// it).
[[nodiscard]] int32_t FillFolderCache(FolderCache *cache, const ArchiveDatabase *db, ArchiveInput input,
                                      DecodeContext context, uint32_t f);

// The size of the output held (memory: bufferSize; spill: the folder's size).
[[nodiscard]] uint64_t CachedSize(const FolderCache &cache, uint64_t folderSize);

// Writes size bytes from offset of the cached folder to sink: open, the
// bytes (memory: one write; spill: pieces of 64 KiB read back from the
// spill stream), close. In spill mode the bytes are checked against crc when
// crcDefined; a mismatch gives mismatchStatus. A refused sink write gives
// StatusWriteError. In spill mode every failure drops the cache. Files
// without data (no buffer) always get open, one write of 0 bytes, close.
[[nodiscard]] int32_t SliceToSink(FolderCache *cache, HostContext *host, uint64_t offset, uint64_t size,
                                  bool crcDefined, uint32_t crc, int32_t mismatchStatus, HostStream *sink);

}  // namespace veskrd
