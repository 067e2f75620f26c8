// Feeds its input to the decoders alone, and compares forms that must agree:
//   byte 0 picks the decoder (214 to 219: Brotli; 0xF0 to 0xF3: LZ4, RISC-V,
//   SWAP2, SWAP4; other values below 221: modulo 17; 221 to 237: ZSTD; the
//   other values from 238: PPMd); the rest is its input.
//   LZMA:  5 property bytes, 3 bytes of output size (kept below 1 MiB), then the
//          packed stream; decoded with the output as window, with a separate
//          window, and resumed in small pieces; all three must agree.
//   BCJ:   the x86 converter over the bytes in one call and in pieces of
//          sizes taken from the data; both must give the same bytes.
//   BCJ2:  four stream lengths, the streams, and an output size; decoded
//          into a separate buffer and with the main stream in the output's
//          tail; both must agree whenever the output has room for every
//          address byte beyond the main stream.
//   Stream coders (3 LZMA2, 4 Deflate, 5 Deflate64, 6 BZip2, 7..14 the x86,
//          PowerPC, IA-64, ARM, ARM-Thumb, SPARC, ARM64 and Delta filters,
//          15 a filter by short id, 16 LZMA; ZSTD; PPMd; Brotli; LZ4, RISC-V,
//          SWAP2, SWAP4): a header (see the stream-coder section
//          below), the coder's properties, then its input; decoded with
//          linear output in one call and again through fresh buffers in
//          pieces of sizes drawn from the header, down to 1 byte, under an
//          allocator budget. Both must end the same way with the same bytes
//          (up to the shorter output when the stream is damaged) and release
//          every block; a filter's bytes must also match its converter run
//          over the whole input.
// Any disagreement, crash, sanitizer report or block left allocated is a
// failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "archive/ArchiveDatabase.h"
#include "Bcj2Pieces.h"
#include "decode/Bcj2Decoder.h"
#include "decode/BrotliDecoder.h"
#include "decode/BranchConverters.h"
#include "decode/Bzip2Decoder.h"
#include "decode/DeflateDecoder.h"
#include "decode/DeltaFilter.h"
#include "decode/FilterCoder.h"
#include "decode/Lz4Decoder.h"
#include "decode/Lzma2Decoder.h"
#include "decode/LzmaCoder.h"
#include "decode/LzmaDecoder.h"
#include "decode/MethodRegistry.h"
#include "decode/PpmdDecoder.h"
#include "decode/StreamCoder.h"
#include "decode/X86Converter.h"
#include "decode/ZstdDecoder.h"
#include "ground/FolderModel.h"
#include "Host.h"
#include "interface/ArchiveHandle.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Disagree(const char *what) {
    std::fprintf(stderr, "decoders disagree: %s\n", what);
    std::abort();
}

