// Decodes the same raw stream with one of our coders and with a reference
// library (zlib, libbz2, liblzma, libbrotli, libzstd, liblz4), and fails on
// any difference in the bytes or in the verdict. The reference libraries are used only here, through
// their public APIs, never in the reader.
//
// Input: byte 0 picks a row of kCases (modulo their count); then the row's
// property bytes; then, for rows whose size the container declares (LZMA,
// ZSTD), three bytes of declared size; the rest is the stream, or for LZ4 a
// description of one (see Liblz4Frames).
//
// How the two sides are compared depends on who knows the output size:
//   Declared  (LZMA, ZSTD): both sides are told the same size, as a 7z
//             folder tells it; both must succeed with the same bytes, or
//             both fail.
//   Measured  (LZMA2, Deflate, BZip2, Brotli, LZ4): the stream says where it ends. The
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
// an output beyond kMaxOutput, a ZSTD dictionary or a window beyond
// libzstd's default limit), or one where the two differ by design (the LZ4
// blocks of Lz4Blocks.h), is not compared. A new row is one reference
// function and one line in kCases.
#include <brotli/decode.h>
#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decode/BrotliDecoder.h"
#include "decode/Bzip2Decoder.h"
#include "decode/DeflateDecoder.h"
#include "decode/FilterCoder.h"
#include "decode/Lz4Decoder.h"
#include "decode/Lzma2Decoder.h"
#include "decode/LzmaCoder.h"
#include "decode/MethodRegistry.h"
#include "decode/StreamCoder.h"
#include "decode/Xxh32.h"
#include "decode/ZstdDecoder.h"
#include "ground/FolderModel.h"
#include "Host.h"
#include "Lz4Blocks.h"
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
    // Rows whose input describes the stream rather than being it put the
    // stream made from it here; both sides then decode that.
    Bytes made;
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

Reference Unusable() {
    Reference r;
    r.usable = false;
    return r;
}

// ---- References ----

