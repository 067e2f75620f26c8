// Lz4Decoder.cpp -- LZ4 frames behind the StreamCoder interface (see
// Lz4Decoder.h for the stream and its checks).
//
// Frame layer. A small state machine walks magic, skippable length and
// bytes, descriptor, block header, block, end mark and content checksum. Every
// fixed-size field is collected into `field` a byte at a time if need be, so
// input may come in pieces of any size. A block is taken whole before it is
// decoded: where it lies in the input, or gathered into `gather` when the
// input gives it in pieces. Its checksum is checked before a byte of it is
// decoded; the content checksum runs over each block's output as soon as it
// is made.
//
// Where a block's output goes. In linear output, straight into the caller's
// buffer, whose earlier bytes are the history of a linked frame. With output
// in pieces, into the caller's room when the frame's blocks are independent
// and the room holds the largest block the frame may still give; otherwise
// into `window`, from which it is handed out as room allows. For a linked
// frame the window keeps the 64 KiB before the block being decoded: when the
// next block might not fit behind what is there, the last 64 KiB move to the
// front.
//
// Block decoding. Sequences are a token, literals and a match. A fast loop
// runs while at least kFastInput bytes of input and kFastOutput bytes of room
// are left: short literal runs and short matches are copied 16 bytes at a
// time without length checks, into room the margins guarantee; matches
// closer than 16 bytes copy in 8-byte steps from far enough back that every
// step reads finished bytes. A sequence the margins do not cover is left to
// the careful loop, which checks every length against what is left and
// copies exactly. Offsets are checked against the history in both.
#include "Lz4Decoder.h"

#include <string.h>

#include "../ground/HostServices.h"
#include "Xxh32.h"

