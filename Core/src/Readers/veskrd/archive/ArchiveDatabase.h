// ArchiveDatabase.h -- the in-memory form of a 7z header and its derived
// indexes. What a single folder's graph answers is in ground/FolderModel.h.
#pragma once

#include <stdint.h>

#include "../ground/FolderModel.h"
#include "../ground/HostServices.h"
#include "ArchiveResult.h"


namespace veskrd {


struct FileEntry {
    uint64_t modifiedTime;
    uint64_t size;
    uint32_t crc;
    char *name;  // NUL-terminated UTF-8, or null when the header has no names
    uint8_t crcDefined;
    uint8_t hasStream;
    uint8_t isDirectory;
    uint8_t isAnti;  // from kAnti, read only with entry details
    uint8_t modifiedTimeDefined;
};

// What the file list stores beyond FileEntry, read only when a host asked
// for entry details at open.
struct FileDetails {
    uint64_t creationTime;
    uint64_t accessTime;
    uint32_t attributes;
    uint8_t creationTimeDefined;
    uint8_t accessTimeDefined;
    uint8_t attributesDefined;
};

struct ArchiveDatabase {
    uint32_t packStreamCount;
    uint64_t *packSizes;
    uint8_t *packCrcDefined;
    uint32_t *packCrcs;
    uint32_t folderCount;
    Folder *folders;
    uint32_t fileCount;
    FileEntry *files;
    FileDetails *details;  // fileCount entries with entry details, else null
    uint64_t headerEndOffset;
    uint64_t dataStartOffset;
    // Where the header lies (from the signature) and its stored size, and
    // whether it was packed (kEncodedHeader) and encrypted on the way.
    uint64_t headerOffset;
    uint64_t headerSize;
    bool headerEncoded;
    bool headerEncrypted;
    uint32_t *folderFirstPackStream;
    uint64_t *packStreamOffsets;
    uint32_t *folderFirstFile;
    uint32_t *fileFolder;
};

void InitDatabase(ArchiveDatabase *db);
void FreeDatabase(HostContext *host, ArchiveDatabase *db);
[[nodiscard]] ArchiveResult BuildDatabaseIndexes(HostContext *host, ArchiveDatabase *db);
// Checks that the folders' packed streams, bind pairs and packed-stream
// indexes all name streams that exist, so no query indexes past an array.
[[nodiscard]] ArchiveResult ValidateFolders(const ArchiveDatabase *db);
[[nodiscard]] uint64_t GetPackStreamPosition(const ArchiveDatabase *db, uint32_t folder, uint32_t k);
// Sum of the folder's packed sizes: StatusOk, or StatusDataError when it
// does not fit in 64 bits (a host status: extraction reports it as it is).
[[nodiscard]] int32_t GetFolderPackedSize(const ArchiveDatabase *db, uint32_t folder, uint64_t *size);
void InitFolder(Folder *folder);
void FreeFolder(HostContext *host, Folder *folder);
void InitCoder(Coder *coder);
void InitFileEntry(FileEntry *file);

}  // namespace veskrd
