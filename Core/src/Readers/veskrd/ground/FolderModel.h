// FolderModel.h -- a folder as the header describes it: its coders, the bind
// pairs that connect them and the packed streams that feed them. The
// decoders and the crypto layer include this leaf header instead of the
// whole archive database.
#pragma once

#include <stdint.h>

#include "HostServices.h"

namespace veskrd {

// 7zAES, the one method the folder model itself asks about (a wrong
// password shows as damaged data behind it). Every method's row, and the
// names of the other ids, are in decode/MethodRegistry.h.
constexpr uint64_t kMethodAes = 0x06F10701;

constexpr uint32_t kNoFolder = 0xFFFFFFFFu;

struct Coder {
    uint32_t inStreamCount;
    uint32_t outStreamCount;
    uint64_t methodId;
    ByteBuffer properties;
};

struct BindPair {
    uint32_t inIndex;
    uint32_t outIndex;
};

struct Folder {
    uint32_t coderCount;
    Coder *coders;
    uint32_t bindPairCount;
    BindPair *bindPairs;
    uint32_t packedStreamCount;
    uint32_t *packedStreams;
    uint64_t *unpackSizes;  // GetFolderOutStreamCount entries
    uint32_t unpackCrcDefined;
    uint32_t unpackCrc;
    uint32_t substreamCount;
};

// ---- Questions about a folder's graph ----
//
// In-streams and out-streams are numbered over the coders in header order:
// coder 0's in-streams first, then coder 1's, and so on; likewise the
// out-streams. A bind pair joins an out-stream to the in-stream it feeds;
// every other in-stream is fed by a packed stream. None of these judge
// whether the graph is one the reader decodes (the pipeline does).

[[nodiscard]] uint32_t GetFolderInStreamCount(const Folder *folder);
[[nodiscard]] uint32_t GetFolderOutStreamCount(const Folder *folder);

// Index of the bind pair that feeds in-stream inIndex, or -1.
[[nodiscard]] int32_t FindInStreamBindPair(const Folder *folder, uint32_t inIndex);

// Index (into folder->packedStreams) of the packed stream that feeds
// in-stream inIndex, or -1.
[[nodiscard]] int32_t FindInStreamPackedStream(const Folder *folder, uint32_t inIndex);

// True when a bind pair takes out-stream outIndex on to another coder.
[[nodiscard]] bool OutStreamIsBound(const Folder *folder, uint32_t outIndex);

// The coder that puts out stream outIndex, or coderCount when none does.
[[nodiscard]] uint32_t FindOutStreamCoder(const Folder *folder, uint32_t outIndex);

// The folder's output: the last out-stream that no bind pair takes on, and
// the coder that puts it out; kNoStream / coderCount when every out-stream
// is bound.
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
[[nodiscard]] uint32_t FindFolderOutStream(const Folder *folder);
[[nodiscard]] uint32_t FindRootCoder(const Folder *folder);

// The size of the folder's output (the unpack size of FindFolderOutStream),
// 0 when there is none.
[[nodiscard]] uint64_t GetFolderUnpackSize(const Folder *folder);

// True when one of the folder's coders is 7zAES.
[[nodiscard]] bool FolderHoldsAes(const Folder *folder);

// The status for a check that the folder's output fails (a CRC or a size
// that does not match): StatusPasswordError when the folder holds 7zAES,
// since a wrong key is then the likely cause, else StatusDataError. A null
// folder (an entry with no data) gives StatusDataError.
[[nodiscard]] int32_t FolderCheckFailureStatus(const Folder *folder);

}  // namespace veskrd
