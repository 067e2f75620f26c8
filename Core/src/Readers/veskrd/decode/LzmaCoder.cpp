// LzmaCoder.cpp -- the LZMA kernel as a StreamCoder, on the kernel's window
// form alone (LzmaStartStream, LzmaDecodeInWindow), as LZMA2 uses it.
//
// With linear output the output buffer is the window, which never wraps.
// Otherwise the coder keeps a window of min(dictionary, output size) bytes
// and copies each run out of it. With CoderSetup::growWindow that window
// starts at kFirstWindow bytes and doubles, keeping its bytes, whenever the
// next run would reach its end, until it has the full size; only then does
// it wrap. A stream that declares a large dictionary and output but ends
// early then costs what it produced, not what it declared.
#include "LzmaCoder.h"

#include <string.h>

#include "LzmaDecoder.h"

namespace veskrd {
namespace {

constexpr uint32_t kFirstWindow = 1u << 16;

struct LzmaCoder {
    StreamCoder base;
    LzmaState state;
    uint32_t fullWindow;  // the window's final size; state.properties.dictionarySize is its size now
    uint32_t firstWindow; // the size it starts at
    uint64_t outputSize;  // the coder's whole output
    uint64_t produced;
    bool linear;          // the output buffer may serve as the window
    bool ended;
};

void DestroyLzma(StreamCoder *coder) {
    auto *c = reinterpret_cast<LzmaCoder *>(coder);
    // Read before the releases, because the pointer lives inside the block released last.
    HostContext *host = c->base.host;
    HostRelease(host, c->state.dictionary);
    HostRelease(host, c->state.probabilities);
    HostRelease(host, c);
}

// Grows a window that has not reached its full size before a run of want
// bytes would touch its end, so it never wraps and its bytes are all at
// [0, position).
[[nodiscard]] bool ReserveWindow(LzmaCoder *c, uint64_t want) {
    const uint32_t held = c->state.properties.dictionarySize;
    if (held >= c->fullWindow)
        return true;
    const uint64_t need = c->state.dictionaryPos + want;
    if (need < held)
        return true;
    uint64_t grown = 2 * static_cast<uint64_t>(held);
    if (grown <= need)
        grown = need + 1;
    if (grown > c->fullWindow)
        grown = c->fullWindow;
    auto *bigger = HostAllocateArray<uint8_t>(c->base.host, static_cast<uint32_t>(grown));
    if (bigger == nullptr)
        return false;
    memcpy(bigger, c->state.dictionary, c->state.dictionaryPos);
    HostRelease(c->base.host, c->state.dictionary);
    c->state.dictionary = bigger;
    c->state.properties.dictionarySize = static_cast<uint32_t>(grown);
    c->state.distanceLimit = GrownDistanceLimit(c->state, held, static_cast<uint32_t>(grown));
    return true;
}

CoderResult CodeLzma(StreamCoder *coder, CoderIo *io) {
    auto *c = reinterpret_cast<LzmaCoder *>(coder);
    if (c->ended)
        return CoderResult::StreamEnd;
    const uint8_t *in = io->input + io->inputPos;
    size_t available = io->inputSize - io->inputPos;
    bool inputEnd = io->inputEnd;
    if (available > 0xFFFFFFFFu) {  // the kernel reads at most that much in one call
        available = 0xFFFFFFFFu;
        inputEnd = false;
    }
    uint64_t want = c->outputSize - c->produced;
    const size_t room = io->outputSize - io->outputPos;
    if (want > room)
        want = room;
    if (want > 0xFFFFFFFFu)
        want = 0xFFFFFFFFu;
    if (want == 0 && c->produced != c->outputSize)
        return CoderResult::Ok;

    if (!c->linear && c->state.dictionary == nullptr) {
        c->state.properties.dictionarySize = c->firstWindow;
        c->state.dictionary = HostAllocateArray<uint8_t>(c->base.host, c->state.properties.dictionarySize);
        if (c->state.dictionary == nullptr)
            return CoderResult::OutOfMemory;
    }
    // With more input to come, wait for a piece worth a call; the kernel
    // then stops short of the piece's end instead of running out of it.
    if (!inputEnd && available < kLzmaMinPieceInput)
        return CoderResult::Ok;
    if (c->state.remainLen == -2) {
        // The range coder's first five bytes; an encoder's first byte is
        // always 0 (nothing carried into it), any other is damage.
        if (available < 5 || in[0] != 0)
            return CoderResult::DataError;
        LzmaStartStream(&c->state, in);
        in += 5;
        available -= 5;
        io->inputPos += 5;
    }
    LzmaWindow window;
    uint8_t *copyTo = nullptr;
    if (c->linear) {
        // The window starts where this coder's output does and ends where
        // this call's room ends, so nothing is written past it.
        if (io->outputPos < c->produced)
            return CoderResult::DataError;
        const size_t before = io->outputPos - static_cast<size_t>(c->produced);
        uint64_t length = io->outputSize - before;
        if (length > c->outputSize)
            length = c->outputSize;
        window = {io->output + before, static_cast<uint32_t>(length), c->fullWindow, true};
        // A call that filled its room leaves the position at 0 (the window's
        // end); in this window it is always the count produced.
        c->state.dictionaryPos = static_cast<uint32_t>(c->produced);
    } else {
        if (!ReserveWindow(c, want))
            return CoderResult::OutOfMemory;
        const uint32_t held = c->state.properties.dictionarySize;
        window = {c->state.dictionary, held, held, false};
        copyTo = io->output + io->outputPos;
    }
    uint32_t consumed = 0, got = 0;
    const CoderResult r = inputEnd
                              ? LzmaDecodeInWindow(&c->state, window, in, static_cast<uint32_t>(available), &consumed,
                                                   copyTo, static_cast<uint32_t>(want), &got)
                              : LzmaDecodeInWindowFromPiece(&c->state, window, in, static_cast<uint32_t>(available),
                                                            &consumed, copyTo, static_cast<uint32_t>(want), &got);
    if (r != CoderResult::Ok)
        return CoderResult::DataError;
    io->inputPos += consumed;
    io->outputPos += got;
    c->produced += got;
    if (got < want && c->state.remainLen == -1)  // the end marker, before the declared size
        return CoderResult::DataError;
    if (c->produced == c->outputSize) {
        c->ended = true;
        return CoderResult::StreamEnd;
    }
    return CoderResult::Ok;
}

constexpr StreamCoderOps kLzmaOps = {CodeLzma, DestroyLzma};

}  // namespace

CoderResult CreateLzmaCoderWithWindow(const CoderSetup &setup, LzmaWindowChoice choice, StreamCoder **coder) {
    *coder = nullptr;
    LzmaProperties properties;
    if (ParseLzmaProperties(&properties, setup.properties, static_cast<int32_t>(setup.propertiesSize)) !=
        CoderResult::Ok)
        return CoderResult::DataError;
    // The window never needs to hold more than the whole output.
    if (properties.dictionarySize > setup.outputSize)
        properties.dictionarySize = setup.outputSize == 0 ? 1 : static_cast<uint32_t>(setup.outputSize);
    // The probabilities first: the largest fixed block, asked for before any other.
    auto *probabilities = HostAllocateArray<uint16_t>(setup.host, LzmaProbabilityCount(properties));
    if (probabilities == nullptr)
        return CoderResult::OutOfMemory;
    auto *c = static_cast<LzmaCoder *>(HostAllocate(setup.host, sizeof(LzmaCoder)));
    if (c == nullptr) {
        HostRelease(setup.host, probabilities);
        return CoderResult::OutOfMemory;
    }
    c->base.ops = &kLzmaOps;
    c->base.host = setup.host;
    c->state.properties = properties;
    c->fullWindow = properties.dictionarySize;
    c->firstWindow = setup.growWindow && kFirstWindow < c->fullWindow ? kFirstWindow : c->fullWindow;
    c->state.probabilities = probabilities;
    c->state.dictionary = nullptr;
    c->state.dictionaryPos = 0;
    c->state.remainLen = -2;
    c->outputSize = setup.outputSize;
    c->produced = 0;
    // The output as window needs positions the kernel counts in 32 bits.
    c->linear = setup.linearOutput && choice == LzmaWindowChoice::TargetWhenPossible && setup.outputSize != 0 &&
                setup.outputSize <= 0xFFFFFFFFu;
    c->ended = false;
    *coder = &c->base;
    return CoderResult::Ok;
}

CoderResult CreateLzmaCoder(const CoderSetup &setup, StreamCoder **coder) {
    return CreateLzmaCoderWithWindow(setup, LzmaWindowChoice::TargetWhenPossible, coder);
}

uint64_t LzmaCoderMemory(const uint8_t *bytes, uint32_t size, uint64_t outputSize) {
    LzmaProperties properties;
    if (ParseLzmaProperties(&properties, bytes, static_cast<int32_t>(size)) != CoderResult::Ok)
        return 0;
    const uint64_t window = properties.dictionarySize < outputSize ? properties.dictionarySize
                            : outputSize == 0                       ? 1
                                                                    : outputSize;
    return sizeof(LzmaCoder) + 2ull * LzmaProbabilityCount(properties) + window;
}

CoderResult DecodeLzmaInMemory(HostContext *host, const uint8_t *properties, uint32_t propertiesSize,
                               const uint8_t *input, uint64_t inputSize, uint8_t *output, uint64_t outputSize,
                               LzmaWindowChoice choice) {
    CoderSetup setup = {host, properties, propertiesSize, outputSize, true};
    StreamCoder *coder = nullptr;
    CoderResult r = CreateLzmaCoderWithWindow(setup, choice, &coder);
    if (r != CoderResult::Ok)
        return r;
    CoderIo io = {input, static_cast<size_t>(inputSize), 0, true, output, static_cast<size_t>(outputSize), 0};
    // CodeLzma sees all input and room for the whole output, so its first call already ends the
    // stream or fails.
    do {
        size_t before = io.outputPos;
        r = RunCoder(coder, &io);
        if (r == CoderResult::Ok && io.outputPos == before)
            r = CoderResult::DataError;  // all input given and no progress: cannot go on
    } while (r == CoderResult::Ok);
    DestroyCoder(coder);
    // Input left over after the last output byte is not reported.
    return r == CoderResult::StreamEnd ? CoderResult::Ok : r;
}

}  // namespace veskrd
