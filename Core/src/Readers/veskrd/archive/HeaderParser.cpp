// HeaderParser.cpp -- primitives of the header grammar and the streams
// information (packed streams, folders, coders, substreams).
//
// A record that occurs twice in one block is parsed again; the arrays of the
// first occurrence are released before the second is read, so nothing leaks.
#include "HeaderParser.h"

#include "../interface/ArchiveHandle.h"

namespace veskrd {

int32_t ReadByte(HeaderCursor *cursor, uint8_t *value) {
    if (cursor->left < 1)
        return StatusArchiveError;
    *value = *cursor->next++;
    cursor->left -= 1;
    return 0;
}

int32_t ReadBytes(HeaderCursor *cursor, uint8_t *to, uint32_t n) {
    if (cursor->left < n)
        return StatusArchiveError;
    CopyBytes(to, cursor->next, n);
    cursor->next += n;
    cursor->left -= n;
    return 0;
}

int32_t ReadNumber(HeaderCursor *cursor, uint64_t *value) {
    uint8_t first;
    VESK_TRY(ReadByte(cursor, &first));
    uint64_t result = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
        if ((first & mask) == 0) {
            result |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
            *value = result;
            return 0;
        }
        uint8_t b;
        VESK_TRY(ReadByte(cursor, &b));
        result |= static_cast<uint64_t>(b) << (8 * i);
        mask >>= 1;
    }
    *value = result;
    return 0;
}

int32_t ReadCount(HeaderCursor *cursor, uint32_t *value) {
    uint64_t n;
    VESK_TRY(ReadNumber(cursor, &n));
    if (n >= kMaxCount)
        return E_NOTIMPL_;
    *value = static_cast<uint32_t>(n);
    return 0;
}

int32_t ReadUInt32(HeaderCursor *cursor, uint32_t *value) {
    if (cursor->left < 4)
        return StatusArchiveError;
    *value = LoadLe32(cursor->next);
    cursor->next += 4;
    cursor->left -= 4;
    return 0;
}

int32_t SkipData(HeaderCursor *cursor, uint64_t size) {
    if (size >= (1ULL << 32) || size > cursor->left)
        return StatusArchiveError;
    cursor->next += size;
    cursor->left -= static_cast<uint32_t>(size);
    return 0;
}

int32_t SkipProperty(HeaderCursor *cursor) {
    uint64_t size;
    VESK_TRY(ReadNumber(cursor, &size));
    return SkipData(cursor, size);
}

int32_t WaitForProperty(HeaderCursor *cursor, uint64_t id) {
    for (;;) {
        uint64_t type;
        VESK_TRY(ReadNumber(cursor, &type));
        if (type == id)
            return 0;
        if (type == kEnd)
            return StatusArchiveError;
        VESK_TRY(SkipProperty(cursor));
    }
}

int32_t SkipArchiveProperties(HeaderCursor *cursor) {
    for (;;) {
        uint64_t type;
        VESK_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            return 0;
        uint64_t size;
        VESK_TRY(ReadNumber(cursor, &size));
        if (SkipData(cursor, size) != 0)
            return StatusArchiveError;
    }
}

int32_t ReadExternalByte(HeaderCursor *cursor) {
    uint8_t external;
    VESK_TRY(ReadByte(cursor, &external));
    return external == 0 ? 0 : StatusArchiveError;
}

int32_t ReadBitVector(ArchiveHandle *handle, HeaderCursor *cursor, uint32_t n, uint8_t **vector) {
    HostRelease(handle->hostContext, *vector);
    *vector = HostAllocateArray<uint8_t>(handle->hostContext, n);
    if (*vector == nullptr)
        return E_OUTOFMEMORY_;
    uint8_t byte = 0;
    uint8_t mask = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (mask == 0) {
            VESK_TRY(ReadByte(cursor, &byte));
            mask = 0x80;
        }
        (*vector)[i] = (byte & mask) != 0 ? 1 : 0;
        mask >>= 1;
    }
    return 0;
}

