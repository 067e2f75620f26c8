// Bcj2Decoder.cpp -- merges the four BCJ2 streams back into x86 code.
//
// The main stream holds every byte of the code except the 32-bit targets of
// converted branches; for each branch candidate (E8, E9, or 0F followed by
// 80..8F) one range-coded flag says whether its target was taken out. A
// converted target comes big-endian from the call stream (E8) or the jump
// stream (everything else) as an absolute address and is written back
// relative to the next instruction.
//
// The main stream may sit in the tail of the output buffer. Every main byte
// read gives at most one output byte and the four address bytes come from
// elsewhere, so the write position stays at or behind the read position; the
// copy goes strictly forwards, one byte at a time or in forward runs, which
// is safe for that overlap.
#include "Bcj2Decoder.h"

#include <string.h>

#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veskrd {
namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr uint32_t kProbBits = 11;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr uint32_t kMoveBits = 5;

inline bool IsJcc(uint8_t prev, uint8_t b) { return prev == 0x0F && (b & 0xF0) == 0x80; }

inline bool IsCandidate(uint8_t prev, uint8_t b) { return (b & 0xFE) == 0xE8 || IsJcc(prev, b); }

// Copies main bytes from src to dst up to and including the first branch
// candidate among the first limit bytes. Returns the candidate's index
// (its byte is written, *prevByte is the byte before it) or limit when there
// is none (*prevByte is then the last byte copied).
//
// The 16-byte path writes exactly the bytes a byte-wise copy writes, and
// reads each byte before anything could overwrite it: that holds when dst
// is at or before src (the in-place layout) or when the two do not overlap.
// Otherwise the byte-wise copy runs, whose reads may then see its own
// writes, as the stream definition has it.
inline uint64_t CopyPlainRun(const uint8_t *src, uint8_t *dst, uint64_t limit, uint8_t *prevByte) {
    uint8_t prev = *prevByte;
    uint64_t n = 0;
#if !defined(VESKRD_PORTABLE) && defined(__SSE2__)
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    if (d <= s || d - s >= limit) {
        const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
        const __m128i e8 = _mm_set1_epi8(static_cast<char>(0xE8));
        const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0));
        const __m128i x80 = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i x0f = _mm_set1_epi8(0x0F);
        while (limit - n >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n));
            // Each lane's previous byte: v moved up one lane, prev in lane 0.
            const __m128i before = _mm_or_si128(_mm_slli_si128(v, 1), _mm_cvtsi32_si128(prev));
            const __m128i call = _mm_cmpeq_epi8(_mm_and_si128(v, fe), e8);
            const __m128i jcc =
                _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, f0), x80), _mm_cmpeq_epi8(before, x0f));
            const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(call, jcc)));
            alignas(16) uint8_t bytes[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(bytes), v);
            if (m == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n), v);
                prev = bytes[15];
                n += 16;
                continue;
            }
            const uint32_t k = static_cast<uint32_t>(__builtin_ctz(m));
            // Write bytes 0..k: overlapping 8- or 4-byte pieces, or single bytes.
            const uint32_t count = k + 1;
            uint8_t *out = dst + n;
            if (count >= 8) {
                memcpy(out, bytes, 8);
                memcpy(out + count - 8, bytes + count - 8, 8);
            } else if (count >= 4) {
                memcpy(out, bytes, 4);
                memcpy(out + count - 4, bytes + count - 4, 4);
            } else {
                for (uint32_t j = 0; j < count; ++j)
                    out[j] = bytes[j];
            }
            *prevByte = k != 0 ? bytes[k - 1] : prev;
            return n + k;
        }
    }
#endif
    for (; n < limit; ++n) {
        const uint8_t b = src[n];
        dst[n] = b;
        if (IsCandidate(prev, b)) {
            *prevByte = prev;
            return n;
        }
        prev = b;
    }
    *prevByte = prev;
    return limit;
}

}  // namespace