uint32_t Le(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

void FuzzLzma(const uint8_t *data, size_t size) {
    if (size < 8)
        return;
    veskhost::Host host;
    host.allocator().setBudget(256u << 20);
    ArchiveHandle handle{};
    handle.hostContext = host.context();
    veskrd::Coder coder{};
    coder.inStreamCount = coder.outStreamCount = 1;
    coder.methodId = veskrd::kMethodLzma;
    Bytes props(data, data + 5);
    coder.properties.length = 5;
    coder.properties.data = props.data();
    const uint32_t outSize = Le(data + 5, 3) & 0xFFFFF;  // at most 1 MiB keeps runs fast
    const uint8_t *input = data + 8;
    const uint64_t inputSize = size - 8;

    Bytes a(outSize), b(outSize);
    veskrd::CoderResult ra = veskrd::DecodeLzmaInMemory(handle.hostContext, props.data(), 5, input, inputSize, a.data(),
                                                        outSize, veskrd::LzmaWindowChoice::TargetWhenPossible);
    veskrd::CoderResult rb = veskrd::DecodeLzmaInMemory(handle.hostContext, props.data(), 5, input, inputSize,
                                                        b.data(), outSize, veskrd::LzmaWindowChoice::SeparateWindow);
    if (ra != rb)
        Disagree("LZMA result, output as window vs separate window");
    if (ra == veskrd::CoderResult::Ok && a != b)
        Disagree("LZMA bytes, output as window vs separate window");
    if (host.allocator().liveBlocks() != 0)
        Disagree("LZMA left blocks live");

    // Resumed in pieces of 1 to 64 bytes into a separate window.
    veskrd::LzmaState state{};
    if (veskrd::ParseLzmaProperties(&state.properties, props.data(), 5) != veskrd::CoderResult::Ok)
        return;
    if (state.properties.dictionarySize > outSize)
        state.properties.dictionarySize = outSize == 0 ? 1 : outSize;
    std::vector<uint16_t> probabilities(veskrd::LzmaProbabilityCount(state.properties));
    Bytes window(state.properties.dictionarySize);
    state.probabilities = probabilities.data();
    state.dictionary = window.data();
    state.remainLen = -2;
    Bytes c;
    uint64_t position = 0;
    veskrd::CoderResult rc = veskrd::CoderResult::Ok;
    for (uint32_t piece = 1; c.size() < outSize; piece = piece % 64 + 1) {
        uint64_t want = outSize - c.size() < piece ? outSize - c.size() : piece;
        Bytes out(want);
        uint64_t consumed = 0, produced = 0;
        rc = veskrd::LzmaDecode(&state, input + position, inputSize - position, &consumed, out.data(), want, &produced);
        if (rc != veskrd::CoderResult::Ok)
            break;
        position += consumed;
        c.insert(c.end(), out.begin(), out.begin() + static_cast<long>(produced));
        if (produced < want)
            break;  // the end marker
    }
    bool complete = rc == veskrd::CoderResult::Ok && c.size() == outSize;
    if (ra == veskrd::CoderResult::Ok && (!complete || c != a))
        Disagree("LZMA bytes, one call vs resumed pieces");
}

void FuzzBcj(const uint8_t *data, size_t size) {
    Bytes whole(data, data + size);
    uint32_t state = 0;
    (void)veskrd::ConvertX86Branches(whole.data(), whole.size(), 0, &state);

    // Pieces: the unconverted tail is presented again with the next piece,
    // and the last bytes stay as they are.
    Bytes pieces;
    Bytes stage;
    uint32_t pieceState = 0, position = 0;
    size_t at = 0;
    while (at < size) {
        size_t n = 1 + (data[at] % 37);
        if (n > size - at)
            n = size - at;
        stage.insert(stage.end(), data + at, data + at + n);
        at += n;
        uint64_t done = veskrd::ConvertX86Branches(stage.data(), stage.size(), position, &pieceState);
        pieces.insert(pieces.end(), stage.begin(), stage.begin() + static_cast<long>(done));
        stage.erase(stage.begin(), stage.begin() + static_cast<long>(done));
        position += static_cast<uint32_t>(done);
    }
    pieces.insert(pieces.end(), stage.begin(), stage.end());
    if (pieces != whole)
        Disagree("BCJ, one call vs pieces");
}

void FuzzBcj2(const uint8_t *data, size_t size) {
    if (size < 10)
        return;
    uint32_t lengths[4];
    for (int i = 0; i < 4; ++i)
        lengths[i] = data[2 * i] | (data[2 * i + 1] << 8);
    uint32_t outSize = data[8] | (data[9] << 8);
    const uint8_t *p = data + 10;
    size_t left = size - 10;
    Bytes streams[4];
    for (int i = 0; i < 4; ++i) {
        size_t n = lengths[i] < left ? lengths[i] : left;
        streams[i].assign(p, p + n);
        p += n;
        left -= n;
    }
    Bytes &main = streams[0];
    Bytes apart(outSize);
    // The pieces harness answers 0 for a complete output, 1 for a data error.
    int32_t ra = veskrd::DecodeBcj2(main.data(), main.size(), streams[1].data(), streams[1].size(), streams[2].data(),
                                    streams[2].size(), streams[3].data(), streams[3].size(), apart.data(),
                                    outSize) == veskrd::CoderResult::Ok
                     ? 0
                     : 1;
    // In pieces: the streaming form must agree with the one-call form.
    const size_t inputStep = 1 + (outSize % 7), outputStep = 1 + (outSize % 13);
    Bytes pieces(outSize);
    int32_t rp = vesktest::DecodeBcj2InPieces(streams, &pieces, inputStep, outputStep);
    if (ra != rp)
        Disagree("BCJ2 result, one call vs pieces");
    if (ra == 0 && apart != pieces)
        Disagree("BCJ2 bytes, one call vs pieces");
    // In place, the writes can only catch up with the unread main bytes when
    // more address bytes are converted than the output has room for beyond
    // the main stream; such streams are inconsistent and their bytes are
    // not compared.
    if (main.size() + streams[1].size() + streams[2].size() > outSize)
        return;
    Bytes inPlace(outSize);
    // memcpy with a null pointer is undefined even for 0 bytes, and an empty
    // vector's data() may be null.
    if (!main.empty())
        std::memcpy(inPlace.data() + outSize - main.size(), main.data(), main.size());
    int32_t rb = veskrd::DecodeBcj2(inPlace.data() + outSize - main.size(), main.size(), streams[1].data(),
                                    streams[1].size(), streams[2].data(), streams[2].size(), streams[3].data(),
                                    streams[3].size(), inPlace.data(), outSize) == veskrd::CoderResult::Ok
                     ? 0
                     : 1;
    if (ra != rb)
        Disagree("BCJ2 result, separate vs in place");
    if (ra == 0 && apart != inPlace)
        Disagree("BCJ2 bytes, separate vs in place");
}

// ---- Stream coders ----------------------------------------------------------
//
// The input of a stream-coder case:
//   [0]     piece sizes: input pieces of 1..2^(low 4 bits) bytes and output
//           pieces of 1..2^(high 4 bits) bytes, drawn from a generator seeded
//           with the header
//   [1]     allocator budget: 256 MiB; when the low 3 bits are 0,
//           1 KiB << (the other bits, at most 18), to reach the refusals
//   [2..4]  output size, little-endian, below 1 MiB
//   [5]     (the short-id case only) the method id, modulo 12
//   [5/6]   property length: below 0xC0 the coder's usual length (for the
//           branch filters bit 0 chooses a 4-byte start offset), otherwise
//           the low 3 bits (lengths the coder refuses must be refused in
//           both forms)
//   ...     the properties, then the coder's input.

enum class PropertyRule : uint8_t { None, OneByte, BranchStart, DeltaDistance, FiveBytes };

using WholeConverter = size_t (*)(uint8_t *data, size_t size, uint32_t position);

struct StreamCase {
    const char *name;
    veskrd::StreamCoderCreateFn create;  // null: CreateFilterCoder(method, ...)
    uint64_t method;
    PropertyRule properties;
    WholeConverter whole;          // a branch filter's converter (null for others)
    WholeConverter wholePortable;  // its portable form (the same when it has none)
    bool pickShortId;              // the method id comes from the input
};

size_t X86Whole(uint8_t *data, size_t size, uint32_t position) {
    uint32_t state = 0;
    return static_cast<size_t>(veskrd::ConvertX86Branches(data, size, position, &state));
}
size_t X86WholePortable(uint8_t *data, size_t size, uint32_t position) {
    uint32_t state = 0;
    return static_cast<size_t>(veskrd::ConvertX86BranchesPortable(data, size, position, &state));
}

const StreamCase kStreamCases[21] = {
    {"LZMA2", veskrd::CreateLzma2Coder, 0, PropertyRule::OneByte, nullptr, nullptr, false},
    {"Deflate", veskrd::CreateDeflateCoder, 0, PropertyRule::None, nullptr, nullptr, false},
    {"Deflate64", veskrd::CreateDeflate64Coder, 0, PropertyRule::None, nullptr, nullptr, false},
    {"BZip2", veskrd::CreateBzip2Coder, 0, PropertyRule::None, nullptr, nullptr, false},
    {"x86", nullptr, veskrd::kMethodBcj, PropertyRule::None, X86Whole, X86WholePortable, false},
    {"PowerPC", nullptr, veskrd::kMethodPowerPc, PropertyRule::BranchStart, veskrd::ConvertPowerPcBranches,
     veskrd::ConvertPowerPcBranchesPortable, false},
    {"IA-64", nullptr, veskrd::kMethodIa64, PropertyRule::BranchStart, veskrd::ConvertIa64Branches,
     veskrd::ConvertIa64Branches, false},
    {"ARM", nullptr, veskrd::kMethodArm, PropertyRule::BranchStart, veskrd::ConvertArmBranches,
     veskrd::ConvertArmBranchesPortable, false},
    {"ARM-Thumb", nullptr, veskrd::kMethodArmThumb, PropertyRule::BranchStart, veskrd::ConvertArmThumbBranches,
     veskrd::ConvertArmThumbBranchesPortable, false},
    {"SPARC", nullptr, veskrd::kMethodSparc, PropertyRule::BranchStart, veskrd::ConvertSparcBranches,
     veskrd::ConvertSparcBranchesPortable, false},
    {"ARM64", nullptr, veskrd::kMethodArm64, PropertyRule::BranchStart, veskrd::ConvertArm64Branches,
     veskrd::ConvertArm64BranchesPortable, false},
    {"Delta", nullptr, veskrd::kMethodDelta, PropertyRule::DeltaDistance, nullptr, nullptr, false},
    {"filter by short id", nullptr, 0, PropertyRule::BranchStart, nullptr, nullptr, true},
    {"LZMA", veskrd::CreateLzmaCoder, 0, PropertyRule::FiveBytes, nullptr, nullptr, false},
    {"PPMd", veskrd::CreatePpmdCoder, 0, PropertyRule::FiveBytes, nullptr, nullptr, false},
    {"ZSTD", veskrd::CreateZstdCoder, 0, PropertyRule::FiveBytes, nullptr, nullptr, false},
    {"Brotli", veskrd::CreateBrotliCoder, 0, PropertyRule::None, nullptr, nullptr, false},
    // Picked by byte 0 = 0xF0 to 0xF3.
    {"LZ4", veskrd::CreateLz4Coder, 0, PropertyRule::FiveBytes, nullptr, nullptr, false},
    {"RISC-V", nullptr, veskrd::kMethodRiscV, PropertyRule::BranchStart, veskrd::ConvertRiscVBranches,
     veskrd::ConvertRiscVBranchesPortable, false},
    {"SWAP2", nullptr, veskrd::kMethodSwap2, PropertyRule::None, veskrd::ConvertSwap2, veskrd::ConvertSwap2, false},
    {"SWAP4", nullptr, veskrd::kMethodSwap4, PropertyRule::None, veskrd::ConvertSwap4, veskrd::ConvertSwap4, false},
};

// Byte 0 from this value on picks PPMd (kStreamCases[14]); below it, the
// decoders modulo 17 as before, so that older inputs keep their decoder.
constexpr uint8_t kFirstPpmdPick = 238;
// Byte 0 from this value up to kFirstPpmdPick picks ZSTD (kStreamCases[15]).
constexpr uint8_t kFirstZstdPick = 221;
// Byte 0 from 214 to 219 picks Brotli (kStreamCases[16]): values no kept
// input starts with, so those keep their decoder.
constexpr uint8_t kFirstBrotliPick = 214, kLastBrotliPick = 219;
// Four of those values pick the coders added after it, kStreamCases[17..20].
constexpr uint8_t kFirstLaterPick = 0xF0;
constexpr unsigned kLaterCases = 4, kFirstLaterCase = 17;

[[noreturn]] void CoderDisagrees(const StreamCase &c, const char *what) {
    std::fprintf(stderr, "%s coder: %s\n", c.name, what);
    std::abort();
}

// A pointer that is never null, for buffers that may be empty: memcpy and
// friends are undefined on a null pointer even for 0 bytes.
const uint8_t kNothing[1] = {0};
const uint8_t *InputPointer(const Bytes &bytes) { return bytes.empty() ? kNothing : bytes.data(); }

// Piece sizes from 1 to limit, from a small generator seeded by the input.
class PieceSizes {
public:
    PieceSizes(uint32_t seed, uint32_t limit) : state_(seed | 1), limit_(limit) {}
    size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % limit_;
    }

private:
    uint32_t state_;
    uint32_t limit_;
};

