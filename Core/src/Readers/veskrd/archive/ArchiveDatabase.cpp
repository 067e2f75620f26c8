// ArchiveDatabase.cpp -- lifetime of the database and the derived indexes.
#include "ArchiveDatabase.h"


namespace veskrd {

// Owns the memory behind a parsed archive header and answers questions about its folders. The
// parser fills the database, ValidateFolders checks the stream indexes in it, and
// BuildDatabaseIndexes then derives the running offsets that the packed-stream queries read
// without bounds checks of their own. The Init functions just overwrite memory, so a filled
// structure must go through FreeDatabase or FreeFolder first or its blocks are lost. Both of those
// end by initialising again, which leaves zero counts and null pointers behind.
void InitDatabase(ArchiveDatabase *db) { FillBytes(db, 0, sizeof(*db)); }

void InitFolder(Folder *folder) { FillBytes(folder, 0, sizeof(*folder)); }

void InitCoder(Coder *coder) {
    FillBytes(coder, 0, sizeof(*coder));
    InitByteBuffer(&coder->properties);
}

void InitFileEntry(FileEntry *file) {
    FillBytes(file, 0, sizeof(*file));
    // A file counts as having data until ReadHeader sets the flag from the empty-stream vector.
    file->hasStream = 1;
}

// The properties are reached through the coders array, so they go before it. The null check covers
// a folder whose parsing stopped before its coders were allocated.
void FreeFolder(HostContext *host, Folder *folder) {
    if (folder->coders != nullptr) {
        for (uint32_t i = 0; i < folder->coderCount; ++i)
            FreeByteBuffer(host, &folder->coders[i].properties);
    }
    HostRelease(host, folder->coders);
    HostRelease(host, folder->bindPairs);
    HostRelease(host, folder->packedStreams);
    HostRelease(host, folder->unpackSizes);
    InitFolder(folder);
}

void FreeDatabase(HostContext *host, ArchiveDatabase *db) {
    HostRelease(host, db->folderFirstPackStream);
    HostRelease(host, db->packStreamOffsets);
    HostRelease(host, db->folderFirstFile);
    HostRelease(host, db->fileFolder);
    // Folders and files own blocks of their own, so both loops must run before the arrays that
    // hold those pointers are released.
    if (db->folders != nullptr) {
        for (uint32_t i = 0; i < db->folderCount; ++i)
            FreeFolder(host, &db->folders[i]);
    }
    if (db->files != nullptr) {
        for (uint32_t i = 0; i < db->fileCount; ++i) {
            HostRelease(host, db->files[i].name);
            InitFileEntry(&db->files[i]);
        }
    }
    HostRelease(host, db->packSizes);
    HostRelease(host, db->packCrcDefined);
    HostRelease(host, db->packCrcs);
    HostRelease(host, db->folders);
    HostRelease(host, db->files);
    HostRelease(host, db->details);
    InitDatabase(db);
}

// Needs the arrays of BuildDatabaseIndexes. k counts within the folder: if its first packed stream
// is 3 and k is 1, the offset is packStreamOffsets[4], relative to dataStartOffset.
uint64_t GetPackStreamPosition(const ArchiveDatabase *db, uint32_t folder, uint32_t k) {
    return db->dataStartOffset + db->packStreamOffsets[db->folderFirstPackStream[folder] + k];
}

int32_t GetFolderPackedSize(const ArchiveDatabase *db, uint32_t folder, uint64_t *size) {
    uint64_t sum = 0;
    const Folder &f = db->folders[folder];
    uint32_t first = db->folderFirstPackStream[folder];
    for (uint32_t j = 0; j < f.packedStreamCount; ++j) {
        uint64_t next = sum + db->packSizes[first + j];
        // Unsigned addition wraps, so a smaller sum means overflow: 2^64 - 1 plus 2 gives 1. The
        // caller's size is then left unwritten.
        if (next < sum)
            return StatusDataError;
        sum = next;
    }
    *size = sum;
    return StatusOk;
}

ArchiveResult ValidateFolders(const ArchiveDatabase *db) {
    // The parser accepts counts that disagree with each other; refuse them
    // here, before any query can index past an array.
    uint64_t packedTotal = 0;
    for (uint32_t f = 0; f < db->folderCount; ++f) {
        const Folder &folder = db->folders[f];
        uint32_t inTotal = GetFolderInStreamCount(&folder);
        uint32_t outTotal = GetFolderOutStreamCount(&folder);
        if (folder.coderCount == 0 || outTotal == 0 || folder.unpackSizes == nullptr)
            return ArchiveResult::Damaged;
        for (uint32_t j = 0; j < folder.bindPairCount; ++j) {
            if (folder.bindPairs[j].inIndex >= inTotal || folder.bindPairs[j].outIndex >= outTotal)
                return ArchiveResult::Damaged;
        }
        for (uint32_t j = 0; j < folder.packedStreamCount; ++j) {
            // ReadFolder leaves 0xFFFFFFFF here when it finds no unbound input, and that value
            // fails this test.
            if (folder.packedStreams[j] >= inTotal)
                return ArchiveResult::Damaged;
        }
        packedTotal += folder.packedStreamCount;
    }
    // Folders take packed streams in turn, so their total bounds the largest index a folder can
    // reach. Leftover streams are accepted.
    if (packedTotal > db->packStreamCount)
        return ArchiveResult::Damaged;
    return ArchiveResult::Ok;
}

ArchiveResult BuildDatabaseIndexes(HostContext *host, ArchiveDatabase *db) {
    db->folderFirstPackStream = HostAllocateArray<uint32_t>(host, db->folderCount);
    if (db->folderFirstPackStream == nullptr)
        return ArchiveResult::OutOfMemory;
    // Folders with 2, 1 and 3 packed streams start at 0, 2 and 3.
    uint32_t running = 0;
    for (uint32_t f = 0; f < db->folderCount; ++f) {
        db->folderFirstPackStream[f] = running;
        running += db->folders[f].packedStreamCount;
    }
    db->packStreamOffsets = HostAllocateArray<uint64_t>(host, db->packStreamCount);
    if (db->packStreamOffsets == nullptr)
        return ArchiveResult::OutOfMemory;
    uint64_t offset = 0;
    for (uint32_t k = 0; k < db->packStreamCount; ++k) {
        db->packStreamOffsets[k] = offset;
        offset += db->packSizes[k];
    }
    db->folderFirstFile = HostAllocateArray<uint32_t>(host, db->folderCount);
    if (db->folderFirstFile == nullptr)
        return ArchiveResult::OutOfMemory;
    db->fileFolder = HostAllocateArray<uint32_t>(host, db->fileCount);
    if (db->fileFolder == nullptr)
        return ArchiveResult::OutOfMemory;

    // current is the folder being filled and position the number of its substreams already given
    // to files. With one folder of 2 substreams and the files data, empty, data, empty, the first
    // three map to folder 0. The second data file completes the folder, so the last file finds
    // position 0 and gets kNoFolder.
    uint32_t current = 0;
    uint32_t position = 0;
    for (uint32_t i = 0; i < db->fileCount; ++i) {
        const FileEntry &file = db->files[i];
        if (!file.hasStream && position == 0) {
            db->fileFolder[i] = kNoFolder;
            continue;
        }
        if (position == 0) {
            // Folders without substreams are passed over, with this file noted as their first.
            // Running out of folders means that more files claim data than there are substreams.
            for (;;) {
                if (current >= db->folderCount)
                    return ArchiveResult::Damaged;
                db->folderFirstFile[current] = i;
                if (db->folders[current].substreamCount != 0)
                    break;
                ++current;
            }
        }
        db->fileFolder[i] = current;
        if (!file.hasStream)
            continue;
        if (++position >= db->folders[current].substreamCount) {
            ++current;
            position = 0;
        }
    }
    return ArchiveResult::Ok;
}

}  // namespace veskrd
