// FolderModel.h -- a folder as the header describes it: its coders, the bind
// pairs that connect them and the packed streams that feed them, plus the
// method ids the reader knows. The decoders and the crypto layer include this
// leaf header instead of the whole archive database.
#pragma once

#include <stdint.h>

#include "HostServices.h"

namespace veskrd {

constexpr uint64_t kMethodCopy = 0x00;
constexpr uint64_t kMethodLzma = 0x030101;
constexpr uint64_t kMethodBcj = 0x03030103;
constexpr uint64_t kMethodBcj2 = 0x0303011B;
constexpr uint64_t kMethodAes = 0x06F10701;
constexpr uint64_t kMethodLzma2 = 0x21;
constexpr uint64_t kMethodDelta = 0x03;
// Branch converters: the long ids, then the short ids that mean the same.
constexpr uint64_t kMethodPowerPc = 0x03030205;
constexpr uint64_t kMethodIa64 = 0x03030401;
constexpr uint64_t kMethodArm = 0x03030501;
constexpr uint64_t kMethodArmThumb = 0x03030701;
constexpr uint64_t kMethodSparc = 0x03030805;
constexpr uint64_t kMethodBcjShort = 0x04;
constexpr uint64_t kMethodPowerPcShort = 0x05;
constexpr uint64_t kMethodIa64Short = 0x06;
constexpr uint64_t kMethodArmShort = 0x07;
constexpr uint64_t kMethodArmThumbShort = 0x08;
constexpr uint64_t kMethodSparcShort = 0x09;
constexpr uint64_t kMethodArm64 = 0x0A;
constexpr uint64_t kMethodRiscV = 0x0B;
constexpr uint64_t kMethodDeflate = 0x040108;
constexpr uint64_t kMethodDeflate64 = 0x040109;
constexpr uint64_t kMethodBzip2 = 0x040202;
constexpr uint64_t kMethodSwap2 = 0x020302;
constexpr uint64_t kMethodSwap4 = 0x020304;
// Third-party codecs.
constexpr uint64_t kMethodLz4 = 0x04F71104;
constexpr uint64_t kMethodLz5 = 0x04F71105;
constexpr uint64_t kMethodLizard = 0x04F71106;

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
