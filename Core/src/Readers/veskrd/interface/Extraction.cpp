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
#include "../decode/Crc32.h"
#include "../decode/FolderPipeline.h"

namespace veskrd {
namespace {

// The sum of the sizes of the files from the folder's first file up to i - 1
// (files without data add 0; the sum wraps at 2^64).
uint64_t FileOffsetInFolder(ArchiveHandle *handle, uint32_t i, uint32_t f) {
    const ArchiveDatabase *db = handle->database;
    const uint32_t first = db->folderFirstFile[f];
    if (handle->fileSizePrefix == nullptr && db->fileCount < 0xFFFFFFFFu) {
        uint64_t *prefix = HostAllocateArray<uint64_t>(handle->hostContext, db->fileCount + 1);
        if (prefix != nullptr) {
            uint64_t sum = 0;
            for (uint32_t k = 0; k < db->fileCount; ++k) {
                prefix[k] = sum;
                sum += db->files[k].size;
            }
            prefix[db->fileCount] = sum;
            handle->fileSizePrefix = prefix;
        }
    }
    if (handle->fileSizePrefix != nullptr)
        return handle->fileSizePrefix[i] - handle->fileSizePrefix[first];

    // No table: walk from the place of the last file asked for when it lies
    // before this one in the same folder, else from the folder's start.
    uint64_t start = 0;
    uint32_t k = first;
    if (handle->offsetFolder == f && handle->offsetFile >= k && handle->offsetFile <= i) {
        k = handle->offsetFile;
        start = handle->offsetInFolder;
    }
    for (; k < i; ++k)
        start += db->files[k].size;
    handle->offsetFolder = f;
    handle->offsetFile = i;
    handle->offsetInFolder = start;
    return start;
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
    if (!CacheHolds(handle->cache, f))
        VESK_TRY(FillFolderCache(handle, f));

    const uint64_t start = FileOffsetInFolder(handle, i, f);
    *offset = start;
    *size = db->files[i].size;
    uint64_t folderSize = CachedSize(handle->cache, GetFolderUnpackSize(&db->folders[f]));
    if (start > folderSize || *size > folderSize - start)
        return StatusDataError;
    if (CacheState(handle->cache) == FolderCacheState::Spill)
        return StatusOk;
    const FileEntry &file = db->files[i];
    if (file.crcDefined &&
        CrcOfBuffer(handle->cache.buffer + static_cast<uint32_t>(start), static_cast<uint32_t>(*size)) != file.crc)
        return FolderHasAes(&db->folders[f]) ? StatusPasswordError : StatusDataError;
    return StatusOk;
}

int32_t ExtractFile(ArchiveHandle *handle, int32_t fileIndex, HostStream *sink) {
    handle->currentEntry = fileIndex;
    const FileEntry &file = handle->database->files[fileIndex];
    if (file.isDirectory)
        return StatusOk;
    uint64_t offset, size;
    int32_t r = PrepareEntryData(handle, fileIndex, &offset, &size);
    if (r != 0) {
        DropFolderCache(&handle->cache, handle->hostContext);
        return r;
    }
    uint32_t f = handle->database->fileFolder[fileIndex];
    int32_t mismatch =
        f != kNoFolder && FolderHasAes(&handle->database->folders[f]) ? StatusPasswordError : StatusDataError;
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
    for (int32_t attempt = 0;;) {
        r = ExtractFile(handle, index, sink);
        if (r == 0)
            return StatusOk;
        if (handle->candidateCount > 0 && r == StatusPasswordError) {
            handle->currentCandidate = (handle->currentCandidate + 1) % handle->candidateCount;
            ++attempt;
            if (!StreamSeek(handle->currentInput, 0, 0)) {
                handle->hostContext->lastError = StatusStreamError;
                return StatusStreamError;
            }
            HostRelease(handle->hostContext, handle->cache.buffer);
            handle->cache.buffer = nullptr;
            if (attempt < handle->candidateCount)
                continue;
        }
        return r;
    }
}

}  // namespace veskrd
