// Feeds its input to the decoders alone, and compares forms that must agree:
//   byte 0 picks the decoder; the rest is its input.
//   LZMA:  5 property bytes, 3 bytes of output size (kept below 1 MiB), then the
//          packed stream; decoded with the output as window, with a separate
//          window, and resumed in small pieces; all three must agree.
//   BCJ:   the x86 converter over the bytes in one call and in pieces of
//          sizes taken from the data; both must give the same bytes.
//   BCJ2:  four stream lengths, the streams, and an output size; decoded
//          into a separate buffer and with the main stream in the output's
//          tail; both must agree whenever the output has room for every
//          address byte beyond the main stream.
// Any disagreement, crash or sanitizer report is a failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/ArchiveDatabase.h"
#include "Bcj2Pieces.h"
#include "decode/Bcj2Decoder.h"
#include "decode/LzmaCoder.h"
#include "decode/LzmaDecoder.h"
#include "decode/X86Converter.h"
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
    veskrd::CoderResult ra = veskrd::DecodeLzmaInMemory(handle.hostContext, props.data(), 5, input, inputSize,
                                                        a.data(), outSize, veskrd::LzmaWindowChoice::TargetWhenPossible);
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
    if (veskrd::ParseLzmaProperties(&state.properties, props.data(), 5) != 0)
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
    int32_t rc = 0;
    for (uint32_t piece = 1; c.size() < outSize; piece = piece % 64 + 1) {
        uint64_t want = outSize - c.size() < piece ? outSize - c.size() : piece;
        Bytes out(want);
        uint64_t consumed = 0, produced = 0;
        rc = veskrd::LzmaDecode(&state, input + position, inputSize - position, &consumed, out.data(), want, &produced);
        if (rc != 0)
            break;
        position += consumed;
        c.insert(c.end(), out.begin(), out.begin() + static_cast<long>(produced));
        if (produced < want)
            break;  // the end marker
    }
    bool complete = rc == 0 && c.size() == outSize;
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
    int32_t ra = veskrd::DecodeBcj2(main.data(), main.size(), streams[1].data(), streams[1].size(), streams[2].data(),
                                    streams[2].size(), streams[3].data(), streams[3].size(), apart.data(), outSize);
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
                                    streams[3].size(), inPlace.data(), outSize);
    if (ra != rb)
        Disagree("BCJ2 result, separate vs in place");
    if (ra == 0 && apart != inPlace)
        Disagree("BCJ2 bytes, separate vs in place");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    switch (data[0] % 3) {
    case 0: FuzzLzma(data + 1, size - 1); break;
    case 1: FuzzBcj(data + 1, size - 1); break;
    default: FuzzBcj2(data + 1, size - 1); break;
    }
    return 0;
}
