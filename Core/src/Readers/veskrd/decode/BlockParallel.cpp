// BlockParallel.cpp -- block-parallel LZMA2 and BZip2 behind the folder
// pipeline.
//
// Slots. A slot is one block in flight: its packed bytes (its own copy when
// the packed stream is read from the input, else a pointer into memory),
// its output buffer and its result. Slots form a ring in stream order; the
// calling thread loads free slots at the back (host calls, input reads),
// workers take the oldest queued one, and the calling thread delivers from
// the front. BlockSlot buffers are kept for the next block; a slot beyond the
// first exists only while the host grants its buffers. While the calling
// thread waits for the front block it decodes queued blocks itself.
//
// LZMA2. The chunk headers are walked once at open (a few bytes per chunk
// of up to 64 KiB): a block starts at a chunk that resets the dictionary
// when the first LZMA chunk from there on also sets new properties, so that
// a fresh decoder decodes it exactly as the decoder of the whole stream
// would. A block that fails is damaged data, as it would be on one thread.
//
// BZip2. The packed stream is scanned for the block and end-of-stream
// signatures at every bit offset, piece by piece ahead of the blocks handed
// out. Workers decode each block
// candidate up to the next candidate; the calling thread walks the stream
// structure itself (stream headers, blocks, end records and their combined
// CRCs) and uses a worker's block only when it starts at the walk's position,
// ends where the next candidate starts and matched its CRC.
#include "BlockParallel.h"

#include <pthread.h>

#include "../ground/HostServices.h"
#include "Bzip2Decoder.h"
#include "Lzma2Decoder.h"
#include "LzmaCoder.h"
#include "MethodRegistry.h"
#include "StreamCoder.h"

namespace veskrd {

constexpr uint32_t kMostWorkers = 64;
constexpr uint32_t kMostSlots = kMostWorkers + 2;
constexpr uint32_t kScanPiece = 1u << 20;
constexpr uint64_t kBzip2BlockMagic = 0x314159265359ull;
constexpr uint64_t kBzip2EndMagic = 0x177245385090ull;
constexpr uint32_t kBzip2Unit = 100000;
// A BZip2 block's packed size is at most about its level's entries; a
// candidate spanning more than this is not handed to a worker.
constexpr uint64_t kBzip2MostPacked = 9 * kBzip2Unit + kBzip2Unit / 2;
// Largest single block buffer the host may give.
constexpr uint64_t kLargestBuffer = 0x7FFFFFFF;

enum class BlockCodec : uint8_t { Lzma2, Bzip2, Ahead };

// Decoding ahead: pieces of this size, this many at most in flight, for
// streams of at least kAheadFrom bytes whose packed data (read whole at
// open) is at most kAheadPackedMost bytes.
constexpr uint32_t kAheadPiece = 1u << 20;
constexpr uint32_t kAheadSlots = 4;
constexpr uint64_t kAheadFrom = 4u << 20;
constexpr uint64_t kAheadPackedMost = 64u << 20;
enum class BlockSlotState : uint8_t { Free, Queued, Busy, Done };

struct BlockSlot {
    uint8_t *packed;  // owned copy of the packed bytes (input mode)
    uint32_t packedCapacity;
    uint8_t *output;
    uint32_t outputCapacity;
    // The block.
    const uint8_t *in;
    size_t inLength;
    uint64_t startBit;  // where it starts in the packed stream, in bits
    uint64_t endBit;    // BZip2: where the next candidate starts
    size_t outLength;   // LZMA2, ahead: its exact unpacked size
    uint64_t offset;    // ahead: where the piece starts in the output
    bool last;          // LZMA2: the stream's last block
    // The result.
    BlockSlotState state;
    bool good;
    FolderResult failure;  // ahead: what a one-thread decode reports here
    size_t produced;
    uint32_t crc;
};

struct BlockWorker {
    BlockStream *owner;
    StreamCoder *coder;
    pthread_t thread;
    bool started;
};

struct Lzma2BlockSpan {
    uint64_t packedOffset;
    uint64_t unpackedOffset;
};

struct BlockStream {
    HostContext *host;
    BlockCodec codec;
    BlockSource source;
    uint64_t outputSize;
    uint64_t produced;  // bytes handed out or ready to hand out
    bool ended;

    // LZMA2: the blocks.
    Lzma2BlockSpan *spans;
    uint32_t spanCount;
    uint32_t nextLoad;
    uint64_t largestPacked;
    uint64_t largestUnpacked;

    // BZip2: signature candidates (bit << 1 | 1 for an end record), and the
    // walk of the stream.
    uint64_t *marks;
    uint32_t markCount;
    uint32_t markCapacity;
    uint32_t nextMark;
    uint64_t scanned;  // windows from here on are not scanned yet
    bool scanDone;
    bool scanFailed;
    uint64_t cursor;
    uint32_t level;
    uint32_t workerLevel;
    uint32_t combined;
    uint32_t streams;
    bool inStream;
    StreamCoder *own;    // the calling thread's coder, made like the workers'
    StreamCoder *other;  // BZip2: for streams of another level than the first
    BlockSlot ownSlot;

    // Ahead: the one coder (own), the whole packed stream and where the
    // coder stands in it, the output given to slots so far.
    const uint8_t *aheadIn;
    uint8_t *aheadCopy;
    size_t aheadInPos;
    uint64_t aheadQueued;
    FolderResult aheadFailure;

    // The ring.
    BlockSlot slots[kMostSlots];
    uint32_t slotCount;  // slots with buffers
    uint32_t slotLimit;
    uint32_t head;
    uint32_t inFlight;
    bool delivering;  // the front slot (or ownSlot) is being handed out
    bool deliveringOwn;
    const uint8_t *deliver;
    size_t deliverLeft;

