// HeaderReader.cpp -- signature header, next header, encoded headers.
#include "HeaderReader.h"

#include "../decode/Crc32.h"
#include "../decode/FolderPipeline.h"
#include "../interface/ArchiveHandle.h"
#include "FileListParser.h"

namespace veskrd {
namespace {

constexpr uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint64_t kSignatureHeaderSize = 32;
// Encoded headers nest once in practice. A header may name its own bytes
// (or another header that names it) as its packed stream, and without a
// folder CRC nothing else stops the rounds, so the depth is bounded.
constexpr uint32_t kMaxHeaderNesting = 16;

int32_t ExactRead(HostStream *input, void *buffer, uint32_t count) {
    int32_t n = StreamRead(input, buffer, static_cast<int32_t>(count));
    return (n >= 0 && static_cast<uint32_t>(n) == count) ? 0 : E_FAIL_;
}

// Reads count little-endian bytes one at a time, feeding them to *crc.
int32_t ReadLittleEndian(HostStream *input, uint32_t count, uint64_t *value, uint32_t *crc) {
    *value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b;
        VESK_TRY(ExactRead(input, &b, 1));
        if (crc != nullptr)
            *crc = CrcByteStep(*crc, b);
        *value |= static_cast<uint64_t>(b) << (8 * i);
    }
    return 0;
}

int32_t ReadSignatureHeader(ArchiveHandle *handle, ArchiveDatabase *db, uint64_t *nextOffset, uint64_t *nextSize,
                            uint32_t *nextCrc) {
    HostStream *input = handle->currentInput;
    uint8_t signature[6];
    VESK_TRY(ExactRead(input, signature, 6));
    for (int i = 0; i < 6; ++i)
        if (signature[i] != kSignature[i])
            return StatusArchiveError;
    uint8_t major, minor;
    VESK_TRY(ExactRead(input, &major, 1));
    if (major != 0)
        return StatusArchiveError;
    VESK_TRY(ExactRead(input, &minor, 1));
    uint64_t startCrc;
    VESK_TRY(ReadLittleEndian(input, 4, &startCrc, nullptr));
    uint32_t reg = 0xFFFFFFFFu;
    uint64_t crc;
    VESK_TRY(ReadLittleEndian(input, 8, nextOffset, &reg));
    VESK_TRY(ReadLittleEndian(input, 8, nextSize, &reg));
    VESK_TRY(ReadLittleEndian(input, 4, &crc, &reg));
    *nextCrc = static_cast<uint32_t>(crc);
    db->headerEndOffset = kSignatureHeaderSize;
    if (~reg != static_cast<uint32_t>(startCrc))
        return StatusArchiveError;
    return 0;
}

int32_t DecodeEncodedFolder(ArchiveHandle *handle, ArchiveDatabase *temp, uint64_t packPosition, ByteBuffer *output,
                            uint8_t **packed) {
    HostStream *input = handle->currentInput;
    if (temp->folderCount != 1)
        return StatusArchiveError;
    VESK_TRY(ValidateFolders(temp));
    const Folder *folder = &temp->folders[0];
    uint64_t unpackSize = GetFolderUnpackSize(folder);
    // The folder uses the first packedStreamCount packed streams.
    uint64_t packedTotal = 0;
    for (uint32_t k = 0; k < folder->packedStreamCount; ++k) {
        packedTotal += temp->packSizes[k];
        if (packedTotal < temp->packSizes[k] || packedTotal >= (1ULL << 32))
            return StatusArchiveError;
    }
    for (uint32_t k = folder->packedStreamCount; k < temp->packStreamCount; ++k) {
        // Further listed streams are read too, as one block.
        packedTotal += temp->packSizes[k];
        if (packedTotal < temp->packSizes[k] || packedTotal >= (1ULL << 32))
            return StatusArchiveError;
    }
    if (unpackSize >= (1ULL << 32))
        return StatusArchiveError;
    // Sizes beyond the input cannot be read; refuse before allocating.
    if (packPosition > handle->inputSize || packedTotal > handle->inputSize - packPosition)
        return E_FAIL_;
    if (!StreamSeek(input, static_cast<int64_t>(packPosition), 0)) {
        // A failed seek shows as a short read below.
    }
    *packed = static_cast<uint8_t *>(HostAllocate(handle->hostContext, static_cast<uint32_t>(packedTotal)));
    if (*packed == nullptr)
        return E_OUTOFMEMORY_;
    VESK_TRY(ExactRead(input, *packed, static_cast<uint32_t>(packedTotal)));
    if (!AllocByteBuffer(handle->hostContext, output, static_cast<uint32_t>(unpackSize)))
        return E_OUTOFMEMORY_;
    VESK_TRY(FolderStatus(DecodeFolderBlock(MakeDecodeContext(handle), folder, temp->packSizes, *packed,
                                            output->data, output->length)));
    if (!folder->unpackCrcDefined)
        return 0;
    if (CrcOfBuffer(output->data, output->length) == folder->unpackCrc)
        return 0;
    return FolderIsEncrypted(folder) ? StatusPasswordError : E_FAIL_;
}

}  // namespace

