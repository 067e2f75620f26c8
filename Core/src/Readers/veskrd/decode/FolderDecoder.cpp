// FolderDecoder.cpp -- checks a folder's shape and runs its coders.
//
// Three shapes are accepted: one coder; two coders in a chain (Copy, LZMA or
// 7zAES, then BCJ or LZMA); and the four-coder BCJ2 folder. Each coder's
// output is handed to the next one as it would be by a general graph, so no
// shape delivers bytes that no coder wrote:
//   - in a chain ending in LZMA, the first coder's output is the LZMA input
//     (for Copy and 7zAES that is the packed stream itself, in place);
//   - in a BCJ2 folder a 7zAES sub-coder decrypts its own packed stream.
//
// In memory mode the folder's output lands in the caller's buffer. In spill
// mode (the folder is too large for memory) the output goes piece by piece
// through a SpillWriter to the handle's spill stream; every chain shape can
// do that, and only the BCJ2 folder, whose main stream must be in memory
// whole, is refused there with StatusOutOfMemory.
#include "FolderDecoder.h"

#include "../archive/ArchiveDatabase.h"
#include "../crypto/AesCoder.h"
#include "../interface/ArchiveHandle.h"
#include "Bcj2Decoder.h"
#include "Crc32.h"
#include "LzmaDecoder.h"
#include "X86Converter.h"

