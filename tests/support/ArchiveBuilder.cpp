// ArchiveBuilder.cpp -- the test archive writer.
//
// Build() encodes every folder (coders applied from the last in the chain to
// coder 0, so coder 0's output is the packed stream), writes the plain header
// from the folders and the file list, wraps it in as many encoding layers as
// asked, and puts the signature header in front. Every size and CRC in the
// result is computed from the bytes actually written, so an archive is
// correct by construction; tests that want it wrong damage it afterwards.
#include "ArchiveBuilder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Bcj2Encoder.h"
#include "Deflate64Encoder.h"
#include "PpmdEncoder.h"
#include "RiscVEncoder.h"

#if VESKRD_HAVE_ORACLES
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>
#endif

namespace vesktest {

// ---- Format primitives ------------------------------------------------------
namespace hdr {

namespace {
// Lookup table for the reflected CRC-32: entry i is what the register becomes after the eight bits
// of i are shifted out, so Crc32 can take a whole byte per step instead of a bit.
struct CrcTable {
    uint32_t entries[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            // 0u - (r & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is XORed in without a branch. For i = 0x80, seven shifts bring the bit
            // down to 1 and the eighth leaves 0xEDB88320 in entry 128.
            for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
            entries[i] = r;
        }
    }
};
}  // namespace

// The register is inverted on entry and again on return, so a result can be passed back as crc to
// continue over the next piece of data. Start with 0; for size 0 the value given comes back
// unchanged.
uint32_t Crc32(const uint8_t *data, size_t size, uint32_t crc) {
    // Built on the first call, then shared by later ones; C++ makes the initialization of a local
    // static thread-safe.
    static const CrcTable table;
    uint32_t r = ~crc;
    for (size_t i = 0; i < size; ++i) r = table.entries[(r ^ data[i]) & 0xFF] ^ (r >> 8);
    return ~r;
}

// Writes the shortest form of the format's variable-length number. For 0x1234, n = 0 fails (not
// below 128) and n = 1 fits (below 16384): the first byte is 0x80 | 0x12 = 0x92 and the one extra
// byte is 0x34.
void AppendNumber(Bytes &out, uint64_t value) {
    // n extra bytes hold the low 8n bits; the first byte has n leading one bits
    // and, below them, the bits of value above 8n (when n < 8).
    for (int n = 0; n < 8; ++n) {
        // With n extra bytes there are 7 * (n + 1) value bits, so 127 takes one byte and 128 takes
        // two (80 80). The largest shift is 56, which stays within the 64-bit type.
        if (value < (uint64_t(1) << (7 * (n + 1)))) {
            // The cast keeps the low eight bits of the shifted constant: n = 0 gives 0x00, n = 1
            // gives 0x80, n = 3 gives 0xE0.
            uint8_t high = uint8_t(0xFF00 >> n);  // n one bits at the top
            out.push_back(uint8_t(high | uint8_t(value >> (8 * n))));
            for (int i = 0; i < n; ++i) out.push_back(uint8_t(value >> (8 * i)));
            return;
        }
    }
    // Values of 2^56 and above have no room left in the first byte, so it is all ones and the full
    // eight bytes follow.
    out.push_back(0xFF);
    AppendLe64(out, value);
}

Bytes Number(uint64_t value) {
    Bytes out;
    AppendNumber(out, value);
    return out;
}

void AppendLe32(Bytes &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void AppendLe64(Bytes &out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Packs the bits from the highest bit of a byte downwards, so {1, 0, 1} becomes 0xA0. The unused
// low bits of the last byte are zero. The number of bits is not written; the reader has to know it
// from elsewhere in the header.
void AppendBitVector(Bytes &out, const std::vector<bool> &bits) {
    uint8_t current = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) current |= uint8_t(0x80 >> (i % 8));
        if (i % 8 == 7) {
            out.push_back(current);
            current = 0;
        }
    }
    // Full bytes were already written in the loop, so a length divisible by 8, including 0, adds
    // nothing here.
    if (bits.size() % 8 != 0) out.push_back(current);
}

// Short form for the common case: a single 1 says that every item is defined, and no bits follow.
// Otherwise a 0 comes first and then one bit per item. An empty vector counts as all defined and
// gives the single 1.
void AppendDefinedVector(Bytes &out, const std::vector<bool> &defined) {
    bool all = true;
    for (bool d : defined) all = all && d;
    if (all) {
        out.push_back(1);
        return;
    }
    out.push_back(0);
    AppendBitVector(out, defined);
}

// Gives the id with its most significant byte first and no leading zero bytes: 0x030101 becomes 03
// 01 01. Since n starts at 1, id 0 still yields one zero byte. The test n < 8 comes before the
// shift, which would otherwise reach 64.
Bytes MethodIdBytes(uint64_t methodId) {
    Bytes out;
    int n = 1;
    while (n < 8 && (methodId >> (8 * n)) != 0) ++n;
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(methodId >> (8 * i)));
    return out;
}

// Strict conversion: truncated sequences, stray continuation bytes, overlong forms, surrogates and
// values above 0x10FFFF throw std::logic_error. Tests that need units this would refuse set
// File::rawName, which WriteFilesInfo uses instead.
std::vector<uint16_t> Utf8ToUtf16(const std::string &text) {
    std::vector<uint16_t> units;
    size_t i = 0;
    // It throws, so the code after each bad() call may rely on the condition just checked.
    auto bad = [] { throw std::logic_error("Utf8ToUtf16: invalid UTF-8"); };
    while (i < text.size()) {
        uint8_t b = uint8_t(text[i]);
        uint32_t cp = 0;
        int extra = 0;
        if (b < 0x80) { cp = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
        else { bad(); }
        // The last continuation byte sits at i + extra and must lie inside the text; this is
        // checked before the loop below reads it.
        if (i + size_t(extra) >= text.size()) bad();
        for (int k = 1; k <= extra; ++k) {
            uint8_t c = uint8_t(text[i + k]);
            if ((c & 0xC0) != 0x80) bad();
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest code point that needs each length, indexed by the number of extra bytes. C0
        // 80 decodes to 0 with one extra byte, which is below 0x80, so the overlong form is
        // refused.
        static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) bad();
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction into a surrogate pair. U+1F600 becomes
            // 0xF600: the upper ten bits are 0x3D, giving D83D, and the lower ten are 0x200,
            // giving DE00.
            cp -= 0x10000;
            units.push_back(uint16_t(0xD800 + (cp >> 10)));
            units.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(uint16_t(cp));
        }
    }
    return units;
}

// Writes the low byte of each unit first. File names are stored with the two-byte zero terminator;
// PasswordBytes asks for none, since extra bytes would change the derived key.
Bytes Utf16Le(const std::vector<uint16_t> &units, bool terminator) {
    Bytes out;
    for (uint16_t u : units) {
        out.push_back(uint8_t(u));
        out.push_back(uint8_t(u >> 8));
    }
    if (terminator) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

}  // namespace hdr

using namespace hdr;

// ---- Oracle encoders --------------------------------------------------------
#if VESKRD_HAVE_ORACLES

namespace {

// The preset fills the whole structure, so it has to run before the fields taken from options are
// set, or it would overwrite them. It returns true on failure.
lzma_options_lzma LzmaEncoderOptions(const LzmaOptions &options) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, options.preset)) throw std::runtime_error("lzma_lzma_preset failed");
    opt.lc = options.lc;
    opt.lp = options.lp;
    opt.pb = options.pb;
    opt.dict_size = options.dictionarySize;
    opt.ext_flags = 0;  // LZMA1EXT: no end marker
    opt.ext_size_low = UINT32_MAX;
    opt.ext_size_high = UINT32_MAX;
    return opt;
}

