// Writes the seeds of the two fuzz targets for the coders beyond LZMA and
// BCJ: decoder inputs (the DecoderFuzzer.cpp layout) made by liblzma, zlib
// libbz2, libbrotli and liblz4 or by the test Deflate64 and RISC-V writers, and small archives made by the
// test archive builder, one per coder chain.
//
//   build/release/tests/fuzz_make_seeds fuzz
//
// writes fuzz/decoder-seeds/<coder>-..., fuzz/seeds/<chain>.7z and
// fuzz/differential-seeds/<coder>-... (among them lz4-flags-NN, liblz4's
// blocks). The data
// is generated (text-like, code-like, runs, noise) from fixed seeds, apart
// from the x86 code, which is this machine's own executables, so the files
// are not byte-identical across machines; they are seeds, nothing checks
// their bytes.
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Deflate64Encoder.h"
#include "PpmdEncoder.h"
#include "RiscVEncoder.h"
#include "X86Samples.h"

namespace {

using vesktest::Bytes;
namespace hdr = vesktest::hdr;

std::string gRoot;

void Write(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen((gRoot + "/" + path).c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw std::runtime_error("cannot write " + path);
    std::fclose(f);
    std::printf("%-44s %6zu bytes\n", path.c_str(), bytes.size());
}

class Random {
public:
    explicit Random(uint32_t seed) : state_(seed | 1) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    uint32_t state_;
};

Bytes Text(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"the ", "archive ", "reader ", "folder ", "stream ", "of ", "and ",
                                         "coder ", "window ", "block ", "a ", "bytes ", "in ", "pieces, ",
                                         "header. ", "\n"};
    Random r(seed);
    Bytes out;
    while (out.size() < size) {
        const char *w = kWords[r.next() % 16];
        while (*w != 0 && out.size() < size)
            out.push_back(static_cast<uint8_t>(*w++));
    }
    return out;
}

Bytes Noise(size_t size, uint32_t seed) {
    Random r(seed);
    Bytes out(size);
    for (uint8_t &b : out)
        b = static_cast<uint8_t>(r.next() >> 24);
    return out;
}

Bytes Runs(size_t size, uint32_t seed) {
    Random r(seed);
    Bytes out;
    while (out.size() < size) {
        const uint8_t b = static_cast<uint8_t>("abcz\0\377"[r.next() % 6]);
        size_t n = 1 + r.next() % ((r.next() & 3) == 0 ? 600 : 6);
        while (n-- != 0 && out.size() < size)
            out.push_back(b);
    }
    return out;
}

// Words shaped like the branch instructions of every processor the filters
// know, between noise: ARM BL, Thumb BL pairs, PowerPC "bl", SPARC call,
// ARM64 BL and ADRP, and IA-64 bundles (any bytes).
Bytes BranchCode(size_t size, uint32_t seed) {
    Random r(seed);
    Bytes out = Noise(size, seed ^ 0x5EED);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t v = r.next();
        switch (v % 8) {
        case 0: out[i + 3] = 0xEB; break;                                    // ARM BL
        case 1: out[i + 1] = 0xF0 | (v >> 8 & 7); out[i + 3] = 0xF8; break;  // Thumb BL
        case 2: out[i] = 0x48 | (v >> 8 & 3); out[i + 3] = (out[i + 3] & 0xFC) | 1; break;  // PowerPC bl
        case 3: out[i] = 0x40; out[i + 1] = (v >> 8 & 1) ? 0x00 : 0x3F; break;             // SPARC call
        case 4: out[i + 3] = 0x94 | (v >> 8 & 3); break;                     // ARM64 BL
        case 5: out[i + 3] = 0x90 | (v >> 8 & 0x6F); break;                  // ARM64 ADRP
        default: break;
        }
    }
    return out;
}

Bytes X86Code(size_t size) {
    Bytes code = vesktest::MachineX86Code(size);
    if (code.size() == size)
        return code;
    // No executables at hand: calls and jumps between noise.
    Bytes out = Noise(size, 86);
    for (size_t i = 0; i + 5 <= size; i += 11)
        out[i] = (i & 1) ? 0xE8 : 0xE9;
    return out;
}