int32_t ReadDefinedVector(ArchiveHandle *handle, HeaderCursor *cursor, uint32_t n, uint8_t **vector) {
    uint8_t allDefined;
    VESK_TRY(ReadByte(cursor, &allDefined));
    if (allDefined == 0)
        return ReadBitVector(handle, cursor, n, vector);
    HostRelease(handle->hostContext, *vector);
    *vector = HostAllocateArray<uint8_t>(handle->hostContext, n);
    if (*vector == nullptr)
        return E_OUTOFMEMORY_;
    FillBytes(*vector, 1, n);
    return 0;
}

int32_t ReadDigests(ArchiveHandle *handle, HeaderCursor *cursor, uint32_t n, uint8_t **defined,
                    uint32_t **values) {
    VESK_TRY(ReadDefinedVector(handle, cursor, n, defined));
    HostRelease(handle->hostContext, *values);
    *values = HostAllocateArray<uint32_t>(handle->hostContext, n);
    if (*values == nullptr)
        return E_OUTOFMEMORY_;
    for (uint32_t i = 0; i < n; ++i) {
        (*values)[i] = 0;
        if ((*defined)[i])
            VESK_TRY(ReadUInt32(cursor, &(*values)[i]));
    }
    return 0;
}

int32_t ReadPackInfo(ArchiveHandle *handle, HeaderCursor *cursor, uint64_t *packPosition, ArchiveDatabase *db) {
    HostContext *host = handle->hostContext;
    VESK_TRY(ReadNumber(cursor, packPosition));
    // A second kPackInfo replaces the first.
    HostRelease(host, db->packSizes);
    HostRelease(host, db->packCrcDefined);
    HostRelease(host, db->packCrcs);
    db->packSizes = nullptr;
    db->packCrcDefined = nullptr;
    db->packCrcs = nullptr;
    db->packStreamCount = 0;
    uint32_t count;
    VESK_TRY(ReadCount(cursor, &count));
    VESK_TRY(WaitForProperty(cursor, kSize));
    db->packSizes = HostAllocateArray<uint64_t>(host, count);
    if (db->packSizes == nullptr)
        return E_OUTOFMEMORY_;
    db->packStreamCount = count;
    for (uint32_t i = 0; i < count; ++i)
        db->packSizes[i] = 0;
    for (uint32_t i = 0; i < count; ++i)
        VESK_TRY(ReadNumber(cursor, &db->packSizes[i]));
    for (;;) {
        uint64_t type;
        VESK_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            break;
        if (type == kCRC) {
            VESK_TRY(ReadDigests(handle, cursor, count, &db->packCrcDefined, &db->packCrcs));
            continue;
        }
        VESK_TRY(SkipProperty(cursor));
    }
    if (db->packCrcDefined == nullptr) {
        db->packCrcDefined = HostAllocateArray<uint8_t>(host, count);
        db->packCrcs = HostAllocateArray<uint32_t>(host, count);
        if (db->packCrcDefined == nullptr || db->packCrcs == nullptr)
            return E_OUTOFMEMORY_;
        FillBytes(db->packCrcDefined, 0, count);
        FillBytes(db->packCrcs, 0, static_cast<uint64_t>(count) * 4);
    }
    return 0;
}

