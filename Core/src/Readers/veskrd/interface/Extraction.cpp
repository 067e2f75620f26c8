// Extraction.cpp -- ExtractEntry: folder cache, CRC checks, spill mode and the
// password retry.
//
// A folder is unpacked once and kept for the following requests of its
// files. Folders of 0x7FFFFFFF bytes or more, or whose buffer the host
// refuses, go to a temporary spill stream and are copied out in 64 KiB
// pieces. Both modes check the folder CRC and each file's CRC before
// reporting success, and a file that its folder does not hold entirely is a
// data error in both.
#include "Extraction.h"

#include "../archive/ArchiveDatabase.h"
#include "../decode/Crc32.h"
#include "../decode/FolderDecoder.h"

namespace veskrd {
namespace {

void DropCache(ArchiveHandle *handle) {
    HostRelease(handle->hostContext, handle->cachedBuffer);
    handle->cachedBuffer = nullptr;
    if (handle->spillStream != nullptr) {
        StreamCloseAndDestroy(handle->spillStream);
        handle->spillStream = nullptr;
    }
}

int32_t UnpackFolder(ArchiveHandle *handle, uint32_t f) {
    ArchiveDatabase *db = handle->database;
    HostContext *host = handle->hostContext;
    const Folder *folder = &db->folders[f];
    uint64_t unpackSize = GetFolderUnpackSize(folder);
    // A folder without packed streams (refused by the decoder later) has no
    // position of its own.
    uint64_t packPos = folder->packedStreamCount != 0 ? GetPackStreamPosition(db, f, 0) : db->dataStartOffset;
    uint64_t packedSize = 0;
    if (GetFolderPackedSize(db, f, &packedSize) != 0)
        return StatusDataError;

    handle->cachedFolder = static_cast<int32_t>(f);
    handle->spillMode = 0;
    DropCache(handle);

    (void)StreamSeek(handle->currentInput, static_cast<int64_t>(packPos), 0);
    // Packed data beyond the end of the input cannot be read: refuse before
    // asking the host for the block.
    if (packedSize >= (1ULL << 32) || packPos > handle->inputSize || packedSize > handle->inputSize - packPos)
        return StatusDataError;
    uint8_t *packed = nullptr;
    if (packedSize != 0) {
        packed = static_cast<uint8_t *>(HostAllocate(host, static_cast<uint32_t>(packedSize)));
        if (packed == nullptr)
            return StatusOutOfMemory;
    }
    int32_t result = 0;
    int32_t n = StreamRead(handle->currentInput, packed, static_cast<int32_t>(packedSize));
    if (n < 0 || static_cast<uint64_t>(n) != packedSize)
        result = StatusDataError;

    if (result == 0 && unpackSize != 0) {
        if (unpackSize < 0x7FFFFFFF)
            handle->cachedBuffer = static_cast<uint8_t *>(HostAllocate(host, static_cast<uint32_t>(unpackSize)));
        if (handle->cachedBuffer == nullptr) {
            handle->cachedBuffer = static_cast<uint8_t *>(HostAllocate(host, kTransferBufferSize));
            if (handle->cachedBuffer == nullptr)
                result = StatusOutOfMemory;
            handle->cachedBufferSize = kTransferBufferSize;
            handle->spillMode = 1;
            handle->spillStream =
                host->createTempStream != nullptr ? host->createTempStream(host, 0, "a+b") : nullptr;
            if (handle->spillStream == nullptr)
                result = StatusTempStreamError;
            else
                (void)StreamOpen(handle->spillStream);
        }
    }

    if (result == 0 && handle->spillMode == 0) {
        handle->cachedBufferSize = static_cast<uint32_t>(unpackSize);
        result = DecodeFolder(handle, db->packSizes + db->folderFirstPackStream[f], folder, packed, unpackSize,
                              handle->cachedBuffer, unpackSize);
        if (result == 0 && folder->unpackCrcDefined &&
            CrcOfBuffer(handle->cachedBuffer, handle->cachedBufferSize) != folder->unpackCrc)
            result = StatusDataError;
    } else if (result == 0) {
        SpillResult spilled = {0, 0};
        result = DecodeFolder(handle, db->packSizes + db->folderFirstPackStream[f], folder, packed, unpackSize,
                              handle->cachedBuffer, kTransferBufferSize, &spilled);
        if (result == 0 && folder->unpackCrcDefined && spilled.crc != folder->unpackCrc)
            result = StatusDataError;
    }
    HostRelease(host, packed);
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
        HostRelease(handle->hostContext, handle->cachedBuffer);
        handle->cachedFolder = -1;
        handle->cachedBuffer = nullptr;
        handle->cachedBufferSize = 0;
        return StatusOk;
    }
    bool hit = handle->cachedBuffer != nullptr && handle->cachedFolder == static_cast<int32_t>(f);
    if (!hit)
        VESK_TRY(UnpackFolder(handle, f));

