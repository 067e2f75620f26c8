// Lzma2Decoder.cpp -- LZMA2: the chunk sequence around the LZMA decoder.
//
// The coder reads a control byte, then the rest of the chunk header (two
// bytes for a stored chunk; four, or five with properties, for an LZMA
// chunk), then the chunk's data. Stored bytes go straight to the output and
// into the window. An LZMA chunk is decoded only once all its packed bytes
// (at most 64 KiB) can be seen at once: from the caller's input when they
// are all there, otherwise from a buffer of the coder's own that collects
// them first. The decoder then never runs out of input in the middle of a
// symbol, and running out within a chunk is the chunk's own fault. Output
// may still be asked for in pieces of any size: the decoder stops where the
// room ends and carries a cut-off match into the next call.
//
// Window. In linear-output mode the output buffer is the window, so nothing
// is copied and no window is allocated; the window then never wraps, and
// its base is found from the output position and the bytes produced. In
// pieces mode the coder owns a circular window of min(dictionary, output
// size) bytes (and a little slack) and copies each decoded run to the
// caller's buffer. With CoderSetup::growWindow that window starts at
// kFirstWindow bytes and doubles, its bytes kept, whenever the next run would
// reach its end, until it holds the whole capacity; only then does it wrap. A stream that declares a large
// dictionary and output but ends early costs what it produced, not what it
// declared.
#include "Lzma2Decoder.h"

#include <string.h>

#include "LzmaDecoder.h"

