// Sanity checks of the test archive writer against the oracle libraries:
// zlib for every CRC, liblzma for LZMA and x86 streams, OpenSSL for 7zAES.
// The plug-in is not involved; these tests make sure that what the other
// suites feed the reader is what they think it is.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "ArchiveBuilder.h"
#include "Bcj2Encoder.h"

using namespace vesktest;

namespace {

// Starts from 0, zlib's initial value, which is also the CRC of empty input.
uint32_t ZCrc(const uint8_t *p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }
uint32_t ZCrc(const Bytes &b) { return ZCrc(b.data(), b.size()); }

// Walks from the highest byte down, so the byte at `at` ends up lowest. There is no bounds check:
// at + 8 must lie within b.
uint64_t Le64(const Bytes &b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}
uint32_t Le32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Taking a list of Bytes lets the tests mix braced literals with computed pieces such as CRCs and
// encoded numbers.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Le32Bytes(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Copies n bytes from `at` without a bounds check, so at + n must not exceed the size of b.
Bytes Slice(const Bytes &b, uint64_t at, uint64_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// The signature header is what the layout says, and both CRCs agree with zlib.
void ExpectSoundSignature(const Bytes &archive, const Layout &layout) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_GE(archive.size(), 32u);
    // Six signature bytes followed by the format version, 0.4.
    EXPECT_EQ(Slice(archive, 0, 8), (Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}));
    // This CRC covers bytes 12 to 31: the next header's offset, its size and its own CRC. Changing
    // any of the three makes it stale.
    EXPECT_EQ(Le32(archive, 8), ZCrc(archive.data() + 12, 20));
    uint64_t offset = Le64(archive, 12), size = Le64(archive, 20);
    // The stored offset counts from the end of the 32-byte signature header, while the layout
    // gives positions from the start of the archive.
    EXPECT_EQ(offset + 32, layout.nextHeaderOffset);
    EXPECT_EQ(size, layout.nextHeaderSize);
    ASSERT_EQ(32 + offset + size, archive.size()) << "the next header ends the archive";
    EXPECT_EQ(Le32(archive, 28), ZCrc(archive.data() + 32 + offset, size_t(size)));
}

Bytes NextHeader(const Bytes &archive, const Layout &layout) {
    return Slice(archive, layout.nextHeaderOffset, layout.nextHeaderSize);
}

// A raw liblzma decode; filterId LZMA1 needs the end marker, LZMA1EXT with a
// size and no flags refuses it.
bool LzmaDecodes(const Bytes &packed, Bytes &out, uint64_t expectedSize, const LzmaOptions &o,
                 bool requireEndMarker, bool x86 = false) {
    lzma_options_lzma opt;
    // The preset fills the fields that are not overridden below, so that none is left
    // uninitialised.
    lzma_lzma_preset(&opt, 6);
    opt.lc = o.lc;
    opt.lp = o.lp;
    opt.pb = o.pb;
    opt.dict_size = o.dictionarySize;
    opt.ext_flags = 0;
    lzma_set_ext_size(opt, requireEndMarker ? UINT64_MAX : expectedSize);
    lzma_filter filters[3];
    int n = 0;
    // liblzma lists filters in encoding order, so x86 stands before LZMA although it is undone
    // last when decoding.
    if (x86) filters[n++] = {LZMA_FILTER_X86, nullptr};
    filters[n++] = {requireEndMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &opt};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return false;
    // The 64 spare bytes let a stream that yields too much run past the expected size, so the
    // error shows as a wrong length.
    out.assign(expectedSize + 64, 0);
    s.next_in = packed.data();
    s.avail_in = packed.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // All input is given in one call, and only LZMA_STREAM_END counts as success. Running out of
    // input without the required end marker therefore returns false.
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    // The decoded bytes are kept on failure too: the end marker test compares them after a call
    // that is expected to return false.
    out.resize(s.total_out);
    lzma_end(&s);
    return r == LZMA_STREAM_END;
}

Bytes Sha256(const Bytes &message) {
    Bytes digest(32);
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_sha256(), nullptr);
    return digest;
}

