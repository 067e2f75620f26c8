// FilterCoder.cpp -- one stream coder for every in-place filter, and the
// starters and converters of the filters the reader has always had.
//
// A call moves as much input as the output has room for into the output,
// behind the unconverted bytes kept from the last call, and converts there.
// The converter says how many bytes are final; those are produced, and the
// rest (less than one instruction) is copied into `hold` to lead the next
// piece. When the output has little room left, the bytes go through `hold`
// instead: up to 32 bytes are converted there and handed out as room allows.
//
// hold: [start, ready) converted bytes waiting for room, [ready, end) bytes
// not yet converted. Which filter runs is the converter and the state its
// starter set up from the property bytes.
#include "FilterCoder.h"

#include <string.h>

#include "X86Converter.h"

namespace veskrd {
namespace {

constexpr uint32_t kHoldSize = 32;
// Below this much room (beyond the held bytes) a piece is converted in hold.
constexpr size_t kDirectRoom = 64;

struct FilterCoder {
    StreamCoder base;
    FilterConvertFn convert;
    uint64_t remaining;  // input the stream may still take: outputSize minus what came in
    uint32_t holdStart, holdReady, holdEnd;
    uint8_t hold[kHoldSize];
    FilterState state;
};

// Converts data[0, size) and returns how many leading bytes are final. At
// the end of the stream (last) every byte is.
size_t ConvertPiece(FilterCoder *c, uint8_t *data, size_t size, bool last) {
    size_t done = c->convert(&c->state, data, size);
    if (last)
        done = size;
    c->state.position += static_cast<uint32_t>(done);
    return done;
}
CoderResult Code(StreamCoder *base, CoderIo *io) {
    FilterCoder *c = reinterpret_cast<FilterCoder *>(base);
    for (;;) {
        // Converted bytes first.
        if (c->holdStart < c->holdReady) {
            const size_t room = io->outputSize - io->outputPos;
            if (room == 0)
                return CoderResult::Ok;
            const size_t ready = c->holdReady - c->holdStart;
            const size_t n = ready < room ? ready : room;
            memcpy(io->output + io->outputPos, c->hold + c->holdStart, n);
            io->outputPos += n;
            c->holdStart += static_cast<uint32_t>(n);
            if (c->holdStart < c->holdReady)
                return CoderResult::Ok;
        }
        // Only unconverted bytes are held now; keep them at the front.
        const uint32_t held = c->holdEnd - c->holdReady;
        if (c->holdReady != 0) {
            memmove(c->hold, c->hold + c->holdReady, held);
            c->holdStart = c->holdReady = 0;
            c->holdEnd = held;
        }

        const size_t avail = io->inputSize - io->inputPos;
        if (avail > c->remaining)
            return CoderResult::DataError;
        // No input can follow what is here.
        const bool ends = io->inputEnd || avail == c->remaining;
        if (avail == 0) {
            if (!ends)
                return CoderResult::Ok;
            if (held == 0)
                return CoderResult::StreamEnd;
            // The stream's last bytes pass on as they are.
            c->holdReady = c->holdEnd;
            continue;
        }
        const size_t room = io->outputSize - io->outputPos;
        if (room == 0)
            return CoderResult::Ok;

        if (room >= held + kDirectRoom) {
            // In the output itself: the held bytes, then the input.
            uint8_t *out = io->output + io->outputPos;
            const size_t space = room - held;
            const size_t n = avail < space ? avail : space;
            memcpy(out, c->hold, held);
            memmove(out + held, io->input + io->inputPos, n);
            io->inputPos += n;
            c->remaining -= n;
            const size_t total = held + n;
            const size_t done = ConvertPiece(c, out, total, ends && n == avail);
            io->outputPos += done;
            const size_t tail = total - done;  // below one instruction
            memcpy(c->hold, out + done, tail);
            c->holdEnd = static_cast<uint32_t>(tail);
        } else {
            // Little room: convert in hold and hand out from there.
            const size_t space = kHoldSize - held;
            const size_t n = avail < space ? avail : space;
            memcpy(c->hold + held, io->input + io->inputPos, n);
            io->inputPos += n;
            c->remaining -= n;
            const size_t total = held + n;
            c->holdReady = static_cast<uint32_t>(ConvertPiece(c, c->hold, total, ends && n == avail));
            c->holdEnd = static_cast<uint32_t>(total);
        }
    }
}

void Destroy(StreamCoder *base) { HostRelease(base->host, base); }

constexpr StreamCoderOps kFilterOps = {Code, Destroy};

}  // namespace

CoderResult StartBranchFilter(FilterState *state, const uint8_t *properties, uint32_t size) {
    if (size == 4)
        state->position = LoadLe32(properties);
    else if (size != 0)
        return CoderResult::Unsupported;
    return CoderResult::Ok;
}

CoderResult StartRiscVFilter(FilterState *state, const uint8_t *properties, uint32_t size) {
    const CoderResult r = StartBranchFilter(state, properties, size);
    // Instructions sit at even positions; no encoder takes an odd start.
    return r == CoderResult::Ok && (state->position & 1) != 0 ? CoderResult::Unsupported : r;
}

CoderResult StartWithoutProperties(FilterState *, const uint8_t *, uint32_t size) {
    return size == 0 ? CoderResult::Ok : CoderResult::Unsupported;
}

CoderResult StartIgnoringProperties(FilterState *, const uint8_t *, uint32_t) { return CoderResult::Ok; }

CoderResult StartDeltaFilter(FilterState *state, const uint8_t *properties, uint32_t size) {
    if (size != 1)
        return CoderResult::Unsupported;
    InitDelta(&state->delta, static_cast<uint32_t>(properties[0]) + 1);
    return CoderResult::Ok;
}

size_t ConvertX86Filter(FilterState *state, uint8_t *data, size_t size) {
    return static_cast<size_t>(ConvertX86Branches(data, size, state->position, &state->word));
}

size_t ConvertDeltaFilter(FilterState *state, uint8_t *data, size_t size) {
    DecodeDelta(&state->delta, data, size);
    return size;
}

CoderResult CreateFilterCoder(const FilterMethod &filter, const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    if (filter.start == nullptr || filter.convert == nullptr)
        return CoderResult::Unsupported;
    FilterState state;
    memset(&state, 0, sizeof(state));
    CoderResult r = filter.start(&state, setup.properties, setup.propertiesSize);
    if (r != CoderResult::Ok)
        return r;
    FilterCoder *c = static_cast<FilterCoder *>(HostAllocate(setup.host, sizeof(FilterCoder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    memset(c, 0, sizeof(*c));
    c->base.ops = &kFilterOps;
    c->base.host = setup.host;
    c->convert = filter.convert;
    c->remaining = setup.outputSize;
    c->state = state;
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