struct CoderRun {
    bool created = false;
    veskrd::CoderResult result = veskrd::CoderResult::Ok;  // the creator's, or the last call's
    bool full = false;     // still Ok with every output byte produced and all input given
    Bytes out;
    size_t consumed = 0;
};

veskrd::CoderResult CreateCoder(const StreamCase &c, uint64_t method, const veskrd::CoderSetup &setup,
                                veskrd::StreamCoder **coder) {
    return c.create != nullptr ? c.create(setup, coder) : veskrd::CreateFilterCoder(method, setup, coder);
}

void CheckPositions(const StreamCase &c, const veskrd::CoderIo &io, size_t inputSize, size_t outputSize) {
    if (io.inputPos > inputSize || io.outputPos > outputSize)
        CoderDisagrees(c, "positions beyond the buffers");
}

// Linear output: the whole output buffer and all the input in one call. A
// call that stops with room left is a fault: with all input at hand the
// coder must finish or fail. Once the output is full, further calls with no
// room let the coder reach the end of its stream.
CoderRun RunLinear(const StreamCase &c, uint64_t method, veskrd::CoderSetup setup, const Bytes &input,
                   size_t outSize) {
    CoderRun run;
    setup.linearOutput = true;
    veskrd::StreamCoder *coder = nullptr;
    run.result = CreateCoder(c, method, setup, &coder);
    if (run.result != veskrd::CoderResult::Ok) {
        if (coder != nullptr)
            CoderDisagrees(c, "a failed creation left a coder");
        return run;
    }
    run.created = true;
    Bytes out(outSize);
    Bytes in(input);
    veskrd::CoderIo io{InputPointer(in), in.size(), 0, true, outSize != 0 ? out.data() : nullptr, outSize, 0};
    uint8_t none[1];
    if (io.output == nullptr)
        io.output = none;
    veskrd::CoderResult r = veskrd::RunCoder(coder, &io);
    CheckPositions(c, io, in.size(), outSize);
    if (r == veskrd::CoderResult::Ok && io.outputPos < outSize)
        CoderDisagrees(c, "one call with all the input stopped with room left");
    for (int extra = 0; r == veskrd::CoderResult::Ok && extra < 64; ++extra) {
        const size_t inBefore = io.inputPos, outBefore = io.outputPos;
        r = veskrd::RunCoder(coder, &io);
        CheckPositions(c, io, in.size(), outSize);
        if (r == veskrd::CoderResult::Ok && io.inputPos == inBefore && io.outputPos == outBefore)
            break;
    }
    run.full = r == veskrd::CoderResult::Ok;
    run.result = r;
    run.consumed = io.inputPos;
    out.resize(io.outputPos);
    run.out = std::move(out);
    veskrd::DestroyCoder(coder);
    return run;
}

