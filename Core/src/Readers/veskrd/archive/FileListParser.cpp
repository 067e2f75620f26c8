// FileListParser.cpp -- kHeader: archive properties, main streams, file list.
//
// Hostile file lists are handled without reading past what was allocated:
// a name cut off by the end of the header is still terminated, and flags
// that a vector does not cover (kEmptyFile read before kEmptyStream, or
// shorter than the number of empty streams) count as 0.
#include "FileListParser.h"

#include "../interface/ArchiveHandle.h"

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

void ReleaseVectors(ArchiveHandle *handle, FileListVectors *v) {
    HostRelease(handle->hostContext, v->emptyStream);
    HostRelease(handle->hostContext, v->emptyFile);
    HostRelease(handle->hostContext, v->timeDefined);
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

int32_t ReadFileNames(ArchiveHandle *handle, HeaderCursor *cursor, uint32_t fileCount, FileEntry *files) {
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
                return StatusArchiveError;
            p += used;
            left -= used;
            if (cp == 0)
                break;
            length += cp < 0x80 ? 1 : 1 + Utf8ExtraBytes(cp);
        }
        HostRelease(handle->hostContext, files[i].name);
        files[i].name = static_cast<char *>(HostAllocate(handle->hostContext, length + 1));
        if (files[i].name == nullptr)
            return E_OUTOFMEMORY_;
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
    return 0;
}

static int32_t ReadHeader(ArchiveHandle *handle, HeaderCursor *cursor, ArchiveDatabase *db, uint32_t *total,
                          SubstreamTables *tables, FileListVectors *v) {
    HostContext *host = handle->hostContext;
    uint64_t type;
    VESK_TRY(ReadNumber(cursor, &type));
    if (type == kArchiveProperties) {
        VESK_TRY(SkipArchiveProperties(cursor));
        VESK_TRY(ReadNumber(cursor, &type));
    }
    if (type == kMainStreamsInfo) {
        VESK_TRY(ReadStreamsInfo(handle, cursor, &db->dataStartOffset, db, total, tables));
        db->dataStartOffset += db->headerEndOffset;
        VESK_TRY(ValidateFolders(db));
        VESK_TRY(ReadNumber(cursor, &type));
    }
    if (type == kEnd)
        return 0;
    if (type != kFilesInfo)
        return StatusArchiveError;

    uint32_t fileCount;
    VESK_TRY(ReadCount(cursor, &fileCount));
    db->files = HostAllocateArray<FileEntry>(host, fileCount);
    if (db->files == nullptr)
        return E_OUTOFMEMORY_;
    db->fileCount = fileCount;
    for (uint32_t i = 0; i < fileCount; ++i)
        InitFileEntry(&db->files[i]);

    for (;;) {
        VESK_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            break;
        uint64_t size;
        VESK_TRY(ReadNumber(cursor, &size));
        switch (type) {
        case kEmptyStream: {
            VESK_TRY(ReadBitVector(handle, cursor, fileCount, &v->emptyStream));
            v->emptyStreamItems = fileCount;
            v->emptyStreamCount = 0;
            for (uint32_t i = 0; i < fileCount; ++i)
                v->emptyStreamCount += v->emptyStream[i];
            break;
        }
        case kEmptyFile:
            VESK_TRY(ReadBitVector(handle, cursor, v->emptyStreamCount, &v->emptyFile));
            v->emptyFileItems = v->emptyStreamCount;
            break;
        case kName:
            VESK_TRY(ReadExternalByte(cursor));
            VESK_TRY(ReadFileNames(handle, cursor, fileCount, db->files));
            break;
        case kMTime: {
            VESK_TRY(ReadDefinedVector(handle, cursor, fileCount, &v->timeDefined));
            VESK_TRY(ReadExternalByte(cursor));
            for (uint32_t i = 0; i < fileCount; ++i) {
                FileEntry &file = db->files[i];
                file.modifiedTimeDefined = v->timeDefined[i];
                file.modifiedTime = 0;
                if (file.modifiedTimeDefined) {
                    uint32_t low, high;
                    VESK_TRY(ReadUInt32(cursor, &low));
                    VESK_TRY(ReadUInt32(cursor, &high));
                    file.modifiedTime = (static_cast<uint64_t>(high) << 32) | low;
                }
            }
            break;
        }
        default: VESK_TRY(SkipData(cursor, size)); break;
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
                return StatusArchiveError;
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
    return BuildDatabaseIndexes(handle, db);
}

int32_t ReadArchiveHeader(ArchiveHandle *handle, HeaderCursor *cursor, ArchiveDatabase *db) {
    uint32_t total = 0;
    SubstreamTables tables = {nullptr, nullptr, nullptr};
    FileListVectors vectors = {};
    int32_t r = ReadHeader(handle, cursor, db, &total, &tables, &vectors);
    FreeSubstreamTables(handle, &tables);
    ReleaseVectors(handle, &vectors);
    return r;
}

}  // namespace veskrd
