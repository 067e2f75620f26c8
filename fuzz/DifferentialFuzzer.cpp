// Decodes the same raw stream with one of our coders and with a reference
// library (zlib, libbz2, liblzma), and fails on any difference in the bytes
// or in the verdict. The reference libraries are used only here, through
// their public APIs, never in the reader.
//
// Input: byte 0 picks a row of kCases (modulo their count); then the row's
// property bytes; then, for rows whose size the container declares (LZMA,
// the filters), three bytes of declared size; the rest is the stream.
//
// How the two sides are compared depends on who knows the output size:
//   Declared  (LZMA): both sides are told the same size, as a 7z folder
//             tells it; both must succeed with the same bytes, or both fail.
//   Measured  (LZMA2, Deflate, BZip2): the stream says where it ends. The
//             reference decodes first; when it succeeds with N bytes, ours
//             is given N and must succeed with the same bytes; when it
//             fails after P bytes, ours is given P + kSlack and must fail.
//   Input     (the branch converters and Delta): the output is as long as
//             the input; the bytes must be the same.
// Bytes after the end of a stream are left unread by every coder of ours
// (for LZMA the end is the declared size, so the reference's verdict on the
// bytes after it does not count). When both fail, the bytes each gave before
// failing must agree as far as both go.
//
// A stream the reference cannot take at all (properties outside its limits,
// an output beyond kMaxOutput) is not compared. New rows (ZSTD, Brotli,
// LZ4, ...) are one reference function and one line in kCases.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode/Bzip2Decoder.h"
#include "decode/DeflateDecoder.h"
#include "decode/FilterCoder.h"
#include "decode/Lzma2Decoder.h"
#include "decode/LzmaCoder.h"
#include "decode/MethodRegistry.h"
#include "decode/StreamCoder.h"
#include "ground/FolderModel.h"
#include "Host.h"
#include "../bench/support/LiblzmaRaw.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxOutput = 4u << 20;  // larger outputs are not compared
constexpr size_t kSlack = 4096;          // output room beyond what a failing reference gave

enum class SizeRule { Declared, Measured, Input };

// What a reference decode gave.
struct Reference {
    bool usable = true;  // false: outside what the reference decodes; not compared
    bool ok = false;
    Bytes out;
};

struct Case {
    const char *name;
    veskrd::StreamCoderCreateFn create;  // null: CreateFilterCoder(method, ...)
    uint64_t method;
    uint32_t propertyBytes;
    SizeRule size;
    // props may be rewritten (the same bytes then go to our coder).
    Reference (*reference)(Bytes *props, const Bytes &stream, uint64_t declared);
};

// ---- References ----

Reference ZlibInflate(Bytes *, const Bytes &stream, uint64_t) {
    Reference r;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return {false, false, {}};
    Bytes in = stream;
    z.next_in = in.empty() ? nullptr : in.data();
    z.avail_in = static_cast<uInt>(in.size());
    r.out.resize(kMaxOutput + 1);
    z.next_out = r.out.data();
    z.avail_out = static_cast<uInt>(r.out.size());
    int ret = inflate(&z, Z_FINISH);
    r.out.resize(z.total_out);
    inflateEnd(&z);
    if (r.out.size() > kMaxOutput)
        r.usable = false;
    r.ok = ret == Z_STREAM_END;
    return r;
}

// One or more BZip2 streams back to back: after a stream's end, another
// begins when the input goes on with "BZh".
Reference Bzip2Decompress(Bytes *, const Bytes &stream, uint64_t) {
    Reference r;
    Bytes in = stream;
    size_t pos = 0;
    r.out.resize(kMaxOutput + 1);
    size_t produced = 0;
    bool first = true;
    for (;;) {
        if (!first && !(in.size() - pos >= 3 && in[pos] == 'B' && in[pos + 1] == 'Z' && in[pos + 2] == 'h')) {
            r.ok = true;
            break;
        }
        first = false;
        bz_stream b{};
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK)
            return {false, false, {}};
        b.next_in = reinterpret_cast<char *>(in.data() + pos);
        b.avail_in = static_cast<unsigned>(in.size() - pos);
        b.next_out = reinterpret_cast<char *>(r.out.data() + produced);
        b.avail_out = static_cast<unsigned>(r.out.size() - produced);
        int ret;
        do {
            ret = BZ2_bzDecompress(&b);
        } while (ret == BZ_OK && b.avail_in != 0 && b.avail_out != 0);
        produced = r.out.size() - b.avail_out;
        pos = in.size() - b.avail_in;
        BZ2_bzDecompressEnd(&b);
        if (ret != BZ_STREAM_END)
            break;  // damaged, or the input ended inside the stream
    }
    r.out.resize(produced);
    if (produced > kMaxOutput)
        r.usable = false;
    return r;
}