// Output in pieces: every call gets fresh input and output buffers (freed
// after the call, so a coder that kept a pointer into one is caught), the
// unused input presented again at the front of the next.
CoderRun RunInPieces(const StreamCase &c, uint64_t method, veskrd::CoderSetup setup, const Bytes &input,
                     size_t outSize, PieceSizes inSizes, PieceSizes outSizes) {
    CoderRun run;
    setup.linearOutput = false;
    veskrd::StreamCoder *coder = nullptr;
    run.result = CreateCoder(c, method, setup, &coder);
    if (run.result != veskrd::CoderResult::Ok) {
        if (coder != nullptr)
            CoderDisagrees(c, "a failed creation left a coder");
        return run;
    }
    run.created = true;
    Bytes pending;
    size_t given = 0;
    veskrd::CoderResult r = veskrd::CoderResult::Ok;
    for (;;) {
        size_t n = inSizes.next();
        if (n > input.size() - given)
            n = input.size() - given;
        Bytes in(pending);
        in.insert(in.end(), input.begin() + static_cast<long>(given), input.begin() + static_cast<long>(given + n));
        given += n;
        const bool end = given == input.size();
        size_t m = outSizes.next();
        if (m > outSize - run.out.size())
            m = outSize - run.out.size();
        Bytes piece(m);
        uint8_t none[1];
        veskrd::CoderIo io{InputPointer(in), in.size(), 0, end, m != 0 ? piece.data() : none, m, 0};
        r = veskrd::RunCoder(coder, &io);
        CheckPositions(c, io, in.size(), m);
        run.out.insert(run.out.end(), piece.begin(), piece.begin() + static_cast<long>(io.outputPos));
        run.consumed += io.inputPos;
        pending.assign(in.begin() + static_cast<long>(io.inputPos), in.end());
        if (r != veskrd::CoderResult::Ok)
            break;
        if (end && io.inputPos == 0 && io.outputPos == 0) {
            if (run.out.size() == outSize) {
                run.full = true;
                break;
            }
            CoderDisagrees(c, "pieces: no progress with all the input given and room left");
        }
    }
    // The stream ended before all of the input was seen; the one-call form
    // saw the rest at once, so show it the rest too.
    if (r == veskrd::CoderResult::StreamEnd && (!pending.empty() || given < input.size())) {
        Bytes rest(pending);
        rest.insert(rest.end(), input.begin() + static_cast<long>(given), input.end());
        uint8_t none[1];
        veskrd::CoderIo io{InputPointer(rest), rest.size(), 0, true, none, 0, 0};
        const veskrd::CoderResult after = veskrd::RunCoder(coder, &io);
        CheckPositions(c, io, rest.size(), 0);
        if (after == veskrd::CoderResult::DataError)
            r = after;
        run.consumed += io.inputPos;
    }
    run.result = r;
    veskrd::DestroyCoder(coder);
    return run;
}

