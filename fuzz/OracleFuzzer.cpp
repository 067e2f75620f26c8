// Decodes its input with one of our decoders and with the reference library
// for the format, and fails on any difference in verdict or bytes:
//   byte 0 picks the format (modulo 1: 0 Brotli); the rest is one stream.
//   Brotli: the rest is a bare RFC 7932 stream. libbrotli decodes it with
//           room for 1 MiB; where it gives a verdict (the stream complete
//           with every byte used, or an error), our coder decodes the same
//           stream in its 16-byte unit with the output size libbrotli
//           produced, once with linear output in one call and once in pieces
//           of 1 to 64 bytes, and must end the same way with the same bytes.
// Any disagreement, crash, sanitizer report or block left allocated is a
// failure.
#include <brotli/decode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Host.h"
#include "decode/BrotliDecoder.h"
#include "decode/StreamCoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Disagree(const char *what) {
    std::fprintf(stderr, "ours and the reference disagree: %s\n", what);
    std::abort();
}

struct Ours {
    veskrd::CoderResult result = veskrd::CoderResult::Ok;
    Bytes out;
};

// The unit through our coder, linear in one call or in pieces of 1..64 bytes.
Ours RunOurs(const Bytes &unit, size_t outputSize, bool pieces) {
    veskhost::Host host;
    host.allocator().setBudget(256u << 20);
    veskrd::CoderSetup setup{host.context(), nullptr, 0, outputSize, !pieces};
    veskrd::StreamCoder *coder = nullptr;
    Ours o;
    o.result = veskrd::CreateBrotliCoder(setup, &coder);
    if (o.result != veskrd::CoderResult::Ok)
        Disagree("creation");
    Bytes linear(pieces ? 0 : outputSize + 1);
    size_t in = 0, step = 1;
    for (int idle = 0; idle < 3;) {
        const size_t n = pieces ? std::min(step, unit.size() - in) : unit.size() - in;
        Bytes piece(unit.begin() + static_cast<long>(in), unit.begin() + static_cast<long>(in + n));
        Bytes room(pieces ? std::min<size_t>(step, outputSize - o.out.size()) + 1 : 0);
        uint8_t none[1];
        veskrd::CoderIo io{piece.empty() ? none : piece.data(), piece.size(), 0, in + n == unit.size(), nullptr, 0, 0};
        if (pieces) {
            io.output = room.data();
            io.outputSize = room.size() - 1;
        } else {
            io.output = linear.data();
            io.outputSize = outputSize;
            io.outputPos = o.out.size();
        }
        const veskrd::CoderResult r = veskrd::RunCoder(coder, &io);
        const uint8_t *from = pieces ? room.data() : linear.data() + o.out.size();
        const size_t made = pieces ? io.outputPos : io.outputPos - o.out.size();
        o.out.insert(o.out.end(), from, from + made);
        in += io.inputPos;
        step = step % 64 + 1;
        o.result = r;
        if (r != veskrd::CoderResult::Ok)
            break;
        idle = io.inputPos == 0 && made == 0 ? idle + 1 : 0;
    }
    veskrd::DestroyCoder(coder);
    if (host.allocator().liveBlocks() != 0)
        Disagree("our coder left blocks live");
    return o;
}

void FuzzBrotli(const uint8_t *data, size_t size) {
    const Bytes stream(data, data + size);
    constexpr size_t kRoom = 1u << 20;
    Bytes expected(kRoom);
    BrotliDecoderState *s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t availIn = size, availOut = kRoom;
    const uint8_t *next = data;
    uint8_t *to = expected.data();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(s, &availIn, &next, &availOut, &to, nullptr);
    BrotliDecoderDestroyInstance(s);
    expected.resize(kRoom - availOut);
    bool valid;
    if (r == BROTLI_DECODER_RESULT_SUCCESS)
        valid = availIn == 0;  // bytes after the stream make it unit-breaking for us
    else if (r == BROTLI_DECODER_RESULT_ERROR || r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
        valid = false;
    else
        return;  // more than the room: no verdict
    Bytes unit = {0x50, 0x2A, 0x4D, 0x18, 8, 0, 0, 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                  static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24), 0x42, 0x52, 1, 0};
    unit.insert(unit.end(), stream.begin(), stream.end());
    for (bool pieces : {false, true}) {
        const Ours o = RunOurs(unit, expected.size(), pieces);
        const bool ok = o.result == veskrd::CoderResult::StreamEnd;
        if (ok != valid)
            Disagree(valid ? "libbrotli accepts a stream we refuse" : "we accept a stream libbrotli refuses");
        const size_t n = std::min(o.out.size(), expected.size());
        if ((valid && o.out != expected) || (n != 0 && std::memcmp(o.out.data(), expected.data(), n) != 0))
            Disagree("bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    switch (data[0] % 1) {
    default: FuzzBrotli(data + 1, size - 1); break;
    }
    return 0;
}