// Decrypts with a key derived the long way: one message holding every round.
Bytes AesDecrypt(const Bytes &cipher, const Bytes &salt, const Bytes &password, uint32_t power, Bytes iv) {
    // Each of the 2^power rounds adds salt, password and an 8-byte little-endian round number.
    // With a 4-byte salt, a 12-byte password and power 3 that is 8 * 24 = 192 bytes. The size
    // doubles with each step of power, so the tests keep it small.
    Bytes message;
    for (uint64_t i = 0; i < (uint64_t(1) << power); ++i) {
        message.insert(message.end(), salt.begin(), salt.end());
        message.insert(message.end(), password.begin(), password.end());
        for (int k = 0; k < 8; ++k) message.push_back(uint8_t(i >> (8 * k)));
    }
    Bytes key = Sha256(message);
    // OpenSSL reads a full 16-byte IV, so a shorter one is extended with zeros.
    iv.resize(16, 0);
    Bytes out(cipher.size() + 16);
    int a = 0, b = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // With padding off the filler behind the data stays in the output, where the caller can check
    // it.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &a, cipher.data(), int(cipher.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(a + b));
    return out;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

// Compressible data with x86 call and jump instructions whose targets lie
// inside the data, so the x86 filter has work to do.
Bytes CodeLike(size_t n) {
    Bytes out;
    uint32_t k = 0;
    // Each round adds one 16-byte record: E8 with the offset 0x100 + (k & 0xFF), then E9 with the
    // offset 0x20. The top offset byte is 0, which the x86 filter requires before it converts.
    // Adding on the left avoids an unsigned underflow when n is below 16.
    while (out.size() + 16 < n) {
        out.insert(out.end(), {0x55, 0x48, 0x89, 0xE5, 0xE8, uint8_t(k), 0x01, 0x00, 0x00, 0x90,
                               0xE9, 0x20, 0x00, 0x00, 0x00, uint8_t(k >> 3)});
        ++k;
    }
    // Fills the rest: for n = 4096 the loop stops at 4080 bytes and 16 bytes of 0xCC follow.
    out.resize(n, 0xCC);
    return out;
}

}  // namespace

