// FileListParser.cpp -- kHeader: archive properties, main streams, file list.
//
// Hostile file lists are handled without reading past what was allocated:
// a name cut off by the end of the header is still terminated, and flags
// that a vector does not cover (kEmptyFile read before kEmptyStream, or
// shorter than the number of empty streams) count as 0.
#include "FileListParser.h"


namespace veskrd {
namespace {

struct FileListVectors {
    uint8_t *emptyStream;
    uint32_t emptyStreamItems;  // fileCount once read
    uint32_t emptyStreamCount;  // set flags
    uint8_t *emptyFile;
    uint32_t emptyFileItems;
    uint8_t *timeDefined;
};

void ReleaseVectors(HostContext *host, FileListVectors *v) {
    HostRelease(host, v->emptyStream);
    HostRelease(host, v->emptyFile);
    HostRelease(host, v->timeDefined);
}

uint32_t Utf8ExtraBytes(uint32_t codePoint) {
    if (codePoint < 0x800)
        return 1;
    if (codePoint < 0x10000)
        return 2;
    return 3;
}

// Reads one UTF-16 code point at p (2 bytes, or 4 for a pair). Returns its
// size in bytes, or 0 for a surrogate that does not form a valid pair.
uint32_t DecodeUnit(const uint8_t *p, uint32_t left, uint32_t *codePoint) {
    uint32_t unit = LoadLe16(p);
    if (unit < 0xD800 || unit > 0xDFFF) {
        *codePoint = unit;
        return 2;
    }
    if (unit >= 0xDC00 || left < 4)
        return 0;
    uint32_t second = LoadLe16(p + 2);
    if (second < 0xDC00 || second > 0xDFFF)
        return 0;
    *codePoint = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
    return 4;
}

}  // namespace

ArchiveResult ReadFileNames(HostContext *host, HeaderCursor *cursor, uint32_t fileCount, FileEntry *files) {
    static constexpr uint8_t kLeadByte[4] = {0, 0xC0, 0xE0, 0xF0};
    for (uint32_t i = 0; i < fileCount; ++i) {
        // Measure without consuming.
        uint32_t length = 0;
        const uint8_t *p = cursor->next;
        uint32_t left = cursor->left;
        while (left >= 2) {
            uint32_t cp = 0;
            uint32_t used = DecodeUnit(p, left, &cp);
            if (used == 0)
                return ArchiveResult::Damaged;
            p += used;
            left -= used;
            if (cp == 0)
                break;
            length += cp < 0x80 ? 1 : 1 + Utf8ExtraBytes(cp);
        }
        HostRelease(host, files[i].name);
        files[i].name = static_cast<char *>(HostAllocate(host, length + 1));
        if (files[i].name == nullptr)
            return ArchiveResult::OutOfMemory;
        // Convert; the units were validated above.
        uint8_t *out = reinterpret_cast<uint8_t *>(files[i].name);
        while (cursor->left >= 2) {
            uint32_t cp = 0;
            uint32_t used = DecodeUnit(cursor->next, cursor->left, &cp);
            cursor->next += used;
            cursor->left -= used;
            if (cp == 0)
                break;
            if (cp < 0x80) {
                *out++ = static_cast<uint8_t>(cp);
                continue;
            }
            uint32_t m = Utf8ExtraBytes(cp);
            *out++ = static_cast<uint8_t>((cp >> (6 * m)) + kLeadByte[m]);
            for (uint32_t j = m; j-- > 0;)
                *out++ = static_cast<uint8_t>(0x80 | ((cp >> (6 * j)) & 0x3F));
        }
        *out = 0;  // also terminates a name the header cut off
    }
    return ArchiveResult::Ok;
}

static ArchiveResult ReadHeader(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db, uint32_t *total,
                          SubstreamTables *tables, FileListVectors *v) {
    uint64_t type;
    ARCHIVE_TRY(ReadNumber(cursor, &type));
    if (type == kArchiveProperties) {
        ARCHIVE_TRY(SkipArchiveProperties(cursor));
        ARCHIVE_TRY(ReadNumber(cursor, &type));
    }
    if (type == kMainStreamsInfo) {
        ARCHIVE_TRY(ReadStreamsInfo(host, cursor, &db->dataStartOffset, db, total, tables));
        db->dataStartOffset += db->headerEndOffset;
        ARCHIVE_TRY(ValidateFolders(db));
        ARCHIVE_TRY(ReadNumber(cursor, &type));
    }
    if (type == kEnd)
        return ArchiveResult::Ok;
    if (type != kFilesInfo)
        return ArchiveResult::Damaged;

    uint32_t fileCount;
    ARCHIVE_TRY(ReadCount(cursor, &fileCount));
    db->files = HostAllocateArray<FileEntry>(host, fileCount);
    if (db->files == nullptr)
        return ArchiveResult::OutOfMemory;
    db->fileCount = fileCount;
    for (uint32_t i = 0; i < fileCount; ++i)
        InitFileEntry(&db->files[i]);

    for (;;) {
        ARCHIVE_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            break;
        uint64_t size;
        ARCHIVE_TRY(ReadNumber(cursor, &size));
        switch (type) {
        case kEmptyStream: {
            ARCHIVE_TRY(ReadBitVector(host, cursor, fileCount, &v->emptyStream));
            v->emptyStreamItems = fileCount;
            v->emptyStreamCount = 0;
            for (uint32_t i = 0; i < fileCount; ++i)
                v->emptyStreamCount += v->emptyStream[i];
            break;
        }
        case kEmptyFile:
            ARCHIVE_TRY(ReadBitVector(host, cursor, v->emptyStreamCount, &v->emptyFile));
            v->emptyFileItems = v->emptyStreamCount;
            break;
        case kName:
            ARCHIVE_TRY(ReadExternalByte(cursor));
            ARCHIVE_TRY(ReadFileNames(host, cursor, fileCount, db->files));
            break;
        case kMTime: {
            ARCHIVE_TRY(ReadDefinedVector(host, cursor, fileCount, &v->timeDefined));
            ARCHIVE_TRY(ReadExternalByte(cursor));
            for (uint32_t i = 0; i < fileCount; ++i) {
                FileEntry &file = db->files[i];
                file.modifiedTimeDefined = v->timeDefined[i];
                file.modifiedTime = 0;
                if (file.modifiedTimeDefined) {
                    uint32_t low, high;
                    ARCHIVE_TRY(ReadUInt32(cursor, &low));
                    ARCHIVE_TRY(ReadUInt32(cursor, &high));
                    file.modifiedTime = (static_cast<uint64_t>(high) << 32) | low;
                }
            }
            break;
        }
        default: ARCHIVE_TRY(SkipData(cursor, size)); break;
        }
    }

    uint32_t k = 0;
    uint32_t e = 0;
    for (uint32_t i = 0; i < fileCount; ++i) {
        FileEntry &file = db->files[i];
        file.isAnti = 0;
        file.hasStream = (v->emptyStream == nullptr || v->emptyStream[i] == 0) ? 1 : 0;
        if (file.hasStream) {
            if (k >= *total)
                return ArchiveResult::Damaged;
            file.isDirectory = 0;
            file.size = tables->sizes[k];
            file.crc = tables->crcs[k];
            file.crcDefined = tables->crcDefined[k];
            ++k;
        } else {
            uint8_t emptyFile = (e < v->emptyFileItems) ? v->emptyFile[e] : 0;
            file.isDirectory = (v->emptyFile == nullptr || emptyFile == 0) ? 1 : 0;
            ++e;
            file.size = 0;
            file.crcDefined = 0;
        }
    }
    return BuildDatabaseIndexes(host, db);
}

ArchiveResult ReadArchiveHeader(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db) {
    uint32_t total = 0;
    SubstreamTables tables = {nullptr, nullptr, nullptr};
    FileListVectors vectors = {};
    ArchiveResult r = ReadHeader(host, cursor, db, &total, &tables, &vectors);
    FreeSubstreamTables(host, &tables);
    ReleaseVectors(host, &vectors);
    return r;
}

}  // namespace veskrd
