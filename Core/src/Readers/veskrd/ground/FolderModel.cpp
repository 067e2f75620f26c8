// FolderModel.cpp -- the questions about a folder's graph that every layer asks.
#include "FolderModel.h"

namespace veskrd {

uint32_t GetFolderInStreamCount(const Folder *folder) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < folder->coderCount; ++i)
        n += folder->coders[i].inStreamCount;
    return n;
}

uint32_t GetFolderOutStreamCount(const Folder *folder) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < folder->coderCount; ++i)
        n += folder->coders[i].outStreamCount;
    return n;
}

int32_t FindInStreamBindPair(const Folder *folder, uint32_t inIndex) {
    for (uint32_t i = 0; i < folder->bindPairCount; ++i)
        if (folder->bindPairs[i].inIndex == inIndex)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t FindInStreamPackedStream(const Folder *folder, uint32_t inIndex) {
    for (uint32_t k = 0; k < folder->packedStreamCount; ++k)
        if (folder->packedStreams[k] == inIndex)
            return static_cast<int32_t>(k);
    return -1;
}

bool OutStreamIsBound(const Folder *folder, uint32_t outIndex) {
    for (uint32_t j = 0; j < folder->bindPairCount; ++j)
        if (folder->bindPairs[j].outIndex == outIndex)
            return true;
    return false;
}

uint32_t FindOutStreamCoder(const Folder *folder, uint32_t outIndex) {
    uint32_t first = 0;
    for (uint32_t c = 0; c < folder->coderCount; ++c) {
        const uint32_t count = folder->coders[c].outStreamCount;
        if (outIndex >= first && outIndex - first < count)
            return c;
        first += count;
    }
    return folder->coderCount;
}

uint32_t FindFolderOutStream(const Folder *folder) {
    for (uint32_t o = GetFolderOutStreamCount(folder); o-- > 0;)
        if (!OutStreamIsBound(folder, o))
            return o;
    return kNoStream;
}

uint32_t FindRootCoder(const Folder *folder) {
    const uint32_t o = FindFolderOutStream(folder);
    return o == kNoStream ? folder->coderCount : FindOutStreamCoder(folder, o);
}

uint64_t GetFolderUnpackSize(const Folder *folder) {
    if (folder->unpackSizes == nullptr)
        return 0;
    const uint32_t o = FindFolderOutStream(folder);
    return o == kNoStream ? 0 : folder->unpackSizes[o];
}

bool FolderHoldsAes(const Folder *folder) {
    for (uint32_t i = 0; i < folder->coderCount; ++i)
        if (folder->coders[i].methodId == kMethodAes)
            return true;
    return false;
}

int32_t FolderCheckFailureStatus(const Folder *folder) {
    return folder != nullptr && FolderHoldsAes(folder) ? StatusPasswordError : StatusDataError;
}

}  // namespace veskrd
