// HeaderParser.cpp -- primitives of the header grammar and the streams
// information (packed streams, folders, coders, substreams).
//
// A record that occurs twice in one block is parsed again; the arrays of the
// first occurrence are released before the second is read, so nothing leaks.
#include "HeaderParser.h"


namespace veskrd {

// Turns the bytes of a 7z header into the stream part of the archive database. ReadStreamsInfo
// drives the work: it dispatches on record IDs to the pack, unpack and substream readers, which
// are built from the small cursor functions. They share one HeaderCursor, whose next and left must
// move together, and compare a length with left before using the bytes. Arrays are hung on the
// database or the tables as soon as they are allocated, so after a failure the caller still has to
// free both. The substream reader works on the folders, so those must have been parsed before it
// runs.
ArchiveResult ReadByte(HeaderCursor *cursor, uint8_t *value) {
    if (cursor->left < 1)
        return ArchiveResult::Damaged;
    *value = *cursor->next++;
    cursor->left -= 1;
    return ArchiveResult::Ok;
}

// The caller's buffer must hold n bytes. When fewer are left, nothing is copied or consumed.
ArchiveResult ReadBytes(HeaderCursor *cursor, uint8_t *to, uint32_t n) {
    if (cursor->left < n)
        return ArchiveResult::Damaged;
    CopyBytes(to, cursor->next, n);
    cursor->next += n;
    cursor->left -= n;
    return ArchiveResult::Ok;
}

// The leading 1 bits of the first byte tell how many bytes follow, lowest first; the bits below
// its first 0 become the top of the value. For 0x81 0x02, the set bit 0x80 takes in 0x02, then the
// clear bit 0x40 ends the run and 0x81 & 0x3F = 1 is shifted left by 8, giving 0x102. A first byte
// of 0xFF is followed by eight bytes that are the whole value.
ArchiveResult ReadNumber(HeaderCursor *cursor, uint64_t *value) {
    uint8_t first;
    ARCHIVE_TRY(ReadByte(cursor, &first));
    uint64_t result = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
        if ((first & mask) == 0) {
            result |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
            *value = result;
            return ArchiveResult::Ok;
        }
        uint8_t b;
        ARCHIVE_TRY(ReadByte(cursor, &b));
        result |= static_cast<uint64_t>(b) << (8 * i);
        mask >>= 1;
    }
    *value = result;
    return ArchiveResult::Ok;
}

// The limit is tested on the 64-bit number, before the cast, so that 2^32 + 1 cannot pass as a
// count of 1.
ArchiveResult ReadCount(HeaderCursor *cursor, uint32_t *value) {
    uint64_t n;
    ARCHIVE_TRY(ReadNumber(cursor, &n));
    if (n >= kMaxCount)
        return ArchiveResult::Damaged;
    *value = static_cast<uint32_t>(n);
    return ArchiveResult::Ok;
}

ArchiveResult ReadUInt32(HeaderCursor *cursor, uint32_t *value) {
    if (cursor->left < 4)
        return ArchiveResult::Damaged;
    *value = LoadLe32(cursor->next);
    cursor->next += 4;
    cursor->left -= 4;
    return ArchiveResult::Ok;
}

// Once the checks pass, size fits in 32 bits and the cast below loses nothing. A refused skip
// leaves the cursor where it was.
ArchiveResult SkipData(HeaderCursor *cursor, uint64_t size) {
    if (size >= (1ULL << 32) || size > cursor->left)
        return ArchiveResult::Damaged;
    cursor->next += size;
    cursor->left -= static_cast<uint32_t>(size);
    return ArchiveResult::Ok;
}

ArchiveResult SkipProperty(HeaderCursor *cursor) {
    uint64_t size;
    ARCHIVE_TRY(ReadNumber(cursor, &size));
    return SkipData(cursor, size);
}

// Returns with the cursor just after the wanted ID, at the start of that record's content. Records
// before it are skipped by size, and meeting kEnd first means the required record is absent.
ArchiveResult WaitForProperty(HeaderCursor *cursor, uint64_t id) {
    for (;;) {
        uint64_t type;
        ARCHIVE_TRY(ReadNumber(cursor, &type));
        if (type == id)
            return ArchiveResult::Ok;
        if (type == kEnd)
            return ArchiveResult::Damaged;
        ARCHIVE_TRY(SkipProperty(cursor));
    }
}