Bytes RunLiblzma(lzma_stream *strm, const std::vector<Bytes> &parts, lzma_action between) {
    Bytes out(1 << 20);
    strm->next_out = out.data();
    strm->avail_out = out.size();
    for (size_t p = 0; p < parts.size(); ++p) {
        strm->next_in = parts[p].data();
        strm->avail_in = parts[p].size();
        const lzma_action action = p + 1 == parts.size() ? LZMA_FINISH : between;
        for (;;) {
            const lzma_ret ret = lzma_code(strm, action);
            if (ret == LZMA_STREAM_END)
                break;
            if (ret != LZMA_OK)
                throw std::runtime_error("liblzma failed");
            if (strm->avail_in == 0 && action == LZMA_RUN)
                break;
        }
    }
    out.resize(strm->total_out);
    lzma_end(strm);
    return out;
}

// LZMA2 through liblzma's raw encoder; parts are separated by flushes, which
// end a chunk (the next continues the state or resets it, as liblzma picks).
Bytes Lzma2(const std::vector<Bytes> &parts, uint32_t dictionary, uint32_t preset, lzma_action between) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, preset);
    opt.dict_size = dictionary;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
        throw std::runtime_error("LZMA2 encoder setup failed");
    return RunLiblzma(&strm, parts, between);
}

uint8_t Lzma2Property(uint32_t dictionary) {
    for (uint32_t b = 0; b < 40; ++b)
        if (((2u | (b & 1)) << (b / 2 + 11)) >= dictionary)
            return static_cast<uint8_t>(b);
    return 40;
}

// A filter's encoding of data: liblzma ends every encoder chain with LZMA2,
// so the filtered bytes are an [filter, LZMA2] stream decoded by LZMA2 alone.
Bytes Filtered(const Bytes &data, lzma_vli filter, void *options) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    lzma_filter chain[3] = {{filter, options}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream enc = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&enc, chain) != LZMA_OK)
        throw std::runtime_error("filter encoder setup failed");
    const Bytes packed = RunLiblzma(&enc, {data}, LZMA_RUN);
    lzma_filter plain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream dec = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&dec, plain) != LZMA_OK)
        throw std::runtime_error("LZMA2 decoder setup failed");
    Bytes out = RunLiblzma(&dec, {packed}, LZMA_RUN);
    if (out.size() != data.size())
        throw std::runtime_error("the filter changed the size");
    return out;
}