namespace veskrd {
namespace {

constexpr uint32_t kFrameMagic = 0x184D2204u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;  // to 0x184D2A5F
constexpr uint32_t kHistory = 65536;               // a match reaches at most 65,535 bytes back

constexpr size_t kFastInput = 32;
constexpr size_t kFastOutput = 64;

inline void Copy8(uint8_t *to, const uint8_t *from) { memcpy(to, from, 8); }
inline void Copy16(uint8_t *to, const uint8_t *from) { memcpy(to, from, 16); }

// Copies a match of length bytes from offset back, for offset below 16.
// Writes up to 8 bytes beyond the match (the caller has that room).
inline void CopyNearMatch(uint8_t *op, size_t offset, size_t length) {
    if (offset >= 8) {
        for (size_t k = 0; k < length; k += 8)
            Copy8(op + k, op + k - offset);
        return;
    }
    // The first 8 bytes one at a time; after them each 8-byte step reads from
    // the smallest multiple of offset that is at least 8 back, which repeats
    // the same pattern and lies in bytes already written (or in the match's
    // own source, never before it).
    static constexpr uint8_t kStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    const uint8_t *from = op - offset;
    for (size_t k = 0; k < 8; ++k)
        op[k] = from[k];
    const size_t step = kStep[offset];
    for (size_t k = 8; k < length; k += 8)
        Copy8(op + k, op + k - step);
}

// Reads the bytes of a length that goes on beyond its token field: each adds
// its value, and 255 means another follows. Fails when the input ends first
// or the length passes limit.
inline bool ReadLongLength(const uint8_t **ip, const uint8_t *iend, size_t *length, size_t limit) {
    const uint8_t *p = *ip;
    size_t n = *length;
    for (;;) {
        if (p == iend)
            return false;
        const uint8_t b = *p++;
        n += b;
        if (n > limit)
            return false;
        if (b != 255)
            break;
    }
    *ip = p;
    *length = n;
    return true;
}

}  // namespace

bool DecodeLz4Block(const uint8_t *src, size_t srcSize, uint8_t *dst, size_t dstCapacity, size_t history,
                    size_t *produced) {
    const uint8_t *ip = src;
    const uint8_t *const iend = src + srcSize;
    uint8_t *op = dst;
    uint8_t *const oend = dst + dstCapacity;
    const uint8_t *const low = dst - history;
    // No length can pass this: input and output are both smaller.
    const size_t limit = srcSize > dstCapacity ? srcSize : dstCapacity;

    while (static_cast<size_t>(iend - ip) >= kFastInput && static_cast<size_t>(oend - op) >= kFastOutput) {
        const uint8_t *const sequence = ip;
        const unsigned token = *ip++;
        size_t literals = token >> 4;
        if (literals != 15) {
            // At most 14 bytes with at least 31 to spare: not the last sequence.
            Copy16(op, ip);
            ip += literals;
            op += literals;
        } else {
            const uint8_t extra = *ip++;  // at least 31 bytes are left
            literals += extra;
            if (extra == 255 && !ReadLongLength(&ip, iend, &literals, limit))
                return false;
            if (static_cast<size_t>(iend - ip) < literals + kFastInput ||
                static_cast<size_t>(oend - op) < literals + kFastOutput) {
                ip = sequence;  // near an end: the careful loop takes it
                break;
            }
            for (size_t k = 0; k < literals; k += 16)
                Copy16(op + k, ip + k);
            ip += literals;
            op += literals;
        }
        // At least kFastInput - 16 input bytes and kFastOutput - 14 of room left.
        const size_t offset = LoadLe16(ip);
        ip += 2;
        if (offset == 0 || offset > static_cast<size_t>(op - low))
            return false;
        size_t length = token & 15;
        if (length != 15) {
            length += 4;
            const uint8_t *from = op - offset;
            if (offset >= 16) {
                Copy16(op, from);
                Copy16(op + 16, from + 16);
            } else {
                CopyNearMatch(op, offset, length);
            }
            op += length;
            continue;
        }
        // At least 15 input bytes are left: the first length byte is there.
        const uint8_t extra = *ip++;
        length += extra;
        if (extra == 255 && !ReadLongLength(&ip, iend, &length, limit))
            return false;
        length += 4;
        if (length > static_cast<size_t>(oend - op))
            return false;
        const uint8_t *from = op - offset;
        if (static_cast<size_t>(oend - op) - length < 32) {
            // Exactly, near the end of the room.
            for (size_t k = 0; k < length; ++k)
                op[k] = from[k];
        } else if (offset >= 32) {
            for (size_t k = 0; k < length; k += 32) {
                Copy16(op + k, from + k);
                Copy16(op + k + 16, from + k + 16);
            }
        } else if (offset >= 16) {
            for (size_t k = 0; k < length; k += 16)
                Copy16(op + k, from + k);
        } else {
            CopyNearMatch(op, offset, length);
        }
        op += length;
    }

    // The careful loop: every length checked, every copy exact.
    for (;;) {
        if (ip == iend)
            return false;  // the last sequence must end in literals
        const unsigned token = *ip++;
        size_t literals = token >> 4;
        if (literals == 15 && !ReadLongLength(&ip, iend, &literals, limit))
            return false;
        if (literals > static_cast<size_t>(iend - ip) || literals > static_cast<size_t>(oend - op))
            return false;
        memcpy(op, ip, literals);
        ip += literals;
        op += literals;
        if (ip == iend)
            break;
        if (iend - ip < 2)
            return false;
        const size_t offset = LoadLe16(ip);
        ip += 2;
        if (offset == 0 || offset > static_cast<size_t>(op - low))
            return false;
        size_t length = token & 15;
        if (length == 15 && !ReadLongLength(&ip, iend, &length, limit))
            return false;
        length += 4;
        if (length > static_cast<size_t>(oend - op))
            return false;
        const uint8_t *from = op - offset;
        if (offset >= length) {
            memcpy(op, from, length);
        } else {
            for (size_t k = 0; k < length; ++k)
                op[k] = from[k];
        }
        op += length;
    }
    *produced = static_cast<size_t>(op - dst);
    return true;
}

namespace {

enum class Phase : uint8_t {
    Magic,            // 4 bytes
    SkipLength,       // 4 bytes
    Skip,             // skipLeft bytes
    Descriptor,       // FLG, BD, then the rest the flags call for
    BlockHeader,      // 4 bytes
    Block,            // blockNeed bytes: the block and its checksum
    ContentChecksum,  // 4 bytes
};

// FLG bits.
constexpr uint8_t kFlagIndependent = 0x20;
constexpr uint8_t kFlagBlockChecksum = 0x10;
constexpr uint8_t kFlagContentSize = 0x08;
constexpr uint8_t kFlagContentChecksum = 0x04;
constexpr uint8_t kFlagReserved = 0x02;
constexpr uint8_t kFlagDictionary = 0x01;

struct Lz4Coder {
    StreamCoder base;
    bool linear;
    Phase phase;
    uint64_t outputSize;
    uint64_t produced;  // in all frames