namespace veskrd {
namespace {

// lc + lp is at most 4 in LZMA2, so the probabilities have a fixed size.
constexpr uint32_t kMaxProbabilities = kLzmaLiteralProbabilities + (768u << 4);
constexpr uint32_t kMaxPackedChunk = 1u << 16;
constexpr uint32_t kFirstWindow = 1u << 16;

enum class Phase : uint8_t { Control, Header, Stored, Lzma, Ended, Failed };

struct Lzma2Coder {
    StreamCoder base;
    LzmaState lzma;
    uint8_t *ownWindow;  // pieces mode; null when the output is the window
    uint32_t held;       // pieces mode: the window's length now, without the slack (at most capacity)
    uint32_t capacity;   // min(dictionary size, output size)
    uint32_t dictionary; // the size the property byte names
    uint64_t outputLimit;
    uint64_t produced;   // bytes handed out so far
    uint64_t announced;  // unpacked sizes of every chunk begun
    Phase phase;
    uint8_t control;
    bool needWindowReset;  // no chunk yet
    bool needProperties;   // window reset since the last chunk with properties
    bool rangeStarted;     // the current LZMA chunk's range coder has its five bytes
    bool buffering;        // the current LZMA chunk is read from buffer
    uint8_t header[5];
    uint32_t headerFill;
    uint32_t headerNeed;
    uint32_t unpackedLeft;
    uint32_t packedLeft;
    uint32_t bufferFill;
    uint32_t bufferPos;
    uint32_t bufferNeed;
    uint16_t probabilities[kMaxProbabilities];
    uint8_t buffer[kMaxPackedChunk];
};

CoderResult Fail(Lzma2Coder *c) {
    c->phase = Phase::Failed;
    return CoderResult::DataError;
}

// Pieces mode: makes room for the next n bytes at the window position. A
// window that has not reached the capacity grows before the run would touch
// its end, so it never wraps and its bytes are all at [0, position).
[[nodiscard]] bool ReserveWindow(Lzma2Coder *c, uint32_t n, LzmaWindow *window) {
    if (c->ownWindow == nullptr || c->held >= c->capacity)
        return true;
    const uint64_t need = static_cast<uint64_t>(c->lzma.dictionaryPos) + n;
    if (need < c->held)
        return true;
    uint64_t grown = 2 * static_cast<uint64_t>(c->held);
    if (grown <= need)
        grown = need + 1;
    if (grown > c->capacity)
        grown = c->capacity;
    if (grown >= 0x80000000u - kLzmaWindowSlack)
        return false;  // a window the host could never give
    uint8_t *bigger = HostAllocateArray<uint8_t>(c->base.host, static_cast<uint32_t>(grown) + kLzmaWindowSlack);
    if (bigger == nullptr)
        return false;
    memcpy(bigger, c->ownWindow, c->lzma.dictionaryPos);
    HostRelease(c->base.host, c->ownWindow);
    c->ownWindow = bigger;
    c->lzma.distanceLimit = GrownDistanceLimit(c->lzma, c->held, static_cast<uint32_t>(grown));
    c->held = static_cast<uint32_t>(grown);
    c->lzma.dictionary = bigger;
    *window = {bigger, c->held + kLzmaWindowSlack, c->held, false};
    return true;
}

// The chunk header is complete: check it and apply its resets.
[[nodiscard]] bool BeginChunk(Lzma2Coder *c) {
    const uint8_t ctrl = c->control;
    const uint8_t *h = c->header;
    uint32_t unpacked;
    if (ctrl < 0x80) {
        unpacked = ((static_cast<uint32_t>(h[0]) << 8) | h[1]) + 1;
    } else {
        unpacked = ((static_cast<uint32_t>(ctrl & 0x1F) << 16) | (static_cast<uint32_t>(h[0]) << 8) | h[1]) + 1;
        c->packedLeft = ((static_cast<uint32_t>(h[2]) << 8) | h[3]) + 1;
        if (c->packedLeft < 5)
            return false;  // not even the range coder's start fits
    }
    if (unpacked > c->outputLimit - c->announced)
        return false;
    c->announced += unpacked;
    c->unpackedLeft = unpacked;

    if (ctrl == 1 || ctrl >= 0xE0) {
        LzmaResetWindow(&c->lzma);
        if (c->ownWindow != nullptr)
            c->lzma.dictionaryPos = 0;
        c->needWindowReset = false;
        c->needProperties = true;
    }
    if (ctrl < 0x80) {
        c->phase = Phase::Stored;
        return true;
    }
    const uint32_t reset = (ctrl >> 5) & 3;
    if (reset >= 2) {
        const uint32_t d = h[4];
        if (d >= 9 * 5 * 5)
            return false;
        LzmaProperties &p = c->lzma.properties;
        p.pb = d / 45;
        p.lp = (d % 45) / 9;
        p.lc = d % 9;
        if (p.lc + p.lp > 4)
            return false;
        c->needProperties = false;
    }
    if (reset >= 1)
        LzmaResetSymbolState(&c->lzma);
    c->rangeStarted = false;
    c->buffering = false;
    c->phase = Phase::Lzma;
    return true;
}

CoderResult Code(StreamCoder *base, CoderIo *io) {
    Lzma2Coder *c = reinterpret_cast<Lzma2Coder *>(base);
    if (c->phase == Phase::Failed)
        return CoderResult::DataError;
    if (io->outputPos > io->outputSize || io->inputPos > io->inputSize)
        return Fail(c);

    // The window of this call. With the output as window its base lies
    // `produced` bytes before the output position.
    LzmaWindow window;
    if (c->ownWindow != nullptr) {
        window = {c->ownWindow, c->held + kLzmaWindowSlack, c->held, false};
    } else {
        if (io->outputPos < c->produced)
            return Fail(c);
        // The window ends where this call's room ends, so nothing is
        // written past it.
        const size_t before = io->outputPos - c->produced;
        size_t length = io->outputSize - before;
        if (length > c->outputLimit)
            length = static_cast<size_t>(c->outputLimit);
        window = {io->output + before, static_cast<uint32_t>(length), c->capacity, true};
    }

    for (;;) {
        const size_t inAvail = io->inputSize - io->inputPos;
        const size_t room = io->outputSize - io->outputPos;
        switch (c->phase) {
        case Phase::Ended:
            // Bytes after the end marker are left unread, as every coder
            // leaves the bytes after its end.
            return CoderResult::StreamEnd;

        case Phase::Failed:
            return CoderResult::DataError;

        case Phase::Control: {
            if (inAvail == 0)
                return io->inputEnd ? Fail(c) : CoderResult::Ok;
            const uint8_t ctrl = io->input[io->inputPos++];
            if (ctrl == 0) {
                c->phase = Phase::Ended;
                continue;
            }
            if (ctrl >= 3 && ctrl < 0x80)
                return Fail(c);
            const bool windowReset = ctrl == 1 || ctrl >= 0xE0;
            if (c->needWindowReset && !windowReset)
                return Fail(c);
            if (ctrl >= 0x80 && ctrl < 0xC0 && c->needProperties)
                return Fail(c);
            c->control = ctrl;
            c->headerFill = 0;
            c->headerNeed = ctrl < 0x80 ? 2 : (ctrl >= 0xC0 ? 5 : 4);
            c->phase = Phase::Header;
            continue;
        }

        case Phase::Header: {
            if (inAvail == 0)
                return io->inputEnd ? Fail(c) : CoderResult::Ok;
            size_t n = c->headerNeed - c->headerFill;
            if (inAvail < n)
                n = inAvail;
            memcpy(c->header + c->headerFill, io->input + io->inputPos, n);
            io->inputPos += n;
            c->headerFill += static_cast<uint32_t>(n);
            if (c->headerFill < c->headerNeed)
                continue;
            if (!BeginChunk(c))
                return Fail(c);
            continue;
        }

        case Phase::Stored: {
            if (c->unpackedLeft == 0) {
                c->phase = Phase::Control;
                continue;
            }
            if (room == 0)
                return CoderResult::Ok;
            if (inAvail == 0)
                return io->inputEnd ? Fail(c) : CoderResult::Ok;
            size_t n = c->unpackedLeft;
            if (inAvail < n)
                n = inAvail;
            if (room < n)
                n = room;
            if (!ReserveWindow(c, static_cast<uint32_t>(n), &window)) {
                c->phase = Phase::Failed;
                return CoderResult::OutOfMemory;
            }
            uint8_t *out = io->output + io->outputPos;
            memcpy(out, io->input + io->inputPos, n);
            if (c->ownWindow == nullptr)
                c->lzma.dictionaryPos = static_cast<uint32_t>(c->produced);
            LzmaAppendToWindow(&c->lzma, window, out, static_cast<uint32_t>(n));
            io->inputPos += n;
            io->outputPos += n;
            c->produced += n;
            c->unpackedLeft -= static_cast<uint32_t>(n);
            continue;
        }

        case Phase::Lzma: {
            const uint8_t *src;
            uint32_t avail;
            if (c->buffering) {
                if (c->bufferFill < c->bufferNeed) {
                    if (inAvail == 0)
                        return io->inputEnd ? Fail(c) : CoderResult::Ok;
                    size_t n = c->bufferNeed - c->bufferFill;
                    if (inAvail < n)
                        n = inAvail;
                    memcpy(c->buffer + c->bufferFill, io->input + io->inputPos, n);
                    io->inputPos += n;
                    c->bufferFill += static_cast<uint32_t>(n);
                    continue;
                }
                src = c->buffer + c->bufferPos;
                avail = c->bufferFill - c->bufferPos;
            } else if (inAvail >= c->packedLeft) {
                src = io->input + io->inputPos;
                avail = c->packedLeft;
            } else {
                // The rest of the chunk is not all here: collect it first.
                c->buffering = true;
                c->bufferFill = 0;
                c->bufferPos = 0;
                c->bufferNeed = c->packedLeft;
                continue;
            }

            uint32_t used = 0;
            if (!c->rangeStarted) {
                if (!LzmaStartRangeCoder(&c->lzma, src))
                    return Fail(c);
                c->rangeStarted = true;
                used = 5;
            }
            uint32_t count = c->unpackedLeft;
            if (room < count)
                count = static_cast<uint32_t>(room);
            uint32_t got = 0;
            if (count != 0) {
                if (!ReserveWindow(c, count, &window)) {
                    c->phase = Phase::Failed;
                    return CoderResult::OutOfMemory;
                }
                if (c->ownWindow == nullptr)
                    c->lzma.dictionaryPos = static_cast<uint32_t>(c->produced);
                uint8_t *copyTo = c->ownWindow != nullptr ? io->output + io->outputPos : nullptr;
                uint32_t consumed = 0;
                if (LzmaDecodeInWindow(&c->lzma, window, src + used, avail - used, &consumed, copyTo, count, &got) !=
                        CoderResult::Ok ||
                    c->lzma.remainLen < 0)
                    return Fail(c);  // damaged, short, or an end marker inside the chunk
                used += consumed;
            }
            if (c->buffering)
                c->bufferPos += used;
            else
                io->inputPos += used;
            c->packedLeft -= used;
            c->unpackedLeft -= got;
            c->produced += got;
            io->outputPos += got;
            if (c->unpackedLeft == 0) {
                // The chunk must end exactly here: all packed bytes used, no
                // match running on past its unpacked size, and the range
                // coder finished (code 0, as the encoder's flush leaves it).
                if (c->packedLeft != 0 || c->lzma.remainLen != 0 || c->lzma.code != 0)
                    return Fail(c);
                c->buffering = false;
                c->phase = Phase::Control;
                continue;
            }
            if (count == got && room == count)
                return CoderResult::Ok;  // the output is full
            if (count == 0)
                return CoderResult::Ok;
            continue;
        }
        }
    }
}

void Destroy(StreamCoder *base) {
    Lzma2Coder *c = reinterpret_cast<Lzma2Coder *>(base);
    HostContext *host = c->base.host;
    HostRelease(host, c->ownWindow);
    HostRelease(host, c);
}

const StreamCoderOps kLzma2Ops = {&Code, &Destroy};

// Everything but the blocks and the host: the state of a coder just made.
void Start(Lzma2Coder *c, uint64_t outputSize) {
    const uint32_t capacity = outputSize < c->dictionary ? static_cast<uint32_t>(outputSize) : c->dictionary;
    c->lzma.properties = {0, 0, 0, capacity == 0 ? 1 : capacity};
    c->lzma.range = 0;
    c->lzma.code = 0;
    c->lzma.dictionaryPos = 0;
    c->lzma.globalPos = 0;
    c->lzma.distanceLimit = 0;
    c->lzma.reps[0] = c->lzma.reps[1] = c->lzma.reps[2] = c->lzma.reps[3] = 1;
    c->lzma.state = 0;
    c->lzma.remainLen = 0;
    c->capacity = capacity;
    if (c->held > capacity)
        c->held = capacity;
    c->outputLimit = outputSize;
    c->produced = 0;
    c->announced = 0;
    c->phase = Phase::Control;
    c->control = 0;
    c->needWindowReset = true;
    c->needProperties = true;
    c->rangeStarted = false;
    c->buffering = false;
    c->headerFill = c->headerNeed = 0;
    c->unpackedLeft = c->packedLeft = 0;
    c->bufferFill = c->bufferPos = c->bufferNeed = 0;
}

}  // namespace

uint32_t Lzma2DictionarySize(uint8_t property) {
    if (property > 40)
        return 0;
    if (property == 40)
        return 0xFFFFFFFFu;
    return (2u | (property & 1u)) << (property / 2 + 11);
}

void RestartLzma2Coder(StreamCoder *coder, uint64_t outputSize) {
    Start(reinterpret_cast<Lzma2Coder *>(coder), outputSize);
}

uint64_t Lzma2CoderMemory(const uint8_t *properties, uint32_t size, uint64_t outputSize) {
    if (size != 1 || properties == nullptr || properties[0] > 40)
        return 0;
    const uint32_t dictionary = Lzma2DictionarySize(properties[0]);
    const uint64_t window = outputSize < dictionary ? outputSize : dictionary;
    return sizeof(Lzma2Coder) + (window == 0 ? 0 : window + kLzmaWindowSlack);
}

CoderResult CreateLzma2Coder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    if (setup.propertiesSize != 1 || setup.properties == nullptr || setup.properties[0] > 40)
        return CoderResult::Unsupported;
    const uint32_t dictionary = Lzma2DictionarySize(setup.properties[0]);
    const uint32_t capacity = setup.outputSize < dictionary ? static_cast<uint32_t>(setup.outputSize) : dictionary;
    const bool outputIsWindow = setup.linearOutput && setup.outputSize <= 0xFFFFFFFFu;

    Lzma2Coder *c = static_cast<Lzma2Coder *>(HostAllocate(setup.host, sizeof(Lzma2Coder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    c->ownWindow = nullptr;
    c->held = 0;
    if (!outputIsWindow && capacity != 0) {
        // A little slack past the window lets matches be copied in wide
        // moves; a window the host could never give is refused as such.
        c->held = setup.growWindow && kFirstWindow < capacity ? kFirstWindow : capacity;
        c->ownWindow = c->held < 0x80000000u - kLzmaWindowSlack
                           ? HostAllocateArray<uint8_t>(setup.host, c->held + kLzmaWindowSlack)
                           : nullptr;
        if (c->ownWindow == nullptr) {
            HostRelease(setup.host, c);
            return CoderResult::OutOfMemory;
        }
    }
    c->base.ops = &kLzma2Ops;
    c->base.host = setup.host;
    c->lzma.probabilities = c->probabilities;
    c->lzma.dictionary = c->ownWindow;
    c->dictionary = dictionary;
    Start(c, setup.outputSize);
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