// Drives an initialized liblzma stream, encoder or decoder alike, over the whole input. It takes
// over the stream: lzma_end is called both after success and before the throw on a liblzma error,
// so callers must not end it again. The first buffer size is only a guess and grows when needed.
Bytes RunLzma(lzma_stream &strm, const Bytes &input, const char *what) {
    Bytes out(input.size() + input.size() / 2 + 4096);
    strm.next_in = input.data();
    strm.avail_in = input.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    for (;;) {
        // The whole input is already in next_in, so LZMA_FINISH is right from the first call, and
        // liblzma wants the same action repeated until the stream ends. A stream that can make no
        // further progress comes back as an error and not as LZMA_OK, so the loop ends.
        lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) {
            lzma_end(&strm);
            throw std::runtime_error(std::string(what) + " failed: liblzma error " + std::to_string(ret));
        }
        // The buffer is full, so its old size is the number of bytes written. The resize may move
        // the memory, and next_out must be set again from the new start: 4096 full bytes become
        // 8192, with writing resumed at offset 4096.
        if (strm.avail_out == 0) {
            size_t used = out.size();
            out.resize(out.size() * 2);
            strm.next_out = out.data() + used;
            strm.avail_out = out.size() - used;
        }
    }
    // total_out counts the output across all growth steps, so it is the true length however often
    // the buffer was doubled.
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

}  // namespace

// Produces a bare LZMA stream without a header. The decoder therefore depends on Coder::Properties
// to store the same lc, lp, pb and dictionary size. The choice of filter id decides whether an end
// marker is written; the options are shared by both.
Bytes LzmaEncodeRaw(const Bytes &data, const LzmaOptions &options) {
    lzma_options_lzma opt = LzmaEncoderOptions(options);
    lzma_filter filters[2] = {
        {options.endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &opt},
        {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&strm, filters);
    if (ret != LZMA_OK) throw std::runtime_error("lzma_raw_encoder failed: " + std::to_string(ret));
    return RunLzma(strm, data, "LZMA encoding");
}

// Returns the x86-filtered bytes, as many as went in; a different count throws.
Bytes X86Filter(const Bytes &data) {
    // liblzma cannot end an encoder chain with the x86 filter, so the
    // filtered bytes are taken from an [x86, LZMA1] stream decoded by a plain
    // LZMA1 decoder.
    lzma_options_lzma opt;
    // The same options serve both chains, since the plain decoder must use the settings the
    // encoder used. Compression strength is of no interest because the packed bytes are thrown
    // away. Plain LZMA1 writes an end marker, which lets the decoder report the end of the stream.
    lzma_lzma_preset(&opt, 0);
    lzma_filter encodeChain[3] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream enc = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&enc, encodeChain) != LZMA_OK) throw std::runtime_error("x86 encoder setup failed");
    Bytes packed = RunLzma(enc, data, "x86 filtering");
    lzma_filter decodeChain[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream dec = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&dec, decodeChain) != LZMA_OK) throw std::runtime_error("LZMA1 decoder setup failed");
    Bytes filtered = RunLzma(dec, packed, "x86 filtered decode");
    if (filtered.size() != data.size()) throw std::runtime_error("x86 filter changed the size");
    return filtered;
}

namespace {

// The LZMA2 property byte whose dictionary is the smallest that holds size.
uint8_t Lzma2PropertyFor(uint32_t size) {
    // Sizes go up in steps of 2 and 3 times a power of two: b = 0 is 4096, b = 1 is 6144, b = 2 is
    // 8192. A size of 5000 gives 1, and 1 MiB gives 16. The largest step here, b = 39, is 3 << 30,
    // which still fits in 32 bits; larger sizes fall through to 40.
    for (uint32_t b = 0; b < 40; ++b)
        if (((2u | (b & 1)) << (b / 2 + 11)) >= size) return uint8_t(b);
    return 40;
}

// Runs data through an encoder chain [filter, LZMA2] and takes the filtered
// bytes back out with a plain LZMA2 decoder (liblzma cannot end a chain with
// a filter).
Bytes LiblzmaFilter(const Bytes &data, lzma_vli filter, void *options) {
    // Shared by encoder and decoder so that the two agree on the dictionary; the compressed form
    // in between is discarded.
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    lzma_filter encodeChain[3] = {{filter, options}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream enc = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&enc, encodeChain) != LZMA_OK) throw std::runtime_error("filter encoder setup failed");
    Bytes packed = RunLzma(enc, data, "filtering");
    lzma_filter decodeChain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream dec = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&dec, decodeChain) != LZMA_OK) throw std::runtime_error("LZMA2 decoder setup failed");
    Bytes filtered = RunLzma(dec, packed, "filtered decode");
    // Branch converters and Delta replace bytes in place, so a different length means that the
    // round trip failed.
    if (filtered.size() != data.size()) throw std::runtime_error("the filter changed the size");
    return filtered;
}

// Maps both the long and the short id of a converter to the one liblzma filter. Ids not listed
// throw, which Coder::Branch relies on to check its argument.
lzma_vli LiblzmaBranchFilter(uint64_t method) {
    switch (method) {
        case kMethodPowerPc: case kMethodPowerPcShort: return LZMA_FILTER_POWERPC;
        case kMethodIa64: case kMethodIa64Short: return LZMA_FILTER_IA64;
        case kMethodArm: case kMethodArmShort: return LZMA_FILTER_ARM;
        case kMethodArmThumb: case kMethodArmThumbShort: return LZMA_FILTER_ARMTHUMB;
        case kMethodSparc: case kMethodSparcShort: return LZMA_FILTER_SPARC;
        case kMethodArm64: return LZMA_FILTER_ARM64;
        case kMethodBcj: case kMethodBcjShort: return LZMA_FILTER_X86;
    }
    throw std::logic_error("not a branch converter the oracle has");
}

// Encodes to a raw LZMA2 stream. With a block size, data longer than one block is cut and encoded
// piece by piece by separate encoders, so that no block refers to data in an earlier one; the
// pieces are then joined into a single stream.
Bytes Lzma2EncodeRaw(const Bytes &data, const Lzma2Options &options) {
    if (options.blockSize != 0 && data.size() > options.blockSize) {
        Lzma2Options one = options;
        // Clearing the block size makes the recursive calls take the single-stream path below, so
        // the recursion is one level deep.
        one.blockSize = 0;
        Bytes out;
        for (size_t at = 0; at < data.size(); at += options.blockSize) {
            Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + options.blockSize)));
            Bytes block = Lzma2EncodeRaw(part, one);
            out.insert(out.end(), block.begin(), block.end() - 1);  // without its end byte
        }
        // One end byte closes the joined stream. Ten bytes with a block size of 4 give blocks of
        // 4, 4 and 2; each has lost its own end byte, which would have stopped a decoder early.
        out.push_back(0);
        return out;
    }
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, options.preset)) throw std::runtime_error("lzma_lzma_preset failed");
    // liblzma accepts no dictionary below 4096 bytes. Lzma2PropertyFor gives 0, meaning 4096, for
    // smaller sizes too, so the stored property still matches the stream.
    opt.dict_size = options.dictionarySize < 4096 ? 4096 : options.dictionarySize;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("LZMA2 encoder setup failed");
    return RunLzma(strm, data, "LZMA2 encoding");
}