    uint8_t field[16];
    uint32_t fieldHave;
    uint32_t fieldNeed;
    uint32_t skipLeft;

    // The frame.
    bool linked;
    bool blockChecksum;
    bool contentChecksum;
    bool hasContentSize;
    uint32_t blockMax;
    uint64_t contentSize;
    uint64_t frameProduced;
    Xxh32State content;

    // The block.
    bool stored;
    uint32_t blockSize;
    uint32_t blockNeed;
    uint8_t *gather;
    uint32_t gatherCapacity;
    uint32_t gatherHave;

    // window[pending, windowEnd) is decoded output not yet handed out;
    // window[0, windowEnd) is this frame's history.
    uint8_t *window;
    size_t windowCapacity;
    size_t windowEnd;
    size_t pending;
};

size_t Smaller(size_t a, uint64_t b) { return b < a ? static_cast<size_t>(b) : a; }

// The longest a block of at most `output` bytes can be: all literals, with a
// token and a length byte for every 255 of them.
uint64_t LongestBlock(uint64_t output) { return output + output / 255 + 16; }

// Collects c->fieldNeed bytes into c->field; true once they are all there.
bool Collect(Lz4Coder *c, CoderIo *io) {
    const size_t avail = io->inputSize - io->inputPos;
    const size_t want = c->fieldNeed - c->fieldHave;
    const size_t n = avail < want ? avail : want;
    memcpy(c->field + c->fieldHave, io->input + io->inputPos, n);
    io->inputPos += n;
    c->fieldHave += static_cast<uint32_t>(n);
    return c->fieldHave == c->fieldNeed;
}

void Expect(Lz4Coder *c, Phase phase, uint32_t bytes) {
    c->phase = phase;
    c->fieldHave = 0;
    c->fieldNeed = bytes;
}

CoderResult ReadDescriptor(Lz4Coder *c) {
    const uint8_t flags = c->field[0];
    const uint8_t bd = c->field[1];
    if (c->fieldNeed == 2) {
        // The first two bytes say how long the rest is.
        if ((flags >> 6) != 1 || (flags & kFlagReserved) != 0 || (bd & 0x8F) != 0 || (bd >> 4) < 4)
            return CoderResult::DataError;
        c->fieldNeed = 3u + ((flags & kFlagContentSize) != 0 ? 8u : 0u) + ((flags & kFlagDictionary) != 0 ? 4u : 0u);
        return CoderResult::Ok;
    }
    const uint32_t size = c->fieldNeed - 1;
    if (((Xxh32(c->field, size, 0) >> 8) & 0xFF) != c->field[size])
        return CoderResult::DataError;
    if ((flags & kFlagDictionary) != 0)
        return CoderResult::Unsupported;
    c->linked = (flags & kFlagIndependent) == 0;
    c->blockChecksum = (flags & kFlagBlockChecksum) != 0;
    c->contentChecksum = (flags & kFlagContentChecksum) != 0;
    // A content size of 0 reads as not given, as liblz4's frame functions
    // use it (their writers never store it).
    c->contentSize = (flags & kFlagContentSize) != 0 ? LoadLe64(c->field + 2) : 0;
    c->hasContentSize = c->contentSize != 0;
    c->blockMax = 1u << (2 * (bd >> 4) + 8);  // 4: 64 KiB ... 7: 4 MiB
    c->frameProduced = 0;
    c->windowEnd = c->pending = 0;
    Xxh32Init(&c->content, 0);
    Expect(c, Phase::BlockHeader, 4);
    return CoderResult::Ok;
}

// Makes room for n bytes in a buffer of *capacity, keeping its first keep.
bool Reserve(HostContext *host, uint8_t **buffer, size_t *capacity, size_t n, size_t keep) {
    if (*capacity >= n)
        return true;
    uint8_t *grown = static_cast<uint8_t *>(HostAllocate(host, static_cast<uint32_t>(n)));
    if (grown == nullptr)
        return false;
    if (keep != 0)
        memcpy(grown, *buffer, keep);
    HostRelease(host, *buffer);
    *buffer = grown;
    *capacity = n;
    return true;
}

// Decodes the block src[0, blockSize) (its checksum, when the frame has
// them, right behind it) to where it belongs.
CoderResult DecodeBlock(Lz4Coder *c, CoderIo *io, const uint8_t *src) {
    if (c->blockChecksum && Xxh32(src, c->blockSize, 0) != LoadLe32(src + c->blockSize))
        return CoderResult::DataError;
    // No block gives more than this.
    const size_t most = Smaller(c->blockMax, c->outputSize - c->produced);
    const size_t room = io->outputSize - io->outputPos;
    uint8_t *dst;
    size_t history;
    const bool direct = room >= most && (c->linear || !c->linked);
    if (direct) {
        dst = io->output + io->outputPos;
        history = c->linked ? Smaller(kHistory, c->frameProduced) : 0;
    } else {
        const size_t keep = c->linked ? Smaller(kHistory, c->outputSize) : 0;
        const size_t capacity = keep + Smaller(c->blockMax, c->outputSize);
        if (!Reserve(c->base.host, &c->window, &c->windowCapacity, capacity, c->windowEnd))
            return CoderResult::OutOfMemory;
        if (c->linear) {
            // The history is in the caller's buffer.
            c->windowEnd = c->linked ? Smaller(kHistory, c->frameProduced) : 0;
            memcpy(c->window, io->output + io->outputPos - c->windowEnd, c->windowEnd);
        } else if (!c->linked) {
            c->windowEnd = 0;
        } else if (c->windowCapacity - c->windowEnd < most) {
            const size_t kept = c->windowEnd < kHistory ? c->windowEnd : kHistory;
            memmove(c->window, c->window + c->windowEnd - kept, kept);
            c->windowEnd = kept;
        }
        c->pending = c->windowEnd;
        dst = c->window + c->windowEnd;
        history = c->windowEnd;
    }
    size_t made;
    if (c->stored) {
        if (c->blockSize > most)
            return CoderResult::DataError;
        memcpy(dst, src, c->blockSize);
        made = c->blockSize;
    } else if (!DecodeLz4Block(src, c->blockSize, dst, most, history, &made)) {
        return CoderResult::DataError;
    }
    if (c->contentChecksum)
        Xxh32Update(&c->content, dst, made);
    c->frameProduced += made;
    c->produced += made;
    if (direct)
        io->outputPos += made;
    else
        c->windowEnd += made;
    Expect(c, Phase::BlockHeader, 4);
    return CoderResult::Ok;
}

CoderResult EndFrame(Lz4Coder *c) {
    if (c->hasContentSize && c->frameProduced != c->contentSize)
        return CoderResult::DataError;
    Expect(c, Phase::Magic, 4);
    return CoderResult::Ok;
}

CoderResult Code(StreamCoder *base, CoderIo *io) {
    Lz4Coder *c = reinterpret_cast<Lz4Coder *>(base);
    for (;;) {
        if (c->pending < c->windowEnd) {
            const size_t room = io->outputSize - io->outputPos;
            const size_t n = c->windowEnd - c->pending < room ? c->windowEnd - c->pending : room;
            memcpy(io->output + io->outputPos, c->window + c->pending, n);
            io->outputPos += n;
            c->pending += n;
            if (c->pending < c->windowEnd)
                return CoderResult::Ok;
        }
        const bool empty = io->inputPos == io->inputSize;
        if (empty && c->phase == Phase::Magic && c->fieldHave == 0 && io->inputEnd)
            return CoderResult::StreamEnd;
        if (empty)
            return io->inputEnd ? CoderResult::DataError : CoderResult::Ok;

        CoderResult r = CoderResult::Ok;
        switch (c->phase) {
        case Phase::Magic: {
            if (!Collect(c, io))
                break;
            const uint32_t magic = LoadLe32(c->field);
            if (magic == kFrameMagic)
                Expect(c, Phase::Descriptor, 2);
            else if ((magic & 0xFFFFFFF0u) == kSkippableMagic)
                Expect(c, Phase::SkipLength, 4);
            else
                r = CoderResult::DataError;
            break;
        }
        case Phase::SkipLength:
            if (Collect(c, io)) {
                c->skipLeft = LoadLe32(c->field);
                c->phase = Phase::Skip;
                if (c->skipLeft == 0)
                    Expect(c, Phase::Magic, 4);
            }
            break;
        case Phase::Skip: {
            const size_t n = Smaller(io->inputSize - io->inputPos, c->skipLeft);
            io->inputPos += n;
            c->skipLeft -= static_cast<uint32_t>(n);
            if (c->skipLeft == 0)
                Expect(c, Phase::Magic, 4);
            break;
        }
        case Phase::Descriptor:
            if (Collect(c, io))
                r = ReadDescriptor(c);
            break;
        case Phase::BlockHeader: {
            if (!Collect(c, io))
                break;
            const uint32_t header = LoadLe32(c->field);
            if (header == 0) {
                if (c->contentChecksum)
                    Expect(c, Phase::ContentChecksum, 4);
                else
                    r = EndFrame(c);
                break;
            }
            c->stored = (header >> 31) != 0;
            c->blockSize = header & 0x7FFFFFFFu;
            if (c->blockSize > c->blockMax || c->blockSize > LongestBlock(c->outputSize - c->produced)) {
                r = CoderResult::DataError;
                break;
            }
            c->blockNeed = c->blockSize + (c->blockChecksum ? 4u : 0u);
            c->gatherHave = 0;
            c->phase = Phase::Block;
            break;
        }
        case Phase::Block: {
            const size_t avail = io->inputSize - io->inputPos;
            if (c->gatherHave == 0 && avail >= c->blockNeed) {
                const uint8_t *src = io->input + io->inputPos;
                io->inputPos += c->blockNeed;
                r = DecodeBlock(c, io, src);
                break;
            }
            size_t capacity = c->gatherCapacity;
            if (!Reserve(c->base.host, &c->gather, &capacity, c->blockNeed, c->gatherHave)) {
                r = CoderResult::OutOfMemory;
                break;
            }
            c->gatherCapacity = static_cast<uint32_t>(capacity);
            const size_t n = Smaller(avail, c->blockNeed - c->gatherHave);
            memcpy(c->gather + c->gatherHave, io->input + io->inputPos, n);
            io->inputPos += n;
            c->gatherHave += static_cast<uint32_t>(n);
            if (c->gatherHave == c->blockNeed)
                r = DecodeBlock(c, io, c->gather);
            break;
        }
        case Phase::ContentChecksum:
            if (Collect(c, io))
                r = Xxh32Digest(&c->content) == LoadLe32(c->field) ? EndFrame(c) : CoderResult::DataError;
            break;
        }
        if (r != CoderResult::Ok)
            return r;
    }
}

void Destroy(StreamCoder *base) {
    Lz4Coder *c = reinterpret_cast<Lz4Coder *>(base);
    HostContext *host = base->host;
    HostRelease(host, c->gather);
    HostRelease(host, c->window);
    HostRelease(host, c);
}

constexpr StreamCoderOps kLz4Ops = {Code, Destroy};

}  // namespace

uint64_t Lz4CoderMemory(const uint8_t *, uint32_t, uint64_t outputSize) {
    constexpr uint64_t kLargestBlock = 4u << 20;
    const uint64_t block = outputSize < kLargestBlock ? outputSize : kLargestBlock;
    const uint64_t history = outputSize < kHistory ? outputSize : kHistory;
    const uint64_t gathered = LongestBlock(block) < kLargestBlock ? LongestBlock(block) : kLargestBlock;
    return sizeof(Lz4Coder) + history + block + gathered + 4;
}

CoderResult CreateLz4Coder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    Lz4Coder *c = static_cast<Lz4Coder *>(HostAllocate(setup.host, sizeof(Lz4Coder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    memset(c, 0, sizeof(*c));
    c->base.ops = &kLz4Ops;
    c->base.host = setup.host;
    c->linear = setup.linearOutput;
    c->outputSize = setup.outputSize;
    Expect(c, Phase::Magic, 4);
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