int32_t ReadFolder(ArchiveHandle *handle, HeaderCursor *cursor, Folder *folder) {
    HostContext *host = handle->hostContext;
    uint32_t coderCount;
    VESK_TRY(ReadCount(cursor, &coderCount));
    folder->coders = HostAllocateArray<Coder>(host, coderCount);
    if (folder->coders == nullptr)
        return E_OUTOFMEMORY_;
    folder->coderCount = coderCount;
    for (uint32_t i = 0; i < coderCount; ++i)
        InitCoder(&folder->coders[i]);

    uint32_t inTotal = 0;
    uint32_t outTotal = 0;
    for (uint32_t i = 0; i < coderCount; ++i) {
        Coder &coder = folder->coders[i];
        uint8_t flags;
        VESK_TRY(ReadByte(cursor, &flags));
        uint32_t idSize = flags & 0x0F;
        uint8_t id[15];
        VESK_TRY(ReadBytes(cursor, id, idSize));
        if (idSize > 8)
            return E_NOTIMPL_;
        coder.methodId = 0;
        for (uint32_t k = 0; k < idSize; ++k)
            coder.methodId = (coder.methodId << 8) | id[k];
        if (flags & 0x10) {
            VESK_TRY(ReadCount(cursor, &coder.inStreamCount));
            VESK_TRY(ReadCount(cursor, &coder.outStreamCount));
        } else {
            coder.inStreamCount = 1;
            coder.outStreamCount = 1;
        }
        if (flags & 0x20) {
            uint64_t size;
            VESK_TRY(ReadNumber(cursor, &size));
            uint32_t length = static_cast<uint32_t>(size);
            // Properties longer than the rest of the header cannot be read;
            // refuse them before asking the host for the block.
            if (length > cursor->left)
                return StatusArchiveError;
            if (!AllocByteBuffer(handle->hostContext, &coder.properties, length))
                return E_OUTOFMEMORY_;
            VESK_TRY(ReadBytes(cursor, coder.properties.data, length));
        }
        uint8_t alternative = flags;
        while (alternative & 0x80) {
            VESK_TRY(ReadByte(cursor, &alternative));
            if (SkipData(cursor, alternative & 0x0F) != 0)
                return StatusArchiveError;
            if (alternative & 0x10) {
                uint32_t ignored;
                VESK_TRY(ReadCount(cursor, &ignored));
                VESK_TRY(ReadCount(cursor, &ignored));
            }
            if (alternative & 0x20)
                VESK_TRY(SkipProperty(cursor));
        }
        inTotal += coder.inStreamCount;
        outTotal += coder.outStreamCount;
    }

    folder->bindPairCount = outTotal - 1;
    if (folder->bindPairCount != 0) {
        folder->bindPairs = HostAllocateArray<BindPair>(host, folder->bindPairCount);
        if (folder->bindPairs == nullptr) {
            folder->bindPairCount = 0;
            return E_OUTOFMEMORY_;
        }
        for (uint32_t i = 0; i < folder->bindPairCount; ++i) {
            folder->bindPairs[i].inIndex = 0;
            folder->bindPairs[i].outIndex = 0;
        }
        for (uint32_t i = 0; i < folder->bindPairCount; ++i) {
            VESK_TRY(ReadCount(cursor, &folder->bindPairs[i].inIndex));
            VESK_TRY(ReadCount(cursor, &folder->bindPairs[i].outIndex));
        }
    }

    uint32_t packedCount = inTotal - folder->bindPairCount;
    folder->packedStreams = HostAllocateArray<uint32_t>(host, packedCount);
    if (folder->packedStreams == nullptr)
        return E_OUTOFMEMORY_;
    folder->packedStreamCount = packedCount;
    for (uint32_t i = 0; i < packedCount; ++i)
        folder->packedStreams[i] = 0xFFFFFFFFu;  // "none": refused by the folder checks
    if (packedCount == 1) {
        for (uint32_t i = 0; i < inTotal; ++i) {
            if (FindInStreamBindPair(folder, i) < 0) {
                folder->packedStreams[0] = i;
                break;
            }
        }
    } else {
        for (uint32_t i = 0; i < packedCount; ++i)
            VESK_TRY(ReadCount(cursor, &folder->packedStreams[i]));
    }
    return 0;
}

