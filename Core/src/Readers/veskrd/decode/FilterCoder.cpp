// FilterCoder.cpp -- one stream coder for every in-place filter.
//
// A call moves as much input as the output has room for into the output,
// behind the unconverted bytes kept from the last call, and converts there.
// The converter says how many bytes are final; those are produced, and the
// rest (less than one instruction) is copied into `hold` to lead the next
// piece. When the output has little room left, the bytes go through `hold`
// instead: up to 32 bytes are converted there and handed out as room allows.
//
// hold: [start, ready) converted bytes waiting for room, [ready, end) bytes
// not yet converted. Delta keeps nothing back (every byte is final at once),
// so it never uses hold; its state is the history of the last output bytes.
#include "FilterCoder.h"

#include <string.h>

#include "../ground/FolderModel.h"
#include "BranchConverters.h"
#include "DeltaFilter.h"
#include "X86Converter.h"

namespace veskrd {
namespace {

using BranchConverter = size_t (*)(uint8_t *data, size_t size, uint32_t position);

enum class FilterKind : uint8_t { Branch, RiscV, Swap, X86, Delta };

constexpr uint32_t kHoldSize = 32;
// Below this much room (beyond the held bytes) a piece is converted in hold.
constexpr size_t kDirectRoom = 64;

struct FilterCoder {
    StreamCoder base;
    FilterKind kind;
    BranchConverter convert;  // Branch only
    uint32_t position;        // stream position (plus start offset) of the first byte not converted
    uint32_t x86State;
    uint64_t remaining;       // input the stream may still take: outputSize minus what came in
    uint32_t holdStart, holdReady, holdEnd;
    uint8_t hold[kHoldSize];
    DeltaState delta;
};

// Converts data[0, size) and returns how many leading bytes are final. At
// the end of the stream (last) every byte is.
size_t ConvertPiece(FilterCoder *c, uint8_t *data, size_t size, bool last) {
    size_t done;
    switch (c->kind) {
    case FilterKind::X86:
        done = static_cast<size_t>(ConvertX86Branches(data, size, c->position, &c->x86State));
        break;
    case FilterKind::Delta:
        DecodeDelta(&c->delta, data, size);
        done = size;
        break;
    default:
        done = c->convert(data, size, c->position);
        break;
    }
    if (last)
        done = size;
    c->position += static_cast<uint32_t>(done);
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

        if (room >= held + kDirectRoom || c->kind == FilterKind::Delta) {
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

struct MethodEntry {
    uint64_t id;
    FilterKind kind;
    BranchConverter convert;
};

constexpr MethodEntry kMethods[] = {
    {kMethodBcj, FilterKind::X86, nullptr},
    {kMethodBcjShort, FilterKind::X86, nullptr},
    {kMethodPowerPc, FilterKind::Branch, ConvertPowerPcBranches},
    {kMethodPowerPcShort, FilterKind::Branch, ConvertPowerPcBranches},
    {kMethodIa64, FilterKind::Branch, ConvertIa64Branches},
    {kMethodIa64Short, FilterKind::Branch, ConvertIa64Branches},
    {kMethodArm, FilterKind::Branch, ConvertArmBranches},
    {kMethodArmShort, FilterKind::Branch, ConvertArmBranches},
    {kMethodArmThumb, FilterKind::Branch, ConvertArmThumbBranches},
    {kMethodArmThumbShort, FilterKind::Branch, ConvertArmThumbBranches},
    {kMethodSparc, FilterKind::Branch, ConvertSparcBranches},
    {kMethodSparcShort, FilterKind::Branch, ConvertSparcBranches},
    {kMethodArm64, FilterKind::Branch, ConvertArm64Branches},
    {kMethodRiscV, FilterKind::RiscV, ConvertRiscVBranches},
    {kMethodSwap2, FilterKind::Swap, ConvertSwap2},
    {kMethodSwap4, FilterKind::Swap, ConvertSwap4},
    {kMethodDelta, FilterKind::Delta, nullptr},
};

const MethodEntry *FindMethod(uint64_t methodId) {
    for (const MethodEntry &entry : kMethods) {
        if (entry.id == methodId)
            return &entry;
    }
    return nullptr;
}

}  // namespace

bool IsFilterMethod(uint64_t methodId) { return FindMethod(methodId) != nullptr; }

CoderResult CreateFilterCoder(uint64_t methodId, const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    const MethodEntry *method = FindMethod(methodId);
    if (method == nullptr)
        return CoderResult::Unsupported;

    uint32_t startOffset = 0;
    uint32_t distance = 0;
    switch (method->kind) {
    case FilterKind::Branch:
    case FilterKind::RiscV:
        if (setup.propertiesSize == 4)
            startOffset = LoadLe32(setup.properties);
        else if (setup.propertiesSize != 0)
            return CoderResult::Unsupported;
        // RISC-V instructions sit at even positions; no encoder takes an
        // odd start.
        if (method->kind == FilterKind::RiscV && (startOffset & 1) != 0)
            return CoderResult::Unsupported;
        break;
    case FilterKind::Swap:
        if (setup.propertiesSize != 0)
            return CoderResult::Unsupported;
        break;
    case FilterKind::Delta:
        if (setup.propertiesSize != 1)
            return CoderResult::Unsupported;
        distance = static_cast<uint32_t>(setup.properties[0]) + 1;
        break;
    case FilterKind::X86:
        break;  // properties are not looked at
    }

    FilterCoder *c = static_cast<FilterCoder *>(HostAllocate(setup.host, sizeof(FilterCoder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    memset(c, 0, sizeof(*c));
    c->base.ops = &kFilterOps;
    c->base.host = setup.host;
    c->kind = method->kind;
    c->convert = method->convert;
    c->position = startOffset;
    c->remaining = setup.outputSize;
    if (method->kind == FilterKind::Delta)
        InitDelta(&c->delta, distance);
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