// Raw Deflate through zlib; flush (Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH)
// between the parts, and optionally a level change.
Bytes Deflate(const std::vector<Bytes> &parts, int level, int strategy, int flush, int levelAfter = -2) {
    z_stream z = {};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    Bytes out(1 << 20);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (size_t p = 0; p < parts.size(); ++p) {
        if (p == 1 && levelAfter != -2 && deflateParams(&z, levelAfter, strategy) != Z_OK)
            throw std::runtime_error("deflateParams failed");
        z.next_in = const_cast<Bytef *>(parts[p].data());
        z.avail_in = static_cast<uInt>(parts[p].size());
        const int action = p + 1 == parts.size() ? Z_FINISH : flush;
        const int r = deflate(&z, action);
        if (r != (action == Z_FINISH ? Z_STREAM_END : Z_OK))
            throw std::runtime_error("deflate failed");
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes Bzip2(const Bytes &data, int blockSize) {
    unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    Bytes out(length);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &length,
                                 reinterpret_cast<char *>(const_cast<uint8_t *>(data.data())),
                                 static_cast<unsigned int>(data.size()), blockSize, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(length);
    return out;
}

// The Brotli stream libbrotli writes at this quality and window.
Bytes BrotliStream(const Bytes &data, int quality, int lgwin) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    Bytes stream(size);
    if (!BrotliEncoderCompress(quality, lgwin, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, stream.data()))
        throw std::runtime_error("BrotliEncoderCompress failed");
    stream.resize(size);
    return stream;
}

// A Brotli coder's unit: the 16-byte header, then the stream.
Bytes BrotliUnit(const Bytes &data, int quality, int lgwin) {
    const Bytes stream = BrotliStream(data, quality, lgwin);
    const size_t size = stream.size();
    const uint32_t c = static_cast<uint32_t>(size), h = static_cast<uint32_t>((data.size() + 65535) / 65536);
    Bytes out = {0x50, 0x2A, 0x4D, 0x18, 8, 0, 0, 0, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                 static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 24), 0x42, 0x52,
                 static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Deflate64 with matches beyond 32 KiB and longer than 258 bytes, from the
// test writer.
Bytes Deflate64(const Bytes &data, vesktest::DeflateBlockKind kind) {
    vesktest::DeflateWriter writer(true);
    writer.Block(vesktest::TokenizeForDeflate(data, true), kind, true);
    return writer.Finish();
}

Bytes Concat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A stream-coder input of the decoder target: the selector, the piece-size
// byte, the budget byte (1: the full budget), the output size, the property
// length byte, the properties and the coder's input.
Bytes CoderSeed(uint8_t selector, uint8_t pieces, size_t outputSize, const Bytes &properties, const Bytes &input,
                int shortId = -1) {
    Bytes out = {selector, pieces, 1, static_cast<uint8_t>(outputSize), static_cast<uint8_t>(outputSize >> 8),
                 static_cast<uint8_t>(outputSize >> 16)};
    if (shortId >= 0)
        out.push_back(static_cast<uint8_t>(shortId));
    // Below 0xC0 the coder's usual length; bit 0 selects a branch start offset.
    out.push_back(0xC0 | static_cast<uint8_t>(properties.size()));
    out.insert(out.end(), properties.begin(), properties.end());
    out.insert(out.end(), input.begin(), input.end());
    return out;
}

// data as libzstd writes it at level, with a checksum when asked, ending a
// block every flushEvery bytes (0: only where libzstd does).
Bytes Zstd(const Bytes &data, int level, bool checksum, size_t flushEvery) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    Bytes out(ZSTD_compressBound(data.size()) + data.size() / 8 + 64);
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const size_t step = flushEvery != 0 ? flushEvery : data.size();
    for (size_t at = 0; at < data.size() || at == 0;) {
        const size_t n = std::min(step, data.size() - at);
        ZSTD_inBuffer ib{data.data() + at, n, 0};
        at += n;
        const ZSTD_EndDirective mode = at == data.size() ? ZSTD_e_end : ZSTD_e_flush;
        size_t r;
        do
            r = ZSTD_compressStream2(cctx, &ob, &ib, mode);
        while (r != 0 && !ZSTD_isError(r));
        if (ZSTD_isError(r))
            throw std::runtime_error("zstd");
        if (mode == ZSTD_e_end)
            break;
    }
    ZSTD_freeCCtx(cctx);
    out.resize(ob.pos);
    return out;
}

Bytes Le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Words shaped like RISC-V code: JAL ra, AUIPC pairs, lone AUIPC, AUIPC x2,
// 16-bit and other instructions.
Bytes RiscVCode(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    auto word = [&](uint32_t w) {
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<uint8_t>(w >> (8 * k)));
    };
    while (b.size() < n) {
        const uint32_t r = rng(), reg = 1 + rng() % 31;
        switch (rng() % 6) {
        case 0: word(0xEF | (r & 0xFFFFF000u) | 0x80u); break;
        case 1:
            word(0x17 | reg << 7 | (r & 0xFFFFF000u));
            word(0x13 | reg << 15 | (rng() & 0xFFF07F80u));
            break;
        case 2: word(0x117 | (r & 0xFFFFF000u)); break;
        case 3: word(0x17 | reg << 7 | (r & 0xFFFFF000u)); break;
        case 4: b.push_back(static_cast<uint8_t>(r & 0xFC)); b.push_back(static_cast<uint8_t>(r >> 8)); break;
        default: word(r | 3); break;
        }
    }
    b.resize(n);
    return b;
}

