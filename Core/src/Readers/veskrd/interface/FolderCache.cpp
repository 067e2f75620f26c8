// FolderCache.cpp -- filling the folder cache and serving files from it.
#include "FolderCache.h"

#include "../archive/ArchiveDatabase.h"
#include "../ground/Crc32.h"
#include "../decode/FolderPipeline.h"
#include "../decode/Lzma2Parallel.h"

namespace veskrd {
namespace {

// Packed data this large cannot be one block (the host refuses 2 GiB and
// more): the pipeline reads it from the input in pieces.
constexpr uint64_t kLargestPackedBlock = 0x7FFFFFFF;

// Packed data larger than this is not read whole either, so that a folder
// held in memory costs its unpacked size and not its packed size on top
// (with threads, every worker holds a folder); smaller packed data is read
// in one go, which costs less than the pipeline's 64 KiB piece buffer. An
// LZMA2 folder that may be decoded block by block on several threads is
// read whole: its workers need all of it at hand.
constexpr uint64_t kLargestPackedReadWhole = 1u << 20;

}  // namespace

// Sets every field without releasing anything, so it fits a record that owns no buffer or stream
// yet; on a filled cache the pointers would be lost.
void InitFolderCache(FolderCache *cache) {
    cache->folder = -1;
    cache->buffer = nullptr;
    cache->wholeCrcKnown = false;
    cache->bufferSize = 0;
    cache->spillMode = 0;
    cache->spillStream = nullptr;
    cache->wholeCrc = 0;
}

// The buffer is tested before the mode because spillMode can still be 1 after a drop; without a
// buffer the cache is empty whatever the mode says.
FolderCacheState CacheState(const FolderCache &cache) {
    if (cache.buffer == nullptr)
        return FolderCacheState::Empty;
    return cache.spillMode == 1 ? FolderCacheState::Spill : FolderCacheState::Memory;
}

// The folder number alone proves nothing: DropFolderCache leaves it in place, so the buffer must
// be there too.
bool CacheHolds(const FolderCache &cache, uint32_t f) {
    return cache.buffer != nullptr && cache.folder == static_cast<int32_t>(f);
}

// The folder number, bufferSize and spillMode keep their old values; the null buffer is what marks
// the cache as empty.
void DropFolderCache(FolderCache *cache, HostContext *host) {
    HostRelease(host, cache->buffer);
    cache->buffer = nullptr;
    cache->wholeCrcKnown = false;
    if (cache->spillStream != nullptr) {
        StreamCloseAndDestroy(cache->spillStream);
        cache->spillStream = nullptr;
    }
}

void ForgetFolder(FolderCache *cache, HostContext *host) {
    HostRelease(host, cache->buffer);
    cache->folder = -1;
    cache->buffer = nullptr;
    cache->wholeCrcKnown = false;
    cache->bufferSize = 0;
}

// In spill mode bufferSize is only the transfer buffer's size, and PrepareEntryData's bounds check
// against it would refuse files lying further into the folder.
uint64_t CachedSize(const FolderCache &cache, uint64_t folderSize) {
    return cache.spillMode == 1 ? folderSize : static_cast<uint64_t>(cache.bufferSize);
}

int32_t FillFolderCache(FolderCache *cache, const ArchiveDatabase *db, ArchiveInput input, DecodeContext context,
                        uint32_t f) {
    HostContext *host = context.host;
    const Folder *folder = &db->folders[f];
    uint64_t unpackSize = GetFolderUnpackSize(folder);
    // A folder without packed streams (refused by the pipeline later) has no
    // position of its own.
    uint64_t packPos = folder->packedStreamCount != 0 ? GetPackStreamPosition(db, f, 0) : db->dataStartOffset;
    uint64_t packedSize = 0;
    if (GetFolderPackedSize(db, f, &packedSize) != 0)
        return StatusDataError;

    cache->folder = static_cast<int32_t>(f);
    cache->wholeCrcKnown = false;
    cache->spillMode = 0;
    DropFolderCache(cache, host);

    (void)StreamSeek(input.stream, static_cast<int64_t>(packPos), 0);
    // Packed data beyond the end of the input cannot be read: refuse before
    // asking the host for the block.
    if (packPos > input.size || packedSize > input.size - packPos)
        return StatusDataError;
    const bool inPieces = packedSize > kLargestPackedBlock ||
                          (packedSize > kLargestPackedReadWhole && !Lzma2ParallelMayApply(context, folder, unpackSize));
    uint8_t *packed = nullptr;
    int32_t result = 0;
    if (!inPieces) {
        if (packedSize != 0) {
            packed = static_cast<uint8_t *>(HostAllocate(host, static_cast<uint32_t>(packedSize)));
            if (packed == nullptr)
                return StatusOutOfMemory;
        }
        int32_t n = StreamRead(input.stream, packed, static_cast<int32_t>(packedSize));
        if (n < 0 || static_cast<uint64_t>(n) != packedSize)
            result = StatusDataError;
    }

    if (result == 0 && unpackSize != 0) {
        if (unpackSize < 0x7FFFFFFF)
            cache->buffer = static_cast<uint8_t *>(HostAllocate(host, static_cast<uint32_t>(unpackSize)));
        if (cache->buffer == nullptr) {
            cache->buffer = static_cast<uint8_t *>(HostAllocate(host, kTransferBufferSize));
            if (cache->buffer == nullptr)
                result = StatusOutOfMemory;
            cache->bufferSize = kTransferBufferSize;
            cache->spillMode = 1;
            cache->spillStream = host->createTempStream != nullptr ? host->createTempStream(host, 0, "a+b") : nullptr;
            if (cache->spillStream == nullptr)
                result = StatusTempStreamError;
            else
                (void)StreamOpen(cache->spillStream);
        }
    }

    if (result == 0) {
        PackedSource source = {db->packSizes + db->folderFirstPackStream[f], packed,
                               inPieces ? input.stream : nullptr, packPos};
        const int32_t mismatch = FolderCheckFailureStatus(folder);
        if (cache->spillMode == 0) {
            cache->bufferSize = static_cast<uint32_t>(unpackSize);
            result = FolderStatus(DecodeFolderIntoMemory(context, folder, source, cache->buffer, unpackSize));
            if (result == 0 && folder->unpackCrcDefined) {
                cache->wholeCrc = CrcOfBuffer(cache->buffer, cache->bufferSize);
                cache->wholeCrcKnown = true;
                if (cache->wholeCrc != folder->unpackCrc)
                    result = mismatch;
            }
        } else {
            context.spillStream = cache->spillStream;
            SpillResult spilled = {0, 0};
            result = FolderStatus(DecodeFolderIntoSpill(context, folder, source, unpackSize, cache->buffer,
                                                        kTransferBufferSize, &spilled));
            if (result == 0 && folder->unpackCrcDefined && spilled.crc != folder->unpackCrc)
                result = mismatch;
        }
    }
    HostRelease(host, packed);
    return result;
}

int32_t SliceToSink(FolderCache *cache, HostContext *host, uint64_t offset, uint64_t size, bool crcDefined,
                    uint32_t crc, int32_t mismatchStatus, HostStream *sink) {
    // ForgetFolder can leave spill mode and its stream in place, so the buffer test is what sends
    // a file without data down this branch. No CRC is compared here, since PrepareEntryData has
    // already done it for memory.
    if (cache->spillMode == 0 || cache->spillStream == nullptr || cache->buffer == nullptr) {
        // Memory, or a file without data: one write of its bytes (0 of them
        // with no buffer).
        (void)StreamOpen(sink);
        bool taken = StreamWrite(sink, cache->buffer == nullptr ? nullptr : cache->buffer + offset,
                                 static_cast<int32_t>(size));
        StreamClose(sink);
        return taken ? StatusOk : StatusWriteError;
    }

    (void)StreamOpen(sink);
    (void)StreamSeek(cache->spillStream, static_cast<int64_t>(offset), 0);
    uint64_t copied = 0;
    uint32_t reg = 0xFFFFFFFFu;
    for (;;) {
        // A file of 150000 bytes goes out as 65536, 65536 and 18928 bytes. A size of 0 still makes
        // one pass, so the sink gets one write of 0 bytes.
        uint32_t piece =
            copied + kTransferBufferSize <= size ? kTransferBufferSize : static_cast<uint32_t>(size - copied);
        int32_t n = StreamRead(cache->spillStream, cache->buffer, static_cast<int32_t>(piece));
        if (n < 0)
            n = 0;
        // Keeps copied from passing size and the CRC from running over the end of the transfer
        // buffer.
        if (static_cast<uint32_t>(n) > piece)
            n = static_cast<int32_t>(piece);
        copied += static_cast<uint32_t>(n);
        reg = CrcUpdate(reg, cache->buffer, static_cast<uint32_t>(n));
        if (!StreamWrite(sink, cache->buffer, n)) {
            DropFolderCache(cache, host);
            StreamClose(sink);
            return StatusWriteError;
        }
        // A piece below the full size is either the last one or a short read; the length test
        // after the loop tells them apart.
        if (copied >= size || static_cast<uint32_t>(n) != kTransferBufferSize)
            break;
    }
    StreamClose(sink);
    // What reached the sink must be the whole file, and match its CRC.
    int32_t result = StatusOk;
    // Length comes before CRC so that a short copy gives StatusDataError, which does not make
    // ExtractEntry try another password.
    if (copied != size)
        result = StatusDataError;
    else if (crcDefined && ~reg != crc)
        result = mismatchStatus;
    // Once dropped, the folder no longer counts as held, so the next attempt decodes it again with
    // the next candidate.
    if (result != StatusOk)
        DropFolderCache(cache, host);
    return result;
}

}  // namespace veskrd