namespace veskrd {
namespace {

constexpr uint32_t kStageSize = kTransferBufferSize + 8;

bool IsPrimary(uint64_t method) { return method == kMethodCopy || method == kMethodLzma || method == kMethodAes; }

bool IsSimple(const Coder &coder) { return coder.inStreamCount == 1 && coder.outStreamCount == 1; }

int32_t WriteToSpill(SpillWriter *w, const uint8_t *data, uint32_t size) {
    if (!StreamWrite(w->handle->spillStream, data, static_cast<int32_t>(size)))
        return StatusTempStreamError;
    w->crc = CrcUpdate(w->crc, data, size);
    w->written += size;
    return 0;
}

int32_t SpillWriterFinish(SpillWriter *w) {
    if (!w->convertX86 || w->staged == 0)
        return 0;
    // The last bytes are never an instruction start: they go out as they are.
    uint32_t n = w->staged;
    w->staged = 0;
    return WriteToSpill(w, w->stage, n);
}

// Hands the bytes of a coder that produced its output in memory to the spill
// writer, in transfer-sized pieces.
int32_t SpillFromMemory(SpillWriter *w, const uint8_t *data, uint64_t size) {
    do {
        uint32_t piece = size > kTransferBufferSize ? kTransferBufferSize : static_cast<uint32_t>(size);
        VESK_TRY(SpillWriterPut(w, data, piece));
        data += piece;
        size -= piece;
    } while (size != 0);
    return 0;
}

struct Run {
    ArchiveHandle *handle;
    const uint64_t *packSizes;
    const Folder *folder;
    uint8_t *packed;
    uint64_t folderUnpackSize;
    uint8_t **slots;
};

// Packed stream p inside the packed block.
uint8_t *PackedStream(const Run &run, uint32_t p) {
    return run.packed + static_cast<uint32_t>(PackedStreamOffset(run.packSizes, p));
}

// The status of a failed LZMA coder. A refused allocation and a refused
// write to the spill stream are reported as what they are; any other failure
// is damaged data, or a wrong password when 7zAES decrypted the input.
int32_t LzmaFailure(int32_t r, bool afterAes) {
    if (r == E_OUTOFMEMORY_)
        return StatusOutOfMemory;
    if (r == StatusTempStreamError)
        return StatusTempStreamError;
    return afterAes ? StatusPasswordError : StatusDataError;
}

// Copy and 7zAES put out their packed stream itself (7zAES decrypts it in
// place first). Checks that the stream can provide size bytes.
int32_t RunStreamCoder(const Run &run, const Coder &coder, uint8_t *input, uint64_t inputSize, uint64_t size) {
    if (coder.methodId == kMethodCopy)
        return inputSize == size ? 0 : StatusDataError;
    if (inputSize % 16 != 0 || size > inputSize)
        return StatusDataError;
    return DecodeAesCoder(run.handle, &coder, static_cast<uint32_t>(inputSize), input) == 0 ? 0 : StatusDataError;
}

// Runs primary coder i (Copy, LZMA or 7zAES) over packed stream p. In memory
// (spill null) its size bytes of output go to target. With a spill writer the
// output goes there instead; target is then the transfer buffer.
int32_t RunPrimaryCoder(const Run &run, uint32_t i, uint32_t p, uint8_t *target, uint64_t size,
                        SpillWriter *spill) {
    const Coder &coder = run.folder->coders[i];
    uint8_t *input = PackedStream(run, p);
    uint64_t inputSize = run.packSizes[p];
    switch (coder.methodId) {
    case kMethodCopy:
    case kMethodAes:
        VESK_TRY(RunStreamCoder(run, coder, input, inputSize, size));
        if (spill != nullptr)
            return SpillFromMemory(spill, input, size);
        if (target != nullptr)
            CopyBytes(target, input, size);
        return 0;
    default: {
        int32_t r = DecodeLzmaCoder(run.handle, &coder, input, inputSize,
                                    spill != nullptr ? run.folderUnpackSize : size, target,
                                    spill != nullptr ? kTransferBufferSize : size, spill);
        if (r == 0)
            return 0;
        return LzmaFailure(r, i == 1 && run.folder->coders[0].methodId == kMethodAes);
    }
    }
}

// Two coders: coder 0 feeds coder 1 (BCJ or LZMA).
int32_t RunChain(const Run &run, uint8_t *output, uint64_t outputSize, SpillWriter *spill) {
    const Coder &first = run.folder->coders[0];
    const Coder &second = run.folder->coders[1];
    uint64_t middleSize = run.folder->unpackSizes[0];

    if (second.methodId == kMethodBcj) {
        // The converter keeps the size: both outputs must agree.
        if (middleSize != run.folder->unpackSizes[1])
            return StatusDataError;
        if (spill != nullptr) {
            spill->convertX86 = true;
            return RunPrimaryCoder(run, 0, 0, output, middleSize, spill);
        }
        if (middleSize != outputSize)
            return StatusDataError;
        VESK_TRY(RunPrimaryCoder(run, 0, 0, output, outputSize, nullptr));
        uint32_t state = 0;
        (void)ConvertX86Branches(output, outputSize, 0, &state);
        return 0;
    }

    // coder 1 is LZMA: its input is coder 0's output.
    const uint8_t *middle;
    uint64_t middleLength;
    if (first.methodId == kMethodLzma) {
        if (middleSize >= (1ULL << 32))
            return StatusOutOfMemory;
        run.slots[2] = static_cast<uint8_t *>(HostAllocate(run.handle->hostContext, static_cast<uint32_t>(middleSize)));
        if (run.slots[2] == nullptr && middleSize != 0)
            return StatusOutOfMemory;
        VESK_TRY(RunPrimaryCoder(run, 0, 0, run.slots[2], middleSize, nullptr));
        middle = run.slots[2];
        middleLength = middleSize;
    } else {
        VESK_TRY(RunStreamCoder(run, first, run.packed, run.packSizes[0], middleSize));
        middle = run.packed;
        middleLength = run.packSizes[0];
    }
    int32_t r = DecodeLzmaCoder(run.handle, &second, middle, middleLength,
                                spill != nullptr ? run.folderUnpackSize : outputSize, output,
                                spill != nullptr ? kTransferBufferSize : outputSize, spill);
    if (r == 0)
        return 0;
    return LzmaFailure(r, first.methodId == kMethodAes);
}

int32_t RunBcj2(const Run &run, uint8_t *output, uint64_t outputSize) {
    const uint64_t *sizes = run.folder->unpackSizes;
    // Coder 0 (jump stream) into slot 1, coder 1 (call stream) into slot 0,
    // coder 2 (main stream) into the tail of the output buffer.
    static constexpr uint32_t kPacked[3] = {3, 2, 0};
    static constexpr uint32_t kSlot[3] = {1, 0, 2};
    for (uint32_t i = 0; i < 3; ++i) {
        uint64_t size = sizes[i];
        uint8_t *target;
        if (i == 2) {
            if (size > outputSize)
                return StatusOutOfMemory;
            target = output + static_cast<uint32_t>(outputSize - size);
        } else {
            if (size >= (1ULL << 32))
                return StatusOutOfMemory;
            run.slots[kSlot[i]] =
                static_cast<uint8_t *>(HostAllocate(run.handle->hostContext, static_cast<uint32_t>(size)));
            if (run.slots[kSlot[i]] == nullptr && size != 0)
                return StatusOutOfMemory;
            target = run.slots[kSlot[i]];
        }
        VESK_TRY(RunPrimaryCoder(run, i, kPacked[i], target, size, nullptr));
    }
    const uint8_t *main = output + static_cast<uint32_t>(outputSize - sizes[2]);
    int32_t r = DecodeBcj2(main, sizes[2], run.slots[0], sizes[1], run.slots[1], sizes[0], PackedStream(run, 1),
                           run.packSizes[1], output, outputSize);
    return r == 0 ? 0 : StatusDataError;
}

int32_t RunFolderCoders(const Run &run, uint8_t *output, uint64_t outputSize, SpillResult *spillResult) {
    VESK_TRY(CheckFolderSupported(run.folder));
    ArchiveHandle *handle = run.handle;
    const Folder *folder = run.folder;

    if (handle->spillMode != 1) {
        switch (folder->coderCount) {
        case 1: return RunPrimaryCoder(run, 0, 0, output, outputSize, nullptr);
        case 2: return RunChain(run, output, outputSize, nullptr);
        default: return RunBcj2(run, output, outputSize);
        }
    }

    // Spill mode: the whole output goes to the spill stream.
    if (folder->coderCount == 4)
        return StatusOutOfMemory;
    SpillWriter writer = {};
    writer.handle = handle;
    writer.crc = 0xFFFFFFFFu;
    bool converts = folder->coderCount == 2 && folder->coders[1].methodId == kMethodBcj;
    if (converts) {
        run.slots[0] = static_cast<uint8_t *>(HostAllocate(handle->hostContext, kStageSize));
        if (run.slots[0] == nullptr)
            return StatusOutOfMemory;
        writer.stage = run.slots[0];
    }
    int32_t r = folder->coderCount == 1
                    ? RunPrimaryCoder(run, 0, 0, output, run.folderUnpackSize, &writer)
                    : RunChain(run, output, outputSize, &writer);
    if (r == 0)
        r = SpillWriterFinish(&writer);
    if (spillResult != nullptr) {
        spillResult->crc = ~writer.crc;
        spillResult->written = writer.written;
    }
    // Never report success for a folder whose whole output did not arrive.
    if (r == 0 && writer.written != run.folderUnpackSize)
        r = StatusDataError;
    return r;
}

}  // namespace

int32_t SpillWriterPut(SpillWriter *w, const uint8_t *data, uint32_t size) {
    if (!w->convertX86)
        return WriteToSpill(w, data, size);
    do {
        uint32_t room = kTransferBufferSize;
        uint32_t piece = size > room ? room : size;
        CopyBytes(w->stage + w->staged, data, piece);
        uint32_t total = w->staged + piece;
        uint64_t done = ConvertX86Branches(w->stage, total, w->x86Position, &w->x86State);
        uint32_t ready = static_cast<uint32_t>(done);
        VESK_TRY(WriteToSpill(w, w->stage, ready));
        w->staged = total - ready;
        if (w->staged != 0)
            __builtin_memmove(w->stage, w->stage + ready, w->staged);
        w->x86Position += ready;
        data += piece;
        size -= piece;
    } while (size != 0);
    return 0;
}

uint64_t PackedStreamOffset(const uint64_t *packSizes, uint32_t p) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < p; ++i)
        sum += packSizes[i];
    return sum;
}

