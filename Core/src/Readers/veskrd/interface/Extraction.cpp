// Extraction.cpp -- ExtractEntry: folder cache, CRC checks, spill mode and the
// password retry.
//
// A folder is unpacked once and kept for the following requests of its
// files. Folders of 0x7FFFFFFF bytes or more, or whose buffer the host
// refuses, go to a temporary spill stream and are copied out in 64 KiB
// pieces. Both modes check the folder CRC and each file's CRC before
// reporting success, and a file that its folder does not hold entirely is a
// data error in both. Behind 7zAES a CRC mismatch is a password error, so
// the next candidate is tried.
#include "Extraction.h"

#include "../archive/ArchiveDatabase.h"
#include "../ground/Crc32.h"
#include "../decode/FolderPipeline.h"
#include "../decode/MethodRegistry.h"

namespace veskrd {
namespace {

// Stored files alone in their folder from this size on are streamed under
// sequential extraction (smaller ones cost less through the folder cache).
constexpr uint64_t kStreamStoredFrom = 1u << 20;

// The sum of the sizes of the files from the folder's first file up to i - 1
// (files without data add 0; the sum wraps at 2^64).
uint64_t FileOffsetInFolder(HostContext *host, const ArchiveDatabase *db, FilePlacement *placement, uint32_t i,
                            uint32_t f) {
    const uint32_t first = db->folderFirstFile[f];
    if (placement->sizePrefix == nullptr && db->fileCount < 0xFFFFFFFFu) {
        uint64_t *prefix = HostAllocateArray<uint64_t>(host, db->fileCount + 1);
        if (prefix != nullptr) {
            uint64_t sum = 0;
            for (uint32_t k = 0; k < db->fileCount; ++k) {
                prefix[k] = sum;
                sum += db->files[k].size;
            }
            prefix[db->fileCount] = sum;
            placement->sizePrefix = prefix;
        }
    }
    if (placement->sizePrefix != nullptr)
        return placement->sizePrefix[i] - placement->sizePrefix[first];

    // No table: walk from the place of the last file asked for when it lies
    // before this one in the same folder, else from the folder's start.
    uint64_t start = 0;
    uint32_t k = first;
    if (placement->folder == f && placement->file >= k && placement->file <= i) {
        k = placement->file;
        start = placement->inFolder;
    }
    for (; k < i; ++k)
        start += db->files[k].size;
    placement->folder = f;
    placement->file = i;
    placement->inFolder = start;
    return start;
}

uint64_t FileOffsetInFolder(ArchiveHandle *handle, uint32_t i, uint32_t f) {
    return FileOffsetInFolder(handle->hostContext, handle->database, &handle->placement, i, f);
}

void CloseStream(SequentialStream *sequential) {
    CloseFolderStream(sequential->stream);
    sequential->stream = nullptr;
}

// Sequential extraction of file i of folder f: the folder's stream is
// brought to the file's start (opened afresh when it is past it, or holds
// another folder) and the file's bytes go to the sink as they are decoded.
int32_t StreamFile(ArchiveHandle *handle, uint32_t i, uint32_t f, HostStream *sink) {
    ArchiveDatabase *db = handle->database;
    const Folder *folder = &db->folders[f];
    const FileEntry &file = db->files[i];
    const uint64_t unpackSize = GetFolderUnpackSize(folder);
    const uint64_t offset = FileOffsetInFolder(handle, i, f);
    if (offset > unpackSize || file.size > unpackSize - offset)
        return StatusDataError;
    const int32_t mismatch = FolderCheckFailureStatus(folder);

    if (handle->sequential.stream != nullptr &&
        (handle->sequential.folder != f || FolderStreamPosition(handle->sequential.stream) > offset))
        CloseStream(&handle->sequential);
    if (handle->sequential.stream == nullptr) {
        uint64_t packPos = folder->packedStreamCount != 0 ? GetPackStreamPosition(db, f, 0) : db->dataStartOffset;
        uint64_t packedSize = 0;
        if (GetFolderPackedSize(db, f, &packedSize) != 0 || packPos > handle->inputSize ||
            packedSize > handle->inputSize - packPos)
            return StatusDataError;
        PackedSource source = {db->packSizes + db->folderFirstPackStream[f], nullptr, handle->currentInput, packPos};
        VESK_TRY(FolderStatus(
            OpenFolderStream(MakeDecodeContext(handle), folder, source, unpackSize, &handle->sequential.stream)));
        handle->sequential.folder = f;
    }
    FolderStream *stream = handle->sequential.stream;
    FolderStreamInputMoved(stream);
    StartProgress(handle, offset + file.size - FolderStreamPosition(stream));

    const uint8_t *data;
    uint32_t got;
    while (FolderStreamPosition(stream) < offset) {
        int32_t r = FolderStatus(ReadFolderStream(stream, offset - FolderStreamPosition(stream), &data, &got));
        if (r == StatusOk && got == 0)
            r = StatusDataError;
        if (r != StatusOk) {
            CloseStream(&handle->sequential);
            return r;
        }
    }

    // A file that is its whole folder is checked against the CRC the stream
    // keeps of everything it delivered, without a second pass.
    const bool whole = offset == 0 && file.size == unpackSize;
    (void)StreamOpen(sink);
    uint64_t left = file.size;
    uint32_t crc = 0xFFFFFFFFu;
    int32_t result = StatusOk;
    do {
        result = FolderStatus(ReadFolderStream(stream, left, &data, &got));
        if (result == StatusOk && got == 0 && left != 0)
            result = StatusDataError;
        if (result != StatusOk)
            break;
        if (!whole)
            crc = CrcUpdate(crc, data, got);
        left -= got;
        if (!StreamWrite(sink, data, static_cast<int32_t>(got))) {
            result = StatusWriteError;
            break;
        }
    } while (left != 0);
    StreamClose(sink);
    if (whole)
        crc = ~FolderStreamCrc(stream);
    if (result == StatusOk && file.crcDefined && ~crc != file.crc)
        result = mismatch;
    if (result == StatusOk && FolderStreamPosition(stream) == unpackSize && folder->unpackCrcDefined &&
        FolderStreamCrc(stream) != folder->unpackCrc)
        result = mismatch;
    if (result != StatusOk)
        CloseStream(&handle->sequential);
    PauseFolderStream(handle->sequential.stream);
    return result;
}

}  // namespace

int32_t PrepareEntryData(ArchiveHandle *handle, int32_t fileIndex, uint64_t *offset, uint64_t *size) {
    ArchiveDatabase *db = handle->database;
    *offset = 0;
    *size = 0;
    uint32_t i = static_cast<uint32_t>(fileIndex);
    uint32_t f = db->fileFolder[i];
    if (f == kNoFolder) {
        ForgetFolder(&handle->cache, handle->hostContext);
        return StatusOk;
    }
    if (!CacheHolds(handle->cache, f)) {
        StartProgress(handle, GetFolderUnpackSize(&db->folders[f]));
        VESK_TRY(FillFolderCache(&handle->cache, db, {handle->currentInput, handle->inputSize},
                                 MakeDecodeContext(handle), f));
    }

    const uint64_t start = FileOffsetInFolder(handle, i, f);
    *offset = start;
    *size = db->files[i].size;
    uint64_t folderSize = CachedSize(handle->cache, GetFolderUnpackSize(&db->folders[f]));
    if (start > folderSize || *size > folderSize - start)
        return StatusDataError;
    if (CacheState(handle->cache) == FolderCacheState::Spill)
        return StatusOk;
    const FileEntry &file = db->files[i];
    if (!file.crcDefined)
        return StatusOk;
    // A file that is its whole folder was covered by the folder's CRC pass.
    const bool whole = start == 0 && *size == folderSize && handle->cache.wholeCrcKnown;
    const uint32_t crc = whole ? handle->cache.wholeCrc
                               : CrcOfBuffer(handle->cache.buffer + static_cast<uint32_t>(start),
                                             static_cast<uint32_t>(*size));
    if (crc != file.crc)
        return FolderCheckFailureStatus(&db->folders[f]);
    return StatusOk;
}

int32_t ExtractFile(ArchiveHandle *handle, int32_t fileIndex, HostStream *sink) {
    handle->currentEntry = fileIndex;
    const FileEntry &file = handle->database->files[fileIndex];
    if (file.isDirectory)
        return StatusOk;
    const uint32_t folderIndex = handle->database->fileFolder[fileIndex];
    if (handle->settings.sequential && folderIndex != kNoFolder) {
        const Folder *folder = &handle->database->folders[folderIndex];
        // A stored file alone in its folder gains nothing from being kept:
        // it goes from the input to the sink in pieces, whatever its size.
        const bool storedAlone = folder->coderCount == 1 && folder->coders[0].methodId == kMethodCopy &&
                                 folder->substreamCount == 1 && GetFolderUnpackSize(folder) > kStreamStoredFrom;
        if (storedAlone || GetFolderUnpackSize(folder) > handle->settings.wholeFolderLimit)
            return StreamFile(handle, static_cast<uint32_t>(fileIndex), folderIndex, sink);
    }
    uint64_t offset, size;
    int32_t r = PrepareEntryData(handle, fileIndex, &offset, &size);
    if (r != 0) {
        DropFolderCache(&handle->cache, handle->hostContext);
        return r;
    }
    uint32_t f = handle->database->fileFolder[fileIndex];
    const int32_t mismatch = FolderCheckFailureStatus(f != kNoFolder ? &handle->database->folders[f] : nullptr);
    return SliceToSink(&handle->cache, handle->hostContext, offset, size, file.crcDefined != 0, file.crc, mismatch,
                       sink);
}

int32_t ExtractEntry(ArchiveHandle *handle, int32_t index, HostStream *sink, void *, void *, void *) {
    if (handle == nullptr || handle->hostContext == nullptr)
        return StatusBadIndex;
    if (index < 0)
        return StatusBadIndex;
    if (handle->rootEntry == 1) {
        if (index == 0)
            return StatusOk;
        index -= 1;
    }
    if (index >= handle->recordedEntryCount)
        return StatusBadIndex;
    handle->currentEntry = index;
    int32_t r = 0;
    for (int32_t tried = 0;;) {
        r = ExtractFile(handle, index, sink);
        if (r == 0)
            return StatusOk;
        const int32_t before = tried;
        const bool again = NextPasswordAttempt(handle, &r, &tried);
        if (tried == before || r == StatusStreamError)
            return r;
        {
            // The attempt with the previous candidate leaves nothing behind.
            HostRelease(handle->hostContext, handle->cache.buffer);
            handle->cache.buffer = nullptr;
            CloseStream(&handle->sequential);
        }
        if (!again)
            return r;
    }
}

}  // namespace veskrd