TEST(ArchiveBuilderPrimitives, NumbersTakeTheShortestForm) {
    // The leading one bits of the first byte tell how many little-endian bytes follow, and its
    // remaining bits hold the top of the value. 0x123 gives 0x81 0x23: one extra byte, 0x23, with
    // 1 as the high part. The cases sit on both sides of the 7-, 14- and 21-bit limits.
    const std::pair<uint64_t, Bytes> cases[] = {
        {0x00, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x80, 0x80}},
        {0x123, {0x81, 0x23}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x40}},
        {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
        {0x200000, {0xE0, 0x00, 0x00, 0x20}},
        {0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x00FFFFFFFFFFFFFF, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x0100000000000000, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0x01}},
        {0x0807060504030201, {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for (const auto &[value, bytes] : cases) EXPECT_EQ(hdr::Number(value), bytes) << std::hex << value;
}

TEST(ArchiveBuilderPrimitives, CrcAgreesWithZlibAndChains) {
    for (size_t n : {0, 1, 3, 64, 1000, 65537}) {
        Bytes data = Random(n, uint32_t(n));
        EXPECT_EQ(hdr::Crc32(data), ZCrc(data)) << n;
        size_t half = n / 2;
        // The CRC of the first half is passed as the start value for the second, which must equal
        // the CRC of the whole. For n = 0 and n = 1 the first half is empty.
        EXPECT_EQ(hdr::Crc32(data.data() + half, n - half, hdr::Crc32(data.data(), half)), ZCrc(data));
    }
}

TEST(ArchiveBuilderPrimitives, Utf8NamesBecomeUtf16WithSurrogatePairs) {
    // Sequences of one, two, three and four bytes. The last is U+1F600: less 0x10000 it is 0xF600,
    // whose upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
    EXPECT_EQ(hdr::Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              (std::vector<uint16_t>{0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    // The flag adds a two-byte terminator. A lone surrogate passes here, because this step only
    // writes units and does not check pairs.
    EXPECT_EQ(hdr::Utf16Le({0x20AC, 0xD83D}, true), (Bytes{0xAC, 0x20, 0x3D, 0xD8, 0, 0}));
    // In order: a cut-off sequence, a stray continuation byte, an encoded surrogate, an overlong
    // slash and a value above U+10FFFF.
    for (const char *bad : {"\xC3", "\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"})
        EXPECT_THROW(hdr::Utf8ToUtf16(bad), std::logic_error) << bad;
}

TEST(ArchiveBuilderLayout, CopyArchiveIsLaidOutByteForByte) {
    ArchiveBuilder b;
    // Both files share one folder, so their bytes form a single stream, "abcde", and the header
    // needs substream sizes to divide it.
    int f = b.AddSolid(Folder::Copy(), {File::Regular("a", "abc", 0x01D9000000000001ull), File::Regular("b", "de")});
    b.Add(File::Directory("d", 0x0102030405060708ull)).Add(File::Empty("e"));
    EXPECT_EQ(f, 0);
    Bytes archive = b.Build();
    const Layout &l = b.layout();
    ExpectSoundSignature(archive, l);
    ASSERT_EQ(l.packStreamOffsets, (std::vector<uint64_t>{32}));
    EXPECT_EQ(Slice(archive, 32, 5), Text("abcde"));

    // Bit vectors start at the top bit: 0x30 marks files 2 and 3 as having no stream, 0x40 the
    // second of those two, and 0xA0 files 0 and 2 as having times. The last substream's size is
    // left out because it follows from the folder: 5 - 3 = 2.
    Bytes expected = Cat({
        {0x01, 0x04},                                           // kHeader, kMainStreamsInfo
        {0x06, 0x00, 0x01, 0x09, 0x05, 0x00},                   // kPackInfo pos 0, 1 stream of 5
        {0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00},             // kUnPackInfo, 1 folder: 1 coder, Copy
        {0x0C, 0x05, 0x0A, 0x01}, Le32Bytes(ZCrc(Text("abcde"))), {0x00},
        {0x08, 0x0D, 0x02, 0x09, 0x03, 0x0A, 0x01},             // 2 substreams, sizes 3 (+2)
        Le32Bytes(ZCrc(Text("abc"))), Le32Bytes(ZCrc(Text("de"))), {0x00},
        {0x00},                                                 // end of streams info
        {0x05, 0x04},                                           // kFilesInfo, 4 files
        {0x0E, 0x01, 0x30},                                     // empty streams: d, e
        {0x0F, 0x01, 0x40},                                     // of those, e is an empty file
        {0x11, 0x11, 0x00, 'a', 0, 0, 0, 'b', 0, 0, 0, 'd', 0, 0, 0, 'e', 0, 0, 0},
        {0x14, 0x13, 0x00, 0xA0, 0x00},                         // times of a and d
        {0x01, 0, 0, 0, 0, 0, 0xD9, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
        {0x00, 0x00},
    });
    EXPECT_EQ(NextHeader(archive, l), expected);
    EXPECT_EQ(b.PlainHeader(), expected);
    // Packed data and header, wrapped by hand, must give the built archive, so tests may alter
    // either part and reassemble it.
    EXPECT_EQ(WrapHeader(b.PackedData(), expected), archive);
}

TEST(ArchiveBuilderLayout, SingleFileFoldersLetTheFolderCrcStandForTheFile) {
    ArchiveBuilder b;
    // Without a folder argument each file gets a folder of its own, so together with the solid
    // folder below there are three.
    b.Add(File::Regular("x", "hello")).Add(File::Regular("y", "world"));
    Folder noCrc = Folder::Copy();
    // Neither the third folder nor its file stores a CRC. The digest list must then say that not
    // all are defined and mark the first two: 0x00 followed by the bits 0xC0.
    noCrc.storeUnpackCrc = false;
    File z = File::Regular("z", "!");
    z.storeCrc = false;
    b.AddSolid(noCrc, {z});
    Bytes header = b.PlainHeader();
    // Three folders; two folder CRCs; no substream digest is needed, so
    // kSubStreamsInfo is empty (the reader needs it all the same).
    Bytes unpack = Cat({{0x0C, 0x05, 0x05, 0x01, 0x0A, 0x00, 0xC0},
                        Le32Bytes(ZCrc(Text("hello"))), Le32Bytes(ZCrc(Text("world"))),
                        {0x00, 0x08, 0x00, 0x00, hdr::kFilesInfo}});
    // Only this part of the header matters here, so it is searched for instead of comparing the
    // whole.
    EXPECT_NE(std::search(header.begin(), header.end(), unpack.begin(), unpack.end()), header.end());
}

TEST(ArchiveBuilderLayout, DamageHelpersRepairAndAssemble) {
    Bytes empty = WrapHeader({}, {});
    ASSERT_EQ(empty.size(), 32u);
    EXPECT_EQ(Le32(empty, 8), ZCrc(empty.data() + 12, 20));
    // Offset, size and header CRC are all zero, as the CRC of an empty header is 0.
    EXPECT_EQ(Slice(empty, 12, 20), Bytes(20, 0));

    ArchiveBuilder b;
    b.Add(File::Regular("f", "payload"));
    Bytes archive = b.Build();
    archive.back() ^= 1;  // damage the header's last byte (the closing kEnd)
    FixNextHeaderCrc(archive);
    // The repair has to renew both CRCs, in this order: the one at 28 covers the header, and the
    // one at 8 covers the bytes that include it.
    EXPECT_EQ(Le32(archive, 28), ZCrc(archive.data() + b.layout().nextHeaderOffset, b.layout().nextHeaderSize));
    EXPECT_EQ(Le32(archive, 8), ZCrc(archive.data() + 12, 20));
    // Shifts the stored offset, so it no longer points at the real header. Only the start header's
    // own CRC is renewed; the header and its CRC stay as they were.
    archive[12] ^= 0x40;
    FixStartHeaderCrc(archive);
    EXPECT_EQ(Le32(archive, 8), ZCrc(archive.data() + 12, 20));
}

TEST(ArchiveBuilderLayout, ExtraPropertiesLandWhereAsked) {
    ArchiveBuilder b;
    b.Add(File::Regular("f", "data"));
    b.header().archiveProperties = std::vector<RawProperty>{{0x1A, {1, 2}}};
    // This must come out after the pack sizes and before the end mark of the pack information, as
    // packTail spells out: two streams of 4 bytes, then the property.
    b.AddProperty(Place::PackInfoEnd, {0x1A, {9, 9, 9}});
    b.AddProperty(Place::FilesInfoEnd, {hdr::kDummy, {0, 0, 0}});
    File attr = File::Regular("g", "more");
    attr.attributes = 0x20;
    b.Add(attr);
    // With times and names switched off, only the attributes and the dummy property remain in the
    // file section, which lets the test state its bytes in full.
    b.header().mtimes = false;
    b.header().names = false;
    Bytes h = b.PlainHeader();
    EXPECT_EQ(Slice(h, 0, 7), (Bytes{0x01, 0x02, 0x1A, 0x02, 1, 2, 0x00}));
    Bytes packTail{0x09, 0x04, 0x04, 0x1A, 0x03, 9, 9, 9, 0x00};
    EXPECT_NE(std::search(h.begin(), h.end(), packTail.begin(), packTail.end()), h.end());
    Bytes filesTail{0x05, 0x02, 0x15, 0x07, 0x00, 0x40, 0x00, 0x20, 0, 0, 0, 0x19, 0x03, 0, 0, 0, 0x00, 0x00};
    ASSERT_GE(h.size(), filesTail.size());
    // The tail is compared at the very end, not searched for, so nothing may follow it. The
    // attribute property has 7 bytes: a not-all-defined mark, the bits 0x40 for the second file,
    // an external mark and the 4-byte value.
    EXPECT_EQ(Slice(h, h.size() - filesTail.size(), filesTail.size()), filesTail);
}

TEST(ArchiveBuilderLayout, RefusesFilesOutOfFolderOrder) {
    ArchiveBuilder b;
    int first = b.AddFolder(Folder::Copy());
    int second = b.AddFolder(Folder::Copy());
    // The header assigns streams to files in folder order, so a file of the second folder listed
    // before one of the first could not be described.
    b.Add(File::Regular("late", "x"), second).Add(File::Regular("early", "y"), first);
    // Add accepts the files; the order is checked when the archive is built.
    EXPECT_THROW(b.Build(), std::logic_error);
}

TEST(ArchiveBuilderCoders, LzmaFolderWithAndWithoutEndMarker) {
    // A long run, incompressible bytes and repeated text, so the encoder has to use matches as
    // well as literals.
    Bytes data = Cat({Text(std::string(3000, 'q')), Random(500, 7), Text("tail tail tail")});
    for (bool endMarker : {false, true}) {
        LzmaOptions o;
        // These differ from the preset's values, so a property byte that ignored the options would
        // not match the one expected below.
        o.lc = 1;
        o.lp = 2;
        o.pb = 1;
        o.dictionarySize = 1u << 20;
        o.endMarker = endMarker;
        ArchiveBuilder b;
        b.AddSolid(Folder::Lzma(o), {File::Regular("f", data)});
        Bytes archive = b.Build();
        ExpectSoundSignature(archive, b.layout());
        Bytes packed = Slice(archive, b.layout().packStreamOffsets[0], b.layout().packStreamSizes[0]);
        Bytes out;
        // Exactly one of the two decoders may accept the stream: this one insists on an end
        // marker, the next one on its absence.
        EXPECT_EQ(LzmaDecodes(packed, out, data.size(), o, true), endMarker);
        EXPECT_EQ(LzmaDecodes(packed, out, data.size(), o, false), !endMarker);
        // Holds the output of the second call, which must be complete even when that call refused
        // the end marker.
        EXPECT_EQ(out, data);
        // flag 0x23, id 03 01 01, 5 property bytes: (1*5+2)*9+1 = 64, dictionary 1 MiB
        Bytes coder{0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 64, 0x00, 0x00, 0x10, 0x00, 0x0C};
        Bytes h = NextHeader(archive, b.layout());
        EXPECT_NE(std::search(h.begin(), h.end(), coder.begin(), coder.end()), h.end());
    }
}

TEST(ArchiveBuilderCoders, BcjFoldersHoldFilteredBytes) {
    Bytes data = CodeLike(4096);
    Bytes filtered = X86Filter(data);
    ASSERT_EQ(filtered.size(), data.size());
    EXPECT_NE(filtered, data) << "the sample has calls the filter converts";

    ArchiveBuilder copy;
    copy.AddSolid(Folder::CopyBcj(), {File::Regular("c", data)});
    Bytes a = copy.Build();
    // With Copy as the other coder, the filter's output lies in the archive as it is, right behind
    // the signature header.
    EXPECT_EQ(Slice(a, 32, data.size()), filtered);
    // 2 coders: Copy, BCJ; bind pair (1, 0); unpack sizes 4096, 4096
    Bytes folder{0x0B, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x03, 0x03, 0x01, 0x03, 0x01, 0x00,
                 0x0C, 0x90, 0x00, 0x90, 0x00};
    Bytes h = NextHeader(a, copy.layout());
    // In the expected bytes 4096 is written 0x90 0x00: one extra byte follows, and 0x10 is the
    // high part of 0x1000.
    EXPECT_NE(std::search(h.begin(), h.end(), folder.begin(), folder.end()), h.end());

    ArchiveBuilder lz;
    lz.AddSolid(Folder::LzmaBcj(), {File::Regular("l", data)});
    Bytes z = lz.Build();
    Bytes packed = Slice(z, lz.layout().packStreamOffsets[0], lz.layout().packStreamSizes[0]);
    Bytes out;
    ASSERT_TRUE(LzmaDecodes(packed, out, data.size(), LzmaOptions{}, false, true));
    EXPECT_EQ(out, data);
    // Decoding the same stream without the x86 step must give the filtered bytes, which shows that
    // the filter ran before the compression.
    ASSERT_TRUE(LzmaDecodes(packed, out, data.size(), LzmaOptions{}, false, false));
    EXPECT_EQ(out, filtered);
}

TEST(ArchiveBuilderCoders, Bcj2FolderHasTheFourCoderShape) {
    Bytes data = CodeLike(3000);
    // Encodes the data directly, so that each stream in the archive can be compared by itself.
    Bcj2Streams s = Bcj2Encode(data.data(), data.size());
    // Empty call or jump streams would make the comparisons below pass without testing anything.
    ASSERT_FALSE(s.call.empty());
    ASSERT_FALSE(s.jump.empty());
    for (bool lzmaMain : {false, true}) {
        ArchiveBuilder b;
        b.AddSolid(Folder::Bcj2(lzmaMain ? Coder::Lzma() : Coder::Copy()), {File::Regular("b", data)});
        Bytes archive = b.Build();
        const Layout &l = b.layout();
        ExpectSoundSignature(archive, l);
        ASSERT_EQ(l.packStreamOffsets.size(), 4u);
        Bytes main = Slice(archive, l.packStreamOffsets[0], l.packStreamSizes[0]);
        // Only the main stream's coder varies between the two passes. Its stream has to be
        // unpacked before comparing, while the others are compared as stored.
        if (lzmaMain) {
            Bytes out;
            ASSERT_TRUE(LzmaDecodes(main, out, s.main.size(), LzmaOptions{}, false));
            main = out;
        }
        EXPECT_EQ(main, s.main);
        EXPECT_EQ(Slice(archive, l.packStreamOffsets[1], l.packStreamSizes[1]), s.rangeCoded);
        EXPECT_EQ(Slice(archive, l.packStreamOffsets[2], l.packStreamSizes[2]), s.call);
        EXPECT_EQ(Slice(archive, l.packStreamOffsets[3], l.packStreamSizes[3]), s.jump);

        // Streams are numbered across coders: jump, call and main are outputs 0, 1 and 2, and the
        // BCJ2 coder owns inputs 3 to 6. The bind pairs join input 5 to jump, 4 to call and 3 to
        // main. Input 6, the range-coded stream, has no coder and is read directly, hence the pack
        // order 2, 6, 1, 0.
        Bytes shape = Cat({{0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x01},  // BCJ2: 4 in, 1 out
                           {0x05, 0x00, 0x04, 0x01, 0x03, 0x02},        // bind pairs
                           {0x02, 0x06, 0x01, 0x00, 0x0C}, hdr::Number(s.jump.size()),
                           hdr::Number(s.call.size()), hdr::Number(s.main.size()), hdr::Number(data.size())});
        Bytes h = NextHeader(archive, l);
        EXPECT_NE(std::search(h.begin(), h.end(), shape.begin(), shape.end()), h.end());
    }
}

TEST(ArchiveBuilderCoders, AesFoldersDecryptWithTheDerivedKey) {
    AesOptions aes;
    aes.password = "p\xC3\xA4ss\xF0\x9F\x98\x80";  // ä and an emoji: UTF-16LE with a surrogate pair
    aes.cyclesPower = 3;
    Bytes password{'p', 0, 0xE4, 0, 's', 0, 's', 0, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(PasswordBytes(aes), password);
    Bytes data = Cat({Text(std::string(777, 'z')), Random(40, 3)});

    ArchiveBuilder alone;
    alone.AddSolid(Folder::AesAlone(aes), {File::Regular("a", data)});
    Bytes a = alone.Build();
    // Rounds up to whole cipher blocks: the 817 bytes here take 832.
    ASSERT_EQ(alone.layout().packStreamSizes[0], (data.size() + 15) / 16 * 16);
    Bytes plain = AesDecrypt(Slice(a, 32, alone.layout().packStreamSizes[0]), aes.salt, password, 3, aes.iv);
    EXPECT_EQ(Slice(plain, 0, data.size()), data);
    // The 15 bytes that fill the last block must be zeros; the true length is known only from the
    // header's unpack size.
    EXPECT_EQ(Slice(plain, data.size(), plain.size() - data.size()), Bytes(plain.size() - data.size(), 0));
    // flag 0x24 + id, 22 property bytes: power 3 | salt | iv, (4-1)<<4 | (16-1), salt, iv
    Bytes coder = Cat({{0x24, 0x06, 0xF1, 0x07, 0x01, 22, 0xC3, 0x3F}, aes.salt, aes.iv});
    Bytes h = NextHeader(a, alone.layout());
    EXPECT_NE(std::search(h.begin(), h.end(), coder.begin(), coder.end()), h.end());

    // Salt only, IV only and neither change the property layout.
    AesOptions saltOnly = aes, ivOnly = aes, neither = aes;
    saltOnly.iv.clear();
    ivOnly.salt = {};
    neither.salt.clear();
    neither.iv.clear();
    // Bit 7 of the first byte stands for a salt and bit 6 for an IV, with the power in the low
    // bits. The second byte holds both lengths less one, so 0x30 is a 4-byte salt. With neither
    // present it is dropped.
    EXPECT_EQ(Coder::Aes(saltOnly).Properties(), Cat({{0x83, 0x30}, aes.salt}));
    EXPECT_EQ(Coder::Aes(ivOnly).Properties(), Cat({{0x43, 0x0F}, aes.iv}));
    EXPECT_EQ(Coder::Aes(neither).Properties(), (Bytes{0x03}));

    ArchiveBuilder chained;
    chained.AddSolid(Folder::AesLzma(aes), {File::Regular("c", data)});
    Bytes c = chained.Build();
    // The cipher is the outer layer, so decrypting gives the LZMA stream, possibly followed by
    // zero filler. The decoder knows the unpacked size and stops before the filler.
    Bytes lzma = AesDecrypt(Slice(c, 32, chained.layout().packStreamSizes[0]), aes.salt, password, 3, aes.iv);
    Bytes out;
    ASSERT_TRUE(LzmaDecodes(lzma, out, data.size(), LzmaOptions{}, false));
    EXPECT_EQ(out, data);
}

TEST(ArchiveBuilderHeaders, EncodedHeadersUnwrapToThePlainHeader) {
    ArchiveBuilder b;
    b.AddSolid(Folder::Copy(), {File::Regular("one", "1111"), File::Regular("two", "22")});
    // The reference for all the encodings below, which must change how the header is stored and
    // not what it says.
    Bytes plain = b.PlainHeader();

    // Copy: the header stream is the plain header; the encoded header says so.
    b.header().encodings = {HeaderEncoding::Copy()};
    Bytes a = b.Build();
    ExpectSoundSignature(a, b.layout());
    // The header stream follows the files' 6 packed bytes, "1111" and "22", so it starts at 38.
    // The encoded header stores this as pack position 6.
    ASSERT_EQ(b.layout().headerStreamOffsets, (std::vector<uint64_t>{32 + 6}));
    EXPECT_EQ(Slice(a, 38, plain.size()), plain);
    Bytes encoded = Cat({{0x17, 0x06, 0x06, 0x01, 0x09}, hdr::Number(plain.size()),
                         {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x01, 0x00, 0x0C}, hdr::Number(plain.size()),
                         {0x0A, 0x01}, Le32Bytes(ZCrc(plain)), {0x00, 0x00}});
    EXPECT_EQ(NextHeader(a, b.layout()), encoded);

    // LZMA inside 7zAES+LZMA: peel the outer layer, then the inner one.
    b.header().encodings = {Folder::Lzma()};
    Bytes once = b.Build();
    // This is itself an encoded header, describing the compressed one. In the two-layer archive it
    // is the data that the second layer packs.
    Bytes inner = NextHeader(once, b.layout());
    Bytes header;
    ASSERT_TRUE(LzmaDecodes(Slice(once, b.layout().headerStreamOffsets[0], b.layout().headerStreamSizes[0]),
                            header, plain.size(), LzmaOptions{}, false));
    EXPECT_EQ(header, plain);

    AesOptions aes;
    aes.cyclesPower = 2;
    // Encodings are listed from the inside out: the first packs the plain header, and the next
    // packs the encoded header which results from that.
    b.header().encodings = {Folder::Lzma(), Folder::AesLzma(aes)};
    Bytes twice = b.Build();
    const Layout &l = b.layout();
    ExpectSoundSignature(twice, l);
    ASSERT_EQ(l.headerStreamOffsets.size(), 2u);
    // The range covers the files' data and the first header stream, up to where the second one
    // starts.
    EXPECT_EQ(Slice(twice, 32, l.headerStreamOffsets[1] - 32), Slice(once, 32, l.headerStreamOffsets[1] - 32))
        << "the inner layer's stream comes first and is the same";
    Bytes outer = AesDecrypt(Slice(twice, l.headerStreamOffsets[1], l.headerStreamSizes[1]), aes.salt,
                             PasswordBytes(aes), 2, aes.iv);
    Bytes decoded;
    ASSERT_TRUE(LzmaDecodes(outer, decoded, inner.size(), LzmaOptions{}, false));
    EXPECT_EQ(decoded, inner);
    // An encoded header ends with the CRC of what it unpacks to. Comparing just this tail avoids
    // spelling out the packed sizes.
    Bytes crcRecord = Cat({{0x0A, 0x01}, Le32Bytes(ZCrc(inner)), {0x00, 0x00}});
    Bytes next = NextHeader(twice, l);
    ASSERT_GE(next.size(), crcRecord.size());
    EXPECT_EQ(Slice(next, next.size() - crcRecord.size(), crcRecord.size()), crcRecord);
}

// ---- The coders the builder writes with liblzma's filters, zlib and libbz2 ----
namespace {

// Stores one file through the folder and returns its first packed stream. The .at calls throw if
// the builder recorded no stream, instead of reading out of range.
Bytes PackedStreamOf(const Folder &folder, const Bytes &data) {
    ArchiveBuilder b;
    b.Add(File::Regular("f", data), b.AddFolder(folder));
    Bytes archive = b.Build();
    return Slice(archive, b.layout().packStreamOffsets.at(0), b.layout().packStreamSizes.at(0));
}

Bytes LiblzmaRawDecode(const Bytes &packed, const lzma_filter *chain, size_t size) {
    // One spare byte, so that output longer than expected is not hidden by a buffer of the exact
    // size.
    Bytes out(size + 1);
    size_t inPos = 0, outPos = 0;
    lzma_ret r = lzma_raw_buffer_decode(chain, nullptr, packed.data(), &inPos, packed.size(), out.data(), &outPos,
                                        out.size());
    // A raw buffer decode may end with either code, so the real check is the caller's comparison
    // of the output.
    EXPECT_TRUE(r == LZMA_OK || r == LZMA_STREAM_END) << r;
    out.resize(outPos);
    return out;
}

Bytes Varied(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // The text has 14 characters, so i % 14 never reaches the terminating zero. Every seventh byte
    // is random, which keeps the data from being purely periodic.
    for (size_t i = 0; i < n; ++i) b[i] = (i % 7 == 0) ? uint8_t(rng()) : uint8_t("veskrd branch "[i % 14]);
    // Opcodes every converter matches, so conversions happen.
    for (size_t i = 64; i + 16 < n; i += 97) {
        // The step of 97 is odd, so successive patterns fall on every alignment modulo 4 and 16.
        // Formats that only look at aligned instructions therefore meet some of them.
        b[i] = 0xE8; b[i + 3] = 0xEB; b[i + 4] = 0x48; b[i + 7] = 0x01; b[i + 8] = 0x94;
    }
    for (size_t i = 32; i + 4 < n; i += 100) {  // ARM-Thumb BL pairs, at even positions
        // Starting at 32 with a step of 100 keeps i a multiple of 4. The masks F0 and F8 that mark
        // the two halves of a BL match F3 and F9.
        b[i + 1] = 0xF3; b[i + 3] = 0xF9;
    }
    return b;
}

}  // namespace

TEST(ArchiveBuilderCoders, Lzma2StreamsDecodeWithLiblzma) {
    // Several times the 64 KiB dictionary, so the window has to slide while the data is coded.
    Bytes data = Varied(300000, 1);
    Lzma2Options o;
    o.dictionarySize = 1 << 16;
    Bytes packed = PackedStreamOf(Folder::Lzma2(o), data);
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    // The decoder needs at least the encoder's dictionary, or distant matches would be rejected.
    opt.dict_size = 1 << 16;
    lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    EXPECT_EQ(LiblzmaRawDecode(packed, chain, data.size()), data);
}

TEST(ArchiveBuilderCoders, FilteredBytesUndoWithLiblzmasOwnDecoder) {
    // What the builder stores for a filter, LZMA2-compressed by liblzma and
    // decoded through [filter, LZMA2], gives back the original.
    Bytes data = Varied(70000, 2);
    // For the branch filters `start` is the offset of the first byte; for the delta filter the
    // same field holds the distance.
    struct Case { Coder coder; lzma_vli filter; uint32_t start; };
    const Case cases[] = {
        {Coder::Branch(hdr::kMethodPowerPc), LZMA_FILTER_POWERPC, 0},
        {Coder::Branch(hdr::kMethodIa64Short, 0x1000), LZMA_FILTER_IA64, 0x1000},
        {Coder::Branch(hdr::kMethodArm, 16), LZMA_FILTER_ARM, 16},
        {Coder::Branch(hdr::kMethodArmThumb), LZMA_FILTER_ARMTHUMB, 0},
        {Coder::Branch(hdr::kMethodSparc, 0x123450), LZMA_FILTER_SPARC, 0x123450},
        {Coder::Branch(hdr::kMethodArm64, 0x40000), LZMA_FILTER_ARM64, 0x40000},
        {Coder::Delta(4), LZMA_FILTER_DELTA, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.filter));
        // Copy leaves the filter's output unchanged, so the packed stream is exactly what the
        // converter produced.
        Bytes filtered = PackedStreamOf(Folder::Chain({Coder::Copy(), c.coder}), data);
        ASSERT_EQ(filtered.size(), data.size());
        // Without this, a builder that filtered nothing could go unnoticed wherever the cause is
        // data that offers nothing to convert.
        EXPECT_NE(filtered, data) << "the filter changed nothing";
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, 0);
        lzma_filter lzma2Only[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        // Generous room, since filtered data may not shrink and the encoder fails if its output
        // does not fit.
        Bytes compressed(filtered.size() * 2 + 1024);
        size_t outPos = 0;
        ASSERT_EQ(lzma_raw_buffer_encode(lzma2Only, nullptr, filtered.data(), filtered.size(), compressed.data(),
                                         &outPos, compressed.size()),
                  LZMA_OK);
        compressed.resize(outPos);
        lzma_options_bcj bcj = {};
        bcj.start_offset = c.start;
        lzma_options_delta delta = {};
        delta.type = LZMA_DELTA_TYPE_BYTE;
        delta.dist = c.start;
        // liblzma takes the options as an untyped pointer and reads them according to the filter
        // ID, so the structure has to match the filter.
        void *options = c.filter == LZMA_FILTER_DELTA ? static_cast<void *>(&delta) : static_cast<void *>(&bcj);
        // The filter comes first, as in encoding; the decoder undoes LZMA2 and then hands the
        // result to the filter.
        lzma_filter both[3] = {{c.filter, options}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        EXPECT_EQ(LiblzmaRawDecode(compressed, both, data.size()), data);
    }
}

TEST(ArchiveBuilderCoders, DeflateAndBzip2StreamsDecodeWithTheirLibraries) {
    Bytes data = Varied(200000, 3);
    // Level 0 produces stored blocks, so uncompressed data inside a Deflate stream is covered as
    // well.
    for (int level : {0, 1, 6, 9}) {
        Bytes packed = PackedStreamOf(Folder::Chain({Coder::Deflate(level)}), data);
        z_stream z = {};
        // Negative window bits select raw Deflate with a 32 KiB window, without the zlib header
        // and checksum, which 7z does not store.
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        Bytes out(data.size() + 1);
        z.next_in = packed.data();
        z.avail_in = uInt(packed.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        // Z_STREAM_END requires that the final block was reached and that all output fitted in
        // this one call.
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << level;
        out.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_EQ(out, data) << level;
    }
    Bytes packed = PackedStreamOf(Folder::Chain({Coder::Bzip2(1)}), data);
    Bytes out(data.size() + 1);
    // Passes the buffer's capacity in and receives the number of bytes written, which the resize
    // below relies on.
    unsigned int length = unsigned(out.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out.data()), &length,
                                         reinterpret_cast<char *>(packed.data()), unsigned(packed.size()), 0, 0),
              BZ_OK);
    out.resize(length);
    EXPECT_EQ(out, data);
}