CoderResult DecodeBcj2(const uint8_t *main, uint64_t mainSize, const uint8_t *call, uint64_t callSize,
                   const uint8_t *jump, uint64_t jumpSize, const uint8_t *rangeCoded, uint64_t rangeCodedSize,
                   uint8_t *output, uint64_t outputSize) {
    uint16_t probs[258];
    for (uint16_t &p : probs)
        p = kProbOne / 2;

    // The range-coded stream is bounded by the low 32 bits of its size.
    const uint32_t rcSize = static_cast<uint32_t>(rangeCodedSize);
    if (rcSize < 5)
        return CoderResult::DataError;
    uint32_t range = 0xFFFFFFFFu;
    uint32_t code = 0;
    for (uint32_t i = 0; i < 5; ++i)
        code = (code << 8) | rangeCoded[i];
    uint32_t rcPos = 5;

    if (outputSize == 0)
        return CoderResult::Ok;

    uint64_t mainPos = 0;
    uint64_t outPos = 0;
    uint64_t callLeft = callSize;
    uint64_t jumpLeft = jumpSize;
    uint8_t prevByte = 0;

    for (;;) {
        const uint64_t mainLeft = mainSize - mainPos;
        const uint64_t outLeft = outputSize - outPos;
        const uint64_t limit = mainLeft < outLeft ? mainLeft : outLeft;
        const uint8_t *src = main + static_cast<uintptr_t>(mainPos);
        uint8_t *dst = output + static_cast<uintptr_t>(outPos);
        const uint64_t n = CopyPlainRun(src, dst, limit, &prevByte);
        if (n == limit)
            return outPos + n == outputSize ? CoderResult::Ok : CoderResult::DataError;
        const uint8_t b = dst[n];
        outPos += n + 1;
        mainPos += n + 1;
        if (outPos == outputSize)
            return CoderResult::Ok;

        uint16_t &prob = b == 0xE8 ? probs[prevByte] : b == 0xE9 ? probs[256] : probs[257];
        if (range < kTopValue) {
            if (rcPos >= rcSize)
                return CoderResult::DataError;
            range <<= 8;
            code = (code << 8) | rangeCoded[rcPos++];
        }
        const uint32_t bound = (range >> kProbBits) * prob;
        if (code < bound) {
            range = bound;
            prob = static_cast<uint16_t>(prob + ((kProbOne - prob) >> kMoveBits));
            prevByte = b;
            continue;
        }
        range -= bound;
        code -= bound;
        prob = static_cast<uint16_t>(prob - (prob >> kMoveBits));

        const uint8_t *addr;
        if (b == 0xE8) {
            if (callLeft < 4)
                return CoderResult::DataError;
            addr = call + static_cast<uintptr_t>(callSize - callLeft);
            callLeft -= 4;
        } else {
            if (jumpLeft < 4)
                return CoderResult::DataError;
            addr = jump + static_cast<uintptr_t>(jumpSize - jumpLeft);
            jumpLeft -= 4;
        }
        const uint32_t v = static_cast<uint32_t>(addr[0]) << 24 | static_cast<uint32_t>(addr[1]) << 16 |
                           static_cast<uint32_t>(addr[2]) << 8 | static_cast<uint32_t>(addr[3]);
        const uint32_t dest = v - static_cast<uint32_t>(outPos + 4);
        dst = output + static_cast<uintptr_t>(outPos);
        if (outputSize - outPos < 4) {
            // The address is cut by the output end: only the bytes that fit.
            const uint64_t fit = outputSize - outPos;
            for (uint64_t k = 0; k < fit; ++k)
                dst[k] = static_cast<uint8_t>(dest >> (8 * k));
            return CoderResult::Ok;
        }
        dst[0] = static_cast<uint8_t>(dest);
        dst[1] = static_cast<uint8_t>(dest >> 8);
        dst[2] = static_cast<uint8_t>(dest >> 16);
        dst[3] = static_cast<uint8_t>(dest >> 24);
        outPos += 4;
        prevByte = static_cast<uint8_t>(dest >> 24);
    }
}

void InitBcj2(Bcj2State *s, uint64_t outputTotal) {
    for (uint16_t &p : s->probs)
        p = kProbOne / 2;
    s->range = 0xFFFFFFFFu;
    s->code = 0;
    s->outputTotal = outputTotal;
    s->produced = 0;
    s->prevByte = 0;
    s->startBytes = 0;
    s->phase = 0;
    s->candidate = 0;
    s->addressHave = 0;
    s->pendingPos = s->pendingSize = 0;
}