void DecoderSeeds() {
    const Bytes text = Text(3000, 1), text2 = Text(1200, 2), noise = Noise(700, 3), runs = Runs(4000, 4);
    // LZMA2: one chunk; flushed parts (chunks that continue the state and
    // an uncompressed chunk for the noise); a 4 KiB dictionary.
    Write("decoder-seeds/lzma2-text", CoderSeed(3, 0x7A, text.size(), {Lzma2Property(1 << 16)},
                                                 Lzma2({text}, 1 << 16, 6, LZMA_RUN)));
    const Bytes mixed = Concat({text2, noise, text2});
    Write("decoder-seeds/lzma2-flushed-chunks", CoderSeed(3, 0x35, mixed.size(), {Lzma2Property(1 << 12)},
                                                           Lzma2({text2, noise, text2}, 1 << 12, 1, LZMA_SYNC_FLUSH)));
    Write("decoder-seeds/lzma2-runs-noise",
          CoderSeed(3, 0x00, text2.size() + runs.size() + noise.size(), {Lzma2Property(1 << 12)},
                    Lzma2({text2, runs, noise}, 1 << 12, 9, LZMA_SYNC_FLUSH)));
    // Deflate through zlib: stored, fixed, dynamic, with flushes and a level
    // change between blocks.
    Write("decoder-seeds/deflate-stored", CoderSeed(4, 0x48, mixed.size(), {}, Deflate({mixed}, 0, 0, Z_NO_FLUSH)));
    Write("decoder-seeds/deflate-fixed", CoderSeed(4, 0x93, text.size(), {}, Deflate({text}, 6, Z_FIXED, Z_NO_FLUSH)));
    Write("decoder-seeds/deflate-flushes", CoderSeed(4, 0x21, mixed.size(), {},
                                                      Deflate({text2, noise, text2}, 1, 0, Z_SYNC_FLUSH, 0)));
    Write("decoder-seeds/deflate-level9-full-flush", CoderSeed(4, 0xFF, mixed.size(), {},
                                                                Deflate({text2, runs, text2}, 9, 0, Z_FULL_FLUSH)));
    // Deflate64: a far repeat (beyond 32 KiB) and long matches.
    const Bytes far = Concat({noise, Bytes(40000, 'x'), noise});
    Write("decoder-seeds/deflate64-far", CoderSeed(5, 0x8C, far.size(), {},
                                                    Deflate64(far, vesktest::DeflateBlockKind::Dynamic)));
    Write("decoder-seeds/deflate64-fixed", CoderSeed(5, 0x11, runs.size(), {},
                                                      Deflate64(runs, vesktest::DeflateBlockKind::Fixed)));
    // BZip2: text, runs (zero runs, the run-length step), two streams.
    Write("decoder-seeds/bzip2-text", CoderSeed(6, 0x6B, text.size(), {}, Bzip2(text, 1)));
    Write("decoder-seeds/bzip2-runs", CoderSeed(6, 0x24, runs.size(), {}, Bzip2(runs, 9)));
    // Brotli: qualities 0 (uncompressed and simple meta-blocks), 5 and 11
    // (context modelling, block switches, dictionary words), two units.
    Write("decoder-seeds/brotli-q0-noise", CoderSeed(214, 0x5D, mixed.size(), {}, BrotliUnit(mixed, 0, 10)));
    Write("decoder-seeds/brotli-q5-text", CoderSeed(214, 0x93, text.size(), {}, BrotliUnit(text, 5, 16)));
    const Bytes code = X86Code(4000);  // not UTF-8: literals by the signed context mode
    Write("decoder-seeds/brotli-q11-binary", CoderSeed(214, 0x6C, code.size(), {}, BrotliUnit(code, 11, 16)));
    Write("decoder-seeds/brotli-q11-mixed", CoderSeed(214, 0x2A, mixed.size(), {}, BrotliUnit(mixed, 11, 12)));
    Write("decoder-seeds/brotli-two-units", CoderSeed(214, 0xF1, text2.size() + runs.size(), {},
                                                       Concat({BrotliUnit(text2, 9, 18), BrotliUnit(runs, 2, 10)})));
    Write("decoder-seeds/bzip2-two-streams", CoderSeed(6, 0xF0, text2.size() + runs.size(), {},
                                                        Concat({Bzip2(text2, 1), Bzip2(runs, 2)})));
    // The filters: x86 on machine code, the branch converters on code-like
    // words (start offset 0 and non-zero), Delta on a slow ramp.
    const Bytes x86 = X86Code(3000), branch = BranchCode(2048, 5);
    Write("decoder-seeds/filter-x86", CoderSeed(7, 0x5C, x86.size(), {}, Filtered(x86, LZMA_FILTER_X86, nullptr)));
    struct {
        const char *name;
        uint8_t selector;
        lzma_vli filter;
    } const kBranches[] = {{"powerpc", 8, LZMA_FILTER_POWERPC}, {"ia64", 9, LZMA_FILTER_IA64},
                           {"arm", 10, LZMA_FILTER_ARM},         {"armthumb", 11, LZMA_FILTER_ARMTHUMB},
                           {"sparc", 12, LZMA_FILTER_SPARC},     {"arm64", 13, LZMA_FILTER_ARM64}};
    for (const auto &b : kBranches) {
        Write(std::string("decoder-seeds/filter-") + b.name,
              CoderSeed(b.selector, 0x4A, branch.size(), {}, Filtered(branch, b.filter, nullptr)));
        lzma_options_bcj start = {};
        start.start_offset = 0x10000;
        Write(std::string("decoder-seeds/filter-") + b.name + "-start",
              CoderSeed(b.selector, 0x0E, branch.size(), Le32(start.start_offset), Filtered(branch, b.filter, &start)));
    }
    Bytes ramp(2000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint8_t>(i / 7 + (i % 3) * 40);
    lzma_options_delta delta = {};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 3;
    Write("decoder-seeds/filter-delta-3",
          CoderSeed(14, 0x3B, ramp.size(), {2}, Filtered(ramp, LZMA_FILTER_DELTA, &delta)));
    lzma_options_delta far256 = {};
    far256.type = LZMA_DELTA_TYPE_BYTE;
    far256.dist = 256;
    Write("decoder-seeds/filter-delta-256",
          CoderSeed(14, 0xC1, ramp.size(), {255}, Filtered(ramp, LZMA_FILTER_DELTA, &far256)));
    // LZMA through its stream coder: without and with the end marker.
    for (bool marker : {false, true}) {
        vesktest::LzmaOptions lzma;
        lzma.dictionarySize = 1 << 16;
        lzma.endMarker = marker;
        const uint8_t lclppb = static_cast<uint8_t>((lzma.pb * 5 + lzma.lp) * 9 + lzma.lc);
        Bytes properties = Le32(lzma.dictionarySize);
        properties.insert(properties.begin(), lclppb);
        Write(marker ? "decoder-seeds/lzma-coder-end-marker" : "decoder-seeds/lzma-coder-text",
              CoderSeed(16, marker ? 0x09 : 0x6C, mixed.size(), properties, vesktest::LzmaEncodeRaw(mixed, lzma)));
    }
    // PPMd from the tests' encoder: every kind of input, small memories that
    // restart the model, the highest order, one byte, nothing.
    struct {
        const char *name;
        uint32_t order, memory;
        Bytes data;
        uint8_t pieces;
    } const kPpmd[] = {{"ppmd-text", 6, 1 << 16, text, 0x5A},
                       {"ppmd-mixed-restarts", 2, 2048, Concat({text2, noise, runs}), 0x13},
                       {"ppmd-odd-memory", 16, 12345, mixed, 0xC7},
                       {"ppmd-order64", 64, 1 << 20, Concat({runs, text2}), 0x00},
                       {"ppmd-one-byte", 6, 1 << 24, Bytes{'A'}, 0x21},
                       {"ppmd-empty", 3, 4096, Bytes{}, 0x10}};
    for (const auto &p : kPpmd)
        Write(std::string("decoder-seeds/") + p.name,
              CoderSeed(238, p.pieces, p.data.size(), vesktest::PpmdProperties(p.order, p.memory),
                        vesktest::PpmdEncode(p.data, p.order, p.memory).stream));
    // LZ4 (selector 0xF0): the frame 7z writers store behind its size frame,
    // linked blocks with both checksums in small blocks, and a stored block.
    vesktest::Lz4Options lz4;
    Write("decoder-seeds/lz4-writer-frame", CoderSeed(0xF0, 0x6A, mixed.size(), {1, 9, 3, 0, 0},
                                                       vesktest::Lz4Encode(mixed, lz4)));
    lz4.linked = lz4.blockChecksum = true;
    lz4.sizeHint = false;
    lz4.frameSize = 1000;
    Write("decoder-seeds/lz4-linked-frames", CoderSeed(0xF0, 0x23, mixed.size(), {1, 9, 1, 0, 0},
                                                        vesktest::Lz4Encode(mixed, lz4)));
    Write("decoder-seeds/lz4-stored", CoderSeed(0xF0, 0x9B, noise.size(), {1, 9, 1, 0, 0},
                                                 vesktest::Lz4Encode(noise, lz4)));
    // RISC-V (0xF1) from the tests' encoder, SWAP2 and SWAP4 (0xF2, 0xF3).
    const Bytes riscv = RiscVCode(2000, 6);
    Write("decoder-seeds/filter-riscv", CoderSeed(0xF1, 0x4A, riscv.size(), {}, vesktest::RiscVEncode(riscv)));
    Write("decoder-seeds/filter-riscv-start", CoderSeed(0xF1, 0x0E, riscv.size(), Le32(0x1000),
                                                         vesktest::RiscVEncode(riscv, 0x1000)));
    Write("decoder-seeds/filter-swap2", CoderSeed(0xF2, 0x31, text2.size() + 1, {}, Concat({text2, {7}})));
    Write("decoder-seeds/filter-swap4", CoderSeed(0xF3, 0x13, text2.size() + 3, {}, Concat({text2, {7, 8, 9}})));
    // The short ids: x86 (04) and ARM (07).
    // ZSTD: one frame with a checksum; small blocks at level 19 (FSE tables,
    // repeat modes, treeless literals); the empty frame, a 12-byte size
    // frame and a frame, as multi-threaded writers store them.
    const Bytes zstdProps = {1, 5, 3, 0, 0};
    Write("decoder-seeds/zstd-text", CoderSeed(221, 0x7A, text.size(), zstdProps, Zstd(text, 3, true, 0)));
    Write("decoder-seeds/zstd-level19-blocks",
          CoderSeed(221, 0x35, mixed.size(), zstdProps, Zstd(mixed, 19, false, 700)));
    {
        const Bytes frame = Zstd(runs, 1, true, 0);
        Bytes shaped = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x48, 0x01, 0x00, 0x00, 0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0};
        const Bytes size = Le32(static_cast<uint32_t>(frame.size()));
        shaped.insert(shaped.end(), size.begin(), size.end());
        shaped.insert(shaped.end(), frame.begin(), frame.end());
        Write("decoder-seeds/zstd-skippable-runs", CoderSeed(221, 0x21, runs.size(), zstdProps, shaped));
    }
    Write("decoder-seeds/filter-short-x86",
          CoderSeed(15, 0x77, x86.size(), {}, Filtered(x86, LZMA_FILTER_X86, nullptr), 4));
    Write("decoder-seeds/filter-short-arm", CoderSeed(15, 0x2D, branch.size(), {},
                                                       Filtered(branch, LZMA_FILTER_ARM, nullptr), 7));
}