ArchiveResult SkipArchiveProperties(HeaderCursor *cursor) {
    for (;;) {
        uint64_t type;
        ARCHIVE_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            return ArchiveResult::Ok;
        uint64_t size;
        ARCHIVE_TRY(ReadNumber(cursor, &size));
        if (SkipData(cursor, size) != ArchiveResult::Ok)
            return ArchiveResult::Damaged;
    }
}

// A nonzero byte says that the data is kept in another stream, which this parser does not follow,
// so it is refused.
ArchiveResult ReadExternalByte(HeaderCursor *cursor) {
    uint8_t external;
    ARCHIVE_TRY(ReadByte(cursor, &external));
    return external == 0 ? ArchiveResult::Ok : ArchiveResult::Damaged;
}

ArchiveResult ReadBitVector(HostContext *host, HeaderCursor *cursor, uint32_t n, uint8_t **vector) {
    HostRelease(host, *vector);
    *vector = nullptr;
    // The bits must be there before their flags are allocated.
    if ((static_cast<uint64_t>(n) + 7) / 8 > cursor->left)
        return ArchiveResult::Damaged;
    *vector = HostAllocateArray<uint8_t>(host, n);
    if (*vector == nullptr)
        return ArchiveResult::OutOfMemory;
    uint8_t byte = 0;
    uint8_t mask = 0;
    // Flags are packed from the highest bit down and unpacked to one byte each. For n = 10, the
    // bytes 0xA0 0x40 set flags 0, 2 and 9; the six bits left over in the second byte are ignored.
    for (uint32_t i = 0; i < n; ++i) {
        // mask is 0 at the start and after eight flags, so a byte is fetched just when its first
        // flag is needed, and n = 0 consumes nothing.
        if (mask == 0) {
            ARCHIVE_TRY(ReadByte(cursor, &byte));
            mask = 0x80;
        }
        (*vector)[i] = (byte & mask) != 0 ? 1 : 0;
        mask >>= 1;
    }
    return ArchiveResult::Ok;
}

// A nonzero first byte stands for a vector with every flag set, and no bits follow it. A zero byte
// is followed by the bit vector itself.
ArchiveResult ReadDefinedVector(HostContext *host, HeaderCursor *cursor, uint32_t n, uint8_t **vector) {
    uint8_t allDefined;
    ARCHIVE_TRY(ReadByte(cursor, &allDefined));
    if (allDefined == 0)
        return ReadBitVector(host, cursor, n, vector);
    HostRelease(host, *vector);
    *vector = HostAllocateArray<uint8_t>(host, n);
    if (*vector == nullptr)
        return ArchiveResult::OutOfMemory;
    FillBytes(*vector, 1, n);
    return ArchiveResult::Ok;
}

// A digest is stored just for the entries whose flag is set, but values gets n slots so that both
// arrays share an index. With the flags 1, 0, 1, eight bytes are read into slots 0 and 2, and slot
// 1 is 0.
ArchiveResult ReadDigests(HostContext *host, HeaderCursor *cursor, uint32_t n, uint8_t **defined,
                    uint32_t **values) {
    ARCHIVE_TRY(ReadDefinedVector(host, cursor, n, defined));
    HostRelease(host, *values);
    *values = nullptr;
    // Counted in 64 bits so that multiplying by 4 cannot wrap.
    uint64_t present = 0;
    for (uint32_t i = 0; i < n; ++i)
        present += (*defined)[i];
    if (present * 4 > cursor->left)
        return ArchiveResult::Damaged;
    *values = HostAllocateArray<uint32_t>(host, n);
    if (*values == nullptr)
        return ArchiveResult::OutOfMemory;
    for (uint32_t i = 0; i < n; ++i) {
        (*values)[i] = 0;
        if ((*defined)[i])
            ARCHIVE_TRY(ReadUInt32(cursor, &(*values)[i]));
    }
    return ArchiveResult::Ok;
}

