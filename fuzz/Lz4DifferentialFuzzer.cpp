// Lz4DifferentialFuzzer.cpp -- the LZ4 coder against liblz4's frame decoder:
// any difference in verdict or in bytes is a failure.
//
// The input describes a frame, so that mutations reach the blocks instead of
// stopping at the descriptor's check byte:
//   [0]   flags: bit 0 linked blocks, bit 1 block checksums, bit 2 content
//         size, bit 3 content checksum, bit 4 a 12-byte size frame before the
//         frame, bit 5 a second frame after it (the same again), bits 6-7 how
//         the content size is off (0, +1, -1 or right)
//   [1]   block size code (modulo 4, plus 4: 64 KiB to 4 MiB)
//   then blocks: a 16-bit length (bit 15: stored), that many bytes.
// The block checksums are made right, the content size and checksum from
// what liblz4 decodes of the frame without them. Both decoders then take the
// whole stream at once: liblz4 into a buffer of 8 MiB, the coder with linear
// output of that size.
//
// Known differences, not reported (see Lz4Blocks.h): a frame that liblz4
// decodes and the coder refuses passes when one of its blocks holds a match
// offset of 0; a frame the coder decodes and liblz4 refuses passes when one
// of its blocks breaks the format's end conditions.
#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Host.h"
#include "Lz4Blocks.h"
#include "decode/Lz4Decoder.h"
#include "decode/Xxh32.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kMaxRoom = 8u << 20;
// Room for the most the stream's frames could hold; set per input.
size_t gRoom = kMaxRoom;

void Le32(Bytes *out, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

struct Frame {
    Bytes bytes;
    std::vector<Bytes> blocks;  // the compressed blocks, for the offset-0 check
};

Frame Build(const uint8_t *data, size_t size, bool contentSize, uint64_t contentSizeValue, bool contentChecksum,
            uint32_t checksum) {
    Frame f;
    const uint8_t flags = data[0];
    Bytes &out = f.bytes;
    Bytes descriptor;
    Le32(&descriptor, 0x184D2204);
    descriptor.push_back(static_cast<uint8_t>(0x40 | ((flags & 1) ? 0 : 0x20) | ((flags & 2) ? 0x10 : 0) |
                                              (contentSize ? 0x08 : 0) | (contentChecksum ? 0x04 : 0)));
    descriptor.push_back(static_cast<uint8_t>((4 + (data[1] & 3)) << 4));
    if (contentSize) {
        Le32(&descriptor, static_cast<uint32_t>(contentSizeValue));
        Le32(&descriptor, static_cast<uint32_t>(contentSizeValue >> 32));
    }
    descriptor.push_back(static_cast<uint8_t>(veskrd::Xxh32(descriptor.data() + 4, descriptor.size() - 4, 0) >> 8));
    out = descriptor;
    size_t at = 2;
    while (at + 2 <= size) {
        const uint32_t header = data[at] | static_cast<uint32_t>(data[at + 1]) << 8;
        at += 2;
        size_t n = header & 0x7FFF;
        if (n > size - at)
            n = size - at;
        if (n == 0 && (header & 0x8000) == 0)
            continue;  // that would be the end mark
        Le32(&out, static_cast<uint32_t>(n) | ((header & 0x8000) ? 0x80000000u : 0));
        out.insert(out.end(), data + at, data + at + n);
        if ((header & 0x8000) == 0)
            f.blocks.emplace_back(data + at, data + at + n);
        if (flags & 2)
            Le32(&out, veskrd::Xxh32(data + at, n, 0));
        at += n;
    }
    Le32(&out, 0);
    if (contentChecksum)
        Le32(&out, checksum);
    return f;
}

// liblz4: true with the output when every frame decodes to its end and the
// input is used up.
bool Theirs(const Bytes &in, Bytes *out) {
    LZ4F_dctx *dctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
        std::abort();
    out->resize(gRoom);
    size_t inAt = 0, outAt = 0, last = 1;
    while (inAt < in.size()) {
        size_t inSize = in.size() - inAt, outSize = gRoom - outAt;
        last = LZ4F_decompress(dctx, out->data() + outAt, &outSize, in.data() + inAt, &inSize, nullptr);
        inAt += inSize;
        outAt += outSize;
        if (LZ4F_isError(last) || (inSize == 0 && outSize == 0))
            break;
    }
    LZ4F_freeDecompressionContext(dctx);
    out->resize(outAt);
    return !LZ4F_isError(last) && last == 0 && inAt == in.size();
}

bool Ours(const Bytes &in, Bytes *out) {
    veskhost::Host host;
    veskrd::CoderSetup setup{host.context(), nullptr, 0, gRoom, true};
    veskrd::StreamCoder *coder = nullptr;
    if (veskrd::CreateLz4Coder(setup, &coder) != veskrd::CoderResult::Ok)
        std::abort();
    out->resize(gRoom);
    const uint8_t none = 0;
    veskrd::CoderIo io{in.empty() ? &none : in.data(), in.size(), 0, true, out->data(), gRoom, 0};
    const veskrd::CoderResult r = veskrd::RunCoder(coder, &io);
    veskrd::DestroyCoder(coder);
    if (host.allocator().liveBlocks() != 0)
        std::abort();
    out->resize(io.outputPos);
    return r == veskrd::CoderResult::StreamEnd && io.inputPos == in.size();
}

template <bool (*test)(const uint8_t *, size_t)>
bool AnyBlock(const std::vector<Bytes> &blocks) {
    for (const Bytes &b : blocks)
        if (test(b.data(), b.size()))
            return true;
    return false;
}

void Compare(const Bytes &stream, const std::vector<Bytes> &blocks) {
    Bytes theirs, ours;
    const bool a = Theirs(stream, &theirs);
    const bool b = Ours(stream, &ours);
    if (a && !b && AnyBlock<vesktest::Lz4BlockHasZeroOffset>(blocks))
        return;
    if (!a && b && AnyBlock<vesktest::Lz4BlockBreaksEndConditions>(blocks))
        return;
    if (a != b) {
        std::fprintf(stderr, "verdicts differ: liblz4 %d, ours %d\n", a, b);
        std::abort();
    }
    if (a && theirs != ours) {
        std::fprintf(stderr, "bytes differ\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 20))
        return 0;
    const uint8_t flags = data[0];
    // First without the content fields, to learn what the frame holds.
    Frame plain = Build(data, size, false, 0, false, 0);
    // No frame of these blocks holds more (the same frame twice at most).
    size_t most = 0;
    const size_t blockMax = size_t{1} << (2 * (4 + (data[1] & 3)) + 8);
    for (const Bytes &b : plain.blocks)
        most += std::min(blockMax, b.size() * 256 + 16);
    gRoom = std::min(kMaxRoom, 2 * (most + size) + 64);
    Bytes content;
    const bool decodes = Theirs(plain.bytes, &content);
    uint64_t declared = content.size();
    switch (flags >> 6) {
    case 0: declared += 1; break;
    case 1: declared -= 1; break;
    default: break;
    }
    const Frame f = Build(data, size, (flags & 4) != 0 && decodes, declared, (flags & 8) != 0 && decodes,
                          veskrd::Xxh32(content.data(), content.size(), 0));
    Bytes stream;
    if (flags & 16) {
        Le32(&stream, 0x184D2A50);
        Le32(&stream, 4);
        Le32(&stream, static_cast<uint32_t>(f.bytes.size()));
    }
    stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
    if (flags & 32)
        stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
    Compare(stream, f.blocks);
    return 0;
}