// The archive target steers its host with bytes 8 and 9 (the start-header
// CRC, which it recomputes): byte 8 with its low two bits clear forces
// spill mode, byte 9 bit 7 asks for entry details.
Bytes Steered(Bytes archive, bool spill) {
    archive[8] = spill ? 0x04 : 0x01;
    archive[9] = spill ? 0x81 : 0x01;
    return archive;
}

void ArchiveSeed(const std::string &name, vesktest::ArchiveBuilder &builder, bool alsoSpilled = true) {
    const Bytes archive = builder.Build();
    Write("seeds/" + name + ".7z", Steered(archive, false));
    if (alsoSpilled)
        Write("seeds/" + name + "-spill.7z", Steered(archive, true));
}

using vesktest::Coder;
using vesktest::File;
using vesktest::Folder;

void ArchiveSeeds() {
    const Bytes text = Text(2500, 11), text2 = Text(900, 12), x86 = X86Code(2500), branch = BranchCode(1024, 13);
    vesktest::Lzma2Options small;
    small.dictionarySize = 1 << 16;
    {
        // LZMA2, solid, with the header packed by LZMA2 too.
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Lzma2(small), {File::Regular("a.txt", text), File::Regular("b.txt", text2)});
        b.header().encodings = {Folder::Lzma2(small)};
        ArchiveSeed("lzma2-solid", b);
    }
    {
        // Every branch filter behind LZMA2, in long and short ids, one with
        // a start offset.
        vesktest::ArchiveBuilder b;
        const uint64_t kMethods[] = {hdr::kMethodPowerPc, hdr::kMethodIa64Short, hdr::kMethodArm,
                                     hdr::kMethodArmThumbShort, hdr::kMethodSparc, hdr::kMethodArm64};
        int n = 0;
        for (uint64_t m : kMethods) {
            const int f = b.AddFolder(Folder::Chain({Coder::Lzma2(small), Coder::Branch(m, n == 2 ? 0x400 : 0)}));
            b.Add(File::Regular("code" + std::to_string(n++), branch), f);
        }
        const int f = b.AddFolder(Folder::Chain({Coder::Lzma2(small), Coder::Branch(hdr::kMethodBcjShort)}));
        b.Add(File::Regular("x86", x86), f);
        ArchiveSeed("branch-filters-lzma2", b, false);
    }
    {
        vesktest::ArchiveBuilder b;
        Bytes ramp(1500);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = static_cast<uint8_t>(i * 3 / 5);
        b.AddSolid(Folder::Chain({Coder::Lzma2(small), Coder::Delta(4)}), {File::Regular("ramp", ramp)});
        b.AddSolid(Folder::Chain({Coder::Copy(), Coder::Delta(1)}), {File::Regular("stored-ramp", ramp)});
        ArchiveSeed("delta", b);
    }
    {
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Deflate(9)}), {File::Regular("a.txt", text), File::Regular("b.txt", text2)});
        b.AddSolid(Folder::Chain({Coder::Deflate(0)}), {File::Regular("stored.txt", text2)});
        ArchiveSeed("deflate", b);
    }
    {
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Bzip2(1)}),
                   {File::Regular("a.txt", text), File::Regular("runs", Runs(3000, 14))});
        ArchiveSeed("bzip2", b);
    }
    {
        // LZ4 alone and before RISC-V, SWAP2 and SWAP4 after LZMA2.
        vesktest::ArchiveBuilder b;
        vesktest::Lz4Options linked;
        linked.linked = true;
        b.AddSolid(Folder::Chain({Coder::Lz4()}), {File::Regular("a.txt", text), File::Regular("b.txt", text2)});
        b.AddSolid(Folder::Chain({Coder::Lz4(linked), Coder::RiscV()}), {File::Regular("riscv", RiscVCode(2000, 15))});
        b.AddSolid(Folder::Chain({Coder::Lzma2(), Coder::Swap(2)}), {File::Regular("swap2", text2)});
        b.AddSolid(Folder::Chain({Coder::Lzma2(), Coder::Swap(4)}), {File::Regular("swap4", text2)});
        ArchiveSeed("lz4-riscv-swap", b);
    }
    {
        // 7zAES before LZMA2 (data and header), and before Deflate and a
        // branch filter.
        vesktest::AesOptions aes;
        aes.cyclesPower = 4;
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Aes(aes), Coder::Lzma2(small)}), {File::Regular("secret.txt", text)});
        b.AddSolid(Folder::Chain({Coder::Aes(aes), Coder::Deflate(6), Coder::Branch(hdr::kMethodArm)}),
                   {File::Regular("secret.arm", branch)});
        b.header().encodings = {Folder::Chain({Coder::Aes(aes), Coder::Lzma2(small)})};
        ArchiveSeed("aes-lzma2", b);
    }
    {
        // BCJ2 with its three streams packed by LZMA2.
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Bcj2(Coder::Lzma2(small), Coder::Lzma2(small), Coder::Lzma2(small)),
                   {File::Regular("prog", x86), File::Regular("more", text2)});
        ArchiveSeed("bcj2-lzma2", b);
    }
    {
        // PPMd, the header packed with PPMd too (a small memory that
        // restarts its model).
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Ppmd(6, 1 << 16)}),
                   {File::Regular("a.txt", text), File::Regular("runs", Runs(2000, 15))});
        b.header().encodings = {Folder::Chain({Coder::Ppmd(4, 2048)})};
        ArchiveSeed("ppmd", b);
    }
    {
        // A folder of more than one 64 KiB transfer piece, so that the spill
        // copy-out loop turns more than once.
        vesktest::ArchiveBuilder b;
        Bytes big;
        for (int i = 0; i < 60; ++i)
            big.insert(big.end(), text.begin(), text.end());
        b.AddSolid(Folder::Lzma2(small), {File::Regular("big.txt", big), File::Regular("c.txt", text2)});
        ArchiveSeed("lzma2-large-folder", b);
    }
    {
        // LZMA2 of independent blocks, as multi-threaded encoders write it,
        // steered to decode on threads: beside a second folder of the same
        // kind, once whole and once with the larger folder streamed.
        vesktest::Lzma2Options blocks = small;
        blocks.blockSize = 4096;
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Lzma2(blocks), {File::Regular("a.txt", Text(20000, 15)), File::Regular("b.txt", text2)});
        b.AddSolid(Folder::Chain({Coder::Lzma2(blocks), Coder::Delta(2)}), {File::Regular("c.txt", Text(9000, 16))});
        Bytes archive = b.Build();
        archive[8] = 0x31;  // threads, 4 of them
        archive[9] = 0x01;
        Write("seeds/lzma2-blocks-threads.7z", archive);
        archive[8] = 0x51;  // threads (2), and sequential above 64 KiB
        Write("seeds/lzma2-blocks-threads-sequential.7z", archive);
    }
    {
        // A second handle on the first one's header extracts again, once
        // with the first handle still open and once after it was closed.
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Lzma2(small), {File::Regular("a.txt", text), File::Regular("b.txt", text2)});
        b.AddSolid(Folder::Copy(), {File::Regular("c.txt", text2)});
        b.header().encodings = {Folder::Lzma2(small)};
        Bytes archive = b.Build();
        archive[8] = 0x81;
        archive[9] = 0x81;  // with entry details
        Write("seeds/shared-header.7z", archive);
        archive[8] = 0x85;
        Write("seeds/shared-header-named-closed-first.7z", archive);
    }
}