    // The threads.
    BlockWorker workers[kMostWorkers];
    uint32_t workerCount;
    uint32_t threadsStarted;  // worker threads running (under the mutex)
    bool running;
    bool stop;
    pthread_mutex_t mutex;
    pthread_cond_t work;
    pthread_cond_t done;
};

namespace {

uint32_t Be16(const uint8_t *p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Reads size bytes at offset of the packed stream into to.
bool ReadPacked(const BlockSource &source, uint64_t offset, uint8_t *to, size_t size) {
    if (offset > source.size || size > source.size - offset)
        return false;
    if (source.span != nullptr) {
        CopyBytes(to, source.span + offset, size);
        return true;
    }
    if (size == 0)
        return true;
    if (!StreamSeek(source.input, static_cast<int64_t>(source.position + offset), 0))
        return false;
    return StreamRead(source.input, to, static_cast<int32_t>(size)) == static_cast<int32_t>(size);
}

// Makes room in a host buffer (its contents are not kept).
bool Reserve(HostContext *host, uint8_t **buffer, uint32_t *capacity, uint64_t need) {
    if (need <= *capacity && *buffer != nullptr)
        return true;
    if (need > kLargestBuffer)
        return false;
    uint8_t *bigger = static_cast<uint8_t *>(HostAllocate(host, static_cast<uint32_t>(need == 0 ? 1 : need)));
    if (bigger == nullptr)
        return false;
    HostRelease(host, *buffer);
    *buffer = bigger;
    *capacity = static_cast<uint32_t>(need);
    return true;
}

template <class T>
bool Append(HostContext *host, T **array, uint32_t *count, uint32_t *capacity, const T &value) {
    if (*count == *capacity) {
        if (*capacity >= 0x10000000u)
            return false;
        const uint32_t more = *capacity == 0 ? 64 : *capacity * 2;
        T *bigger = HostAllocateArray<T>(host, more);
        if (bigger == nullptr)
            return false;
        if (*count != 0)
            CopyBytes(bigger, *array, static_cast<uint64_t>(*count) * sizeof(T));
        HostRelease(host, *array);
        *array = bigger;
        *capacity = more;
    }
    (*array)[(*count)++] = value;
    return true;
}

// ---- Decoding one slot (any thread) ----

// The next piece of a stream decoded ahead, with the one coder the pieces
// share (they are decoded in order, by one thread at a time): the same
// calls and verdicts as the pull of a coder that reads the whole packed
// stream from memory.
void DecodeAhead(BlockStream &bs, BlockSlot *s) {
    size_t produced = 0;
    FolderResult failure = bs.aheadFailure;
    const bool last = s->offset + s->outLength == bs.outputSize;
    while (failure == FolderResult::Ok && (produced < s->outLength || last)) {
        CoderIo io = {bs.aheadIn, static_cast<size_t>(bs.source.size), bs.aheadInPos, true, s->output, s->outLength,
                      produced};
        const CoderResult r = RunCoder(bs.own, &io);
        const bool moved = io.inputPos != bs.aheadInPos || io.outputPos != produced;
        bs.aheadInPos = io.inputPos;
        produced = io.outputPos;
        if (r == CoderResult::StreamEnd) {
            if (s->offset + produced != bs.outputSize)
                failure = FolderResult::DataError;
            break;
        }
        if (r != CoderResult::Ok)
            failure = r == CoderResult::OutOfMemory   ? FolderResult::OutOfMemory
                      : r == CoderResult::Unsupported ? FolderResult::Unsupported
                                                      : FolderResult::DataError;
        else if (!moved)
            failure = FolderResult::DataError;
    }
    // Nothing after a failure is decoded.
    bs.aheadFailure = failure;
    s->failure = failure;
    s->good = failure == FolderResult::Ok;
    s->produced = produced;
}

void DecodeSlot(BlockStream &bs, StreamCoder *coder, BlockSlot *s) {
    if (bs.codec == BlockCodec::Ahead) {
        DecodeAhead(bs, s);
        return;
    }
    if (bs.codec == BlockCodec::Lzma2) {
        RestartLzma2Coder(coder, s->outLength);
        CoderIo io = {s->in, s->inLength, 0, s->last, s->output, s->outLength, 0};
        const CoderResult r = RunCoder(coder, &io);
        s->good = r == (s->last ? CoderResult::StreamEnd : CoderResult::Ok) && io.inputPos == s->inLength &&
                  io.outputPos == s->outLength;
        s->produced = s->outLength;
        return;
    }
    Bzip2BlockResult result;
    const Bzip2BlockVerdict v = DecodeBzip2Block(coder, s->in, s->inLength, static_cast<uint32_t>(s->startBit & 7),
                                                 true, s->output, s->outputCapacity, &result);
    s->good = v == Bzip2BlockVerdict::Ok && (s->startBit & ~7ull) + result.endBit == s->endBit;
    s->produced = result.produced;
    s->crc = result.crc;
}

BlockSlot *FirstQueued(BlockStream *bs) {
    for (uint32_t k = 0; k < bs->inFlight; ++k) {
        BlockSlot *s = &bs->slots[(bs->head + k) % bs->slotCount];
        if (s->state == BlockSlotState::Queued)
            return s;
    }
    return nullptr;
}

// With the mutex held: decodes slot s with coder (the mutex released
// meanwhile).
void DecodeLocked(BlockStream *bs, StreamCoder *coder, BlockSlot *s) {
    s->state = BlockSlotState::Busy;
    pthread_mutex_unlock(&bs->mutex);
    DecodeSlot(*bs, coder, s);
    pthread_mutex_lock(&bs->mutex);
    s->state = BlockSlotState::Done;
    pthread_cond_broadcast(&bs->done);
}

// With the mutex held: decodes the oldest queued slot with coder. False when
// none is queued.
bool DecodeQueued(BlockStream *bs, StreamCoder *coder) {
    BlockSlot *s = FirstQueued(bs);
    if (s == nullptr)
        return false;
    DecodeLocked(bs, coder, s);
    return true;
}

void *WorkerMain(void *argument) {
    BlockWorker *w = static_cast<BlockWorker *>(argument);
    BlockStream *bs = w->owner;
    pthread_mutex_lock(&bs->mutex);
    while (!bs->stop)
        if (!DecodeQueued(bs, w->coder))
            pthread_cond_wait(&bs->work, &bs->mutex);
    pthread_mutex_unlock(&bs->mutex);
    return nullptr;
}

void StartThreads(BlockStream *bs) {
    if (bs->running)
        return;
    bs->running = true;
    bs->stop = false;
    uint32_t started = 0;
    for (uint32_t t = 0; t < bs->workerCount; ++t) {
        bs->workers[t].started =
            pthread_create(&bs->workers[t].thread, nullptr, &WorkerMain, &bs->workers[t]) == 0;
        started += bs->workers[t].started ? 1u : 0u;
    }
    pthread_mutex_lock(&bs->mutex);
    bs->threadsStarted = started;
    pthread_mutex_unlock(&bs->mutex);
}

void StopThreads(BlockStream *bs) {
    if (!bs->running)
        return;
    pthread_mutex_lock(&bs->mutex);
    bs->stop = true;
    pthread_cond_broadcast(&bs->work);
    pthread_mutex_unlock(&bs->mutex);
    for (uint32_t t = 0; t < bs->workerCount; ++t)
        if (bs->workers[t].started)
            (void)pthread_join(bs->workers[t].thread, nullptr);
    bs->running = false;
    bs->threadsStarted = 0;
}

// Waits until slot s is done. The calling thread decodes s itself when no
// worker has taken it yet, and every queued slot when no worker thread could
// be made; it never takes a later block while workers run, since the front
// block would then wait for that whole decode, and the workers for free
// slots behind it.
void WaitFor(BlockStream *bs, BlockSlot *s) {
    pthread_mutex_lock(&bs->mutex);
    while (s->state != BlockSlotState::Done) {
        // Pieces decoded ahead share one coder: only the worker decodes
        // while it runs.
        if (s->state == BlockSlotState::Queued && (bs->codec != BlockCodec::Ahead || bs->threadsStarted == 0))
            DecodeLocked(bs, bs->own, s);
        else if (bs->threadsStarted != 0 || !DecodeQueued(bs, bs->own))
            pthread_cond_wait(&bs->done, &bs->mutex);
    }
    pthread_mutex_unlock(&bs->mutex);
}

// Frees the front slot (waiting for it first when a worker has it).
void DropFront(BlockStream *bs) {
    BlockSlot *s = &bs->slots[bs->head];
    pthread_mutex_lock(&bs->mutex);
    if (s->state == BlockSlotState::Queued)
        s->state = BlockSlotState::Done;
    pthread_mutex_unlock(&bs->mutex);
    WaitFor(bs, s);
    pthread_mutex_lock(&bs->mutex);
    s->state = BlockSlotState::Free;
    bs->head = (bs->head + 1) % bs->slotCount;
    --bs->inFlight;
    pthread_mutex_unlock(&bs->mutex);
}

// The next free slot at the back of the ring with buffers for a block of
// packed and unpacked bytes, or null when the ring is full or the host
// refuses a new slot's buffers (no more slots are tried then).
BlockSlot *BackSlot(BlockStream *bs, uint64_t packed, uint64_t unpacked) {
    if (bs->inFlight == bs->slotLimit)
        return nullptr;
    if (bs->inFlight == bs->slotCount) {
        // Every slot with buffers is in flight: one more, at the back.
        if (bs->head != 0) {
            // Keep the ring in order: grow only when it starts at slot 0.
            bs->slotLimit = bs->slotCount;
            return nullptr;
        }
        BlockSlot *s = &bs->slots[bs->slotCount];
        *s = BlockSlot{};
        const bool copy = bs->source.span == nullptr && bs->codec != BlockCodec::Ahead;
        if ((copy && !Reserve(bs->host, &s->packed, &s->packedCapacity, packed)) ||
            !Reserve(bs->host, &s->output, &s->outputCapacity, unpacked)) {
            HostRelease(bs->host, s->packed);
            HostRelease(bs->host, s->output);
            *s = BlockSlot{};
            bs->slotLimit = bs->slotCount;
            return nullptr;
        }
        pthread_mutex_lock(&bs->mutex);
        ++bs->slotCount;
        pthread_mutex_unlock(&bs->mutex);
    }
    return &bs->slots[(bs->head + bs->inFlight) % bs->slotCount];
}

// Points the slot at packed bytes [offset, offset + length): in place, or
// read into its copy.
bool LoadPacked(BlockStream *bs, BlockSlot *s, uint64_t offset, size_t length) {
    if (bs->source.span != nullptr) {
        s->in = bs->source.span + offset;
    } else {
        if (!ReadPacked(bs->source, offset, s->packed, length))
            return false;
        s->in = s->packed;
    }
    s->inLength = length;
    return true;
}

void Queue(BlockStream *bs, BlockSlot *s) {
    pthread_mutex_lock(&bs->mutex);
    s->state = BlockSlotState::Queued;
    ++bs->inFlight;
    pthread_cond_signal(&bs->work);
    pthread_mutex_unlock(&bs->mutex);
}

// ---- LZMA2 ----

// Walks the chunk headers of the stream and records its independent blocks
// (see the top of the file). False when the walk does not end exactly at
// the stream's last byte with the end byte, a header is malformed, the
// first chunk does not reset the dictionary, the sizes do not add up to
// outputSize, or the host refuses the table.
bool WalkLzma2(BlockStream *bs) {
    const BlockSource &source = bs->source;
    uint64_t pos = 0, unpacked = 0;
    uint32_t capacity = 0;
    Lzma2BlockSpan pending = {0, 0};
    bool havePending = false;
    for (bool first = true;; first = false) {
        uint8_t h[6];
        if (pos >= source.size || !ReadPacked(source, pos, h, 1))
            return false;
        const uint8_t ctrl = h[0];
        if (ctrl == 0) {
            if (pos + 1 != source.size || unpacked != bs->outputSize)
                return false;
            break;
        }
        if (ctrl >= 3 && ctrl < 0x80)
            return false;
        const uint64_t header = ctrl < 0x80 ? 3 : (ctrl >= 0xC0 ? 6 : 5);
        if (header > source.size - pos || !ReadPacked(source, pos + 1, h + 1, static_cast<size_t>(header - 1)))
            return false;
        uint64_t chunkUnpacked, chunkPacked;
        if (ctrl < 0x80) {
            chunkUnpacked = Be16(h + 1) + 1u;
            chunkPacked = chunkUnpacked;
        } else {
            chunkUnpacked = ((static_cast<uint64_t>(ctrl & 0x1F) << 16) | Be16(h + 1)) + 1u;
            chunkPacked = Be16(h + 3) + 1u;
        }
        const bool reset = ctrl == 1 || ctrl >= 0xE0;
        if (first && !reset)
            return false;
        if (reset) {
            // A block of stored chunks alone stands on its own too.
            if (havePending && !Append(bs->host, &bs->spans, &bs->spanCount, &capacity, pending))
                return false;
            havePending = false;
            const Lzma2BlockSpan here = {pos, unpacked};
            if (first || ctrl >= 0xE0) {
                if (!Append(bs->host, &bs->spans, &bs->spanCount, &capacity, here))
                    return false;
            } else {
                pending = here;
                havePending = true;
            }
        } else if (ctrl >= 0x80 && havePending) {
            // The first LZMA chunk after a stored reset: the block is
            // independent only when it sets the properties afresh.
            if (ctrl >= 0xC0 && !Append(bs->host, &bs->spans, &bs->spanCount, &capacity, pending))
                return false;
            havePending = false;
        }
        if (chunkPacked > source.size - pos - header || chunkUnpacked > bs->outputSize - unpacked)
            return false;
        pos += header + chunkPacked;
        unpacked += chunkUnpacked;
    }
    if (havePending && !Append(bs->host, &bs->spans, &bs->spanCount, &capacity, pending))
        return false;
    for (uint32_t k = 0; k < bs->spanCount; ++k) {
        const uint64_t packedEnd = k + 1 < bs->spanCount ? bs->spans[k + 1].packedOffset : source.size;
        const uint64_t unpackedEnd = k + 1 < bs->spanCount ? bs->spans[k + 1].unpackedOffset : bs->outputSize;
        const uint64_t p = packedEnd - bs->spans[k].packedOffset, u = unpackedEnd - bs->spans[k].unpackedOffset;
        bs->largestPacked = p > bs->largestPacked ? p : bs->largestPacked;
        bs->largestUnpacked = u > bs->largestUnpacked ? u : bs->largestUnpacked;
    }
    return bs->largestPacked <= kLargestBuffer && bs->largestUnpacked <= kLargestBuffer;
}

FolderResult FillLzma2(BlockStream *bs) {
    while (bs->nextLoad < bs->spanCount) {
        const uint32_t k = bs->nextLoad;
        const bool last = k + 1 == bs->spanCount;
        const uint64_t packedEnd = last ? bs->source.size : bs->spans[k + 1].packedOffset;
        const uint64_t unpackedEnd = last ? bs->outputSize : bs->spans[k + 1].unpackedOffset;
        BlockSlot *s = BackSlot(bs, bs->largestPacked, bs->largestUnpacked);
        if (s == nullptr)
            break;
        if (!LoadPacked(bs, s, bs->spans[k].packedOffset, static_cast<size_t>(packedEnd - bs->spans[k].packedOffset)))
            return FolderResult::DataError;
        s->outLength = static_cast<size_t>(unpackedEnd - bs->spans[k].unpackedOffset);
        s->last = last;
        ++bs->nextLoad;
        Queue(bs, s);
    }
    return FolderResult::Ok;
}

FolderResult NextLzma2(BlockStream *bs) {
    if (bs->inFlight == 0 && bs->nextLoad == bs->spanCount) {
        bs->ended = true;
        return FolderResult::Ok;
    }
    FolderResult r = FillLzma2(bs);
    if (r != FolderResult::Ok)
        return r;
    StartThreads(bs);
    BlockSlot *s = &bs->slots[bs->head];
    WaitFor(bs, s);
    if (!s->good)
        return FolderResult::DataError;
    bs->delivering = true;
    bs->deliver = s->output;
    bs->deliverLeft = s->outLength;
    bs->produced += s->outLength;
    return FolderResult::Ok;
}

// ---- BZip2 ----

// The scan for signatures at any bit offset. A signature that ends s bits
// (0..7) before the end of an eight-byte window starting at byte p covers
// bytes p + 2 .. p + 6 whole, so bytes p + 3 and p + 4 hold 16 of its bits:
// one of 16 values (two signatures, eight offsets). A bit table of the
// 65,536 pairs rejects almost every position with one load from an 8 KiB
// table; only a pair in the table is checked at its eight offsets.
struct MagicTable {
    uint8_t bits[8192];
};

constexpr MagicTable MakeMagicTable() {
    MagicTable t{};
    for (uint32_t s = 0; s < 8; ++s) {
        const uint64_t magics[2] = {kBzip2BlockMagic, kBzip2EndMagic};
        for (const uint64_t magic : magics) {
            const uint32_t pair = static_cast<uint32_t>((magic >> (24 - s)) & 0xFFFF);
            t.bits[pair >> 3] = static_cast<uint8_t>(t.bits[pair >> 3] | (1u << (pair & 7)));
        }
    }
    return t;
}

constexpr MagicTable kMagic = MakeMagicTable();

uint64_t LoadBe64(const uint8_t *p) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Records the signatures whose windows start at bytes [from, to) of data
// (data[0] is byte base of the stream; to + 7 bytes are readable).
bool ScanMarks(BlockStream *bs, const uint8_t *data, uint64_t base, size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) {
        const uint32_t pair = (static_cast<uint32_t>(data[p + 3]) << 8) | data[p + 4];
        if (__builtin_expect((kMagic.bits[pair >> 3] >> (pair & 7)) & 1, 0) == 0)
            continue;
        const uint64_t w = LoadBe64(data + p);
        for (uint32_t s = 8; s-- > 0;) {
            const uint64_t v = (w >> s) & 0xFFFFFFFFFFFFull;
            const bool block = v == kBzip2BlockMagic;
            const bool end = v == kBzip2EndMagic;
            if (!block && !end)
                continue;
            const uint64_t bit = (base + p) * 8 + 16 - s;
            if (!Append(bs->host, &bs->marks, &bs->markCount, &bs->markCapacity, (bit << 1) | (end ? 1u : 0u)))
                return false;
        }
    }
    return true;
}

// Scans the next piece of the packed stream for signature candidates (the
// calling thread's packed buffer holds a piece read from the input). The
// scan runs ahead of the blocks handed to workers, not all at open. A scan
// that fails, or finds more candidates than block-structured data has,
// ends the hand-out: the calling thread decodes the rest itself.
void ScanMore(BlockStream *bs) {
    const uint64_t size = bs->source.size;
    const uint64_t base = bs->scanned;
    if (bs->scanDone || size < 8 || base + 7 >= size) {
        bs->scanDone = true;
        return;
    }
    uint64_t length = size - base < kScanPiece ? size - base : kScanPiece;
    const uint8_t *data = bs->source.span != nullptr ? bs->source.span + base : nullptr;
    if (data == nullptr) {
        if (!Reserve(bs->host, &bs->ownSlot.packed, &bs->ownSlot.packedCapacity, length) ||
            !ReadPacked(bs->source, base, bs->ownSlot.packed, static_cast<size_t>(length))) {
            bs->scanDone = bs->scanFailed = true;
            return;
        }
        data = bs->ownSlot.packed;
    }
    // Pieces overlap by 7 bytes, so that every window is whole in one.
    const size_t windows = static_cast<size_t>(length - 7);
    if (!ScanMarks(bs, data, base, 0, windows))
        bs->scanDone = bs->scanFailed = true;
    bs->scanned = base + windows;
    if (bs->scanned + 7 >= size)
        bs->scanDone = true;
    if (bs->markCount > bs->scanned / 64 + 64)
        bs->scanDone = bs->scanFailed = true;
}

// Queues worker decodes of the block candidates after the walk's position.
void FillBzip2(BlockStream *bs) {
    for (;;) {
        // A candidate ends where the next one starts: scan until that is known.
        while (!bs->scanDone && bs->nextMark + 1 >= bs->markCount)
            ScanMore(bs);
        if (bs->scanFailed || bs->nextMark >= bs->markCount)
            return;
        const uint64_t mark = bs->marks[bs->nextMark];
        const uint64_t start = mark >> 1;
        const uint64_t end = bs->nextMark + 1 < bs->markCount ? bs->marks[bs->nextMark + 1] >> 1 : bs->source.size * 8;
        if ((mark & 1) != 0 || start < bs->cursor || end - start > kBzip2MostPacked * 8 + 64) {
            ++bs->nextMark;
            continue;
        }
        const uint64_t first = start / 8, length = (end + 7) / 8 - first;
        BlockSlot *s = BackSlot(bs, kBzip2MostPacked + 16,
                                static_cast<uint64_t>(bs->workerLevel) * kBzip2Unit + 0x10000);
        if (s == nullptr)
            return;
        ++bs->nextMark;
        if (!LoadPacked(bs, s, first, static_cast<size_t>(length)))
            return;
        s->startBit = start;
        s->endBit = end;
        Queue(bs, s);
    }
}

// Bits [bit, bit + n) of the packed stream (n <= 57) into *value; false
// past its end.
bool PeekBits(const BlockStream *bs, uint64_t bit, uint32_t n, uint64_t *value) {
    const uint64_t first = bit / 8, last = (bit + n + 7) / 8;
    if (last > bs->source.size)
        return false;
    uint8_t bytes[8] = {};
    if (!ReadPacked(bs->source, first, bytes, static_cast<size_t>(last - first)))
        return false;
    const uint64_t w = LoadBe64(bytes);
    *value = (w << (bit & 7)) >> (64 - n);
    return true;
}

// Decodes the block at the walk's position on this thread, growing its
// input and output until the block fits.
FolderResult DecodeOwnBlock(BlockStream *bs) {
    StreamCoder *coder = bs->own;
    if (bs->level != bs->workerLevel) {
        if (bs->other == nullptr) {
            const CoderSetup setup = {bs->host, nullptr, 0, bs->outputSize, false};
            if (CreateBzip2Coder(setup, &bs->other) != CoderResult::Ok)
                return FolderResult::OutOfMemory;
        }
        if (Bzip2BlockLevel(bs->other) != bs->level && PrepareBzip2Blocks(bs->other, bs->level) != CoderResult::Ok)
            return FolderResult::OutOfMemory;
        coder = bs->other;
    }
    BlockSlot *s = &bs->ownSlot;
    const uint64_t first = bs->cursor / 8, left = bs->source.size - first;
    uint64_t want = kBzip2MostPacked + 16;
    uint64_t room = static_cast<uint64_t>(bs->level) * kBzip2Unit + 0x10000;
    for (;;) {
        const uint64_t length = want < left ? want : left;
        if (bs->source.span == nullptr && !Reserve(bs->host, &s->packed, &s->packedCapacity, length))
            return FolderResult::OutOfMemory;
        if (!Reserve(bs->host, &s->output, &s->outputCapacity, room))
            return FolderResult::OutOfMemory;
        if (!LoadPacked(bs, s, first, static_cast<size_t>(length)))
            return FolderResult::DataError;
        Bzip2BlockResult result;
        const Bzip2BlockVerdict v =
            DecodeBzip2Block(coder, s->in, s->inLength, static_cast<uint32_t>(bs->cursor & 7), length == left,
                             s->output, s->outputCapacity, &result);
        if (v == Bzip2BlockVerdict::NeedInput) {
            want *= 2;
            continue;
        }
        if (v == Bzip2BlockVerdict::NeedRoom) {
            // More than the rest of the folder: damaged, as the whole-stream
            // coder would find.
            if (room >= bs->outputSize - bs->produced)
                return FolderResult::DataError;
            room *= 2;
            continue;
        }
        if (v != Bzip2BlockVerdict::Ok)
            return FolderResult::DataError;
        s->produced = result.produced;
        s->crc = result.crc;
        s->endBit = first * 8 + result.endBit;
        return FolderResult::Ok;
    }
}

FolderResult NextBzip2(BlockStream *bs) {
    for (;;) {
        if (!bs->inStream) {
            // A stream header, or (after a stream) the end of the data.
            const uint64_t at = bs->cursor / 8;
            const uint64_t left = bs->source.size - at;
            uint8_t h[4] = {};
            const size_t n = left < 4 ? static_cast<size_t>(left) : 4;
            if (!ReadPacked(bs->source, at, h, n))
                return FolderResult::DataError;
            bool signature = true;
            for (size_t k = 0; k < 3; ++k)
                signature = signature && (k >= n || h[k] == "BZh"[k]);
            // Once the streams so far gave the whole output, what follows is
            // left unread, as the one-thread coder leaves it.
            if (bs->streams != 0 && (bs->produced == bs->outputSize || !signature || n < 3)) {
                bs->ended = true;
                return FolderResult::Ok;
            }
            if (!signature || n < 4 || h[3] < '1' || h[3] > '9')
                return FolderResult::DataError;
            bs->level = static_cast<uint32_t>(h[3] - '0');
            bs->combined = 0;
            bs->cursor += 32;
            bs->inStream = true;
            continue;
        }
        uint64_t magic = 0;
        if (!PeekBits(bs, bs->cursor, 48, &magic))
            return FolderResult::DataError;
        if (magic == kBzip2EndMagic) {
            uint64_t stored = 0;
            if (!PeekBits(bs, bs->cursor + 48, 32, &stored) || stored != bs->combined)
                return FolderResult::DataError;
            bs->cursor = (bs->cursor + 80 + 7) & ~7ull;
            bs->inStream = false;
            ++bs->streams;
            continue;
        }
        if (magic != kBzip2BlockMagic)
            return FolderResult::DataError;

        // The block at the cursor: a worker's when one decoded it from here.
        while (bs->inFlight != 0 && bs->slots[bs->head].startBit < bs->cursor)
            DropFront(bs);
        FillBzip2(bs);
        StartThreads(bs);
        BlockSlot *s = nullptr;
        if (bs->inFlight != 0 && bs->slots[bs->head].startBit == bs->cursor) {
            BlockSlot *front = &bs->slots[bs->head];
            WaitFor(bs, front);
            if (front->good && bs->level == bs->workerLevel)
                s = front;
            else
                DropFront(bs);
        }
        bs->deliveringOwn = s == nullptr;
        if (s == nullptr) {
            const FolderResult r = DecodeOwnBlock(bs);
            if (r != FolderResult::Ok)
                return r;
            s = &bs->ownSlot;
        }
        if (s->produced > bs->outputSize - bs->produced)
            return FolderResult::DataError;
        bs->combined = ((bs->combined << 1) | (bs->combined >> 31)) ^ s->crc;
        bs->cursor = s->endBit;
        bs->delivering = true;
        bs->deliver = s->output;
        bs->deliverLeft = s->produced;
        bs->produced += s->produced;
        return FolderResult::Ok;
    }
}

bool OpenBzip2(BlockStream *bs, const DecodeContext &context, uint32_t threads) {
    uint8_t h[4];
    if (bs->source.size < 14 || !ReadPacked(bs->source, 0, h, 4) || h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' ||
        h[3] < '1' || h[3] > '9')
        return false;
    bs->workerLevel = static_cast<uint32_t>(h[3] - '0');
    // Far enough to see two blocks; the rest of the scan runs ahead of the
    // workers.
    uint32_t blocks = 0;
    while (blocks < 2 && !bs->scanDone) {
        const uint32_t seen = bs->markCount;
        ScanMore(bs);
        for (uint32_t k = seen; k < bs->markCount; ++k)
            blocks += (bs->marks[k] & 1) == 0 ? 1u : 0u;
    }
    if (blocks < 2 || bs->scanFailed)
        return false;
    // A thread per block when the whole stream has been seen.
    if (!bs->scanDone)
        blocks = threads;
    const CoderSetup setup = {context.host, nullptr, 0, bs->outputSize, false};
    if (CreateBzip2Coder(setup, &bs->own) != CoderResult::Ok ||
        PrepareBzip2Blocks(bs->own, bs->workerLevel) != CoderResult::Ok)
        return false;
    bs->workerCount = threads < blocks ? threads : blocks;
    for (uint32_t t = 0; t < bs->workerCount; ++t) {
        bs->workers[t] = {bs, nullptr, pthread_t(), false};
        if (CreateBzip2Coder(setup, &bs->workers[t].coder) != CoderResult::Ok ||
            PrepareBzip2Blocks(bs->workers[t].coder, bs->workerLevel) != CoderResult::Ok) {
            bs->workerCount = t + (bs->workers[t].coder != nullptr ? 1 : 0);
            return false;
        }
    }
    // The first slot, or one thread.
    return BackSlot(bs, kBzip2MostPacked + 16, static_cast<uint64_t>(bs->workerLevel) * kBzip2Unit + 0x10000) !=
           nullptr;
}

bool OpenLzma2(BlockStream *bs, const DecodeContext &context, uint8_t property, uint32_t threads) {
    if (!WalkLzma2(bs) || bs->spanCount < 2)
        return false;
    const CoderSetup setup = {context.host, &property, 1, bs->largestUnpacked, true};
    if (CreateLzma2Coder(setup, &bs->own) != CoderResult::Ok)
        return false;
    bs->workerCount = threads < bs->spanCount ? threads : bs->spanCount;
    for (uint32_t t = 0; t < bs->workerCount; ++t) {
        bs->workers[t] = {bs, nullptr, pthread_t(), false};
        if (CreateLzma2Coder(setup, &bs->workers[t].coder) != CoderResult::Ok) {
            bs->workerCount = t;
            return false;
        }
    }
    return BackSlot(bs, bs->largestPacked, bs->largestUnpacked) != nullptr;
}

// ---- Decoding ahead ----

// A stream without independent blocks: one worker decodes it piece by piece
// ahead of the calling thread, which meanwhile hands the pieces before to
// the sink. The packed stream is read whole at open, so that the worker
// never calls the host.
FolderResult NextAhead(BlockStream *bs) {
    if (bs->inFlight == 0 && bs->aheadQueued == bs->outputSize) {
        bs->ended = true;
        return FolderResult::Ok;
    }
    while (bs->aheadQueued < bs->outputSize) {
        BlockSlot *s = BackSlot(bs, 0, kAheadPiece);
        if (s == nullptr)
            break;
        const uint64_t left = bs->outputSize - bs->aheadQueued;
        s->offset = bs->aheadQueued;
        s->outLength = left < kAheadPiece ? static_cast<size_t>(left) : kAheadPiece;
        bs->aheadQueued += s->outLength;
        Queue(bs, s);
    }
    BlockSlot *s = &bs->slots[bs->head];
    // The first piece on this thread: the coder takes its window from the
    // host on its first call.
    if (bs->aheadInPos == 0 && !bs->running)
        WaitFor(bs, s);
    StartThreads(bs);
    WaitFor(bs, s);
    if (!s->good)
        return s->failure;
    bs->delivering = true;
    bs->deliver = s->output;
    bs->deliverLeft = s->produced;
    bs->produced += s->produced;
    return FolderResult::Ok;
}

bool OpenAhead(BlockStream *bs, const DecodeContext &context, uint64_t methodId, const uint8_t *properties,
               uint32_t propertiesSize) {
    if (bs->outputSize < kAheadFrom || bs->source.size > kAheadPackedMost || bs->source.size == 0)
        return false;
    bs->codec = BlockCodec::Ahead;
    bs->slotLimit = kAheadSlots;
    if (bs->source.span != nullptr) {
        bs->aheadIn = bs->source.span;
    } else {
        bs->aheadCopy = static_cast<uint8_t *>(HostAllocate(bs->host, static_cast<uint32_t>(bs->source.size)));
        if (bs->aheadCopy == nullptr ||
            !ReadPacked(bs->source, 0, bs->aheadCopy, static_cast<size_t>(bs->source.size)))
            return false;
        bs->aheadIn = bs->aheadCopy;
    }
    const CoderSetup setup = {context.host, properties, propertiesSize, bs->outputSize, false};
    const CoderResult r = methodId == kMethodLzma ? CreateLzmaCoder(setup, &bs->own)
                                                  : CreateLzma2Coder(setup, &bs->own);
    if (r != CoderResult::Ok)
        return false;
    bs->workerCount = 1;
    bs->workers[0] = {bs, nullptr, pthread_t(), false};
    return BackSlot(bs, 0, kAheadPiece) != nullptr;
}

// Frees the block handed out last once all of it is out.
void ReleaseDelivered(BlockStream *bs) {
    if (bs->deliverLeft == 0 && bs->delivering) {
        bs->delivering = false;
        if (!bs->deliveringOwn)
            DropFront(bs);
        bs->deliveringOwn = false;
    }
}

FolderResult Next(BlockStream *bs) {
    switch (bs->codec) {
    case BlockCodec::Lzma2: return NextLzma2(bs);
    case BlockCodec::Bzip2: return NextBzip2(bs);
    default: return NextAhead(bs);
    }
}

// Frees the block handed out and readies the next one, unless the stream
// has ended.
FolderResult Advance(BlockStream *bs) {
    ReleaseDelivered(bs);
    if (bs->ended)
        return FolderResult::Ok;
    return Next(bs);
}

}  // namespace

FolderResult OpenBlockStream(const DecodeContext &context, uint64_t methodId, const uint8_t *properties,
                             uint32_t propertiesSize, const BlockSource &source, uint64_t outputSize,
                             bool decodeAhead, BlockStream **stream) {
    *stream = nullptr;
    uint32_t threads = context.decodeThreads > kMostWorkers ? kMostWorkers : context.decodeThreads;
    if (threads < 2 || outputSize == 0 || (source.input == nullptr && source.span == nullptr))
        return FolderResult::Ok;
    if (methodId == kMethodLzma2 && (propertiesSize != 1 || properties == nullptr || properties[0] > 40))
        return FolderResult::Ok;
    if (methodId != kMethodLzma2 && methodId != kMethodBzip2 && !(methodId == kMethodLzma && decodeAhead))
        return FolderResult::Ok;
    auto *bs = static_cast<BlockStream *>(HostAllocate(context.host, sizeof(BlockStream)));
    if (bs == nullptr)
        return FolderResult::Ok;
    FillBytes(bs, 0, sizeof(BlockStream));
    bs->host = context.host;
    bs->codec = methodId == kMethodLzma2 ? BlockCodec::Lzma2 : BlockCodec::Bzip2;
    bs->source = source;
    bs->outputSize = outputSize;
    bs->slotLimit = threads + 2;
    pthread_mutex_init(&bs->mutex, nullptr);
    pthread_cond_init(&bs->work, nullptr);
    pthread_cond_init(&bs->done, nullptr);
    bool ok = false;
    if (methodId == kMethodLzma) {
        ok = OpenAhead(bs, context, methodId, properties, propertiesSize);
    } else if (methodId == kMethodLzma2) {
        ok = OpenLzma2(bs, context, properties[0], threads);
        // No independent blocks (found before any coder was made): one
        // worker decodes ahead instead.
        if (!ok && decodeAhead && bs->own == nullptr) {
            HostRelease(bs->host, bs->spans);
            bs->spans = nullptr;
            bs->spanCount = 0;
            ok = OpenAhead(bs, context, methodId, properties, propertiesSize);
        }
    } else {
        ok = OpenBzip2(bs, context, threads);
    }
    if (!ok) {
        CloseBlockStream(bs);
        return FolderResult::Ok;
    }
    *stream = bs;
    return FolderResult::Ok;
}

FolderResult ReadBlockStreamInPlace(BlockStream *bs, size_t want, const uint8_t **data, size_t *got) {
    *got = 0;
    while (want != 0) {
        if (bs->deliverLeft != 0) {
            const size_t n = bs->deliverLeft < want ? bs->deliverLeft : want;
            if (n == bs->deliverLeft && bs->produced == bs->outputSize)
                break;
            *data = bs->deliver;
            *got = n;
            bs->deliver += n;
            bs->deliverLeft -= n;
            break;
        }
        const FolderResult r = Advance(bs);
        if (r != FolderResult::Ok)
            return r;
        if (bs->ended && bs->deliverLeft == 0)
            break;
    }
    return FolderResult::Ok;
}

FolderResult ReadBlockStream(BlockStream *bs, uint8_t *base, size_t size, size_t *pos, bool *finished) {
    while (*pos < size) {
        if (bs->deliverLeft != 0) {
            const size_t n = bs->deliverLeft < size - *pos ? bs->deliverLeft : size - *pos;
            CopyBytes(base + *pos, bs->deliver, n);
            bs->deliver += n;
            bs->deliverLeft -= n;
            *pos += n;
            continue;
        }
        const FolderResult r = Advance(bs);
        if (r != FolderResult::Ok)
            return r;
        if (bs->ended && bs->deliverLeft == 0)
            break;
    }
    ReleaseDelivered(bs);
    if (bs->deliverLeft == 0 && !bs->ended && bs->produced == bs->outputSize) {
        // All bytes are out: the rest of the stream must still end it.
        const FolderResult r = Next(bs);
        if (r != FolderResult::Ok)
            return r;
        if (!bs->ended)
            return FolderResult::DataError;
    }
    *finished = bs->ended && bs->deliverLeft == 0;
    if (*finished && bs->produced != bs->outputSize)
        return FolderResult::DataError;
    return FolderResult::Ok;
}

void PauseBlockStream(BlockStream *bs) {
    if (bs != nullptr)
        StopThreads(bs);
}

void CloseBlockStream(BlockStream *bs) {
    if (bs == nullptr)
        return;
    StopThreads(bs);
    HostContext *host = bs->host;
    for (uint32_t k = 0; k < bs->slotCount; ++k) {
        HostRelease(host, bs->slots[k].packed);
        HostRelease(host, bs->slots[k].output);
    }
    HostRelease(host, bs->ownSlot.packed);
    HostRelease(host, bs->ownSlot.output);
    HostRelease(host, bs->aheadCopy);
    for (uint32_t t = 0; t < bs->workerCount; ++t)
        DestroyCoder(bs->workers[t].coder);
    DestroyCoder(bs->own);
    DestroyCoder(bs->other);
    HostRelease(host, bs->spans);
    HostRelease(host, bs->marks);
    pthread_mutex_destroy(&bs->mutex);
    pthread_cond_destroy(&bs->work);
    pthread_cond_destroy(&bs->done);
    HostRelease(host, bs);
}

}  // namespace veskrd
