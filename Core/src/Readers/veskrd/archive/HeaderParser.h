// HeaderParser.h -- the 7z header grammar: numbers, vectors, streams information.
//
// Every read goes through a HeaderCursor and is bounded by it: a read that
// needs more bytes than are left fails with ArchiveResult::Damaged.
//
// Every count is checked against the bytes left before anything is sized by
// it (a packed size, a coder's flag byte, two bind-pair indexes, three bytes
// per folder, a size per extra substream, four bytes per stored CRC), so the
// tables built from a header stay within a fixed multiple of its size:
// under 64 bytes per header byte for the streams information (a folder of
// three bytes is the densest). The file list may hold 8 entries per byte of
// its empty-stream vector (under 400 bytes of tables per such byte, under 600
// with entry details), the only denser record.
#pragma once

#include <stdint.h>

#include "ArchiveDatabase.h"
#include "ArchiveResult.h"

namespace veskrd {

enum PropertyId : uint64_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnPackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnPackSize = 0x0C,
    kNumUnPackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kComment = 0x16,
    kEncodedHeader = 0x17,
    kStartPos = 0x18,
    kDummy = 0x19,
};

constexpr uint32_t kMaxCount = 0x4000000;

struct HeaderCursor {
    const uint8_t *next;
    uint32_t left;
};

// Per-substream tables of the streams information, in folder order.
struct SubstreamTables {
    uint64_t *sizes;
    uint8_t *crcDefined;
    uint32_t *crcs;
};

[[nodiscard]] ArchiveResult ReadByte(HeaderCursor *cursor, uint8_t *value);
[[nodiscard]] ArchiveResult ReadBytes(HeaderCursor *cursor, uint8_t *to, uint32_t n);
[[nodiscard]] ArchiveResult ReadNumber(HeaderCursor *cursor, uint64_t *value);
[[nodiscard]] ArchiveResult ReadCount(HeaderCursor *cursor, uint32_t *value);
[[nodiscard]] ArchiveResult ReadUInt32(HeaderCursor *cursor, uint32_t *value);
[[nodiscard]] ArchiveResult SkipData(HeaderCursor *cursor, uint64_t size);
// Reads a size and skips that many bytes.
[[nodiscard]] ArchiveResult SkipProperty(HeaderCursor *cursor);
[[nodiscard]] ArchiveResult WaitForProperty(HeaderCursor *cursor, uint64_t id);
[[nodiscard]] ArchiveResult SkipArchiveProperties(HeaderCursor *cursor);
// The "external" byte of some records: must be 0.
[[nodiscard]] ArchiveResult ReadExternalByte(HeaderCursor *cursor);
// Allocate n items (0 or 1) into *vector; the caller releases it.
[[nodiscard]] ArchiveResult ReadBitVector(HostContext *host, HeaderCursor *cursor, uint32_t n, uint8_t **vector);
[[nodiscard]] ArchiveResult ReadDefinedVector(HostContext *host, HeaderCursor *cursor, uint32_t n, uint8_t **vector);
[[nodiscard]] ArchiveResult ReadDigests(HostContext *host, HeaderCursor *cursor, uint32_t n, uint8_t **defined,
                                  uint32_t **values);

[[nodiscard]] ArchiveResult ReadPackInfo(HostContext *host, HeaderCursor *cursor, uint64_t *packPosition,
                                   ArchiveDatabase *db);
[[nodiscard]] ArchiveResult ReadFolder(HostContext *host, HeaderCursor *cursor, Folder *folder);
[[nodiscard]] ArchiveResult ReadUnpackInfo(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db);
[[nodiscard]] ArchiveResult ReadSubstreamsInfo(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db,
                                         uint32_t *total, SubstreamTables *tables);
[[nodiscard]] ArchiveResult ReadStreamsInfo(HostContext *host, HeaderCursor *cursor, uint64_t *packPosition,
                                      ArchiveDatabase *db, uint32_t *total, SubstreamTables *tables);

void FreeSubstreamTables(HostContext *host, SubstreamTables *tables);

}  // namespace veskrd