// Seeds of the differential target (DifferentialFuzzer.cpp): byte 0 the
// row, the row's property bytes, the declared size for LZMA, the stream.
void DifferentialSeeds() {
    const Bytes text = Text(6000, 21), runs = Runs(5000, 22), noise = Noise(3000, 23);
    auto seed = [](const std::string &name, uint8_t row, const Bytes &props, const Bytes &declared,
                   const Bytes &stream) {
        Write("differential-seeds/" + name, Concat({{row}, props, declared, stream}));
    };
    auto size3 = [](size_t n) {
        return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16)};
    };
    for (bool marker : {false, true}) {
        vesktest::LzmaOptions o;
        o.endMarker = marker;
        Bytes props = {static_cast<uint8_t>((o.pb * 5 + o.lp) * 9 + o.lc)};
        const Bytes d = Le32(o.dictionarySize);
        props.insert(props.end(), d.begin(), d.end());
        seed(std::string("lzma-text") + (marker ? "-marker" : ""), 0, props, size3(text.size()),
             vesktest::LzmaEncodeRaw(text, o));
    }
    seed("lzma2-text", 1, {Lzma2Property(1 << 16)}, {}, Lzma2({text}, 1 << 16, 6, LZMA_RUN));
    seed("lzma2-runs-noise", 1, {Lzma2Property(1 << 16)}, {}, Lzma2({runs, noise}, 1 << 16, 2, LZMA_SYNC_FLUSH));
    seed("deflate-text", 2, {}, {}, Deflate({text}, 9, 0, Z_NO_FLUSH));
    seed("deflate-fixed-flushes", 2, {}, {}, Deflate({runs, noise}, 6, Z_FIXED, Z_SYNC_FLUSH));
    seed("bzip2-text", 3, {}, {}, Bzip2(text, 1));
    seed("bzip2-two-streams", 3, {}, {}, Concat({Bzip2(runs, 1), Bzip2(noise, 1)}));
    seed("x86-code", 4, {}, {}, X86Code(4000));
    const Bytes branch = BranchCode(4096, 24);
    for (uint8_t row = 5; row <= 10; ++row)
        seed("branch-" + std::to_string(row), row, {0, 0, 0, 0}, {}, branch);
    seed("delta-4", 11, {3}, {}, text);
    seed("brotli-two-units", 12, {}, {}, Concat({BrotliUnit(text, 9, 16), BrotliUnit(runs, 1, 10)}));
    seed("brotli-bare", 12, {}, {}, BrotliStream(Concat({text, noise}), 11, 18));
    seed("brotli-binary", 12, {}, {}, BrotliStream(X86Code(4000), 11, 16));
}

}  // namespace

