// Lzma2Parallel.cpp -- the block scan and the block-parallel LZMA2 decode.
//
// Each working thread has an LZMA2 coder of its own, made on the calling
// thread in linear-output mode (the block's place in the output is its
// window) and started afresh for every block it takes. Blocks are handed out
// through one shared counter, so the threads stay busy however uneven the
// blocks are; the calling thread works too. A block is good when its coder
// takes exactly the block's packed bytes and fills exactly its output, and
// the last block also ends the stream. The first bad block stops the others
// from taking more; the caller then decodes on one thread.
#include "Lzma2Parallel.h"

#include <pthread.h>

#include "../ground/HostServices.h"
#include "FilterCoder.h"
#include "Lzma2Decoder.h"
#include "MethodRegistry.h"
#include "StreamCoder.h"

namespace veskrd {
namespace {

constexpr uint32_t kMostThreads = 64;

struct Job {
    const uint8_t *packed;
    uint64_t packedSize;
    uint8_t *output;
    uint64_t outputSize;
    const Lzma2Block *blocks;
    uint32_t blockCount;
    uint32_t next;    // the next block to take (atomic)
    uint32_t failed;  // nonzero once a block failed (atomic)
};

struct Worker {
    Job *job;
    StreamCoder *coder;
    pthread_t thread;
    bool started;
};

uint64_t PackedEnd(const Job &job, uint32_t k) {
    return k + 1 < job.blockCount ? job.blocks[k + 1].packedOffset : job.packedSize;
}
uint64_t UnpackedEnd(const Job &job, uint32_t k) {
    return k + 1 < job.blockCount ? job.blocks[k + 1].unpackedOffset : job.outputSize;
}

bool DecodeBlock(const Job &job, StreamCoder *coder, uint32_t k) {
    const Lzma2Block &b = job.blocks[k];
    const size_t packedLength = static_cast<size_t>(PackedEnd(job, k) - b.packedOffset);
    const size_t outputLength = static_cast<size_t>(UnpackedEnd(job, k) - b.unpackedOffset);
    const bool last = k + 1 == job.blockCount;
    RestartLzma2Coder(coder, outputLength);
    CoderIo io = {job.packed + b.packedOffset, packedLength, 0, last, job.output + b.unpackedOffset, outputLength, 0};
    const CoderResult r = RunCoder(coder, &io);
    return r == (last ? CoderResult::StreamEnd : CoderResult::Ok) && io.inputPos == packedLength &&
           io.outputPos == outputLength;
}

void Run(Worker *w) {
    Job &job = *w->job;
    for (;;) {
        if (__atomic_load_n(&job.failed, __ATOMIC_ACQUIRE) != 0)
            return;
        const uint32_t k = __atomic_fetch_add(&job.next, 1u, __ATOMIC_RELAXED);
        if (k >= job.blockCount)
            return;
        if (!DecodeBlock(job, w->coder, k)) {
            __atomic_store_n(&job.failed, 1u, __ATOMIC_RELEASE);
            return;
        }
    }
}

void *ThreadMain(void *argument) {
    Run(static_cast<Worker *>(argument));
    return nullptr;
}

constexpr uint32_t kMostCoders = 4;

// The folder's coders from its output down, when each is a one-in, one-out
// coder reading the next one's output, the last is LZMA2 with its one
// property byte reading the packed stream, the others are in-place filters,
// and every output is outputSize bytes long. Returns the chain's length
// (the coder count), or 0 when the folder is not of that shape.
uint32_t FilterChain(const Folder *folder, uint64_t outputSize, uint32_t *chain) {
    const uint32_t n = folder->coderCount;
    for (uint32_t i = 0; i < n; ++i)
        if (folder->coders[i].inStreamCount != 1 || folder->coders[i].outStreamCount != 1 ||
            folder->unpackSizes[i] != outputSize)
            return 0;
    // With one stream each, stream index = coder index. The root's output
    // feeds no bind pair.
    uint32_t root = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (!OutStreamIsBound(folder, i)) {
            if (root != n)
                return 0;
            root = i;
        }
    }
    uint32_t length = 0;
    for (uint32_t at = root; at < n && length < n;) {
        chain[length++] = at;
        if (folder->packedStreams[0] == at)
            break;
        const int32_t pair = FindInStreamBindPair(folder, at);
        at = pair < 0 ? n : folder->bindPairs[pair].outIndex;
    }
    if (length != n || folder->packedStreams[0] != chain[n - 1])
        return 0;
    const Coder &last = folder->coders[chain[n - 1]];
    if (last.methodId != kMethodLzma2 || last.properties.length != 1)
        return 0;
    for (uint32_t k = 0; k + 1 < n; ++k)
        if (!IsFilterMethod(folder->coders[chain[k]].methodId))
            return 0;
    return n;
}

uint32_t Be16(const uint8_t *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

}  // namespace

uint32_t ScanLzma2Blocks(const uint8_t *packed, uint64_t packedSize, uint64_t unpackSize, Lzma2Block *blocks,
                         uint32_t capacity) {
    uint64_t pos = 0, unpacked = 0;
    uint32_t count = 0;
    for (;;) {
        if (pos >= packedSize)
            return 0;  // no end byte
        const uint8_t ctrl = packed[pos];
        if (ctrl == 0)
            return pos + 1 == packedSize && unpacked == unpackSize ? count : 0;
        if (ctrl >= 3 && ctrl < 0x80)
            return 0;
        const uint64_t header = ctrl < 0x80 ? 3 : (ctrl >= 0xC0 ? 6 : 5);
        if (header > packedSize - pos)
            return 0;
        const uint8_t *h = packed + pos + 1;
        uint64_t chunkUnpacked, chunkPacked;
        if (ctrl < 0x80) {
            chunkUnpacked = Be16(h) + 1u;
            chunkPacked = chunkUnpacked;
        } else {
            chunkUnpacked = ((static_cast<uint64_t>(ctrl & 0x1F) << 16) | Be16(h)) + 1u;
            chunkPacked = Be16(h + 2) + 1u;
        }
        const bool dictionaryReset = ctrl == 1 || ctrl >= 0xE0;
        if (count == 0 && !dictionaryReset)
            return 0;
        if (dictionaryReset) {
            if (count < capacity)
                blocks[count] = {pos, unpacked};
            if (++count == 0xFFFFFFFFu)
                return 0;
        }
        if (chunkPacked > packedSize - pos - header || chunkUnpacked > unpackSize - unpacked)
            return 0;
        pos += header + chunkPacked;
        unpacked += chunkUnpacked;
    }
}

bool DecodeLzma2Parallel(HostContext *host, uint8_t property, const uint8_t *packed, uint64_t packedSize,
                         uint8_t *output, uint64_t outputSize, uint32_t threads) {
    if (threads < 2 || property > 40 || outputSize >= 0x80000000u)
        return false;
    const uint32_t count = ScanLzma2Blocks(packed, packedSize, outputSize, nullptr, 0);
    if (count < 2)
        return false;
    Lzma2Block *blocks = HostAllocateArray<Lzma2Block>(host, count);
    if (blocks == nullptr)
        return false;
    (void)ScanLzma2Blocks(packed, packedSize, outputSize, blocks, count);

    Job job = {packed, packedSize, output, outputSize, blocks, count, 0, 0};
    uint64_t largest = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t n = UnpackedEnd(job, k) - blocks[k].unpackedOffset;
        largest = n > largest ? n : largest;
    }
    uint32_t workers = threads < count ? threads : count;
    if (workers > kMostThreads)
        workers = kMostThreads;
    Worker *pool = HostAllocateArray<Worker>(host, workers);
    bool ok = pool != nullptr;
    uint32_t made = 0;
    const CoderSetup setup = {host, &property, 1, largest, true};
    for (; ok && made < workers; ++made) {
        pool[made] = {&job, nullptr, pthread_t(), false};
        ok = CreateLzma2Coder(setup, &pool[made].coder) == CoderResult::Ok;
    }
    if (ok) {
        // Worker 0 is this thread; a thread that cannot be made leaves its
        // share to the others.
        for (uint32_t t = 1; t < workers; ++t)
            pool[t].started = pthread_create(&pool[t].thread, nullptr, &ThreadMain, &pool[t]) == 0;
        Run(&pool[0]);
        for (uint32_t t = 1; t < workers; ++t)
            if (pool[t].started)
                (void)pthread_join(pool[t].thread, nullptr);
        // Every block taken was decoded, unless one failed.
        ok = __atomic_load_n(&job.failed, __ATOMIC_ACQUIRE) == 0;
    }
    for (uint32_t t = 0; pool != nullptr && t < made; ++t)
        DestroyCoder(pool[t].coder);
    HostRelease(host, pool);
    HostRelease(host, blocks);
    return ok;
}

