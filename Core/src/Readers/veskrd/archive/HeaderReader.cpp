// HeaderReader.cpp -- signature header, next header, encoded headers.
#include "HeaderReader.h"

#include "../decode/Crc32.h"
#include "../decode/FolderPipeline.h"
#include "FileListParser.h"

namespace veskrd {
namespace {

constexpr uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint64_t kSignatureHeaderSize = 32;
// Encoded headers nest once in practice. A header may name its own bytes
// (or another header that names it) as its packed stream, and without a
// folder CRC nothing else stops the rounds, so the depth is bounded.
constexpr uint32_t kMaxHeaderNesting = 16;
// An encoded header unpacks to at most this many times its packed bytes (and
// always to at least kMinHeaderLimit): real headers of names, times and
// sizes compress far less, and a few kilobytes cannot stand for gigabytes of
// header. The parser keeps what it builds proportional to the header bytes
// in turn (see the counts checks of the header grammar).
constexpr uint64_t kMaxHeaderExpansion = 128;
constexpr uint64_t kMinHeaderLimit = 1u << 20;

// Byte ranges of the input that hold headers of the chain being read: the
// next header, then the packed bytes of each encoded header. An encoded
// header's packed bytes may not overlap any of them, so no header can be
// decoded from its own bytes or from those of a header that led to it.
struct HeaderRanges {
    uint64_t start[kMaxHeaderNesting + 1];
    uint64_t end[kMaxHeaderNesting + 1];
    uint32_t count;
};

bool Overlaps(const HeaderRanges *ranges, uint64_t start, uint64_t end) {
    for (uint32_t i = 0; i < ranges->count; ++i)
        if (start < ranges->end[i] && ranges->start[i] < end)
            return true;
    return false;
}

void AddRange(HeaderRanges *ranges, uint64_t start, uint64_t end) {
    if (ranges->count < kMaxHeaderNesting + 1) {
        ranges->start[ranges->count] = start;
        ranges->end[ranges->count] = end;
        ++ranges->count;
    }
}

ArchiveResult ExactRead(HostStream *input, void *buffer, uint32_t count) {
    int32_t n = StreamRead(input, buffer, static_cast<int32_t>(count));
    return (n >= 0 && static_cast<uint32_t>(n) == count) ? ArchiveResult::Ok : ArchiveResult::DataError;
}

// Reads count little-endian bytes one at a time, feeding them to *crc.
ArchiveResult ReadLittleEndian(HostStream *input, uint32_t count, uint64_t *value, uint32_t *crc) {
    *value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b;
        ARCHIVE_TRY(ExactRead(input, &b, 1));
        if (crc != nullptr)
            *crc = CrcByteStep(*crc, b);
        *value |= static_cast<uint64_t>(b) << (8 * i);
    }
    return ArchiveResult::Ok;
}

ArchiveResult ReadSignatureHeader(const ArchiveSource *source, ArchiveDatabase *db, uint64_t *nextOffset, uint64_t *nextSize,
                            uint32_t *nextCrc) {
    HostStream *input = source->input;
    uint8_t signature[6];
    ARCHIVE_TRY(ExactRead(input, signature, 6));
    for (int i = 0; i < 6; ++i)
        if (signature[i] != kSignature[i])
            return ArchiveResult::Damaged;
    uint8_t major, minor;
    ARCHIVE_TRY(ExactRead(input, &major, 1));
    if (major != 0)
        return ArchiveResult::Damaged;
    ARCHIVE_TRY(ExactRead(input, &minor, 1));
    uint64_t startCrc;
    ARCHIVE_TRY(ReadLittleEndian(input, 4, &startCrc, nullptr));
    uint32_t reg = 0xFFFFFFFFu;
    uint64_t crc;
    ARCHIVE_TRY(ReadLittleEndian(input, 8, nextOffset, &reg));
    ARCHIVE_TRY(ReadLittleEndian(input, 8, nextSize, &reg));
    ARCHIVE_TRY(ReadLittleEndian(input, 4, &crc, &reg));
    *nextCrc = static_cast<uint32_t>(crc);
    db->headerEndOffset = kSignatureHeaderSize;
    if (~reg != static_cast<uint32_t>(startCrc))
        return ArchiveResult::Damaged;
    return ArchiveResult::Ok;
}

ArchiveResult DecodeEncodedFolder(const ArchiveSource *source, ArchiveDatabase *temp, uint64_t packPosition,
                                  ByteBuffer *output, uint8_t **packed, HeaderRanges *ranges) {
    HostStream *input = source->input;
    if (temp->folderCount != 1)
        return ArchiveResult::Damaged;
    ARCHIVE_TRY(ValidateFolders(temp));
    const Folder *folder = &temp->folders[0];
    uint64_t unpackSize = GetFolderUnpackSize(folder);
    // The folder uses the first packedStreamCount packed streams.
    uint64_t packedTotal = 0;
    for (uint32_t k = 0; k < folder->packedStreamCount; ++k) {
        packedTotal += temp->packSizes[k];
        if (packedTotal < temp->packSizes[k] || packedTotal >= (1ULL << 32))
            return ArchiveResult::Damaged;
    }
    for (uint32_t k = folder->packedStreamCount; k < temp->packStreamCount; ++k) {
        // Further listed streams are read too, as one block.
        packedTotal += temp->packSizes[k];
        if (packedTotal < temp->packSizes[k] || packedTotal >= (1ULL << 32))
            return ArchiveResult::Damaged;
    }
    if (unpackSize >= (1ULL << 32))
        return ArchiveResult::Damaged;
    uint64_t limit = packedTotal * kMaxHeaderExpansion;
    if (unpackSize > (limit < kMinHeaderLimit ? kMinHeaderLimit : limit))
        return ArchiveResult::Damaged;
    // Sizes beyond the input cannot be read; refuse before allocating.
    if (packPosition > source->inputSize || packedTotal > source->inputSize - packPosition)
        return ArchiveResult::DataError;
    if (Overlaps(ranges, packPosition, packPosition + packedTotal))
        return ArchiveResult::Damaged;
    AddRange(ranges, packPosition, packPosition + packedTotal);
    if (!StreamSeek(input, static_cast<int64_t>(packPosition), 0)) {
        // A failed seek shows as a short read below.
    }
    *packed = static_cast<uint8_t *>(HostAllocate(source->host, static_cast<uint32_t>(packedTotal)));
    if (*packed == nullptr)
        return ArchiveResult::OutOfMemory;
    ARCHIVE_TRY(ExactRead(input, *packed, static_cast<uint32_t>(packedTotal)));
    if (!AllocByteBuffer(source->host, output, static_cast<uint32_t>(unpackSize)))
        return ArchiveResult::OutOfMemory;
    ARCHIVE_TRY(FromFolderResult(
        DecodeFolderBlock(source->decoder, folder, temp->packSizes, *packed, output->data, output->length)));
    if (!folder->unpackCrcDefined)
        return ArchiveResult::Ok;
    if (CrcOfBuffer(output->data, output->length) == folder->unpackCrc)
        return ArchiveResult::Ok;
    return FromHostStatus(FolderCheckFailureStatus(folder));
}

// Decodes the one folder an encoded header describes into *output (owned by
// the caller afterwards, also on failure).
ArchiveResult DecodeEncodedHeader(const ArchiveSource *source, HeaderCursor *cursor, ByteBuffer *output,
                                  uint64_t baseOffset, HeaderRanges *ranges, bool *encrypted) {
    ArchiveDatabase temp;
    InitDatabase(&temp);
    SubstreamTables tables = {nullptr, nullptr, nullptr};
    uint32_t total = 0;
    uint64_t packPosition = 0;
    uint8_t *packed = nullptr;
    ArchiveResult r = ReadStreamsInfo(source->host, cursor, &packPosition, &temp, &total, &tables);
    for (uint32_t i = 0; r == ArchiveResult::Ok && i < temp.folderCount; ++i)
        *encrypted = *encrypted || FolderHoldsAes(&temp.folders[i]);
    if (r == ArchiveResult::Ok)
        r = DecodeEncodedFolder(source, &temp, packPosition + baseOffset, output, &packed, ranges);
    FreeDatabase(source->host, &temp);
    FreeSubstreamTables(source->host, &tables);
    HostRelease(source->host, packed);
    return r;
}

ArchiveResult ReadDatabase(const ArchiveSource *source, ArchiveDatabase *db) {
    uint64_t nextOffset, nextSize;
    uint32_t nextCrc;
    ARCHIVE_TRY(ReadSignatureHeader(source, db, &nextOffset, &nextSize, &nextCrc));
    if (nextSize == 0)
        return ArchiveResult::Ok;
    // A next header of 4 GiB or more cannot be held; one that lies beyond the
    // input cannot be read. Refuse both before allocating.
    if (nextSize >= (1ULL << 32))
        return ArchiveResult::Damaged;
    uint64_t position = nextOffset + kSignatureHeaderSize;
    if (position < nextOffset || position > source->inputSize || nextSize > source->inputSize - position)
        return ArchiveResult::DataError;
    (void)StreamSeek(source->input, static_cast<int64_t>(position), 0);
    db->headerOffset = position;
    db->headerSize = nextSize;
    HeaderRanges ranges;
    ranges.count = 0;
    AddRange(&ranges, position, position + nextSize);

    ByteBuffer current;
    InitByteBuffer(&current);
    if (!AllocByteBuffer(source->host, &current, static_cast<uint32_t>(nextSize)))
        return ArchiveResult::OutOfMemory;
    ArchiveResult r = ExactRead(source->input, current.data, current.length);
    if (r == ArchiveResult::Ok && CrcOfBuffer(current.data, current.length) != nextCrc)
        r = ArchiveResult::Damaged;
    HeaderCursor cursor = {current.data, current.length};
    uint64_t type = 0;
    uint32_t nesting = 0;
    if (r == ArchiveResult::Ok)
        r = ReadNumber(&cursor, &type);
    while (r == ArchiveResult::Ok) {
        if (type == kHeader) {
            r = ReadArchiveHeader(source->host, &cursor, db, source->entryDetails);
            break;
        }
        if (type != kEncodedHeader || ++nesting > kMaxHeaderNesting) {
            r = ArchiveResult::Damaged;
            break;
        }
        ByteBuffer decoded;
        InitByteBuffer(&decoded);
        db->headerEncoded = true;
        r = DecodeEncodedHeader(source, &cursor, &decoded, db->headerEndOffset, &ranges, &db->headerEncrypted);
        FreeByteBuffer(source->host, &current);
        current = decoded;
        if (r != ArchiveResult::Ok)
            break;
        cursor = {current.data, current.length};
        r = ReadNumber(&cursor, &type);
    }
    FreeByteBuffer(source->host, &current);
    return r;
}

}  // namespace

ArchiveResult ReadArchiveDatabase(const ArchiveSource *source, ArchiveDatabase *db) {
    ArchiveResult r = ReadDatabase(source, db);
    if (r != ArchiveResult::Ok)
        FreeDatabase(source->host, db);
    return r;
}

}  // namespace veskrd