// Inputs of the differential target's LZ4 row (14): the row, the flags
// byte, the block size code, then blocks (16-bit length, bit 15 for a
// stored block) that liblz4's block encoder made from text, and a stored
// block.
void Lz4DifferentialSeeds() {
    const Bytes text = Text(12000, 16);
    for (uint8_t flags : {0x00, 0x01, 0x03, 0x0F, 0x1C, 0x2D, 0xC4, 0x48}) {
        Bytes in = {14, flags, static_cast<uint8_t>(flags & 3)};
        for (size_t at = 0; at < text.size(); at += 5000) {
            const int n = static_cast<int>(std::min<size_t>(5000, text.size() - at));
            Bytes block(static_cast<size_t>(LZ4_compressBound(n)));
            const int m = LZ4_compress_default(reinterpret_cast<const char *>(text.data() + at),
                                               reinterpret_cast<char *>(block.data()), n,
                                               static_cast<int>(block.size()));
            in.push_back(static_cast<uint8_t>(m));
            in.push_back(static_cast<uint8_t>(m >> 8));
            in.insert(in.end(), block.begin(), block.begin() + m);
        }
        in.insert(in.end(), {20, 0x80});
        in.insert(in.end(), text.begin(), text.begin() + 20);
        char name[64];
        std::snprintf(name, sizeof name, "differential-seeds/lz4-flags-%02x", flags);
        Write(name, in);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz directory>\n", argv[0]);
        return 2;
    }
    gRoot = argv[1];
    try {
        DecoderSeeds();
        ArchiveSeeds();
        DifferentialSeeds();
        Lz4DifferentialSeeds();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