bool Lzma2ParallelMayApply(const DecodeContext &context, const Folder *folder, uint64_t outputSize) {
    if (context.decodeThreads < 2 || folder->coderCount == 0 || folder->coderCount > kMostCoders ||
        folder->packedStreamCount != 1 || folder->bindPairCount + 1 != folder->coderCount)
        return false;
    uint32_t chain[kMostCoders];
    return FilterChain(folder, outputSize, chain) != 0;
}

bool DecodeFolderLzma2Parallel(const DecodeContext &context, const Folder *folder, const PackedSource &packed,
                               uint8_t *output, uint64_t outputSize) {
    if (!Lzma2ParallelMayApply(context, folder, outputSize) || packed.block == nullptr || packed.input != nullptr)
        return false;
    uint32_t chain[kMostCoders];
    const uint32_t length = FilterChain(folder, outputSize, chain);
    const Coder &lzma2 = folder->coders[chain[length - 1]];
    if (!DecodeLzma2Parallel(context.host, lzma2.properties.data[0], packed.block, packed.packSizes[0], output,
                             outputSize, context.decodeThreads))
        return false;
    // The filters over the output in place, the one nearest LZMA2 first.
    for (uint32_t k = length - 1; k-- > 0;) {
        const Coder &f = folder->coders[chain[k]];
        const CoderSetup setup = {context.host, f.properties.data, f.properties.length, outputSize, true};
        StreamCoder *coder = nullptr;
        if (CreateFilterCoder(f.methodId, setup, &coder) != CoderResult::Ok)
            return false;
        CoderIo io = {output, static_cast<size_t>(outputSize), 0, true, output, static_cast<size_t>(outputSize), 0};
        const CoderResult r = RunCoder(coder, &io);
        DestroyCoder(coder);
        if (r != CoderResult::StreamEnd || io.inputPos != outputSize || io.outputPos != outputSize)
            return false;
    }
    return true;
}

}  // namespace veskrd
