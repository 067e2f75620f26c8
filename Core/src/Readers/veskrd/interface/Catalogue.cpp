// Catalogue.cpp -- GetArchiveInfo and GetEntryInfo: read-only queries of the
// database, with the optional synthetic "root/" entry at index 0.
#include "Catalogue.h"

#include "../archive/ArchiveDatabase.h"

namespace veskrd {
namespace {

constexpr char kRootName[] = "root/";
constexpr uint32_t kRootNameLength = 5;

uint32_t NameLength(const char *s) {
    uint32_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

}  // namespace

int32_t GetArchiveInfo(ArchiveHandle *handle, ArchiveInfo *info, void *) {
    if (handle == nullptr || handle->hostContext == nullptr || info == nullptr)
        return StatusArchiveError;
    uint32_t files = handle->database->fileCount;
    info->entryCount = static_cast<int32_t>(files + (handle->rootEntry == 1 ? 1 : 0));
    handle->recordedEntryCount = static_cast<int32_t>(files);
    return StatusOk;
}

int32_t GetEntryInfo(ArchiveHandle *handle, int32_t index, EntryInfo *info, EntryInfoRequest *request) {
    if (handle == nullptr || info == nullptr || index < 0 || request == nullptr || request->outputAllocator == nullptr ||
        request->outputAllocator->allocate == nullptr)
        return StatusBadIndex;
    OutputAllocator *out = request->outputAllocator;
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
            return StatusOk;
        int32_t *children =
            static_cast<int32_t *>(out->allocate(out, AllocationSize(static_cast<int32_t>(fileCount), 4)));
        if (children == nullptr)
            return StatusOutOfMemory;
        for (uint32_t k = 0; k < fileCount; ++k)
            children[k] = static_cast<int32_t>(k + 1);
        info->childIndexes = children;
        return StatusOk;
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
    return StatusOk;
}

}  // namespace veskrd