// The position is stored as read; ReadHeader adds headerEndOffset to it once the streams
// information is complete.
ArchiveResult ReadPackInfo(HostContext *host, HeaderCursor *cursor, uint64_t *packPosition, ArchiveDatabase *db) {
    ARCHIVE_TRY(ReadNumber(cursor, packPosition));
    // A second kPackInfo replaces the first.
    HostRelease(host, db->packSizes);
    HostRelease(host, db->packCrcDefined);
    HostRelease(host, db->packCrcs);
    db->packSizes = nullptr;
    db->packCrcDefined = nullptr;
    db->packCrcs = nullptr;
    // The count is cleared along with the arrays, so a failure before the new sizes exist does not
    // leave a count with no array behind it.
    db->packStreamCount = 0;
    uint32_t count;
    ARCHIVE_TRY(ReadCount(cursor, &count));
    ARCHIVE_TRY(WaitForProperty(cursor, kSize));
    // Each packed size takes at least one byte.
    if (count > cursor->left)
        return ArchiveResult::Damaged;
    db->packSizes = HostAllocateArray<uint64_t>(host, count);
    if (db->packSizes == nullptr)
        return ArchiveResult::OutOfMemory;
    db->packStreamCount = count;
    // Zeroed first because the next loop can stop at a short read with packStreamCount already
    // set.
    for (uint32_t i = 0; i < count; ++i)
        db->packSizes[i] = 0;
    for (uint32_t i = 0; i < count; ++i)
        ARCHIVE_TRY(ReadNumber(cursor, &db->packSizes[i]));
    for (;;) {
        uint64_t type;
        ARCHIVE_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            break;
        if (type == kCRC) {
            ARCHIVE_TRY(ReadDigests(host, cursor, count, &db->packCrcDefined, &db->packCrcs));
            continue;
        }
        ARCHIVE_TRY(SkipProperty(cursor));
    }
    // Without a kCRC record the arrays are still made, with the flags at 0, so the database has a
    // flag and a value for each packed stream either way.
    if (db->packCrcDefined == nullptr) {
        db->packCrcDefined = HostAllocateArray<uint8_t>(host, count);
        db->packCrcs = HostAllocateArray<uint32_t>(host, count);
        if (db->packCrcDefined == nullptr || db->packCrcs == nullptr)
            return ArchiveResult::OutOfMemory;
        FillBytes(db->packCrcDefined, 0, count);
        FillBytes(db->packCrcs, 0, static_cast<uint64_t>(count) * 4);
    }
    return ArchiveResult::Ok;
}

