// ZstdDifferentialFuzzer.cpp -- the ZSTD coder against libzstd on the same
// bytes: any difference in verdict or output is a failure.
//
// Input: 3 bytes of output size (little-endian, below 4 MiB), then the
// packed stream. Ours decodes it with linear output of exactly that size;
// libzstd (ZSTD_decompressDCtx, windows up to 2^27 as it allows by default)
// into a buffer of that size. Both accept it when ours ends the stream with
// every byte and libzstd returns exactly that many; then the bytes must be
// equal. Where the stream is valid but names a dictionary or a window above
// libzstd's limit the two may differ by design and the input is skipped.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Host.h"
#include "decode/ZstdDecoder.h"

namespace {

[[noreturn]] void Differ(const char *what) {
    std::fprintf(stderr, "ZSTD coder and libzstd differ: %s\n", what);
    std::abort();
}

// True when some frame of the stream names a dictionary or asks for a
// window beyond libzstd's default limit (2^27), as far as the frames can be
// walked (reading the headers here: the stable API has no header parser).
bool OutsideTheCommonGround(const uint8_t *p, size_t n) {
    size_t at = 0;
    while (at + 4 <= n) {
        const uint32_t magic = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (uint32_t(p[at + 3]) << 24);
        if ((magic & ~15u) == 0x184D2A50u) {
            if (at + 8 > n)
                return false;
            const uint32_t size = p[at + 4] | (p[at + 5] << 8) | (p[at + 6] << 16) | (uint32_t(p[at + 7]) << 24);
            at += 8 + size_t(size);
            continue;
        }
        // The frame header: descriptor, window byte, dictionary id.
        if (at + 6 > n)
            return false;
        const uint32_t fhd = p[at + 4];
        const bool single = (fhd & 0x20) != 0;
        if ((fhd & 3) != 0)
            return true;  // a dictionary id field (its value 0 would be fine, but rare)
        if (single) {
            static const int kFcs[4] = {1, 2, 4, 8};
            const int fcsSize = kFcs[fhd >> 6];
            if (at + 5 + size_t(fcsSize) > n)
                return false;
            uint64_t fcs = 0;
            for (int k = 0; k < fcsSize; ++k)
                fcs |= uint64_t(p[at + 5 + size_t(k)]) << (8 * k);
            if (fcsSize == 2)
                fcs += 256;
            if (fcs > (1ull << 27))
                return true;
        } else {
            const uint32_t wd = p[at + 5];
            const uint64_t base = 1ull << (10 + (wd >> 3));
            if (base + (base >> 3) * (wd & 7) > (1ull << 27))
                return true;
        }
        const size_t frame = ZSTD_findFrameCompressedSize(p + at, n - at);
        if (ZSTD_isError(frame))
            return false;
        at += frame;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const size_t outSize = (data[0] | (data[1] << 8) | (size_t(data[2]) << 16)) & 0x3FFFFF;
    const uint8_t *packed = data + 3;
    const size_t packedSize = size - 3;
    if (OutsideTheCommonGround(packed, packedSize))
        return 0;

    veskhost::Host host;
    host.allocator().setBudget(256u << 20);
    veskrd::CoderSetup setup{host.context(), nullptr, 0, outSize, true};
    veskrd::StreamCoder *coder = nullptr;
    if (veskrd::CreateZstdCoder(setup, &coder) != veskrd::CoderResult::Ok)
        return 0;
    std::vector<uint8_t> ours(outSize + 1), theirs(outSize + 1);
    static const uint8_t kNothing[1] = {0};
    veskrd::CoderIo io{packedSize != 0 ? packed : kNothing, packedSize, 0, true, ours.data(), outSize, 0};
    veskrd::CoderResult r = veskrd::RunCoder(coder, &io);
    while (r == veskrd::CoderResult::Ok) {  // all the input is there: no call may stop short
        const size_t in = io.inputPos, out = io.outputPos;
        r = veskrd::RunCoder(coder, &io);
        if (r == veskrd::CoderResult::Ok && io.inputPos == in && io.outputPos == out)
            Differ("ours stopped with all the input given");
    }
    veskrd::DestroyCoder(coder);
    if (host.allocator().liveBlocks() != 0)
        Differ("ours left blocks live");
    if (r == veskrd::CoderResult::OutOfMemory)
        return 0;
    const bool oursOk = r == veskrd::CoderResult::StreamEnd;

    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    const size_t n = ZSTD_decompressDCtx(dctx, theirs.data(), outSize, packed, packedSize);
    ZSTD_freeDCtx(dctx);
    const bool theirsOk = !ZSTD_isError(n) && n == outSize;
    if (oursOk != theirsOk) {
        std::fprintf(stderr, "ours %d, libzstd %s (%zu of %zu bytes)\n", int(r),
                     ZSTD_isError(n) ? ZSTD_getErrorName(n) : "ok", ZSTD_isError(n) ? 0 : n, outSize);
        Differ("verdict");
    }
    if (oursOk && std::memcmp(ours.data(), theirs.data(), outSize) != 0)
        Differ("bytes");
    return 0;
}