int32_t CheckFolderSupported(const Folder *folder) {
    uint32_t n = folder->coderCount;
    if (n < 1 || n > 4)
        return StatusUnsupported;
    const Coder *c = folder->coders;
    if (!IsPrimary(c[0].methodId) || !IsSimple(c[0]))
        return ((c[0].methodId >> 24) & 0xFF) == 0x06 ? StatusPasswordError : StatusUnsupported;
    if (n == 1) {
        bool ok = folder->packedStreamCount == 1 && folder->packedStreams[0] == 0 && folder->bindPairCount == 0;
        return ok ? 0 : StatusUnsupported;
    }
    if (n == 2) {
        bool ok = (c[1].methodId == kMethodBcj || c[1].methodId == kMethodLzma) && IsSimple(c[1]) &&
                  folder->packedStreamCount == 1 && folder->packedStreams[0] == 0 && folder->bindPairCount == 1 &&
                  folder->bindPairs[0].inIndex == 1 && folder->bindPairs[0].outIndex == 0;
        return ok ? 0 : StatusUnsupported;
    }
    if (n == 3)
        return StatusUnsupported;
    static constexpr uint32_t kPackedStreams[4] = {2, 6, 1, 0};
    static constexpr BindPair kPairs[3] = {{5, 0}, {4, 1}, {3, 2}};
    bool ok = IsPrimary(c[1].methodId) && IsSimple(c[1]) && IsPrimary(c[2].methodId) && IsSimple(c[2]) &&
              c[3].methodId == kMethodBcj2 && c[3].inStreamCount == 4 && c[3].outStreamCount == 1 &&
              folder->packedStreamCount == 4 && folder->bindPairCount == 3;
    if (!ok)
        return StatusUnsupported;
    for (uint32_t k = 0; k < 4; ++k)
        if (folder->packedStreams[k] != kPackedStreams[k])
            return StatusUnsupported;
    for (uint32_t k = 0; k < 3; ++k)
        if (folder->bindPairs[k].inIndex != kPairs[k].inIndex || folder->bindPairs[k].outIndex != kPairs[k].outIndex)
            return StatusUnsupported;
    return 0;
}

int32_t DecodeFolder(ArchiveHandle *handle, const uint64_t *packSizes, const Folder *folder, uint8_t *packed,
                     uint64_t folderUnpackSize, uint8_t *output, uint64_t outputSize, SpillResult *spillResult) {
    uint8_t *slots[3] = {nullptr, nullptr, nullptr};
    Run run = {handle, packSizes, folder, packed, folderUnpackSize, slots};
    int32_t r = RunFolderCoders(run, output, outputSize, spillResult);
    for (uint8_t *slot : slots)
        HostRelease(handle->hostContext, slot);
    return r;
}

}  // namespace veskrd