Reference ZlibInflate(Bytes *, const Bytes &stream, uint64_t) {
    Reference r;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return Unusable();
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
            return Unusable();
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
        return Unusable();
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
        return Unusable();
    lzma_options_lzma options{};
    options.lc = d % 9;
    options.lp = (d / 9) % 5;
    options.pb = d / 45;
    if (options.lc + options.lp > LZMA_LCLP_MAX)
        return Unusable();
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
        return Unusable();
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

// One Brotli stream, as libbrotli takes it, complete with every byte used.
bool LibbrotliStream(const uint8_t *data, size_t size, Reference *r) {
    BrotliDecoderState *s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const size_t before = r->out.size();
    r->out.resize(kMaxOutput + 1);
    size_t availIn = size, availOut = r->out.size() - before;
    const uint8_t *next = data;
    uint8_t *to = r->out.data() + before;
    const BrotliDecoderResult ret = BrotliDecoderDecompressStream(s, &availIn, &next, &availOut, &to, nullptr);
    BrotliDecoderDestroyInstance(s);
    r->out.resize(r->out.size() - availOut);
    if (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
        r->usable = false;
    return ret == BROTLI_DECODER_RESULT_SUCCESS && availIn == 0;
}

// The 7z coder's packed stream: 16-byte units (skippable-frame magic, 8,
// the stream's size, "BR", a size hint) each followed by one Brotli stream
// that uses exactly that size; or, when the first four bytes are not the
// magic, one bare stream to the end.
Reference LibbrotliUnits(Bytes *, const Bytes &stream, uint64_t) {
    Reference r;
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(stream[at]) | (static_cast<uint32_t>(stream[at + 1]) << 8) |
               (static_cast<uint32_t>(stream[at + 2]) << 16) | (static_cast<uint32_t>(stream[at + 3]) << 24);
    };
    if (stream.size() < 4 || le32(0) != 0x184D2A50u) {
        r.ok = LibbrotliStream(stream.data(), stream.size(), &r);
        return r;
    }
    for (size_t at = 0; at < stream.size() && r.usable;) {
        if (stream.size() - at < 16 || le32(at) != 0x184D2A50u || le32(at + 4) != 8 || stream[at + 12] != 0x42 ||
            stream[at + 13] != 0x52)
            return r;
        const uint32_t c = le32(at + 8);
        if (c > stream.size() - at - 16 || !LibbrotliStream(stream.data() + at + 16, c, &r))
            return r;
        at += 16 + c;
    }
    r.ok = r.usable;
    return r;
}

uint32_t Le32At(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void AppendLe32(Bytes *out, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        out->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// True when some frame of the stream names a dictionary or asks for a
// window beyond libzstd's default limit (2^27), as far as the frames can be
// walked (reading the headers here: the stable API has no header parser).
bool OutsideZstdCommonGround(const uint8_t *p, size_t n) {
    size_t at = 0;
    while (at + 4 <= n) {
        if ((Le32At(p + at) & ~15u) == 0x184D2A50u) {
            if (at + 8 > n)
                return false;
            at += 8 + size_t(Le32At(p + at + 4));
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

// Zstandard frames (and skippable frames) into exactly the declared size,
// as ZSTD_decompressDCtx takes them (windows up to 2^27, its default).
Reference LibzstdFrames(Bytes *, const Bytes &stream, uint64_t declared) {
    Reference r;
    if (OutsideZstdCommonGround(stream.data(), stream.size()))
        return Unusable();
    r.out.resize(static_cast<size_t>(declared) + 1);
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    const size_t n = ZSTD_decompressDCtx(dctx, r.out.data(), static_cast<size_t>(declared), stream.data(),
                                         stream.size());
    ZSTD_freeDCtx(dctx);
    r.ok = !ZSTD_isError(n) && n == declared;
    r.out.resize(ZSTD_isError(n) ? 0 : n);
    return r;
}

// An LZ4 frame made from a description, so that mutations reach the blocks
// instead of stopping at the descriptor's check byte:
//   [0]   flags: bit 0 linked blocks, bit 1 block checksums, bit 2 content
//         size, bit 3 content checksum, bit 4 a 12-byte size frame before the
//         frame, bit 5 a second frame after it (the same again), bits 6-7 how
//         the content size is off (0, +1, -1 or right)
//   [1]   block size code (modulo 4, plus 4: 64 KiB to 4 MiB)
//   then blocks: a 16-bit length (bit 15: stored), that many bytes.
// The block checksums are made right, the content size and checksum from
// what liblz4 decodes of the frame without them.
struct Lz4Frame {
    Bytes bytes;
    std::vector<Bytes> blocks;  // the compressed blocks, for the differences by design
};

Lz4Frame BuildLz4Frame(const Bytes &in, bool contentSize, uint64_t contentSizeValue, bool contentChecksum,
                       uint32_t checksum) {
    Lz4Frame f;
    const uint8_t flags = in[0];
    Bytes &out = f.bytes;
    AppendLe32(&out, 0x184D2204);
    out.push_back(static_cast<uint8_t>(0x40 | ((flags & 1) ? 0 : 0x20) | ((flags & 2) ? 0x10 : 0) |
                                       (contentSize ? 0x08 : 0) | (contentChecksum ? 0x04 : 0)));
    out.push_back(static_cast<uint8_t>((4 + (in[1] & 3)) << 4));
    if (contentSize) {
        AppendLe32(&out, static_cast<uint32_t>(contentSizeValue));
        AppendLe32(&out, static_cast<uint32_t>(contentSizeValue >> 32));
    }
    out.push_back(static_cast<uint8_t>(veskrd::Xxh32(out.data() + 4, out.size() - 4, 0) >> 8));
    const uint8_t *data = in.data();
    size_t at = 2;
    while (at + 2 <= in.size()) {
        const uint32_t header = data[at] | static_cast<uint32_t>(data[at + 1]) << 8;
        at += 2;
        size_t n = header & 0x7FFF;
        if (n > in.size() - at)
            n = in.size() - at;
        if (n == 0 && (header & 0x8000) == 0)
            continue;  // that would be the end mark
        AppendLe32(&out, static_cast<uint32_t>(n) | ((header & 0x8000) ? 0x80000000u : 0));
        out.insert(out.end(), data + at, data + at + n);
        if ((header & 0x8000) == 0)
            f.blocks.emplace_back(data + at, data + at + n);
        if (flags & 2)
            AppendLe32(&out, veskrd::Xxh32(data + at, n, 0));
        at += n;
    }
    AppendLe32(&out, 0);
    if (contentChecksum)
        AppendLe32(&out, checksum);
    return f;
}

// liblz4's frame decoder over the whole stream, into at most room bytes:
// ok when every frame decodes to its end and the input is used up.
Reference Liblz4Decode(const Bytes &in, size_t room) {
    Reference r;
    LZ4F_dctx *dctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
        return Unusable();
    r.out.resize(room);
    size_t inAt = 0, outAt = 0, last = 1;
    while (inAt < in.size()) {
        size_t inSize = in.size() - inAt, outSize = room - outAt;
        last = LZ4F_decompress(dctx, r.out.data() + outAt, &outSize, in.data() + inAt, &inSize, nullptr);
        inAt += inSize;
        outAt += outSize;
        if (LZ4F_isError(last) || (inSize == 0 && outSize == 0))
            break;
    }
    LZ4F_freeDecompressionContext(dctx);
    r.out.resize(outAt);
    r.ok = !LZ4F_isError(last) && last == 0 && inAt == in.size();
    if (!r.ok && outAt == room)
        r.usable = false;  // ran out of room: not a verdict
    return r;
}

template <bool (*test)(const uint8_t *, size_t)>
bool AnyBlock(const std::vector<Bytes> &blocks) {
    for (const Bytes &b : blocks)
        if (test(b.data(), b.size()))
            return true;
    return false;
}

// The stream is made from the input (see Lz4Frame); the frames the two
// decoders judge differently by design (a match offset of 0, which liblz4
// decodes; blocks breaking the end conditions, which liblz4 refuses) are
// not compared.
Reference Liblz4Frames(Bytes *, const Bytes &input, uint64_t) {
    if (input.size() < 2 || input.size() > (1u << 20))
        return Unusable();
    const uint8_t flags = input[0];
    // First without the content fields, to learn what the frame holds.
    const Lz4Frame plain = BuildLz4Frame(input, false, 0, false, 0);
    const Reference content = Liblz4Decode(plain.bytes, kMaxOutput + 1);
    const bool decodes = content.ok;
    uint64_t declared = content.out.size();
    switch (flags >> 6) {
    case 0: declared += 1; break;
    case 1: declared -= 1; break;
    default: break;
    }
    const Lz4Frame f = BuildLz4Frame(input, (flags & 4) != 0 && decodes, declared, (flags & 8) != 0 && decodes,
                                     veskrd::Xxh32(content.out.data(), content.out.size(), 0));
    Bytes stream;
    if (flags & 16) {
        AppendLe32(&stream, 0x184D2A50);
        AppendLe32(&stream, 4);
        AppendLe32(&stream, static_cast<uint32_t>(f.bytes.size()));
    }
    stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
    if (flags & 32)
        stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
    Reference r = Liblz4Decode(stream, kMaxOutput + 1);
    if (r.ok && AnyBlock<vesktest::Lz4BlockHasZeroOffset>(f.blocks))
        r.usable = false;
    if (!r.ok && AnyBlock<vesktest::Lz4BlockBreaksEndConditions>(f.blocks))
        r.usable = false;
    r.made = std::move(stream);
    return r;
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
    {"Brotli", veskrd::CreateBrotliCoder, veskrd::kMethodBrotli, 0, SizeRule::Measured, LibbrotliUnits},
    {"ZSTD", veskrd::CreateZstdCoder, veskrd::kMethodZstd, 0, SizeRule::Declared, LibzstdFrames},
    {"LZ4", veskrd::CreateLz4Coder, veskrd::kMethodLz4, 0, SizeRule::Measured, Liblz4Frames},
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
    Bytes stream(data + pos, data + size);

    Reference ref = c.reference(&props, stream, declared);
    if (!ref.usable)
        return 0;
    if (!ref.made.empty())
        stream = std::move(ref.made);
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
