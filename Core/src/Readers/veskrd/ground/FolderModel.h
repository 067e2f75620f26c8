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

}  // namespace veskrd