// Expects a folder fresh from InitFolder, because its pointers are overwritten without being
// released. After a failure the folder keeps what was allocated so far, for FreeFolder to release.
ArchiveResult ReadFolder(HostContext *host, HeaderCursor *cursor, Folder *folder) {
    uint32_t coderCount;
    ARCHIVE_TRY(ReadCount(cursor, &coderCount));
    // Each coder takes at least its flag byte.
    if (coderCount > cursor->left)
        return ArchiveResult::Damaged;
    folder->coders = HostAllocateArray<Coder>(host, coderCount);
    if (folder->coders == nullptr)
        return ArchiveResult::OutOfMemory;
    folder->coderCount = coderCount;
    // The whole array is initialised before the first coder is parsed, because FreeFolder visits
    // coderCount coders and releases their properties even when parsing stopped early.
    for (uint32_t i = 0; i < coderCount; ++i)
        InitCoder(&folder->coders[i]);

    uint32_t inTotal = 0;
    uint32_t outTotal = 0;
    for (uint32_t i = 0; i < coderCount; ++i) {
        Coder &coder = folder->coders[i];
        uint8_t flags;
        ARCHIVE_TRY(ReadByte(cursor, &flags));
        // The low four bits of the flag byte give the ID size. Bit 0x10 announces explicit stream
        // counts, 0x20 properties, and 0x80 an alternative description after this one.
        uint32_t idSize = flags & 0x0F;
        // Four bits can ask for up to 15 bytes, and the ID is read before sizes above 8 are
        // refused, so the array must have room for 15.
        uint8_t id[15];
        ARCHIVE_TRY(ReadBytes(cursor, id, idSize));
        if (idSize > 8)
            return ArchiveResult::Damaged;
        coder.methodId = 0;
        // The ID is stored highest byte first: 03 01 01 becomes 0x030101.
        for (uint32_t k = 0; k < idSize; ++k)
            coder.methodId = (coder.methodId << 8) | id[k];
        if (flags & 0x10) {
            ARCHIVE_TRY(ReadCount(cursor, &coder.inStreamCount));
            ARCHIVE_TRY(ReadCount(cursor, &coder.outStreamCount));
        } else {
            coder.inStreamCount = 1;
            coder.outStreamCount = 1;
        }
        if (flags & 0x20) {
            uint64_t size;
            ARCHIVE_TRY(ReadNumber(cursor, &size));
            uint32_t length = static_cast<uint32_t>(size);
            // Properties longer than the rest of the header cannot be read;
            // refuse them before asking the host for the block.
            if (length > cursor->left)
                return ArchiveResult::Damaged;
            if (!AllocByteBuffer(host, &coder.properties, length))
                return ArchiveResult::OutOfMemory;
            ARCHIVE_TRY(ReadBytes(cursor, coder.properties.data, length));
        }
        // Alternative descriptions are parsed just to step over them, since the coder keeps its
        // first one. The 0x80 bit of each tells whether another follows.
        uint8_t alternative = flags;
        while (alternative & 0x80) {
            ARCHIVE_TRY(ReadByte(cursor, &alternative));
            if (SkipData(cursor, alternative & 0x0F) != ArchiveResult::Ok)
                return ArchiveResult::Damaged;
            if (alternative & 0x10) {
                uint32_t ignored;
                ARCHIVE_TRY(ReadCount(cursor, &ignored));
                ARCHIVE_TRY(ReadCount(cursor, &ignored));
            }
            if (alternative & 0x20)
                ARCHIVE_TRY(SkipProperty(cursor));
        }
        inTotal += coder.inStreamCount;
        outTotal += coder.outStreamCount;
    }

    // One output is the folder's result and each of the others feeds a coder input, so there is
    // one pair fewer than there are outputs.
    folder->bindPairCount = outTotal - 1;
    // Each bind pair takes two indexes of at least a byte each (a folder
    // without output streams has no room for the 2^32 - 1 pairs it implies).
    if (static_cast<uint64_t>(folder->bindPairCount) * 2 > cursor->left) {
        // The count must not stay set without an array, because FindInStreamBindPair and the other
        // loops over the pairs run up to it.
        folder->bindPairCount = 0;
        return ArchiveResult::Damaged;
    }
    if (folder->bindPairCount != 0) {
        folder->bindPairs = HostAllocateArray<BindPair>(host, folder->bindPairCount);
        if (folder->bindPairs == nullptr) {
            folder->bindPairCount = 0;
            return ArchiveResult::OutOfMemory;
        }
        for (uint32_t i = 0; i < folder->bindPairCount; ++i) {
            folder->bindPairs[i].inIndex = 0;
            folder->bindPairs[i].outIndex = 0;
        }
        for (uint32_t i = 0; i < folder->bindPairCount; ++i) {
            ARCHIVE_TRY(ReadCount(cursor, &folder->bindPairs[i].inIndex));
            ARCHIVE_TRY(ReadCount(cursor, &folder->bindPairs[i].outIndex));
        }
    }

    // Inputs that no pair feeds come from packed streams. Two coders with one input and one output
    // each give 2 inputs, 1 pair and 1 packed stream. More pairs than inputs would wrap to a count
    // near 2^32, which the next check measures against the bytes left.
    uint32_t packedCount = inTotal - folder->bindPairCount;
    // Several packed streams are listed, one index of at least a byte each.
    if (packedCount != 1 && packedCount > cursor->left)
        return ArchiveResult::Damaged;
    folder->packedStreams = HostAllocateArray<uint32_t>(host, packedCount);
    if (folder->packedStreams == nullptr)
        return ArchiveResult::OutOfMemory;
    folder->packedStreamCount = packedCount;
    for (uint32_t i = 0; i < packedCount; ++i)
        folder->packedStreams[i] = 0xFFFFFFFFu;  // "none": refused by the folder checks
    // A single packed stream is not listed in the header; it is the first input without a bind
    // pair. If the only pair of a two-input folder has inIndex 1, the answer is input 0. When each
    // input is bound, the "none" value stays for ValidateFolders to refuse.
    if (packedCount == 1) {
        for (uint32_t i = 0; i < inTotal; ++i) {
            if (FindInStreamBindPair(folder, i) < 0) {
                folder->packedStreams[0] = i;
                break;
            }
        }
    } else {
        for (uint32_t i = 0; i < packedCount; ++i)
            ARCHIVE_TRY(ReadCount(cursor, &folder->packedStreams[i]));
    }
    return ArchiveResult::Ok;
}