int32_t DecodeEncodedHeader(ArchiveHandle *handle, HeaderCursor *cursor, ByteBuffer *output, uint64_t baseOffset) {
    ArchiveDatabase temp;
    InitDatabase(&temp);
    SubstreamTables tables = {nullptr, nullptr, nullptr};
    uint32_t total = 0;
    uint64_t packPosition = 0;
    uint8_t *packed = nullptr;
    int32_t r = ReadStreamsInfo(handle, cursor, &packPosition, &temp, &total, &tables);
    if (r == 0)
        r = DecodeEncodedFolder(handle, &temp, packPosition + baseOffset, output, &packed);
    FreeDatabase(handle, &temp);
    FreeSubstreamTables(handle, &tables);
    HostRelease(handle->hostContext, packed);
    return r;
}

static int32_t ReadDatabase(ArchiveHandle *handle, ArchiveDatabase *db) {
    uint64_t nextOffset, nextSize;
    uint32_t nextCrc;
    VESK_TRY(ReadSignatureHeader(handle, db, &nextOffset, &nextSize, &nextCrc));
    if (nextSize == 0)
        return 0;
    // A next header of 4 GiB or more cannot be held; one that lies beyond the
    // input cannot be read. Refuse both before allocating.
    if (nextSize >= (1ULL << 32))
        return StatusArchiveError;
    uint64_t position = nextOffset + kSignatureHeaderSize;
    if (position < nextOffset || position > handle->inputSize || nextSize > handle->inputSize - position)
        return E_FAIL_;
    (void)StreamSeek(handle->currentInput, static_cast<int64_t>(position), 0);

    ByteBuffer current;
    InitByteBuffer(&current);
    if (!AllocByteBuffer(handle->hostContext, &current, static_cast<uint32_t>(nextSize)))
        return E_OUTOFMEMORY_;
    int32_t r = ExactRead(handle->currentInput, current.data, current.length);
    if (r == 0 && CrcOfBuffer(current.data, current.length) != nextCrc)
        r = StatusArchiveError;
    HeaderCursor cursor = {current.data, current.length};
    uint64_t type = 0;
    uint32_t nesting = 0;
    if (r == 0)
        r = ReadNumber(&cursor, &type);
    while (r == 0) {
        if (type == kHeader) {
            r = ReadArchiveHeader(handle, &cursor, db);
            break;
        }
        if (type != kEncodedHeader || ++nesting > kMaxHeaderNesting) {
            r = StatusArchiveError;
            break;
        }
        ByteBuffer decoded;
        InitByteBuffer(&decoded);
        r = DecodeEncodedHeader(handle, &cursor, &decoded, db->headerEndOffset);
        FreeByteBuffer(handle->hostContext, &current);
        current = decoded;
        if (r != 0)
            break;
        cursor = {current.data, current.length};
        r = ReadNumber(&cursor, &type);
    }
    FreeByteBuffer(handle->hostContext, &current);
    return r;
}

int32_t ReadArchiveDatabase(ArchiveHandle *handle, ArchiveDatabase *db) {
    int32_t r = ReadDatabase(handle, db);
    if (r != 0)
        FreeDatabase(handle, db);
    return r;
}

}  // namespace veskrd