    uint64_t start = 0;
    uint32_t k = db->folderFirstFile[f];
    if (handle->offsetFolder == f && handle->offsetFile >= k && handle->offsetFile <= i) {
        k = handle->offsetFile;
        start = handle->offsetInFolder;
    }
    for (; k < i; ++k)
        start += db->files[k].size;
    handle->offsetFolder = f;
    handle->offsetFile = i;
    handle->offsetInFolder = start;
    *offset = start;
    *size = db->files[i].size;
    uint64_t folderSize =
        handle->spillMode == 1 ? GetFolderUnpackSize(&db->folders[f]) : static_cast<uint64_t>(handle->cachedBufferSize);
    if (start > folderSize || *size > folderSize - start)
        return StatusDataError;
    if (handle->spillMode == 1)
        return StatusOk;
    const FileEntry &file = db->files[i];
    if (file.crcDefined &&
        CrcOfBuffer(handle->cachedBuffer + static_cast<uint32_t>(start), static_cast<uint32_t>(*size)) != file.crc)
        return StatusDataError;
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
        DropCache(handle);
        return r;
    }

    if (handle->spillMode == 0) {
        (void)StreamOpen(sink);
        bool taken = StreamWrite(sink, handle->cachedBuffer == nullptr ? nullptr : handle->cachedBuffer + offset,
                                 static_cast<int32_t>(size));
        StreamClose(sink);
        return taken ? StatusOk : StatusWriteError;
    }
    if (handle->spillStream == nullptr)
        return StatusOk;

    (void)StreamOpen(sink);
    (void)StreamSeek(handle->spillStream, static_cast<int64_t>(offset), 0);
    uint64_t copied = 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        uint32_t piece = copied + kTransferBufferSize <= size ? kTransferBufferSize : static_cast<uint32_t>(size - copied);
        int32_t n = StreamRead(handle->spillStream, handle->cachedBuffer, static_cast<int32_t>(piece));
        if (n < 0)
            n = 0;
        if (static_cast<uint32_t>(n) > piece)
            n = static_cast<int32_t>(piece);
        copied += static_cast<uint32_t>(n);
        crc = CrcUpdate(crc, handle->cachedBuffer, static_cast<uint32_t>(n));
        if (!StreamWrite(sink, handle->cachedBuffer, n)) {
            DropCache(handle);
            StreamClose(sink);
            return StatusWriteError;
        }
        if (copied >= size || static_cast<uint32_t>(n) != kTransferBufferSize)
            break;
    }
    StreamClose(sink);
    // What reached the sink must be the whole file, and match its CRC.
    if (copied != size || (file.crcDefined && ~crc != file.crc)) {
        DropCache(handle);
        return StatusDataError;
    }
    return StatusOk;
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
            HostRelease(handle->hostContext, handle->cachedBuffer);
            handle->cachedBuffer = nullptr;
            if (attempt < handle->candidateCount)
                continue;
        }
        return r;
    }
}

}  // namespace veskrd
