// HeaderReader.cpp -- signature header, next header, encoded headers.
#include "HeaderReader.h"

#include <string.h>

#include "../ground/Crc32.h"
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
// No header may be larger than this: the largest block the host interface
// lets an allocator hand out (hosts refuse 0x80000000 bytes and more). It is
// far beyond any real header (a million entries with 200-character paths
// take about 400 MiB), so below it the host's allocator decides. How much a
// header expands is not limited: trees of long, repeated paths compress a
// thousandfold and more. What bounds the work is that the output grows only
// as decoded bytes arrive (see DecodeEncodedFolder), and the parser checks
// every count against the bytes actually there.
constexpr uint64_t kMaxHeaderBytes = 0x7FFFFFFFu;
// The decoded header's first buffer; it doubles as the bytes arrive. The
// decoder hands them over in pieces of at most kHeaderPiece bytes.
constexpr uint32_t kFirstHeaderBuffer = 1u << 15;
constexpr uint32_t kHeaderPiece = 1u << 15;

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

ArchiveResult ReadSignatureHeader(const ArchiveSource *source, ArchiveDatabase *db, uint64_t *nextOffset,
                                  uint64_t *nextSize, uint32_t *nextCrc) {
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

// The decoded header as a stream the folder decoder writes to: a buffer
// that doubles (its bytes kept, never beyond limit) as the pieces arrive.
struct HeaderSink {
    HostStream stream;  // first, so the slot's stream is the sink
    HostContext *host;
    ByteBuffer *output;
    uint32_t filled;
    uint64_t limit;
    bool outOfMemory;
};

int32_t WriteToHeader(HostStream *stream, const void *bytes, int32_t count) {
    HeaderSink *sink = reinterpret_cast<HeaderSink *>(stream);
    if (count <= 0)
        return count == 0;
    const uint32_t n = static_cast<uint32_t>(count);
    const uint64_t need = static_cast<uint64_t>(sink->filled) + n;
    if (need > sink->limit)
        return 0;  // more than declared: the decoder refuses it anyway
    if (need > sink->output->length) {
        uint64_t size = sink->output->length == 0 ? kFirstHeaderBuffer
                                                  : 2 * static_cast<uint64_t>(sink->output->length);
        if (size < need)
            size = need;
        if (size > sink->limit)
            size = sink->limit;
        ByteBuffer bigger;
        InitByteBuffer(&bigger);
        if (!AllocByteBuffer(sink->host, &bigger, static_cast<uint32_t>(size))) {
            sink->outOfMemory = true;
            return 0;
        }
        if (sink->filled != 0)
            memcpy(bigger.data, sink->output->data, sink->filled);
        FreeByteBuffer(sink->host, sink->output);
        *sink->output = bigger;
    }
    memcpy(sink->output->data + sink->filled, bytes, n);
    sink->filled += n;
    return 1;
}

// Reads the folder's packed bytes (they are in the input, so they exist) and
// decodes them in pieces into *output, which grows as the pieces arrive: a
// header that declares gigabytes and holds a few bytes costs a few bytes
// (the coders' windows grow the same way).
//
// *unchecked is set when the folder was decrypted and stores no CRC, so
// that nothing but the bytes themselves tell whether the password was right.
ArchiveResult DecodeEncodedFolder(const ArchiveSource *source, ArchiveDatabase *temp, uint64_t packPosition,
                                  ByteBuffer *output, uint8_t **packed, HeaderRanges *ranges, bool *unchecked) {
    HostStream *input = source->input;
    if (temp->folderCount != 1)
        return ArchiveResult::Damaged;
    ARCHIVE_TRY(ValidateFolders(temp));
    const Folder *folder = &temp->folders[0];
    const uint64_t unpackSize = GetFolderUnpackSize(folder);
    // All listed packed streams are read, as one block.
    uint64_t packedTotal = 0;
    for (uint32_t k = 0; k < temp->packStreamCount; ++k) {
        packedTotal += temp->packSizes[k];
        if (packedTotal < temp->packSizes[k] || packedTotal > kMaxHeaderBytes)
            return ArchiveResult::Damaged;
    }
    if (unpackSize > kMaxHeaderBytes)
        return ArchiveResult::Damaged;
    // Sizes beyond the input cannot be read; refuse before allocating.
    if (packPosition > source->inputSize || packedTotal > source->inputSize - packPosition)
        return ArchiveResult::DataError;
    if (Overlaps(ranges, packPosition, packPosition + packedTotal))
        return ArchiveResult::Damaged;
    AddRange(ranges, packPosition, packPosition + packedTotal);
    (void)StreamSeek(input, static_cast<int64_t>(packPosition), 0);  // a failed seek shows as a short read
    *packed = static_cast<uint8_t *>(HostAllocate(source->host, static_cast<uint32_t>(packedTotal)));
    if (*packed == nullptr)
        return ArchiveResult::OutOfMemory;
    ARCHIVE_TRY(ExactRead(input, *packed, static_cast<uint32_t>(packedTotal)));

    HeaderSink sink = {};
    sink.stream.write = WriteToHeader;
    sink.host = source->host;
    sink.output = output;
    sink.limit = unpackSize;
    const uint32_t pieceSize = unpackSize == 0             ? 1
                               : unpackSize < kHeaderPiece ? static_cast<uint32_t>(unpackSize)
                                                           : kHeaderPiece;
    uint8_t *piece = static_cast<uint8_t *>(HostAllocate(source->host, pieceSize));
    if (piece == nullptr && pieceSize != 0)
        return ArchiveResult::OutOfMemory;
    DecodeContext context = source->decoder;
    context.spillStream = &sink.stream;
    context.growWindows = true;
    PackedSource from = {temp->packSizes, *packed, nullptr, 0};
    SpillResult written = {0, 0};
    FolderResult fr = DecodeFolderIntoSpill(context, folder, from, unpackSize, piece, pieceSize, &written);
    HostRelease(source->host, piece);
    if (sink.outOfMemory)
        return ArchiveResult::OutOfMemory;
    if (fr == FolderResult::SpillWriteError)
        fr = FolderResult::DataError;  // more bytes than declared
    ARCHIVE_TRY(FromFolderResult(fr));
    output->length = sink.filled;  // the parser sees only decoded bytes (all unpackSize of them)
    if (!folder->unpackCrcDefined) {
        if (FolderHoldsAes(folder))
            *unchecked = true;
        return ArchiveResult::Ok;
    }
    if (written.crc == folder->unpackCrc)
        return ArchiveResult::Ok;
    return FromHostStatus(FolderCheckFailureStatus(folder));
}

// Decodes the one folder an encoded header describes into *output (owned by
// the caller afterwards, also on failure).
ArchiveResult DecodeEncodedHeader(const ArchiveSource *source, HeaderCursor *cursor, ByteBuffer *output,
                                  uint64_t baseOffset, HeaderRanges *ranges, bool *encrypted, bool *unchecked) {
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
        r = DecodeEncodedFolder(source, &temp, packPosition + baseOffset, output, &packed, ranges, unchecked);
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
    // A next header above the cap cannot be held; one that lies beyond the
    // input cannot be read. Refuse both before allocating.
    if (nextSize > kMaxHeaderBytes)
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
    bool unchecked = false;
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
        r = DecodeEncodedHeader(source, &cursor, &decoded, db->headerEndOffset, &ranges, &db->headerEncrypted,
                                &unchecked);
        FreeByteBuffer(source->host, &current);
        current = decoded;
        if (r != ArchiveResult::Ok)
            break;
        cursor = {current.data, current.length};
        r = ReadNumber(&cursor, &type);
    }
    FreeByteBuffer(source->host, &current);
    // A header decrypted without a CRC to check it (some writers store
    // none) is garbage under a wrong or missing password, and garbage fails
    // to parse: that failure is the password's, so that the next candidate
    // is tried. Memory refusals stay what they are.
    if (unchecked && r != ArchiveResult::Ok && r != ArchiveResult::OutOfMemory)
        r = ArchiveResult::WrongPassword;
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