// Leaves a null array and a zero count, so that ReadUnpackInfo may fail right after it and
// FreeDatabase finds no folders to walk.
static void FreeFolders(HostContext *host, ArchiveDatabase *db) {
    if (db->folders != nullptr) {
        for (uint32_t i = 0; i < db->folderCount; ++i)
            FreeFolder(host, &db->folders[i]);
    }
    HostRelease(host, db->folders);
    db->folders = nullptr;
    db->folderCount = 0;
}

ArchiveResult ReadUnpackInfo(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db) {
    ARCHIVE_TRY(WaitForProperty(cursor, kFolder));
    FreeFolders(host, db);
    uint32_t count;
    ARCHIVE_TRY(ReadCount(cursor, &count));
    ARCHIVE_TRY(ReadExternalByte(cursor));
    // A folder takes at least three bytes: its coder count, one coder's flag
    // byte and one unpack size.
    if (static_cast<uint64_t>(count) * 3 > cursor->left)
        return ArchiveResult::Damaged;
    db->folders = HostAllocateArray<Folder>(host, count);
    if (db->folders == nullptr)
        return ArchiveResult::OutOfMemory;
    db->folderCount = count;
    // The folders are cleared before the first is parsed: if parsing stops in the middle, freeing
    // still visits the ones that were not reached.
    for (uint32_t i = 0; i < count; ++i)
        InitFolder(&db->folders[i]);
    for (uint32_t i = 0; i < count; ++i)
        ARCHIVE_TRY(ReadFolder(host, cursor, &db->folders[i]));

    ARCHIVE_TRY(WaitForProperty(cursor, kCodersUnPackSize));
    for (uint32_t i = 0; i < count; ++i) {
        Folder &folder = db->folders[i];
        // The number of sizes is not stored; there is one for each output stream, bound ones
        // included. Two coders with one output each have two sizes, and GetFolderUnpackSize later
        // picks the unbound one. Each size takes at least a byte, hence the check against left.
        uint32_t n = GetFolderOutStreamCount(&folder);
        if (n > cursor->left)
            return ArchiveResult::Damaged;
        folder.unpackSizes = HostAllocateArray<uint64_t>(host, n);
        if (folder.unpackSizes == nullptr)
            return ArchiveResult::OutOfMemory;
        for (uint32_t k = 0; k < n; ++k)
            folder.unpackSizes[k] = 0;
        for (uint32_t k = 0; k < n; ++k)
            ARCHIVE_TRY(ReadNumber(cursor, &folder.unpackSizes[k]));
    }

    for (;;) {
        uint64_t type;
        ARCHIVE_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            return ArchiveResult::Ok;
        if (type == kCRC) {
            // These arrays are temporary, as the CRCs are kept in the folders. ReadDigests can
            // fail with either one allocated, so both are released before its result is returned.
            uint8_t *defined = nullptr;
            uint32_t *values = nullptr;
            ArchiveResult r = ReadDigests(host, cursor, count, &defined, &values);
            if (r == ArchiveResult::Ok) {
                for (uint32_t i = 0; i < count; ++i) {
                    db->folders[i].unpackCrcDefined = defined[i];
                    db->folders[i].unpackCrc = values[i];
                }
            }
            HostRelease(host, defined);
            HostRelease(host, values);
            ARCHIVE_TRY(r);
            continue;
        }
        ARCHIVE_TRY(SkipProperty(cursor));
    }
}