static void FreeFolders(ArchiveHandle *handle, ArchiveDatabase *db) {
    if (db->folders != nullptr) {
        for (uint32_t i = 0; i < db->folderCount; ++i)
            FreeFolder(handle, &db->folders[i]);
    }
    HostRelease(handle->hostContext, db->folders);
    db->folders = nullptr;
    db->folderCount = 0;
}

int32_t ReadUnpackInfo(ArchiveHandle *handle, HeaderCursor *cursor, ArchiveDatabase *db) {
    HostContext *host = handle->hostContext;
    VESK_TRY(WaitForProperty(cursor, kFolder));
    FreeFolders(handle, db);
    uint32_t count;
    VESK_TRY(ReadCount(cursor, &count));
    VESK_TRY(ReadExternalByte(cursor));
    db->folders = HostAllocateArray<Folder>(host, count);
    if (db->folders == nullptr)
        return E_OUTOFMEMORY_;
    db->folderCount = count;
    for (uint32_t i = 0; i < count; ++i)
        InitFolder(&db->folders[i]);
    for (uint32_t i = 0; i < count; ++i)
        VESK_TRY(ReadFolder(handle, cursor, &db->folders[i]));

    VESK_TRY(WaitForProperty(cursor, kCodersUnPackSize));
    for (uint32_t i = 0; i < count; ++i) {
        Folder &folder = db->folders[i];
        uint32_t n = GetFolderOutStreamCount(&folder);
        folder.unpackSizes = HostAllocateArray<uint64_t>(host, n);
        if (folder.unpackSizes == nullptr)
            return E_OUTOFMEMORY_;
        for (uint32_t k = 0; k < n; ++k)
            folder.unpackSizes[k] = 0;
        for (uint32_t k = 0; k < n; ++k)
            VESK_TRY(ReadNumber(cursor, &folder.unpackSizes[k]));
    }

    for (;;) {
        uint64_t type;
        VESK_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            return 0;
        if (type == kCRC) {
            uint8_t *defined = nullptr;
            uint32_t *values = nullptr;
            int32_t r = ReadDigests(handle, cursor, count, &defined, &values);
            if (r == 0) {
                for (uint32_t i = 0; i < count; ++i) {
                    db->folders[i].unpackCrcDefined = defined[i];
                    db->folders[i].unpackCrc = values[i];
                }
            }
            HostRelease(host, defined);
            HostRelease(host, values);
            VESK_TRY(r);
            continue;
        }
        VESK_TRY(SkipProperty(cursor));
    }
}

void FreeSubstreamTables(ArchiveHandle *handle, SubstreamTables *tables) {
    HostRelease(handle->hostContext, tables->sizes);
    HostRelease(handle->hostContext, tables->crcDefined);
    HostRelease(handle->hostContext, tables->crcs);
    tables->sizes = nullptr;
    tables->crcDefined = nullptr;
    tables->crcs = nullptr;
}