Reference LiblzmaRaw(const lzma_filter *chain, const Bytes &stream, size_t room) {
    Reference r;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, chain) != LZMA_OK)
        return {false, false, {}};
    r.out.resize(room);
    s.next_in = stream.empty() ? nullptr : stream.data();
    s.avail_in = stream.size();
    s.next_out = r.out.data();
    s.avail_out = r.out.size();
    lzma_ret ret = lzma_code(&s, LZMA_FINISH);
    r.out.resize(s.total_out);
    lzma_end(&s);
    if (ret == LZMA_MEM_ERROR || ret == LZMA_OPTIONS_ERROR || ret == LZMA_MEMLIMIT_ERROR)
        r.usable = false;
    r.ok = ret == LZMA_STREAM_END;
    return r;
}

// LZMA as a 7z folder holds it: the size declared, an end marker allowed
// right at it. The dictionary is made a power of two from 4 KiB, which both
// sides then use (the reference rounds other sizes up, and a window larger
// than ours would take distances ours refuses).
Reference LiblzmaLzma(Bytes *props, const Bytes &stream, uint64_t declared) {
    const uint32_t d = (*props)[0];
    // A declared size of 0 needs no byte of the stream: ours reads none,
    // the reference still wants a range coder start. Not compared.
    if (d >= 225 || declared == 0)
        return {false, false, {}};
    lzma_options_lzma options{};
    options.lc = d % 9;
    options.lp = (d / 9) % 5;
    options.pb = d / 45;
    if (options.lc + options.lp > LZMA_LCLP_MAX)
        return {false, false, {}};
    uint32_t dict = static_cast<uint32_t>((*props)[1]) | (static_cast<uint32_t>((*props)[2]) << 8) |
                    (static_cast<uint32_t>((*props)[3]) << 16) | (static_cast<uint32_t>((*props)[4] & 0x0F) << 24);
    uint32_t power = 4096;
    while (power < dict && power < (1u << 27))
        power <<= 1;
    for (int i = 0; i < 4; ++i)
        (*props)[1 + i] = static_cast<uint8_t>(power >> (8 * i));
    options.dict_size = power;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(declared);
    options.ext_size_high = static_cast<uint32_t>(declared >> 32);
    lzma_filter chain[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Reference r = LiblzmaRaw(chain, stream, static_cast<size_t>(declared) + 1);
    // LZMA ends at its declared size: what follows in the packed stream
    // (the rest of the range coder's flush, an end marker, anything else) is
    // after the end and left unread, by the rule every coder follows here.
    // The reference goes on to look at those bytes; a failure there is not
    // one of the stream's.
    if (!r.ok && r.out.size() == declared)
        r.ok = true;
    return r;
}

Reference LiblzmaLzma2(Bytes *props, const Bytes &stream, uint64_t) {
    // Dictionaries above 1 GiB are beyond the reference; they decode the
    // same at any size for an output of at most kMaxOutput.
    if ((*props)[0] > 40)
        return {false, false, {}};
    if ((*props)[0] > 36)
        (*props)[0] = 36;
    lzma_options_lzma options{};
    options.dict_size = veskrd::Lzma2DictionarySize((*props)[0]);
    options.lc = 3;
    options.pb = 2;
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Reference r = LiblzmaRaw(chain, stream, kMaxOutput + 1);
    if (r.out.size() > kMaxOutput)
        r.usable = false;
    return r;
}

// A filter in the decoding direction: liblzma applies filters only in a
// chain that ends in LZMA1 or LZMA2, so the input goes in as stored LZMA2
// chunks under the filter.
Reference LiblzmaFilter(lzma_vli filter, void *filterOptions, const Bytes &stream) {
    lzma_options_lzma lzma2{};
    lzma2.dict_size = 1u << 16;
    lzma2.lc = 3;
    lzma2.pb = 2;
    lzma_filter chain[] = {{filter, filterOptions}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    return LiblzmaRaw(chain, benchdata::StoredLzma2(stream), stream.size() + 1);
}

template <lzma_vli kFilter>
Reference LiblzmaBranch(Bytes *props, const Bytes &stream, uint64_t) {
    lzma_options_bcj bcj{};
    bcj.start_offset = static_cast<uint32_t>((*props)[0]) | (static_cast<uint32_t>((*props)[1]) << 8) |
                       (static_cast<uint32_t>((*props)[2]) << 16) | (static_cast<uint32_t>((*props)[3]) << 24);
    return LiblzmaFilter(kFilter, &bcj, stream);
}

Reference LiblzmaX86(Bytes *, const Bytes &stream, uint64_t) { return LiblzmaFilter(LZMA_FILTER_X86, nullptr, stream); }

Reference LiblzmaDelta(Bytes *props, const Bytes &stream, uint64_t) {
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = static_cast<uint32_t>((*props)[0]) + 1;
    return LiblzmaFilter(LZMA_FILTER_DELTA, &delta, stream);
}

const Case kCases[] = {
    {"LZMA", veskrd::CreateLzmaCoder, veskrd::kMethodLzma, 5, SizeRule::Declared, LiblzmaLzma},
    {"LZMA2", veskrd::CreateLzma2Coder, veskrd::kMethodLzma2, 1, SizeRule::Measured, LiblzmaLzma2},
    {"Deflate", veskrd::CreateDeflateCoder, veskrd::kMethodDeflate, 0, SizeRule::Measured, ZlibInflate},
    {"BZip2", veskrd::CreateBzip2Coder, veskrd::kMethodBzip2, 0, SizeRule::Measured, Bzip2Decompress},
    {"x86", nullptr, veskrd::kMethodBcj, 0, SizeRule::Input, LiblzmaX86},
    {"PowerPC", nullptr, veskrd::kMethodPowerPc, 4, SizeRule::Input, LiblzmaBranch<LZMA_FILTER_POWERPC>},
    {"IA-64", nullptr, veskrd::kMethodIa64, 4, SizeRule::Input, LiblzmaBranch<LZMA_FILTER_IA64>},
    {"ARM", nullptr, veskrd::kMethodArm, 4, SizeRule::Input, LiblzmaBranch<LZMA_FILTER_ARM>},
    {"ARM-Thumb", nullptr, veskrd::kMethodArmThumb, 4, SizeRule::Input, LiblzmaBranch<LZMA_FILTER_ARMTHUMB>},
    {"SPARC", nullptr, veskrd::kMethodSparc, 4, SizeRule::Input, LiblzmaBranch<LZMA_FILTER_SPARC>},
    {"ARM64", nullptr, veskrd::kMethodArm64, 4, SizeRule::Input, LiblzmaBranch<LZMA_FILTER_ARM64>},
    {"Delta", nullptr, veskrd::kMethodDelta, 1, SizeRule::Input, LiblzmaDelta},
};

// ---- Our side ----

struct Ours {
    bool ok = false;
    Bytes out;
};

// The whole stream and the whole output in one call (linear output), then
// calls without room until the coder ends or stops moving.
Ours Decode(const Case &c, const Bytes &props, const Bytes &stream, uint64_t size) {
    veskhost::Host host;
    Ours o;
    veskrd::CoderSetup setup = {host.context(), props.empty() ? nullptr : props.data(),
                                static_cast<uint32_t>(props.size()), size, true};
    veskrd::StreamCoder *coder = nullptr;
    veskrd::CoderResult r = c.create != nullptr ? c.create(setup, &coder)
                                                : veskrd::CreateFilterCoder(c.method, setup, &coder);
    if (r == veskrd::CoderResult::Ok) {
        o.out.resize(static_cast<size_t>(size) + 1);
        static const uint8_t kNothing[1] = {0};
        veskrd::CoderIo io = {stream.empty() ? kNothing : stream.data(), stream.size(), 0, true, o.out.data(),
                              static_cast<size_t>(size), 0};
        for (int calls = 0; calls < 64; ++calls) {
            const size_t in = io.inputPos, out = io.outputPos;
            r = veskrd::RunCoder(coder, &io);
            if (r != veskrd::CoderResult::Ok || (io.inputPos == in && io.outputPos == out))
                break;
        }
        o.out.resize(io.outputPos);
        o.ok = r == veskrd::CoderResult::StreamEnd && io.outputPos == size;
        veskrd::DestroyCoder(coder);
    }
    if (host.allocator().liveBlocks() != 0) {
        std::fprintf(stderr, "%s: blocks left after the coder was destroyed\n", c.name);
        std::abort();
    }
    return o;
}

[[noreturn]] void Differ(const Case &c, const char *what, const Reference &ref, const Ours &ours) {
    std::fprintf(stderr, "%s differs from its reference: %s (reference %s with %zu bytes, ours %s with %zu)\n", c.name,
                 what, ref.ok ? "ok" : "failed", ref.out.size(), ours.ok ? "ok" : "failed", ours.out.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const Case &c = kCases[data[0] % (sizeof kCases / sizeof kCases[0])];
    size_t pos = 1;
    if (size - pos < c.propertyBytes)
        return 0;
    Bytes props(data + pos, data + pos + c.propertyBytes);
    pos += c.propertyBytes;
    uint64_t declared = 0;
    if (c.size == SizeRule::Declared) {
        if (size - pos < 3)
            return 0;
        declared = (static_cast<uint64_t>(data[pos]) | (static_cast<uint64_t>(data[pos + 1]) << 8) |
                    (static_cast<uint64_t>(data[pos + 2] & 0x0F) << 16));
        pos += 3;
    }
    const Bytes stream(data + pos, data + size);

    Reference ref = c.reference(&props, stream, declared);
    if (!ref.usable)
        return 0;
    uint64_t outputSize = declared;
    if (c.size == SizeRule::Input)
        outputSize = stream.size();
    else if (c.size == SizeRule::Measured)
        outputSize = ref.ok ? ref.out.size() : ref.out.size() + kSlack;
    if (c.size == SizeRule::Declared && ref.out.size() > declared)
        ref.ok = false;  // more than declared is never a success
    Ours ours = Decode(c, props, stream, outputSize);
    if (ours.ok != ref.ok)
        Differ(c, "verdict", ref, ours);
    const size_t common = std::min(ours.out.size(), ref.out.size());
    if (ref.ok && ours.out != ref.out)
        Differ(c, "bytes", ref, ours);
    if (!ref.ok && common != 0 && std::memcmp(ours.out.data(), ref.out.data(), common) != 0)
        Differ(c, "bytes before the failure", ref, ours);
    return 0;
}