void FreeSubstreamTables(HostContext *host, SubstreamTables *tables) {
    HostRelease(host, tables->sizes);
    HostRelease(host, tables->crcDefined);
    HostRelease(host, tables->crcs);
    tables->sizes = nullptr;
    tables->crcDefined = nullptr;
    tables->crcs = nullptr;
}

// Works through the record in its stored order: counts, sizes, digests. type carries the last ID
// read from one stage to the next, so each stage starts with an ID already in hand and must leave
// a new one for its successor.
ArchiveResult ReadSubstreamsInfo(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db, uint32_t *total,
                           SubstreamTables *tables) {
    FreeSubstreamTables(host, tables);
    // One substream for each folder is the default that holds when no kNumUnPackStream record
    // replaces it.
    for (uint32_t i = 0; i < db->folderCount; ++i)
        db->folders[i].substreamCount = 1;
    *total = db->folderCount;
    uint64_t type;
    ARCHIVE_TRY(ReadNumber(cursor, &type));
    for (;;) {
        if (type == kNumUnPackStream) {
            uint32_t sum = 0;
            *total = 0;
            for (uint32_t i = 0; i < db->folderCount; ++i) {
                ARCHIVE_TRY(ReadCount(cursor, &db->folders[i].substreamCount));
                sum += db->folders[i].substreamCount;
                // The table is indexed by this total: keep it honest.
                if (sum >= kMaxCount)
                    return ArchiveResult::Damaged;
            }
            *total = sum;
            // Every substream after a folder's first needs a size of at least
            // a byte, so the tables cannot outgrow the bytes that are left.
            uint32_t firsts = 0;
            for (uint32_t i = 0; i < db->folderCount; ++i)
                firsts += db->folders[i].substreamCount != 0 ? 1 : 0;
            // The counts 3, 0 and 1 give sum 4 and firsts 2, so two sizes are still to come and at
            // least two bytes must be left.
            if (sum - firsts > cursor->left)
                return ArchiveResult::Damaged;
            ARCHIVE_TRY(ReadNumber(cursor, &type));
            continue;
        }
        // The ID that ends this loop stays in type, and the stages below decide by it what to
        // read.
        if (type == kCRC || type == kSize || type == kEnd)
            break;
        ARCHIVE_TRY(SkipProperty(cursor));
        ARCHIVE_TRY(ReadNumber(cursor, &type));
    }

    uint32_t n = *total;
    if (n != 0) {
        tables->sizes = HostAllocateArray<uint64_t>(host, n);
        tables->crcDefined = HostAllocateArray<uint8_t>(host, n);
        tables->crcs = HostAllocateArray<uint32_t>(host, n);
        if (tables->sizes == nullptr || tables->crcDefined == nullptr || tables->crcs == nullptr)
            return ArchiveResult::OutOfMemory;
        // Entries that no record fills (a folder of several substreams
        // without kSize) get size 0 rather than whatever the block held.
        for (uint32_t i = 0; i < n; ++i)
            tables->sizes[i] = 0;
    }

    // k runs through the tables across folder borders, so each folder must advance it by exactly
    // its substreamCount to keep the entries in step with the folders.
    uint32_t k = 0;
    for (uint32_t f = 0; f < db->folderCount; ++f) {
        uint32_t count = db->folders[f].substreamCount;
        if (count == 0)
            continue;
        // A folder's last size is not stored but derived from its total output. For a folder of
        // 100 bytes with 3 substreams and the stored sizes 30 and 50, the last gets 20. A folder
        // with one substream has no stored size and takes the whole output.
        uint64_t sum = 0;
        if (type == kSize) {
            for (uint32_t j = 1; j < count; ++j) {
                uint64_t size;
                ARCHIVE_TRY(ReadNumber(cursor, &size));
                tables->sizes[k++] = size;
                sum += size;
            }
        }
        tables->sizes[k++] = GetFolderUnpackSize(&db->folders[f]) - sum;
        // Without sizes, a folder of 3 substreams puts its whole output in the first entry, and k
        // moves on by 2.
        if (type != kSize)
            k += count - 1;  // the folder's other entries keep size 0
    }
    if (type == kSize)
        ARCHIVE_TRY(ReadNumber(cursor, &type));

    for (uint32_t i = 0; i < n; ++i) {
        tables->crcDefined[i] = 0;
        tables->crcs[i] = 0;
    }
    // A folder with a single substream and a CRC of its own has no digest in this record, since
    // the two would be equal. If folder 0 is such a folder and folder 1 has 3 substreams, 3
    // digests are expected.
    uint32_t digestCount = 0;
    for (uint32_t f = 0; f < db->folderCount; ++f) {
        const Folder &folder = db->folders[f];
        if (!(folder.substreamCount == 1 && folder.unpackCrcDefined))
            digestCount += folder.substreamCount;
    }

    for (;;) {
        if (type == kEnd)
            return ArchiveResult::Ok;
        if (type == kCRC) {
            uint8_t *defined = nullptr;
            uint32_t *values = nullptr;
            ArchiveResult r = ReadDigests(host, cursor, digestCount, &defined, &values);
            if (r == ArchiveResult::Ok && n != 0) {
                // entry indexes the tables and read the digests from the header; they drift apart
                // at each folder that supplies its own CRC. In the example above, entry 0 comes
                // from folder 0, and entries 1 to 3 take digests 0 to 2.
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
            ARCHIVE_TRY(r);
        } else {
            ARCHIVE_TRY(SkipProperty(cursor));
        }
        ARCHIVE_TRY(ReadNumber(cursor, &type));
    }
}

// Without a kSubStreamsInfo record every folder holds one substream: the
// folder's whole output, with the folder's CRC when it has one.
static ArchiveResult DefaultSubstreams(HostContext *host, ArchiveDatabase *db, uint32_t *total,
                                       SubstreamTables *tables) {
    FreeSubstreamTables(host, tables);
    *total = 0;
    uint32_t n = db->folderCount;
    if (n == 0)
        return ArchiveResult::Ok;
    tables->sizes = HostAllocateArray<uint64_t>(host, n);
    tables->crcDefined = HostAllocateArray<uint8_t>(host, n);
    tables->crcs = HostAllocateArray<uint32_t>(host, n);
    if (tables->sizes == nullptr || tables->crcDefined == nullptr || tables->crcs == nullptr)
        return ArchiveResult::OutOfMemory;
    for (uint32_t f = 0; f < n; ++f) {
        Folder &folder = db->folders[f];
        // InitFolder left this count at 0, and BuildDatabaseIndexes gives no file to a folder with
        // 0 substreams, so the default has to be written into the folder as well as the tables.
        folder.substreamCount = 1;
        tables->sizes[f] = GetFolderUnpackSize(&folder);
        tables->crcDefined[f] = folder.unpackCrcDefined ? 1 : 0;
        tables->crcs[f] = folder.unpackCrcDefined ? folder.unpackCrc : 0;
    }
    *total = n;
    return ArchiveResult::Ok;
}

ArchiveResult ReadStreamsInfo(HostContext *host, HeaderCursor *cursor, uint64_t *packPosition, ArchiveDatabase *db,
                              uint32_t *total, SubstreamTables *tables) {
    // Remembers whether the tables were filled from the header, so that kEnd does not replace them
    // with the defaults.
    bool substreamsRead = false;
    for (;;) {
        uint64_t type;
        ARCHIVE_TRY(ReadNumber(cursor, &type));
        switch (type) {
        case kEnd: return substreamsRead ? ArchiveResult::Ok : DefaultSubstreams(host, db, total, tables);
        case kPackInfo: ARCHIVE_TRY(ReadPackInfo(host, cursor, packPosition, db)); break;
        case kUnPackInfo: ARCHIVE_TRY(ReadUnpackInfo(host, cursor, db)); break;
        case kSubStreamsInfo:
            ARCHIVE_TRY(ReadSubstreamsInfo(host, cursor, db, total, tables));
            substreamsRead = true;
            break;
        // At this level an unknown ID is an error, whereas the loops inside the pack, unpack and
        // substream records skip unknown records by size.
        default: return ArchiveResult::DataError;
        }
    }
}

}  // namespace veskrd