int RunClass(const CoderRun &run) { return run.full ? 100 : static_cast<int>(run.result); }

void FuzzStreamCoder(const StreamCase &c, const uint8_t *data, size_t size) {
    const size_t header = c.pickShortId ? 7 : 6;
    if (size < header)
        return;
    const uint32_t inLimit = 1u << (data[0] & 15), outLimit = 1u << (data[0] >> 4);
    uint64_t budget = 256u << 20;
    if ((data[1] & 7) == 0)
        budget = 1024ull << ((data[1] >> 3) > 18 ? 18 : (data[1] >> 3));
    const size_t outSize = Le(data + 2, 3) & 0xFFFFF;
    uint64_t method = c.method;
    if (c.pickShortId)
        method = data[5] % 12;
    const uint8_t lengthByte = data[header - 1];
    size_t propertiesSize = 0;
    if (lengthByte >= 0xC0)
        propertiesSize = lengthByte & 7;
    else if (c.properties == PropertyRule::OneByte || c.properties == PropertyRule::DeltaDistance)
        propertiesSize = 1;
    else if (c.properties == PropertyRule::FiveBytes)
        propertiesSize = 5;
    else if (c.properties == PropertyRule::BranchStart)
        propertiesSize = (lengthByte & 1) ? 4 : 0;
    if (size - header < propertiesSize)
        return;
    const Bytes properties(data + header, data + header + propertiesSize);
    const Bytes input(data + header + propertiesSize, data + size);
    const uint32_t seed = Le(data, 4) ^ (static_cast<uint32_t>(data[4]) << 7);

    veskhost::Host host;
    host.allocator().setBudget(budget);
    veskrd::CoderSetup setup{host.context(), properties.empty() ? nullptr : properties.data(),
                             static_cast<uint32_t>(properties.size()), outSize, true};
    const CoderRun a = RunLinear(c, method, setup, input, outSize);
    if (host.allocator().liveBlocks() != 0)
        CoderDisagrees(c, "linear output left blocks live");
    const CoderRun b = RunInPieces(c, method, setup, input, outSize, PieceSizes(seed, inLimit),
                                   PieceSizes(seed * 2654435761u, outLimit));
    if (host.allocator().liveBlocks() != 0)
        CoderDisagrees(c, "pieces left blocks live");

    // The forms allocate differently, so only a refusal may differ.
    if (a.result == veskrd::CoderResult::OutOfMemory || b.result == veskrd::CoderResult::OutOfMemory)
        return;
    if (a.created != b.created || (!a.created && a.result != b.result))
        CoderDisagrees(c, "creation, linear vs pieces");
    if (!a.created)
        return;
    if (RunClass(a) != RunClass(b))
        CoderDisagrees(c, "result, linear vs pieces");
    if (a.result == veskrd::CoderResult::DataError) {
        const size_t n = a.out.size() < b.out.size() ? a.out.size() : b.out.size();
        if (n != 0 && std::memcmp(a.out.data(), b.out.data(), n) != 0)
            CoderDisagrees(c, "bytes before the failure, linear vs pieces");
        return;
    }
    if (a.out != b.out)
        CoderDisagrees(c, "bytes, linear vs pieces");
    if (a.result == veskrd::CoderResult::StreamEnd && a.consumed != b.consumed)
        CoderDisagrees(c, "input used up to the end, linear vs pieces");

    // A filter's output is its converter run over the whole input, and the
    // converter's portable form must give the same.
    if (input.size() > outSize || input.empty())
        return;
    Bytes expected(input), portable(input);
    if (c.whole != nullptr) {
        uint32_t start = 0;
        if (c.properties == PropertyRule::BranchStart && properties.size() == 4 && c.whole != X86Whole)
            start = Le(properties.data(), 4);
        const size_t done = c.whole(expected.data(), expected.size(), start);
        if (c.wholePortable(portable.data(), portable.size(), start) != done || portable != expected)
            CoderDisagrees(c, "converter, processor-specific vs portable");
    } else if (method == veskrd::kMethodDelta && properties.size() == 1) {
        veskrd::DeltaState state, statePortable;
        veskrd::InitDelta(&state, properties[0] + 1u);
        veskrd::InitDelta(&statePortable, properties[0] + 1u);
        veskrd::DecodeDelta(&state, expected.data(), expected.size());
        veskrd::DecodeDeltaPortable(&statePortable, portable.data(), portable.size());
        if (portable != expected)
            CoderDisagrees(c, "Delta, processor-specific vs portable");
    } else {
        return;
    }
    if (a.result != veskrd::CoderResult::StreamEnd || a.out != expected)
        CoderDisagrees(c, "filter coder vs its converter over the whole input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    if (data[0] >= kFirstLaterPick && static_cast<unsigned>(data[0] - kFirstLaterPick) < kLaterCases) {
        FuzzStreamCoder(kStreamCases[kFirstLaterCase + static_cast<unsigned>(data[0] - kFirstLaterPick)], data + 1,
                        size - 1);
        return 0;
    }
    if (data[0] >= kFirstPpmdPick) {
        FuzzStreamCoder(kStreamCases[14], data + 1, size - 1);
        return 0;
    }
    if (data[0] >= kFirstZstdPick) {
        FuzzStreamCoder(kStreamCases[15], data + 1, size - 1);
        return 0;
    }
    if (data[0] >= kFirstBrotliPick && data[0] <= kLastBrotliPick) {
        FuzzStreamCoder(kStreamCases[16], data + 1, size - 1);
        return 0;
    }
    const unsigned pick = data[0] % 17;
    switch (pick) {
    case 0: FuzzLzma(data + 1, size - 1); break;
    case 1: FuzzBcj(data + 1, size - 1); break;
    case 2: FuzzBcj2(data + 1, size - 1); break;
    default: FuzzStreamCoder(kStreamCases[pick - 3], data + 1, size - 1); break;
    }
    return 0;
}