// The negative window size makes zlib write raw deflate data, without its header and checksum,
// over a 32 KiB window.
Bytes DeflateRaw(const Bytes &data, int level, int strategy) {
    z_stream z = {};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2 failed");
    // deflateBound covers the worst case for these settings, so the single deflate call below has
    // room to finish, and anything but Z_STREAM_END counts as failure.
    Bytes out(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int r = deflate(&z, Z_FINISH);
    // The state is released before the result is checked, so the throw below does not leave it
    // allocated.
    deflateEnd(&z);
    if (r != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(z.total_out);
    return out;
}

// Brotli units: for each piece of unitSize bytes (all of it when 0), the
// 16-byte header (skippable-frame magic, 8, the stream's size, "BR", the
// piece's size in 64 KiB units) and the stream libbrotli writes.
Bytes BrotliUnits(const Bytes &data, int quality, int window, size_t unitSize) {
    Bytes out;
    size_t at = 0;
    // The body runs before the test, so empty input still gives one unit that holds an empty
    // Brotli stream.
    do {
        const size_t n = unitSize == 0 ? data.size() : std::min(unitSize, data.size() - at);
        // Goes in as the capacity of the buffer and comes back as the length written. The header
        // below stores that length, so the piece has to be compressed before its header is
        // appended.
        size_t size = BrotliEncoderMaxCompressedSize(n) + 16;
        Bytes stream(size);
        if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, n, data.data() + at, &size, stream.data()))
            throw std::runtime_error("BrotliEncoderCompress failed");
        const Bytes header = {0x50, 0x2A, 0x4D, 0x18, 8, 0, 0, 0};
        out.insert(out.end(), header.begin(), header.end());
        AppendLe32(out, uint32_t(size));
        // Rounded up: 65536 bytes give 1 and 65537 give 2. It is stored below in two bytes, low
        // byte first.
        const uint32_t hint = uint32_t((n + 65535) / 65536);
        out.insert(out.end(), {0x42, 0x52, uint8_t(hint), uint8_t(hint >> 8)});
        out.insert(out.end(), stream.begin(), stream.begin() + ptrdiff_t(size));
        at += n;
    } while (at < data.size());
    return out;
}

Bytes Bzip2Compress(const Bytes &data, int blockSize) {
    // The input size plus one percent plus 600 bytes is the output room libbzip2 asks for. The
    // call replaces length with the size it used, and the buffer is cut to that.
    unsigned int length = unsigned(data.size() + data.size() / 100 + 600);
    Bytes out(length);
    int r = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &length,
                                     const_cast<char *>(reinterpret_cast<const char *>(data.data())),
                                     unsigned(data.size()), blockSize, 0, 30);
    if (r != BZ_OK) throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(length);
    return out;
}

// libzstd's frame with the coder's level, checksum and window; a framed
// coder writes what multi-threaded 7z writers store: an empty frame, then a
// skippable frame with the size of the data frame, then that frame.
Bytes ZstdCompress(const Bytes &data, const Coder &coder) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, coder.zstdLevel);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, coder.zstdChecksum ? 1 : 0);
    if (coder.zstdWindowLog != 0) {
        // A window smaller than the data: no content size, so that the
        // frame keeps it.
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, coder.zstdWindowLog);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    }
    // The bound covers the worst case, so one compress call takes the whole input.
    Bytes frame(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
    // Freed before the error check, so a failed compression does not leak the context.
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2 failed");
    frame.resize(n);
    if (!coder.zstdFramed) return frame;
    // The first nine bytes are the empty frame. The other eight are the start of the skippable
    // frame, ending in its content length of 4; the size appended next is that content.
    Bytes out = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x48, 0x01, 0x00, 0x00, 0x50, 0x2A, 0x4D, 0x18, 0x04, 0x00, 0x00, 0x00};
    AppendLe32(out, uint32_t(n));
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Takes a pointer and a size so that Lz4Encode can hand over parts of its input without copying
// them.
Bytes Lz4Frame(const uint8_t *data, size_t size, const Lz4Options &o) {
    LZ4F_preferences_t prefs = {};
    prefs.frameInfo.blockSizeID = LZ4F_blockSizeID_t(o.blockSizeId);
    prefs.frameInfo.blockMode = o.linked ? LZ4F_blockLinked : LZ4F_blockIndependent;
    prefs.frameInfo.blockChecksumFlag = o.blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.frameInfo.contentChecksumFlag = o.contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    // liblz4 takes 0 to mean that no content size is stored, so for empty input the option makes
    // no difference.
    prefs.frameInfo.contentSize = o.contentSize ? size : 0;
    prefs.compressionLevel = o.level;
    // The bound depends on the preferences, such as the block size and the checksums, so it must
    // be asked for with the same ones that are passed to the compressor.
    Bytes out(LZ4F_compressFrameBound(size, &prefs));
    const size_t n = LZ4F_compressFrame(out.data(), out.size(), data, size, &prefs);
    if (LZ4F_isError(n)) throw std::runtime_error("LZ4F_compressFrame failed");
    out.resize(n);
    return out;
}

}  // namespace

// Cuts the data into frames of frameSize bytes, or writes one frame when that is 0, and joins
// them. As in BrotliUnits, empty input still produces one frame.
Bytes Lz4Encode(const Bytes &data, const Lz4Options &o) {
    Bytes out;
    size_t at = 0;
    do {
        const size_t n = o.frameSize == 0 ? data.size() : std::min(o.frameSize, data.size() - at);
        const Bytes frame = Lz4Frame(data.data() + at, n, o);
        // Puts a 12-byte skippable frame in front: magic, content length 4, then the size of the
        // data frame that follows. The frame is compressed beforehand because its size has to be
        // known here.
        if (o.sizeHint) {
            AppendLe32(out, 0x184D2A50);
            AppendLe32(out, 4);
            AppendLe32(out, uint32_t(frame.size()));
        }
        out.insert(out.end(), frame.begin(), frame.end());
        at += n;
    } while (at < data.size());
    return out;
}

// A raw password takes precedence and is used byte for byte, which lets tests use passwords that
// no valid text would produce. Otherwise the password is UTF-8 text, and invalid UTF-8 throws.
Bytes PasswordBytes(const AesOptions &options) {
    if (options.rawPassword) return *options.rawPassword;
    return Utf16Le(Utf8ToUtf16(options.password), false);
}

// Derives the key with one SHA-256 run over 2^cyclesPower repetitions of salt, password and round
// counter. It is a single long message, not a hash of hashes: a power of 19 means 524288
// repetitions before the digest is taken.
Bytes AesKey(const AesOptions &options) {
    Bytes key(32, 0);
    // The reader refuses powers above 24 before deriving anything; such
    // archives get a zero key instead of 2^25 or more rounds here.
    if (options.cyclesPower > 24) return key;
    Bytes password = PasswordBytes(options);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
    uint8_t counter[8] = {0};
    uint64_t rounds = uint64_t(1) << options.cyclesPower;
    for (uint64_t i = 0; i < rounds; ++i) {
        EVP_DigestUpdate(ctx, options.salt.data(), options.salt.size());
        EVP_DigestUpdate(ctx, password.data(), password.size());
        EVP_DigestUpdate(ctx, counter, 8);
        // Adds one to the little-endian counter. The loop goes on to the next byte only when the
        // current one wrapped to 0, so after round 255 byte 0 is 0 and byte 1 is 1. The work is
        // all in the condition; the body is meant to be empty.
        for (int k = 0; k < 8 && ++counter[k] == 0; ++k) {
        }
    }
    unsigned int length = 0;
    // A SHA-256 digest is 32 bytes, exactly the size key was given above.
    EVP_DigestFinal_ex(ctx, key.data(), &length);
    EVP_MD_CTX_free(ctx);
    return key;
}

