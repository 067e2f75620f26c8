// Catalogue.cpp -- GetArchiveInfo and GetEntryInfo: read-only queries of the
// database, with the optional synthetic "root/" entry at index 0.
#include "Catalogue.h"

#include "../archive/ArchiveDatabase.h"
#include "../archive/MethodNames.h"

namespace veskrd {
namespace {

// Answers the host's questions about how many entries an archive has and what each one is, from
// the database already loaded in the handle. With rootEntry set, index 0 is a made-up directory
// and archive file i is shown as entry i + 1, so GetEntryInfo shifts the index before it looks at
// the files. Names, child lists and method texts are allocated through the request's output
// allocator. When the entry-details option is on and the host supplies a record, WriteDetails
// fills in as much as that record has room for.
constexpr char kRootName[] = "root/";
// Leaves out the terminator; copying one byte more brings it along.
constexpr uint32_t kRootNameLength = 5;

uint32_t NameLength(const char *s) {
    uint32_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// True when the field of size bytes at offset lies within the host's record.
bool Fits(uint32_t recordSize, uint32_t offset, uint32_t size) { return offset + size <= recordSize; }

template <typename T>
void Store(EntryDetails *d, uint32_t recordSize, T EntryDetails::*field, const T &value, uint32_t offset) {
    // A field that would reach past the host's record is skipped whole, so a host built with a
    // shorter EntryDetails gets no write beyond its memory.
    if (Fits(recordSize, offset, sizeof(T)))
        d->*field = value;
}

// Fills the host's EntryDetails for archive file e (or the root entry when
// file is null), writing only the fields that lie within its recordSize. The
// flag bits of fields that do not fit are left out.
int32_t WriteDetails(const ArchiveHandle *handle, const FileEntry *file, uint32_t e, EntryDetails *d,
                     OutputAllocator *out) {
    const ArchiveDatabase *db = handle->database;
    uint32_t recordSize = d->recordSize;
    uint32_t flags = 0;
    uint64_t size = 0, packedSize = 0, modified = 0, created = 0, accessed = 0;
    uint32_t folderIndex = EntryDetailNoFolder, attributes = 0, crc = 0;
    const Folder *folder = nullptr;
    if (file != nullptr) {
        size = file->isDirectory ? 0 : file->size;
        if (file->hasStream && db->fileFolder != nullptr && db->fileFolder[e] < db->folderCount) {
            folderIndex = db->fileFolder[e];
            folder = &db->folders[folderIndex];
            if (GetFolderPackedSize(db, folderIndex, &packedSize) != StatusOk)
                packedSize = 0;
            if (folder->substreamCount > 1)
                flags |= EntryDetailSolid;
            if (FolderHoldsAes(folder))
                flags |= EntryDetailEncrypted;
        }
        if (file->crcDefined) {
            flags |= Fits(recordSize, offsetof(EntryDetails, crc), 4) ? EntryDetailCrc : 0;
            crc = file->crc;
        }
        if (file->isAnti)
            flags |= EntryDetailAnti;
        if (file->modifiedTimeDefined) {
            flags |= Fits(recordSize, offsetof(EntryDetails, modifiedTime), 8) ? EntryDetailModifiedTime : 0;
            modified = file->modifiedTime;
        }
        const FileDetails *more = db->details != nullptr ? &db->details[e] : nullptr;
        if (more != nullptr && more->attributesDefined) {
            flags |= Fits(recordSize, offsetof(EntryDetails, attributes), 4) ? EntryDetailAttributes : 0;
            attributes = more->attributes;
        }
        if (more != nullptr && more->creationTimeDefined) {
            flags |= Fits(recordSize, offsetof(EntryDetails, creationTime), 8) ? EntryDetailCreationTime : 0;
            created = more->creationTime;
        }
        if (more != nullptr && more->accessTimeDefined) {
            flags |= Fits(recordSize, offsetof(EntryDetails, accessTime), 8) ? EntryDetailAccessTime : 0;
            accessed = more->accessTime;
        }
    }
    Store(d, recordSize, &EntryDetails::flags, flags, offsetof(EntryDetails, flags));
    Store(d, recordSize, &EntryDetails::size, size, offsetof(EntryDetails, size));
    Store(d, recordSize, &EntryDetails::packedSize, packedSize, offsetof(EntryDetails, packedSize));
    Store(d, recordSize, &EntryDetails::folderIndex, folderIndex, offsetof(EntryDetails, folderIndex));
    Store(d, recordSize, &EntryDetails::attributes, attributes, offsetof(EntryDetails, attributes));
    Store(d, recordSize, &EntryDetails::crc, crc, offsetof(EntryDetails, crc));
    Store(d, recordSize, &EntryDetails::reserved, 0u, offsetof(EntryDetails, reserved));
    Store(d, recordSize, &EntryDetails::modifiedTime, modified, offsetof(EntryDetails, modifiedTime));
    Store(d, recordSize, &EntryDetails::creationTime, created, offsetof(EntryDetails, creationTime));
    Store(d, recordSize, &EntryDetails::accessTime, accessed, offsetof(EntryDetails, accessTime));
#if UINTPTR_MAX == 0xFFFFFFFFu
    Store(d, recordSize, &EntryDetails::methodPad, 0u, offsetof(EntryDetails, methodPad));
#endif
    if (!Fits(recordSize, offsetof(EntryDetails, method), sizeof(char *)))
        return StatusOk;
    d->method = nullptr;
    if (folder == nullptr)
        return StatusOk;
    uint32_t length = FormatFolderMethods(folder, nullptr, 0);
    char *text = static_cast<char *>(out->allocate(out, AllocationSizeSum(static_cast<int32_t>(length), 1)));
    if (text == nullptr)
        return StatusOutOfMemory;
    (void)FormatFolderMethods(folder, text, length);
    text[length] = 0;
    d->method = text;
    return StatusOk;
}

// The archive-wide facts of an ArchiveDetails record, as far as it reaches.
void FillArchiveDetails(const ArchiveHandle *handle, ArchiveDetails *out) {
    const ArchiveDatabase *db = handle->database;
    const uint32_t size = out->recordSize;
    uint32_t flags = 0;
    if (Fits(size, offsetof(ArchiveDetails, archiveSize), 8))
        out->archiveSize = handle->inputSize;
    if (Fits(size, offsetof(ArchiveDetails, headerOffset), 8))
        out->headerOffset = db->headerOffset;
    if (Fits(size, offsetof(ArchiveDetails, headerSize), 8))
        out->headerSize = db->headerSize;
    if (Fits(size, offsetof(ArchiveDetails, packedSize), 8)) {
        uint64_t packed = 0;
        for (uint32_t k = 0; k < db->packStreamCount; ++k)
            packed += db->packSizes[k];
        out->packedSize = packed;
    }
    if (Fits(size, offsetof(ArchiveDetails, folderCount), 4))
        out->folderCount = db->folderCount;
    if (Fits(size, offsetof(ArchiveDetails, solidFolderCount), 4)) {
        uint32_t solid = 0;
        for (uint32_t f = 0; f < db->folderCount; ++f)
            solid += db->folders[f].substreamCount > 1 ? 1 : 0;
        out->solidFolderCount = solid;
    }
    flags |= db->headerEncoded ? ArchiveDetailEncodedHeader : 0;
    flags |= db->headerEncrypted ? ArchiveDetailEncryptedHeader : 0;
    flags |= handle->sfxStream != nullptr ? ArchiveDetailSelfExtractor : 0;
    if (Fits(size, offsetof(ArchiveDetails, flags), 4))
        out->flags = flags;
}

}  // namespace

int32_t GetArchiveInfo(ArchiveHandle *handle, ArchiveInfo *info, void *details) {
    if (handle == nullptr || handle->hostContext == nullptr || info == nullptr)
        return StatusArchiveError;
    uint32_t files = handle->database->fileCount;
    info->entryCount = static_cast<int32_t>(files + (handle->rootEntry == 1 ? 1 : 0));
    handle->recordedEntryCount = static_cast<int32_t>(files);
    if (handle->settings.entryDetails && details != nullptr)
        FillArchiveDetails(handle, static_cast<ArchiveDetails *>(details));
    return StatusOk;
}

int32_t GetEntryInfo(ArchiveHandle *handle, int32_t index, EntryInfo *info, EntryInfoRequest *request) {
    if (handle == nullptr || info == nullptr || index < 0 || request == nullptr ||
        request->outputAllocator == nullptr || request->outputAllocator->allocate == nullptr)
        return StatusBadIndex;
    OutputAllocator *out = request->outputAllocator;
    // The third word of the request is the host's only under the option.
    EntryDetails *details = handle->settings.entryDetails ? request->details : nullptr;
    const ArchiveDatabase *db = handle->database;
    info->parentIndex = -1;
    uint32_t fileCount = db->fileCount;
    uint32_t e = static_cast<uint32_t>(index);
    if (handle->rootEntry == 1 ? e > fileCount : e >= fileCount)
        return StatusBadIndex;

    if (handle->rootEntry == 1 && e == 0) {
        char *name = static_cast<char *>(out->allocate(out, 7));
        if (name == nullptr)
            return StatusOutOfMemory;
        CopyBytes(name, kRootName, kRootNameLength + 1);
        info->entryName = name;
        info->entryKind = EntryKindDirectory;
        info->rootWord = 0;
        info->childCount = static_cast<int32_t>(fileCount);
        if (fileCount == 0)
            return details != nullptr ? WriteDetails(handle, nullptr, 0, details, out) : StatusOk;
        int32_t *children =
            static_cast<int32_t *>(out->allocate(out, AllocationSize(static_cast<int32_t>(fileCount), 4)));
        if (children == nullptr)
            return StatusOutOfMemory;
        for (uint32_t k = 0; k < fileCount; ++k)
            children[k] = static_cast<int32_t>(k + 1);
        info->childIndexes = children;
        return details != nullptr ? WriteDetails(handle, nullptr, 0, details, out) : StatusOk;
    }

    uint32_t prefix = 0;
    if (handle->rootEntry == 1) {
        info->parentIndex = 0;
        prefix = kRootNameLength;
        e -= 1;
    }
    const FileEntry &file = db->files[e];
    if (file.name != nullptr) {
        uint32_t length = NameLength(file.name);
        uint32_t size = AllocationSizeSum(static_cast<int32_t>(prefix + length), 1);
        char *name = static_cast<char *>(out->allocate(out, size));
        if (name == nullptr)
            return StatusOutOfMemory;
        CopyBytes(name, kRootName, prefix);
        CopyBytes(name + prefix, file.name, length + 1);
        info->entryName = name;
    }
    if (file.modifiedTimeDefined) {
        info->modifiedTimeLow = static_cast<uint32_t>(file.modifiedTime);
        info->modifiedTimeHigh = static_cast<uint32_t>(file.modifiedTime >> 32);
    }
    if (file.isDirectory)
        info->entryKind = EntryKindDirectory;
    else
        info->entrySize = static_cast<uint32_t>(file.size);
    return details != nullptr ? WriteDetails(handle, &file, e, details, out) : StatusOk;
}

}  // namespace veskrd
