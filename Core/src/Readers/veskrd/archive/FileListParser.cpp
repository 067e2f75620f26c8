// FileListParser.cpp -- kHeader: archive properties, main streams, file list.
//
// The records read here are parsed within their declared sizes and must fill
// them exactly: a header cannot mean one thing to this reader and another to
// one that skips records by size. Every name ends with its 0 unit inside the
// kName record; a name that cannot be converted as it stands (a lone
// surrogate, a NUL inside it) gets U+FFFD for each bad unit, so one bad name
// costs only its own entry's name. Flags that a vector does not cover (kEmptyFile read before
// kEmptyStream) count as 0.
#include "FileListParser.h"


namespace veskrd {
namespace {

struct FileListVectors {
    uint8_t *emptyStream;
    uint32_t emptyStreamItems;  // fileCount once read
    uint32_t emptyStreamCount;  // set flags
    uint8_t *emptyFile;
    uint32_t emptyFileItems;
    uint8_t *timeDefined;  // also the defined flags of the other time and attribute records
    uint8_t *anti;
    uint32_t antiItems;
};

void ReleaseVectors(HostContext *host, FileListVectors *v) {
    HostRelease(host, v->emptyStream);
    HostRelease(host, v->emptyFile);
    HostRelease(host, v->timeDefined);
    HostRelease(host, v->anti);
}

uint32_t Utf8ExtraBytes(uint32_t codePoint) {
    if (codePoint < 0x800)
        return 1;
    if (codePoint < 0x10000)
        return 2;
    return 3;
}

// Reads one UTF-16 code point at p (2 bytes, or 4 for a pair) and returns
// its size in bytes. A surrogate that does not form a pair (a low one first,
// a high one not followed by a low one or at the end) cannot be converted:
// it stands for U+FFFD, and the unit after it is read on its own.
constexpr uint32_t kReplacementCharacter = 0xFFFD;

uint32_t DecodeUnit(const uint8_t *p, uint32_t left, uint32_t *codePoint) {
    uint32_t unit = LoadLe16(p);
    if (unit < 0xD800 || unit > 0xDFFF) {
        *codePoint = unit;
        return 2;
    }
    *codePoint = kReplacementCharacter;
    if (unit >= 0xDC00 || left < 4)
        return 2;
    uint32_t second = LoadLe16(p + 2);
    if (second < 0xDC00 || second > 0xDFFF)
        return 2;
    *codePoint = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
    return 4;
}

// The code point of the unit at p within a name. A 0 unit ends the name,
// except in the last name, which ends only with the record's last unit: a 0
// unit before that is a NUL inside a name (no file name can hold one), shown
// as U+FFFD. Where such a NUL lay cannot be told from the record, so the
// names before the last are taken in order, as readers that split the
// record at its 0 units take them, and the rest of the record, all of it
// visible, is the last name.
uint32_t NameUnit(const uint8_t *p, uint32_t left, bool last, uint32_t *codePoint) {
    uint32_t used = DecodeUnit(p, left, codePoint);
    if (*codePoint == 0 && last && left - used >= 2)
        *codePoint = kReplacementCharacter;
    return used;
}

}  // namespace

ArchiveResult ReadFileNames(HostContext *host, HeaderCursor *cursor, uint32_t fileCount, FileEntry *files) {
    static constexpr uint8_t kLeadByte[4] = {0, 0xC0, 0xE0, 0xF0};
    for (uint32_t i = 0; i < fileCount; ++i) {
        const bool last = i + 1 == fileCount;
        // Measure without consuming.
        uint32_t length = 0;
        const uint8_t *p = cursor->next;
        uint32_t left = cursor->left;
        bool ended = false;
        while (left >= 2) {
            uint32_t cp = 0;
            uint32_t used = NameUnit(p, left, last, &cp);
            p += used;
            left -= used;
            if (cp == 0) {
                ended = true;
                break;
            }
            length += cp < 0x80 ? 1 : 1 + Utf8ExtraBytes(cp);
        }
        // Every name ends with its 0 unit inside the record.
        if (!ended)
            return ArchiveResult::Damaged;
        HostRelease(host, files[i].name);
        files[i].name = static_cast<char *>(HostAllocate(host, length + 1));
        if (files[i].name == nullptr)
            return ArchiveResult::OutOfMemory;
        // Convert what was measured.
        uint8_t *out = reinterpret_cast<uint8_t *>(files[i].name);
        while (cursor->left >= 2) {
            uint32_t cp = 0;
            uint32_t used = NameUnit(cursor->next, cursor->left, last, &cp);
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
        *out = 0;
    }
    return ArchiveResult::Ok;
}

// The records of the file list read here; all others are skipped by size.
static bool IsReadRecord(uint64_t type, bool details) {
    if (type == kEmptyStream || type == kEmptyFile || type == kName || type == kMTime)
        return true;
    return details && (type == kCTime || type == kATime || type == kWinAttributes || type == kAnti);
}

// A time record (kMTime, kCTime, kATime): defined flags, the external byte,
// then a FILETIME for each file whose flag is set. at(i) gives the fields.
template <typename At>
static ArchiveResult ReadTimes(HostContext *host, HeaderCursor *record, uint32_t fileCount, FileListVectors *v,
                               At at) {
    ARCHIVE_TRY(ReadDefinedVector(host, record, fileCount, &v->timeDefined));
    ARCHIVE_TRY(ReadExternalByte(record));
    for (uint32_t i = 0; i < fileCount; ++i) {
        uint64_t *time;
        uint8_t *defined;
        at(i, &time, &defined);
        *defined = v->timeDefined[i];
        *time = 0;
        if (*defined) {
            uint32_t low, high;
            ARCHIVE_TRY(ReadUInt32(record, &low));
            ARCHIVE_TRY(ReadUInt32(record, &high));
            *time = (static_cast<uint64_t>(high) << 32) | low;
        }
    }
    return ArchiveResult::Ok;
}

// A file takes a bit of the empty-stream vector, or else a substream; with
// names, also a 0 unit of the kName record. Looks ahead at the declared record
// sizes so that a count the file list cannot describe is refused before the
// file array is allocated.
static ArchiveResult CheckFileCount(HeaderCursor cursor, uint32_t fileCount, uint32_t substreams) {
    uint64_t bound = substreams;
    uint64_t nameBound = UINT64_MAX;
    for (;;) {
        uint64_t type, size;
        ARCHIVE_TRY(ReadNumber(&cursor, &type));
        if (type == kEnd)
            break;
        ARCHIVE_TRY(ReadNumber(&cursor, &size));
        ARCHIVE_TRY(SkipData(&cursor, size));
        if (type == kEmptyStream)
            bound = size * 8;
        else if (type == kName)
            nameBound = size == 0 ? 0 : (size - 1) / 2;  // the external byte, then a 0 unit per file
    }
    return fileCount <= bound && fileCount <= nameBound ? ArchiveResult::Ok : ArchiveResult::Damaged;
}

// One record of the file list, from exactly its declared bytes.
static ArchiveResult ReadFileRecord(HostContext *host, HeaderCursor *record, uint64_t type, ArchiveDatabase *db,
                                    FileListVectors *v) {
    uint32_t fileCount = db->fileCount;
    switch (type) {
    case kEmptyStream:
        ARCHIVE_TRY(ReadBitVector(host, record, fileCount, &v->emptyStream));
        v->emptyStreamItems = fileCount;
        v->emptyStreamCount = 0;
        for (uint32_t i = 0; i < fileCount; ++i)
            v->emptyStreamCount += v->emptyStream[i];
        return ArchiveResult::Ok;
    case kEmptyFile:
        ARCHIVE_TRY(ReadBitVector(host, record, v->emptyStreamCount, &v->emptyFile));
        v->emptyFileItems = v->emptyStreamCount;
        return ArchiveResult::Ok;
    case kName:
        ARCHIVE_TRY(ReadExternalByte(record));
        return ReadFileNames(host, record, fileCount, db->files);
    case kMTime:
        return ReadTimes(host, record, fileCount, v, [db](uint32_t i, uint64_t **time, uint8_t **defined) {
            *time = &db->files[i].modifiedTime;
            *defined = &db->files[i].modifiedTimeDefined;
        });
    case kCTime:
        return ReadTimes(host, record, fileCount, v, [db](uint32_t i, uint64_t **time, uint8_t **defined) {
            *time = &db->details[i].creationTime;
            *defined = &db->details[i].creationTimeDefined;
        });
    case kATime:
        return ReadTimes(host, record, fileCount, v, [db](uint32_t i, uint64_t **time, uint8_t **defined) {
            *time = &db->details[i].accessTime;
            *defined = &db->details[i].accessTimeDefined;
        });
    case kWinAttributes:
        ARCHIVE_TRY(ReadDefinedVector(host, record, fileCount, &v->timeDefined));
        ARCHIVE_TRY(ReadExternalByte(record));
        for (uint32_t i = 0; i < fileCount; ++i) {
            FileDetails &d = db->details[i];
            d.attributesDefined = v->timeDefined[i];
            d.attributes = 0;
            if (d.attributesDefined)
                ARCHIVE_TRY(ReadUInt32(record, &d.attributes));
        }
        return ArchiveResult::Ok;
    case kAnti:
        // One flag for each file without data, as far as kEmptyStream counted.
        ARCHIVE_TRY(ReadBitVector(host, record, v->emptyStreamCount, &v->anti));
        v->antiItems = v->emptyStreamCount;
        return ArchiveResult::Ok;
    default: return ArchiveResult::Damaged;
    }
}

static ArchiveResult ReadHeader(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db, uint32_t *total,
                                SubstreamTables *tables, FileListVectors *v, bool details) {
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
    ARCHIVE_TRY(CheckFileCount(*cursor, fileCount, *total));
    db->files = HostAllocateArray<FileEntry>(host, fileCount);
    if (db->files == nullptr)
        return ArchiveResult::OutOfMemory;
    db->fileCount = fileCount;
    for (uint32_t i = 0; i < fileCount; ++i)
        InitFileEntry(&db->files[i]);
    if (details) {
        db->details = HostAllocateArray<FileDetails>(host, fileCount);
        if (db->details == nullptr)
            return ArchiveResult::OutOfMemory;
        FillBytes(db->details, 0, static_cast<uint64_t>(fileCount) * sizeof(FileDetails));
    }

    for (;;) {
        ARCHIVE_TRY(ReadNumber(cursor, &type));
        if (type == kEnd)
            break;
        uint64_t size;
        ARCHIVE_TRY(ReadNumber(cursor, &size));
        if (!IsReadRecord(type, details)) {
            ARCHIVE_TRY(SkipData(cursor, size));
            continue;
        }
        // The record is read from its declared bytes and must use all of
        // them, so no reader can see another record inside it.
        if (size > cursor->left)
            return ArchiveResult::Damaged;
        HeaderCursor record = {cursor->next, static_cast<uint32_t>(size)};
        cursor->next += size;
        cursor->left -= static_cast<uint32_t>(size);
        ARCHIVE_TRY(ReadFileRecord(host, &record, type, db, v));
        if (record.left != 0)
            return ArchiveResult::Damaged;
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
            file.isAnti = (e < v->antiItems) ? v->anti[e] : 0;
            ++e;
            file.size = 0;
            file.crcDefined = 0;
        }
    }
    return BuildDatabaseIndexes(host, db);
}

ArchiveResult ReadArchiveHeader(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db, bool details) {
    uint32_t total = 0;
    SubstreamTables tables = {nullptr, nullptr, nullptr};
    FileListVectors vectors = {};
    ArchiveResult r = ReadHeader(host, cursor, db, &total, &tables, &vectors, details);
    FreeSubstreamTables(host, &tables);
    ReleaseVectors(host, &vectors);
    return r;
}

}  // namespace veskrd