// AES-256 in CBC mode. The result is a whole number of 16-byte blocks, so it can be longer than
// the data.
Bytes AesEncrypt(const Bytes &data, const AesOptions &options) {
    if (options.iv.size() > 16 || options.salt.size() > 16)
        throw std::logic_error("AES salt and IV hold at most 16 bytes");
    Bytes key = AesKey(options);
    // An IV shorter than 16 bytes is filled up with zeros. Coder::Properties stores just the bytes
    // given, so a reader must extend it in the same way.
    uint8_t iv[16] = {0};
    for (size_t i = 0; i < options.iv.size(); ++i) iv[i] = options.iv[i];
    Bytes padded = data;
    // Rounds up to a whole block with zeros: 17 bytes become 32, while 16 and 0 stay as they are.
    // OpenSSL's own padding is turned off below, so nothing in the stream marks the true length;
    // it comes from the unpack size that EncodeFolder records before encryption.
    padded.resize((data.size() + 15) / 16 * 16, 0);
    Bytes out(padded.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len1 = 0, len2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &len1, padded.data(), int(padded.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + len1, &len2) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("AES encryption failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(len1 + len2));
    return out;
}

Coder Coder::Lzma(const LzmaOptions &options) {
    Coder c;
    c.kind = Kind::Lzma;
    c.lzma = options;
    return c;
}

Coder Coder::Bcj() {
    Coder c;
    c.kind = Kind::Bcj;
    return c;
}

Coder Coder::Aes(const AesOptions &options) {
    Coder c;
    c.kind = Kind::Aes;
    c.aes = options;
    return c;
}

Coder Coder::Aes(const std::string &password) {
    AesOptions options;
    options.password = password;
    return Aes(options);
}

Coder Coder::Lzma2(const Lzma2Options &options) {
    Coder c;
    c.kind = Kind::Lzma2;
    c.lzma2 = options;
    return c;
}

// LiblzmaBranchFilter is called for its exception alone, so an id it does not know fails when the
// coder is made and not later during encoding. The id itself is kept as given, and a short id is
// therefore written to the header as a short id.
Coder Coder::Branch(uint64_t methodId, uint32_t startOffset) {
    (void)LiblzmaBranchFilter(methodId);
    Coder c;
    c.kind = Kind::Branch;
    c.branchMethod = methodId;
    c.branchStart = startOffset;
    return c;
}

// The range follows from the property byte, which holds the distance minus one: 1 is stored as 0
// and 256 as 255.
Coder Coder::Delta(uint32_t distance) {
    if (distance < 1 || distance > 256) throw std::logic_error("Delta distances are 1 to 256");
    Coder c;
    c.kind = Kind::Delta;
    c.deltaDistance = distance;
    return c;
}

Coder Coder::Deflate(int level, int strategy) {
    Coder c;
    c.kind = Kind::Deflate;
    c.deflateLevel = level;
    c.deflateStrategy = strategy;
    return c;
}

Coder Coder::Bzip2(int blockSize) {
    Coder c;
    c.kind = Kind::Bzip2;
    c.bzip2BlockSize = blockSize;
    return c;
}

// zstdWindowLog is not a parameter here and keeps its default; a test that wants a particular
// window sets the field on the returned coder.
Coder Coder::Zstd(int level, bool checksum, bool framed) {
    Coder c;
    c.kind = Kind::Zstd;
    c.zstdLevel = level;
    c.zstdChecksum = checksum;
    c.zstdFramed = framed;
    return c;
}

// A unitSize of 0 puts the whole input into one unit.
Coder Coder::Brotli(int quality, int window, size_t unitSize) {
    Coder c;
    c.kind = Kind::Brotli;
    c.brotliQuality = quality;
    c.brotliWindow = window;
    c.brotliUnit = unitSize;
    return c;
}

Coder Coder::Lz4(const Lz4Options &options) {
    Coder c;
    c.kind = Kind::Lz4;
    c.lz4 = options;
    return c;
}

Folder Folder::Lzma2(const Lzma2Options &options) { return Chain({Coder::Lzma2(options)}); }
Folder Folder::Lzma(const LzmaOptions &options) { return Chain({Coder::Lzma(options)}); }
// Coders are listed in decoding order, the one that reads the packed stream first. When the
// archive is written, the branch filter therefore runs before LZMA compresses.
Folder Folder::LzmaBcj(const LzmaOptions &options) { return Chain({Coder::Lzma(options), Coder::Bcj()}); }
Folder Folder::CopyBcj() { return Chain({Coder::Copy(), Coder::Bcj()}); }
// AES is first in the chain, so the data is compressed and then encrypted; a reader decrypts
// before it decompresses.
Folder Folder::AesLzma(const AesOptions &aes, const LzmaOptions &lzma) {
    return Chain({Coder::Aes(aes), Coder::Lzma(lzma)});
}
Folder Folder::AesAlone(const AesOptions &aes) { return Chain({Coder::Aes(aes)}); }

#endif  // VESKRD_HAVE_ORACLES

// ---- Coders and folders -----------------------------------------------------

Coder Coder::RiscV(uint32_t startOffset) {
    Coder c;
    c.kind = Kind::RiscV;
    c.branchStart = startOffset;
    return c;
}

Coder Coder::Swap(int width) {
    if (width != 2 && width != 4) throw std::logic_error("SWAP works on groups of 2 or 4 bytes");
    Coder c;
    c.kind = Kind::Swap;
    c.swapWidth = width;
    return c;
}

// The id that follows from the kind. WriteCoder uses it only when methodIdBytes is not set, so a
// test can store a different id without changing how the data is encoded.
uint64_t Coder::MethodId() const {
    switch (kind) {
        case Kind::Copy: return kMethodCopy;
        case Kind::Lzma: return kMethodLzma;
        case Kind::Bcj: return kMethodBcj;
        case Kind::Aes: return kMethodAes;
        case Kind::Lzma2: return kMethodLzma2;
        // A branch coder stands for several converters, so its id comes from the field that
        // Coder::Branch filled.
        case Kind::Branch: return branchMethod;
        case Kind::Delta: return kMethodDelta;
        case Kind::Deflate: return kMethodDeflate;
        case Kind::Bzip2: return kMethodBzip2;
        case Kind::Deflate64: return kMethodDeflate64;
        case Kind::Ppmd: return kMethodPpmd;
        case Kind::Zstd: return kMethodZstd;
        case Kind::Brotli: return kMethodBrotli;
        case Kind::Lz4: return kMethodLz4;
        case Kind::RiscV: return kMethodRiscV;
        case Kind::Swap: return swapWidth == 2 ? kMethodSwap2 : kMethodSwap4;
    }
    return 0;
}

// Builds the property bytes a decoder needs to undo EncodeWith, from the same fields that the
// encoding reads. Kinds without a case here return nothing, and WriteCoder then leaves out the
// property field.
Bytes Coder::Properties() const {
    if (propertiesOverride) return *propertiesOverride;
    Bytes props;
    if (kind == Kind::Lzma) {
        // Packs the three LZMA parameters into one byte: lc = 3, lp = 0 and pb = 2 give (2 * 5 +
        // 0) * 9 + 3 = 93, which is 0x5D.
        props.push_back(uint8_t((lzma.pb * 5 + lzma.lp) * 9 + lzma.lc));
        AppendLe32(props, lzma.dictionarySize);
    } else if (kind == Kind::Lzma2) {
#if VESKRD_HAVE_ORACLES
        props.push_back(Lzma2PropertyFor(lzma2.dictionarySize));
#endif
    } else if (kind == Kind::Branch || kind == Kind::RiscV) {
        // A start offset of 0 is left out altogether, so such a coder has no properties.
        if (branchStart != 0) AppendLe32(props, branchStart);
    } else if (kind == Kind::Lz4) {
        props = {1, 9, uint8_t(lz4.level), 0, 0};  // liblz4 1.9 and the level, as writers store them
    } else if (kind == Kind::Delta) {
        props.push_back(uint8_t(deltaDistance - 1));
    } else if (kind == Kind::Ppmd) {
        props = PpmdProperties(ppmdOrder, ppmdMemory);
    } else if (kind == Kind::Zstd) {
        props = {1, 5, uint8_t(zstdLevel), 0, 0};  // library version 1.5, the level
    } else if (kind == Kind::Brotli) {
        props = {1, 0, uint8_t(brotliQuality)};  // writer version 1.0, level
    } else if (kind == Kind::Aes) {
        size_t salt = aes.salt.size(), iv = aes.iv.size();
        // Each length is stored below as length minus one in four bits, which is why 16 is the
        // limit.
        if (salt > 16 || iv > 16) throw std::logic_error("AES salt and IV hold at most 16 bytes");
        // The low six bits hold the power; the top two bits say whether a salt and an IV are
        // present. A power of 19 with a 16-byte IV and no salt gives 0x13 | 0x40 = 0x53, followed
        // by the size byte 0x0F and the IV.
        uint8_t first = uint8_t(aes.cyclesPower & 0x3F);
        if (salt) first |= 0x80;
        if (iv) first |= 0x40;
        props.push_back(first);
        // With neither salt nor IV the properties end after the first byte.
        if (salt || iv) {
            props.push_back(uint8_t(((salt ? salt - 1 : 0) << 4) | (iv ? iv - 1 : 0)));
            props.insert(props.end(), aes.salt.begin(), aes.salt.end());
            props.insert(props.end(), aes.iv.begin(), aes.iv.end());
        }
    }
    return props;
}

Coder Coder::Ppmd(uint32_t order, uint32_t memorySize) {
    Coder c;
    c.kind = Kind::Ppmd;
    c.ppmdOrder = order;
    c.ppmdMemory = memorySize;
    return c;
}

Folder Folder::Chain(std::vector<Coder> coders) {
    Folder f;
    f.chain = std::move(coders);
    return f;
}

// bcj2 decides which encoding path EncodeFolder and WriteStreamsInfo take, so the linear chain is
// emptied and the three coders go into their own fields. They compress the main, call and jump
// streams; the range-coded stream is stored as it is.
Folder Folder::Bcj2(Coder main, Coder call, Coder jump) {
    Folder f;
    f.bcj2 = true;
    f.chain.clear();
    f.bcj2Main = std::move(main);
    f.bcj2Call = std::move(call);
    f.bcj2Jump = std::move(jump);
    return f;
}

File File::Regular(std::string name, Bytes data, std::optional<uint64_t> mtime) {
    File f;
    f.name = std::move(name);
    f.data = std::move(data);
    f.mtime = mtime;
    return f;
}

File File::Regular(std::string name, const std::string &text, std::optional<uint64_t> mtime) {
    return Regular(std::move(name), Bytes(text.begin(), text.end()), mtime);
}

// Makes an entry without packed data. It differs from a Regular file with empty data, which still
// has a stream and counts as one in its folder.
File File::Empty(std::string name, std::optional<uint64_t> mtime) {
    File f;
    f.name = std::move(name);
    f.hasStream = false;
    f.mtime = mtime;
    return f;
}

// Starts as an empty entry; the directory flag then makes WriteFilesInfo leave its empty-file bit
// at 0, which is how the two are told apart.
File File::Directory(std::string name, std::optional<uint64_t> mtime) {
    File f = Empty(std::move(name), mtime);
    f.isDirectory = true;
    return f;
}

namespace {

// Encodes the input of one coder into what the coder reads.
Bytes EncodeWith(const Coder &coder, const Bytes &decoded) {
    switch (coder.kind) {
        case Coder::Kind::Copy: return decoded;
        case Coder::Kind::Deflate64: {
            DeflateWriter writer(true);
            writer.Block(TokenizeForDeflate(decoded, true), DeflateBlockKind::Dynamic, true);
            return writer.Finish();
        }
        case Coder::Kind::Ppmd: return PpmdEncode(decoded, coder.ppmdOrder, coder.ppmdMemory).stream;
        case Coder::Kind::RiscV: return RiscVEncode(decoded, coder.branchStart);
        case Coder::Kind::Swap: {
            Bytes out = decoded;
            const size_t w = size_t(coder.swapWidth);
            // Reverses each full group of w bytes. A shorter rest at the end is left alone: with
            // width 2, 1 2 3 4 5 becomes 2 1 4 3 5. Swapping is its own inverse, so this serves as
            // the encoder.
            for (size_t i = 0; i + w <= out.size(); i += w) std::reverse(out.begin() + i, out.begin() + i + w);
            return out;
        }
#if VESKRD_HAVE_ORACLES
        case Coder::Kind::Lzma: return LzmaEncodeRaw(decoded, coder.lzma);
        case Coder::Kind::Bcj: return X86Filter(decoded);
        case Coder::Kind::Aes: return AesEncrypt(decoded, coder.aes);
        case Coder::Kind::Lzma2: return Lzma2EncodeRaw(decoded, coder.lzma2);
        case Coder::Kind::Branch: {
            // Only a pointer to this structure goes to LiblzmaFilter, so it has to live until that
            // call returns.
            lzma_options_bcj bcj = {};
            bcj.start_offset = coder.branchStart;
            return LiblzmaFilter(decoded, LiblzmaBranchFilter(coder.branchMethod), &bcj);
        }
        case Coder::Kind::Delta: {
            lzma_options_delta delta = {};
            delta.type = LZMA_DELTA_TYPE_BYTE;
            delta.dist = coder.deltaDistance;
            return LiblzmaFilter(decoded, LZMA_FILTER_DELTA, &delta);
        }
        case Coder::Kind::Deflate: return DeflateRaw(decoded, coder.deflateLevel, coder.deflateStrategy);
        case Coder::Kind::Bzip2: return Bzip2Compress(decoded, coder.bzip2BlockSize);
        case Coder::Kind::Zstd: return ZstdCompress(decoded, coder);
        case Coder::Kind::Brotli:
            return BrotliUnits(decoded, coder.brotliQuality, coder.brotliWindow, coder.brotliUnit);
        case Coder::Kind::Lz4: return Lz4Encode(decoded, coder.lz4);
#else
        default: throw std::logic_error("this coder needs the oracle libraries (VESKRD_HAVE_ORACLES)");
#endif
    }
    return decoded;
}

// Writes one coder record: a flag byte, the id, the stream counts if needed and the properties if
// present. The low four bits of the flag byte are the id length, 0x10 marks explicit stream counts
// and 0x20 marks properties, so a three-byte id with properties begins with 0x23.
void WriteCoder(Bytes &out, const Coder &coder, uint32_t inStreams, uint32_t outStreams) {
    Bytes id = coder.methodIdBytes ? *coder.methodIdBytes : MethodIdBytes(coder.MethodId());
    Bytes props = coder.Properties();
    // An override that is present but empty still sets the flag and writes a size of 0, which is a
    // different record from one without properties.
    bool hasProps = coder.propertiesOverride || !props.empty();
    // One stream in and one out is the implied default; in this file BCJ2, with four inputs, is
    // what needs the counts.
    bool complex = inStreams != 1 || outStreams != 1;
    if (id.size() > 15) throw std::logic_error("a method id has at most 15 bytes");
    out.push_back(uint8_t(id.size() | (complex ? 0x10 : 0) | (hasProps ? 0x20 : 0)));
    out.insert(out.end(), id.begin(), id.end());
    if (complex) {
        AppendNumber(out, inStreams);
        AppendNumber(out, outStreams);
    }
    if (hasProps) {
        AppendNumber(out, props.size());
        out.insert(out.end(), props.begin(), props.end());
    }
}

// The stated size can be made to differ from the number of bytes that follow, which lets a test
// write a property whose size field does not match its data.
void WriteRaw(Bytes &out, const RawProperty &p) {
    AppendNumber(out, p.id);
    AppendNumber(out, p.sizeOverride ? *p.sizeOverride : p.data.size());
    out.insert(out.end(), p.data.begin(), p.data.end());
}

}  // namespace

// Encodes the data of one folder and collects what the header must say about it: the CRC of the
// unpacked data, the output size of each coder and the packed streams. The order of both lists has
// to match the order in which WriteStreamsInfo lists coders and packed streams.
ArchiveBuilder::EncodedFolder ArchiveBuilder::EncodeFolder(const Folder &folder, const Bytes &unpacked) {
    EncodedFolder e;
    e.unpackCrc = Crc32(unpacked);
    if (folder.bcj2) {
        Bcj2Streams s = Bcj2Encode(unpacked.data(), unpacked.size(), folder.bcj2ConvertMask);
        // Sizes in the order in which WriteStreamsInfo writes the coders: jump, call, main, then
        // BCJ2 itself, whose output is the whole folder.
        e.unpackSizes = {s.jump.size(), s.call.size(), s.main.size(), unpacked.size()};
        // Packed streams in the order main, range coder, call, jump; the index list 2, 6, 1, 0 in
        // WriteStreamsInfo depends on it.
        e.packed = {EncodeWith(folder.bcj2Main, s.main), s.rangeCoded, EncodeWith(folder.bcj2Call, s.call),
                    EncodeWith(folder.bcj2Jump, s.jump)};
        return e;
    }
    if (folder.chain.empty()) throw std::logic_error("a folder needs at least one coder");
    size_t n = folder.chain.size();
    e.unpackSizes.resize(n);
    Bytes current = unpacked;
    // Runs from the last coder down to coder 0, noting the size before each step, since that is
    // what the coder yields when decoding. For [AES, LZMA] and 1000 bytes that LZMA packs into
    // 300, the sizes are {300, 1000} and the packed stream is 304 bytes long.
    for (size_t i = n; i-- > 0;) {
        e.unpackSizes[i] = current.size();
        current = EncodeWith(folder.chain[i], current);
    }
    // The tail is added after all sizes were noted, so it counts in the packed size and packed CRC
    // but in no coder's output size.
    current.insert(current.end(), folder.packedTail.begin(), folder.packedTail.end());
    e.packed.push_back(std::move(current));
    return e;
}

// Joins the data of the files folder by folder, in list order, and encodes each folder. Files are
// checked here and not in Add, so a bad folder index shows up when the archive is built.
void ArchiveBuilder::EncodeAll(std::vector<EncodedFolder> &out) const {
    std::vector<Bytes> unpacked(folders_.size());
    std::vector<size_t> counts(folders_.size(), 0);
    int last = -1;
    for (const File &f : files_) {
        if (!f.hasStream) continue;
        if (f.folder < 0 || size_t(f.folder) >= folders_.size())
            throw std::logic_error("file '" + f.name + "' has a stream but no folder");
        // The header does not store which folder a file belongs to; a reader hands out streams in
        // file order. Folder numbers that went down would give files the wrong data.
        if (f.folder < last)
            throw std::logic_error("files with streams must be listed folder by folder (file '" + f.name + "')");
        last = f.folder;
        unpacked[f.folder].insert(unpacked[f.folder].end(), f.data.begin(), f.data.end());
        ++counts[f.folder];
    }
    out.clear();
    for (size_t i = 0; i < folders_.size(); ++i) {
        // No file has a stream in this folder, so its content is the data set on the folder
        // itself. A file whose stream is empty still counts and keeps this from applying.
        if (counts[i] == 0) unpacked[i] = folders_[i].dataWithoutFiles;
        out.push_back(EncodeFolder(folders_[i], unpacked[i]));
    }
}

int ArchiveBuilder::AddFolder(Folder folder) {
    folders_.push_back(std::move(folder));
    return int(folders_.size() - 1);
}

// A file with a stream and a negative folder number gets a new Copy folder of its own. For a file
// without a stream the folder argument is ignored and no folder is made.
ArchiveBuilder &ArchiveBuilder::Add(File file, int folder) {
    if (file.hasStream) {
        if (folder < 0) folder = AddFolder(Folder::Copy());
        file.folder = folder;
    }
    files_.push_back(std::move(file));
    return *this;
}

// Puts all the files into one new folder, so that their data is encoded as one stream. Add is
// given the index explicitly and thus creates no further folders.
int ArchiveBuilder::AddSolid(Folder folder, std::vector<File> files) {
    int index = AddFolder(std::move(folder));
    for (File &f : files) Add(std::move(f), index);
    return index;
}

// Several properties for the same place are kept and written in the order in which they were
// added.
void ArchiveBuilder::AddProperty(Place place, RawProperty property) {
    extras_[place].push_back(std::move(property));
}

void ArchiveBuilder::Extras(Bytes &out, Place place, bool main) const {
    // Streams info for a header-encoding layer passes false, so the extra properties appear in the
    // main header alone.
    if (!main) return;
    auto it = extras_.find(place);
    if (it == extras_.end()) return;
    for (const RawProperty &p : it->second) WriteRaw(out, p);
}

// Streams info of main folders (main = true, with substreams from the file
// list and the extra properties) or of one header-encoding folder.
void ArchiveBuilder::WriteStreamsInfo(Bytes &out, uint64_t packPos, const std::vector<Folder> &folders,
                                      const std::vector<EncodedFolder> &encoded, bool main) const {
    // Flattens the packed streams of all folders into one list. It holds pointers into encoded, so
    // the data is not copied.
    std::vector<const Bytes *> packed;
    for (const EncodedFolder &e : encoded)
        for (const Bytes &p : e.packed) packed.push_back(&p);

    out.push_back(kPackInfo);
    // The position counts from the end of the 32-byte signature header, not from the start of the
    // archive.
    AppendNumber(out, packPos);
    AppendNumber(out, packed.size());
    Extras(out, Place::PackInfoBeforeSize, main);
    out.push_back(kSize);
    for (const Bytes *p : packed) AppendNumber(out, p->size());
    if (header_.packCrcs) {
        out.push_back(kCRC);
        // The same short form AppendDefinedVector writes when all are defined; here every packed
        // stream has a CRC.
        out.push_back(1);
        for (const Bytes *p : packed) AppendLe32(out, Crc32(*p));
    }
    Extras(out, Place::PackInfoEnd, main);
    out.push_back(kEnd);

    out.push_back(kUnPackInfo);
    Extras(out, Place::UnpackInfoBeforeFolder, main);
    out.push_back(kFolder);
    AppendNumber(out, folders.size());
    out.push_back(0);  // external
    for (const Folder &folder : folders) {
        if (folder.bcj2) {
            AppendNumber(out, 4);
            WriteCoder(out, folder.bcj2Jump, 1, 1);
            WriteCoder(out, folder.bcj2Call, 1, 1);
            WriteCoder(out, folder.bcj2Main, 1, 1);
            // Only the id is set. The coder has no kind of its own, as EncodeFolder does the BCJ2
            // split itself.
            Coder bcj2;
            bcj2.methodIdBytes = MethodIdBytes(kMethodBcj2);
            WriteCoder(out, bcj2, 4, 1);
            // Input streams are numbered across the coders: jump reads 0, call 1, main 2 and BCJ2
            // reads 3 to 6. The pairs feed output 0 (jump) to input 5, output 1 (call) to input 4
            // and output 2 (main) to input 3.
            for (auto [in, outIndex] : {std::pair{5, 0}, std::pair{4, 1}, std::pair{3, 2}}) {
                AppendNumber(out, in);
                AppendNumber(out, outIndex);
            }
            // The inputs left unbound, which read packed streams 0 to 3 in this order: main's
            // input 2, the range coder's input 6, call's input 1 and jump's input 0.
            for (int index : {2, 6, 1, 0}) AppendNumber(out, index);
        } else {
            AppendNumber(out, folder.chain.size());
            for (const Coder &c : folder.chain) WriteCoder(out, c, 1, 1);
            // Input i reads the output of coder i - 1. That leaves input 0 as the single unbound
            // one, so there is one packed stream and no index list is written for it.
            for (size_t i = 1; i < folder.chain.size(); ++i) {
                AppendNumber(out, i);
                AppendNumber(out, i - 1);
            }
        }
    }
    Extras(out, Place::UnpackInfoBeforeSizes, main);
    out.push_back(kCodersUnPackSize);
    for (const EncodedFolder &e : encoded)
        for (uint64_t size : e.unpackSizes) AppendNumber(out, size);
    std::vector<bool> crcDefined;
    bool anyCrc = false;
    // One flag per folder. When no folder stores a CRC the whole CRC field is left out, not
    // written with all bits clear.
    for (const Folder &folder : folders) {
        crcDefined.push_back(folder.storeUnpackCrc);
        anyCrc = anyCrc || folder.storeUnpackCrc;
    }
    if (anyCrc) {
        out.push_back(kCRC);
        AppendDefinedVector(out, crcDefined);
        for (size_t i = 0; i < folders.size(); ++i)
            if (folders[i].storeUnpackCrc) AppendLe32(out, encoded[i].unpackCrc);
    }
    Extras(out, Place::UnpackInfoEnd, main);
    out.push_back(kEnd);

    // A header layer has one folder with one stream, so it needs no division into files.
    if (main) WriteSubStreams(out);
    out.push_back(kEnd);
}

// Describes how each folder's output is divided among its files. Fields a reader can work out for
// itself are left out, so the first loop finds out which ones are needed.
void ArchiveBuilder::WriteSubStreams(Bytes &out) const {
    std::vector<std::vector<const File *>> perFolder(folders_.size());
    for (const File &f : files_)
        if (f.hasStream) perFolder[f.folder].push_back(&f);

    bool counts = false, sizes = false;
    std::vector<bool> defined;
    std::vector<uint32_t> crcs;
    for (size_t i = 0; i < folders_.size(); ++i) {
        size_t n = perFolder[i].size();
        // The default is one file per folder; a folder with none or with several makes the counts
        // necessary for all folders.
        counts = counts || n != 1;
        sizes = sizes || n >= 2;
        // Skipped files get no entry in the digest list at all, not even an undefined one; the
        // list must have as many items as a reader expects.
        if (n == 1 && folders_[i].storeUnpackCrc) continue;  // the folder CRC stands for the file
        for (const File *f : perFolder[i]) {
            defined.push_back(f->storeCrc);
            crcs.push_back(Crc32(f->data));
        }
    }
    bool anyDigest = false;
    for (bool d : defined) anyDigest = anyDigest || d;
    if (!header_.subStreamsInfo) return;

    out.push_back(kSubStreamsInfo);
    Extras(out, Place::SubStreamsStart, true);
    if (counts) {
        out.push_back(kNumUnPackStream);
        for (const auto &list : perFolder) AppendNumber(out, list.size());
    }
    if (sizes) {
        out.push_back(kSize);
        // The last size in a folder is not stored, as it is the remainder: files of 10, 20 and 30
        // bytes write 10 and 20, and the folder's 60 gives the rest. Comparing k + 1 with the size
        // also works for an empty list, where size() - 1 would wrap around.
        for (const auto &list : perFolder)
            for (size_t k = 0; k + 1 < list.size(); ++k) AppendNumber(out, list[k]->data.size());
    }
    if (anyDigest) {
        out.push_back(kCRC);
        AppendDefinedVector(out, defined);
        for (size_t k = 0; k < crcs.size(); ++k)
            if (defined[k]) AppendLe32(out, crcs[k]);
    }
    Extras(out, Place::SubStreamsEnd, true);
    out.push_back(kEnd);
}

// Writes the file list as separate properties, each covering all files, and not as one record per
// file. A property with nothing to say is left out.
void ArchiveBuilder::WriteFilesInfo(Bytes &out) const {
    out.push_back(kFilesInfo);
    AppendNumber(out, files_.size());
    Extras(out, Place::FilesInfoStart, true);

    // Every property has its size in front, so the body must be complete before it is written;
    // hence the temporary buffers below.
    auto property = [&out](uint8_t id, const Bytes &body) {
        out.push_back(id);
        AppendNumber(out, body.size());
        out.insert(out.end(), body.begin(), body.end());
    };

    // The two vectors differ in length: emptyStream has a bit for every file, emptyFile just for
    // those without a stream. For a regular file, a directory and an empty file they are 0 1 1
    // (0x60) and 0 1 (0x40).
    std::vector<bool> emptyStream, emptyFile;
    bool anyEmptyStream = false, anyEmptyFile = false;
    for (const File &f : files_) {
        emptyStream.push_back(!f.hasStream);
        if (!f.hasStream) {
            anyEmptyStream = true;
            emptyFile.push_back(!f.isDirectory);
            anyEmptyFile = anyEmptyFile || !f.isDirectory;
        }
    }
    // This property must come before the empty-file and anti bits, since a reader learns from it
    // how many of those bits there are.
    if (anyEmptyStream) {
        Bytes body;
        AppendBitVector(body, emptyStream);
        property(kEmptyStream, body);
    }
    if (anyEmptyFile) {
        Bytes body;
        AppendBitVector(body, emptyFile);
        property(kEmptyFile, body);
    }
    std::vector<bool> anti;
    bool anyAnti = false;
    for (const File &f : files_)
        if (!f.hasStream) {
            // Like emptyFile, this has one bit for each entry without a stream; the anti flag of a
            // file with a stream is not looked at.
            anti.push_back(f.anti);
            anyAnti = anyAnti || f.anti;
        }
    if (anyAnti) {
        Bytes body;
        AppendBitVector(body, anti);
        property(kAnti, body);
    }
    if (header_.names) {
        Bytes body{0};  // external
        for (const File &f : files_) {
            // A raw name is written unit for unit, without the checks in Utf8ToUtf16. The zero
            // terminator is what separates one name from the next.
            Bytes name = Utf16Le(f.rawName ? *f.rawName : Utf8ToUtf16(f.name), true);
            body.insert(body.end(), name.begin(), name.end());
        }
        property(kName, body);
    }
    // Writes one kind of timestamp, picked by a pointer to member. All files get a defined bit,
    // but only those with a value get the eight bytes, so the two parts must go through the files
    // in the same order. If no file has a value, nothing is written.
    auto times = [&](uint8_t id, std::optional<uint64_t> File::*field) {
        std::vector<bool> defined;
        bool any = false;
        for (const File &f : files_) {
            defined.push_back((f.*field).has_value());
            any = any || (f.*field).has_value();
        }
        if (!any) return;
        Bytes body;
        AppendDefinedVector(body, defined);
        body.push_back(0);  // external
        for (const File &f : files_)
            if (f.*field) AppendLe64(body, *(f.*field));
        property(id, body);
    };
    times(kCTime, &File::ctime);
    times(kATime, &File::atime);
    std::vector<bool> timeDefined, attrDefined;
    bool anyTime = false, anyAttr = false;
    for (const File &f : files_) {
        timeDefined.push_back(f.mtime.has_value());
        anyTime = anyTime || f.mtime.has_value();
        attrDefined.push_back(f.attributes.has_value());
        anyAttr = anyAttr || f.attributes.has_value();
    }
    // Modification times have a switch in the header options, so they can be left out even when
    // files carry them; creation and access times have none.
    if (header_.mtimes && anyTime) {
        Bytes body;
        AppendDefinedVector(body, timeDefined);
        body.push_back(0);  // external
        for (const File &f : files_)
            if (f.mtime) AppendLe64(body, *f.mtime);
        property(kMTime, body);
    }
    if (anyAttr) {
        Bytes body;
        AppendDefinedVector(body, attrDefined);
        body.push_back(0);  // external
        for (const File &f : files_)
            if (f.attributes) AppendLe32(body, *f.attributes);
        property(kWinAttributes, body);
    }
    Extras(out, Place::FilesInfoEnd, true);
    out.push_back(kEnd);
}

// Puts the header together from its optional sections. With no folders and no files the result is
// just the header id followed by the end id.
Bytes ArchiveBuilder::MakePlainHeader(const std::vector<EncodedFolder> &encoded) const {
    Bytes out{kHeader};
    if (header_.archiveProperties) {
        out.push_back(kArchiveProperties);
        for (const RawProperty &p : *header_.archiveProperties) WriteRaw(out, p);
        out.push_back(kEnd);
    }
    // Without folders there are no streams to describe, as in an archive that holds only
    // directories and empty files.
    if (!folders_.empty()) {
        out.push_back(kMainStreamsInfo);
        // Pack position 0 holds because Build places the folders' packed streams first, ahead of
        // those of encoded headers.
        WriteStreamsInfo(out, 0, folders_, encoded, true);
    }
    if (header_.filesInfo && !files_.empty()) WriteFilesInfo(out);
    out.push_back(kEnd);
    return out;
}

// Gives the header before any encoding layer. An override is returned as it is, without encoding
// the folders; otherwise everything is encoded anew on each call. layout_ is left alone.
Bytes ArchiveBuilder::PlainHeader() {
    if (plainOverride_) return *plainOverride_;
    std::vector<EncodedFolder> encoded;
    EncodeAll(encoded);
    return MakePlainHeader(encoded);
}

// The folders' packed streams in the order Build writes them, without the streams that header
// encoding adds.
Bytes ArchiveBuilder::PackedData() {
    std::vector<EncodedFolder> encoded;
    EncodeAll(encoded);
    Bytes out;
    for (const EncodedFolder &e : encoded)
        for (const Bytes &p : e.packed) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes ArchiveBuilder::Build() {
    std::vector<EncodedFolder> encoded;
    EncodeAll(encoded);
    // Cleared first, so that a second Build does not add its offsets to those of the first.
    layout_ = Layout{};
    Bytes data;
    for (const EncodedFolder &e : encoded)
        for (const Bytes &p : e.packed) {
            // Layout offsets count from the start of the archive, hence the 32 bytes of the
            // signature header; 100 bytes of earlier data give offset 132.
            layout_.packStreamOffsets.push_back(32 + data.size());
            layout_.packStreamSizes.push_back(p.size());
            data.insert(data.end(), p.begin(), p.end());
        }
    // An override replaces the header bytes alone; the folders are still encoded and stored, and
    // the layers below apply to it as well.
    Bytes headerBytes = plainOverride_ ? *plainOverride_ : MakePlainHeader(encoded);
    // Each layer packs the current header, appends the result to the data and replaces the header
    // with a small one that describes it. The first layer listed is thus the innermost, and a
    // reader undoes the last one first. With no layers the plain header is stored directly.
    for (const HeaderEncoding &layer : header_.encodings) {
        // Taken before the packed header is appended, because it has to point at where that stream
        // begins.
        uint64_t packPos = data.size();
        std::vector<EncodedFolder> one{EncodeFolder(layer, headerBytes)};
        for (const Bytes &p : one[0].packed) {
            layout_.headerStreamOffsets.push_back(32 + data.size());
            layout_.headerStreamSizes.push_back(p.size());
            data.insert(data.end(), p.begin(), p.end());
        }
        Bytes next{kEncodedHeader};
        WriteStreamsInfo(next, packPos, {layer}, one, false);
        headerBytes = std::move(next);
    }
    layout_.nextHeaderOffset = 32 + data.size();
    layout_.nextHeaderSize = headerBytes.size();
    return WrapHeader(data, headerBytes, header_.majorVersion, header_.minorVersion);
}

// ---- Archive-level helpers --------------------------------------------------

namespace {
// Goes from the highest byte down, so each step moves the bytes already read up by eight bits. The
// caller makes sure that eight bytes exist at the position.
uint64_t LoadLe64(const Bytes &b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}
void StoreLe32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

// Recomputes the CRC at byte 8 over bytes 12 to 31, which hold the next header's offset, size and
// CRC. Call it after those fields were changed.
void FixStartHeaderCrc(Bytes &archive) {
    if (archive.size() < 32) throw std::logic_error("FixStartHeaderCrc: fewer than 32 bytes");
    StoreLe32(archive, 8, Crc32(archive.data() + 12, 20));
}

// For tests that edit the header inside a finished archive and want both checksums to match again.
void FixNextHeaderCrc(Bytes &archive) {
    if (archive.size() < 32) throw std::logic_error("FixNextHeaderCrc: fewer than 32 bytes");
    uint64_t offset = LoadLe64(archive, 12), size = LoadLe64(archive, 20);
    // Written with subtractions because offset + size could wrap around for large values. The
    // first test guarantees that the second subtraction does not go below zero.
    if (offset > archive.size() - 32 || size > archive.size() - 32 - offset)
        throw std::logic_error("FixNextHeaderCrc: the next header lies outside the archive");
    StoreLe32(archive, 28, Crc32(archive.data() + 32 + offset, size_t(size)));
    // Has to come last: the CRC just stored at byte 28 lies inside the range that the start header
    // CRC covers.
    FixStartHeaderCrc(archive);
}

// Joins the signature header, the packed data and the header. The first 12 bytes end in four zeros
// that hold the place of the start header CRC. The header's offset is the size of the packed data,
// as it counts from byte 32.
Bytes WrapHeader(const Bytes &packedData, const Bytes &headerBytes, uint8_t majorVersion, uint8_t minorVersion) {
    Bytes out{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, majorVersion, minorVersion, 0, 0, 0, 0};
    AppendLe64(out, packedData.size());
    AppendLe64(out, headerBytes.size());
    AppendLe32(out, Crc32(headerBytes));
    // At this point out is exactly the 32 bytes of the signature header (12 + 8 + 8 + 4), so all
    // the fields the CRC covers are in place.
    FixStartHeaderCrc(out);
    out.insert(out.end(), packedData.begin(), packedData.end());
    out.insert(out.end(), headerBytes.begin(), headerBytes.end());
    return out;
}

}  // namespace vesktest