int32_t ReadSubstreamsInfo(ArchiveHandle *handle, HeaderCursor *cursor, ArchiveDatabase *db, uint32_t *total,
                           SubstreamTables *tables) {
    HostContext *host = handle->hostContext;
    FreeSubstreamTables(handle, tables);
    for (uint32_t i = 0; i < db->folderCount; ++i)
        db->folders[i].substreamCount = 1;
    *total = db->folderCount;
    uint64_t type;
    VESK_TRY(ReadNumber(cursor, &type));
    for (;;) {
        if (type == kNumUnPackStream) {
            uint32_t sum = 0;
            *total = 0;
            for (uint32_t i = 0; i < db->folderCount; ++i) {
                VESK_TRY(ReadCount(cursor, &db->folders[i].substreamCount));
                sum += db->folders[i].substreamCount;
                // The table is indexed by this total: keep it honest.
                if (sum >= kMaxCount)
                    return E_NOTIMPL_;
            }
            *total = sum;
            VESK_TRY(ReadNumber(cursor, &type));
            continue;
        }
        if (type == kCRC || type == kSize || type == kEnd)
            break;
        VESK_TRY(SkipProperty(cursor));
        VESK_TRY(ReadNumber(cursor, &type));
    }

    uint32_t n = *total;
    if (n != 0) {
        tables->sizes = HostAllocateArray<uint64_t>(host, n);
        tables->crcDefined = HostAllocateArray<uint8_t>(host, n);
        tables->crcs = HostAllocateArray<uint32_t>(host, n);
        if (tables->sizes == nullptr || tables->crcDefined == nullptr || tables->crcs == nullptr)
            return E_OUTOFMEMORY_;
        // Entries that no record fills (a folder of several substreams
        // without kSize) get size 0 rather than whatever the block held.
        for (uint32_t i = 0; i < n; ++i)
            tables->sizes[i] = 0;
    }

    uint32_t k = 0;
    for (uint32_t f = 0; f < db->folderCount; ++f) {
        uint32_t count = db->folders[f].substreamCount;
        if (count == 0)
            continue;
        uint64_t sum = 0;
        if (type == kSize) {
            for (uint32_t j = 1; j < count; ++j) {
                uint64_t size;
                VESK_TRY(ReadNumber(cursor, &size));
                tables->sizes[k++] = size;
                sum += size;
            }
        }
        tables->sizes[k++] = GetFolderUnpackSize(&db->folders[f]) - sum;
        if (type != kSize)
            k += count - 1;  // the folder's other entries keep size 0
    }
    if (type == kSize)
        VESK_TRY(ReadNumber(cursor, &type));

    for (uint32_t i = 0; i < n; ++i) {
        tables->crcDefined[i] = 0;
        tables->crcs[i] = 0;
    }
    uint32_t digestCount = 0;
    for (uint32_t f = 0; f < db->folderCount; ++f) {
        const Folder &folder = db->folders[f];
        if (!(folder.substreamCount == 1 && folder.unpackCrcDefined))
            digestCount += folder.substreamCount;
    }

    for (;;) {
        if (type == kEnd)
            return 0;
        if (type == kCRC) {
            uint8_t *defined = nullptr;
            uint32_t *values = nullptr;
            int32_t r = ReadDigests(handle, cursor, digestCount, &defined, &values);
            if (r == 0 && n != 0) {
                uint32_t entry = 0;
                uint32_t read = 0;
                for (uint32_t f = 0; f < db->folderCount; ++f) {
                    const Folder &folder = db->folders[f];
                    if (folder.substreamCount == 1 && folder.unpackCrcDefined) {
                        tables->crcDefined[entry] = 1;
                        tables->crcs[entry] = folder.unpackCrc;
                        ++entry;
                    } else {
                        for (uint32_t j = 0; j < folder.substreamCount; ++j) {
                            tables->crcDefined[entry] = defined[read];
                            tables->crcs[entry] = values[read];
                            ++entry;
                            ++read;
                        }
                    }
                }
            }
            HostRelease(host, defined);
            HostRelease(host, values);
            VESK_TRY(r);
        } else {
            VESK_TRY(SkipProperty(cursor));
        }
        VESK_TRY(ReadNumber(cursor, &type));
    }
}

int32_t ReadStreamsInfo(ArchiveHandle *handle, HeaderCursor *cursor, uint64_t *packPosition, ArchiveDatabase *db,
                        uint32_t *total, SubstreamTables *tables) {
    for (;;) {
        uint64_t type;
        VESK_TRY(ReadNumber(cursor, &type));
        switch (type) {
        case kEnd: return 0;
        case kPackInfo: VESK_TRY(ReadPackInfo(handle, cursor, packPosition, db)); break;
        case kUnPackInfo: VESK_TRY(ReadUnpackInfo(handle, cursor, db)); break;
        case kSubStreamsInfo: VESK_TRY(ReadSubstreamsInfo(handle, cursor, db, total, tables)); break;
        default: return E_FAIL_;
        }
    }
}

}  // namespace veskrd