CoderResult RunBcj2(Bcj2State *s, Bcj2Buffers *io) {
    const uint8_t *const rc = io->input[kBcj2Range];
    while (s->startBytes < 5) {
        if (io->inputPos[kBcj2Range] == io->inputSize[kBcj2Range])
            return io->inputEnd[kBcj2Range] ? CoderResult::DataError : CoderResult::Ok;
        s->code = (s->code << 8) | rc[io->inputPos[kBcj2Range]++];
        ++s->startBytes;
    }
    for (;;) {
        if (s->produced == s->outputTotal)
            return CoderResult::StreamEnd;
        if (s->pendingPos < s->pendingSize) {
            if (io->outputPos == io->outputSize)
                return CoderResult::Ok;
            io->output[io->outputPos++] = s->pending[s->pendingPos++];
            ++s->produced;
            continue;
        }
        if (s->phase == 0) {
            size_t limit = io->inputSize[kBcj2Main] - io->inputPos[kBcj2Main];
            if (limit > io->outputSize - io->outputPos)
                limit = io->outputSize - io->outputPos;
            if (limit > s->outputTotal - s->produced)
                limit = static_cast<size_t>(s->outputTotal - s->produced);
            if (limit == 0) {
                if (io->outputPos == io->outputSize)
                    return CoderResult::Ok;
                return io->inputEnd[kBcj2Main] ? CoderResult::DataError : CoderResult::Ok;
            }
            const uint8_t *src = io->input[kBcj2Main] + io->inputPos[kBcj2Main];
            uint8_t *dst = io->output + io->outputPos;
            const size_t n = static_cast<size_t>(CopyPlainRun(src, dst, limit, &s->prevByte));
            if (n == limit) {
                io->inputPos[kBcj2Main] += n;
                io->outputPos += n;
                s->produced += n;
                continue;
            }
            s->candidate = dst[n];
            io->inputPos[kBcj2Main] += n + 1;
            io->outputPos += n + 1;
            s->produced += n + 1;
            s->phase = 1;  // a candidate as the last output byte needs no flag: the loop ends first
            continue;
        }
        if (s->phase == 1) {
            const uint8_t b = s->candidate;
            uint16_t &prob = b == 0xE8 ? s->probs[s->prevByte] : b == 0xE9 ? s->probs[256] : s->probs[257];
            if (s->range < kTopValue) {
                if (io->inputPos[kBcj2Range] == io->inputSize[kBcj2Range])
                    return io->inputEnd[kBcj2Range] ? CoderResult::DataError : CoderResult::Ok;
                s->range <<= 8;
                s->code = (s->code << 8) | rc[io->inputPos[kBcj2Range]++];
            }
            const uint32_t bound = (s->range >> kProbBits) * prob;
            if (s->code < bound) {
                s->range = bound;
                prob = static_cast<uint16_t>(prob + ((kProbOne - prob) >> kMoveBits));
                s->prevByte = b;
                s->phase = 0;
                continue;
            }
            s->range -= bound;
            s->code -= bound;
            prob = static_cast<uint16_t>(prob - (prob >> kMoveBits));
            s->phase = 2;
            s->addressHave = 0;
            continue;
        }
        // phase 2: the four address bytes of a converted instruction
        const uint32_t from = s->candidate == 0xE8 ? kBcj2Call : kBcj2Jump;
        while (s->addressHave < 4 && io->inputPos[from] < io->inputSize[from])
            s->address[s->addressHave++] = io->input[from][io->inputPos[from]++];
        if (s->addressHave < 4)
            return io->inputEnd[from] ? CoderResult::DataError : CoderResult::Ok;
        const uint32_t v = static_cast<uint32_t>(s->address[0]) << 24 | static_cast<uint32_t>(s->address[1]) << 16 |
                           static_cast<uint32_t>(s->address[2]) << 8 | static_cast<uint32_t>(s->address[3]);
        const uint32_t dest = v - static_cast<uint32_t>(s->produced + 4);
        for (int k = 0; k < 4; ++k)
            s->pending[k] = static_cast<uint8_t>(dest >> (8 * k));
        s->pendingPos = 0;
        s->pendingSize = 4;
        s->prevByte = static_cast<uint8_t>(dest >> 24);
        s->phase = 0;
    }
}

namespace {

struct Bcj2Coder {
    StreamCoder base;
    Bcj2State state;
};

CoderResult CodeBcj2(StreamCoder *coder, CoderIo *io) {
    if (io->moreCount != 3 || io->more == nullptr)
        return CoderResult::DataError;
    Bcj2Buffers b;
    b.input[kBcj2Main] = io->input + io->inputPos;
    b.inputSize[kBcj2Main] = io->inputSize - io->inputPos;
    b.inputEnd[kBcj2Main] = io->inputEnd;
    for (uint32_t k = 1; k < 4; ++k) {
        const CoderInput &in = io->more[k - 1];
        b.input[k] = in.data + in.pos;
        b.inputSize[k] = in.size - in.pos;
        b.inputEnd[k] = in.end;
    }
    for (uint32_t k = 0; k < 4; ++k)
        b.inputPos[k] = 0;
    b.output = io->output;
    b.outputSize = io->outputSize;
    b.outputPos = io->outputPos;
    const CoderResult r = RunBcj2(&reinterpret_cast<Bcj2Coder *>(coder)->state, &b);
    io->inputPos += b.inputPos[kBcj2Main];
    for (uint32_t k = 1; k < 4; ++k)
        io->more[k - 1].pos += b.inputPos[k];
    io->outputPos = b.outputPos;
    return r;
}

void DestroyBcj2(StreamCoder *coder) { HostRelease(coder->host, coder); }

constexpr StreamCoderOps kBcj2Ops = {CodeBcj2, DestroyBcj2};

}  // namespace

CoderResult CreateBcj2Coder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    auto *c = static_cast<Bcj2Coder *>(HostAllocate(setup.host, sizeof(Bcj2Coder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    c->base.ops = &kBcj2Ops;
    c->base.host = setup.host;
    InitBcj2(&c->state, setup.outputSize);
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
