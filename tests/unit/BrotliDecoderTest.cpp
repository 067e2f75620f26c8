// BrotliDecoderTest.cpp -- the Brotli coder against libbrotli: round trips
// over qualities, windows and kinds of data, streams written bit by bit
// here (every dictionary transform, framing and malformed fields) whose
// verdict and bytes libbrotli's decoder gives, truncations and damaged
// streams, and refused allocations.
//
// Every decode runs through a driver that hands the coder its input in
// pieces copied into buffers of exactly that size and, with output in
// pieces, fresh output buffers each call, so a read or write past any
// buffer shows under the address sanitizer.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "TestBytes.h"
#include "decode/BrotliData.h"
#include "decode/BrotliDecoder.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kWhole = ~size_t{0};

// ---- The driver ----

struct Way {
    bool linear;
    size_t inPiece;
    size_t outPiece;  // output in pieces only
    const char *name;
};

constexpr Way kLinearWhole = {true, kWhole, 0, "linear"};
constexpr Way kWays[] = {
    kLinearWhole,
    {true, 1, 0, "linear, input bytewise"},
    {false, kWhole, kWhole, "pieces, whole"},
    {false, 7, 13, "pieces 7/13"},
    {false, 1, 1, "pieces bytewise"},
    {false, 65537, 4099, "pieces 65537/4099"},
};

struct Outcome {
    CoderResult result;
    Bytes bytes;
    int liveAfter;
};

Outcome Decode(const Bytes &packed, uint64_t outputSize, const Way &way, int refuseAllocation = 0) {
    vesktest::CountingHost host;
    host.refuseAt = refuseAllocation;
    const uint8_t props[3] = {1, 0, 9};
    CoderSetup setup{&host.context, props, 3, outputSize, way.linear};
    StreamCoder *coder = nullptr;
    Outcome o{};
    o.result = CreateBrotliCoder(setup, &coder);
    if (o.result != CoderResult::Ok) {
        EXPECT_EQ(coder, nullptr);
        o.liveAfter = host.live;
        return o;
    }
    Bytes linear(way.linear ? outputSize : 0);
    size_t inAt = 0;
    int idle = 0;
    for (;;) {
        const size_t n = std::min(way.inPiece, packed.size() - inAt);
        Bytes piece(packed.begin() + static_cast<ptrdiff_t>(inAt), packed.begin() + static_cast<ptrdiff_t>(inAt + n));
        Bytes out(way.linear ? 0 : std::min<uint64_t>(way.outPiece, outputSize - o.bytes.size() + 1));
        CoderIo io{piece.data(), piece.size(), 0, inAt + n == packed.size(), nullptr, 0, 0};
        if (way.linear) {
            io.output = linear.data();
            io.outputSize = linear.size();
            io.outputPos = o.bytes.size();
        } else {
            io.output = out.data();
            io.outputSize = out.size();
        }
        const CoderResult r = RunCoder(coder, &io);
        const size_t made = way.linear ? io.outputPos - o.bytes.size() : io.outputPos;
        const uint8_t *from = way.linear ? linear.data() + o.bytes.size() : out.data();
        o.bytes.insert(o.bytes.end(), from, from + made);
        inAt += io.inputPos;
        if (r != CoderResult::Ok) {
            o.result = r;
            break;
        }
        idle = io.inputPos == 0 && made == 0 ? idle + 1 : 0;
        if (idle > 2) {
            o.result = CoderResult::DataError;  // stuck: the driver gave all it had
            break;
        }
    }
    DestroyCoder(coder);
    o.liveAfter = host.live;
    return o;
}

// ---- Data and libbrotli ----

Bytes Text(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"the ",    "archive ", "of ",      "stream ", "and ",  "window ",
                                         "which ",  "there ",   "however ", "for ",    "with ", "brotli ",
                                         "compressed ", "<div class=\"", "\">", "</a>", ". The ", "http://www."};
    return vesktest::WordSample(size, seed, kWords, sizeof(kWords) / sizeof(kWords[0]), 30000, 3000000);
}

// The project's own C++ sources, as much as size.
Bytes Code(size_t size) {
    static const char *const kFiles[] = {"decode/DeflateDecoder.cpp", "decode/LzmaDecoder.cpp",
                                         "decode/Bzip2Decoder.cpp", "interface/Extraction.cpp",
                                         "archive/HeaderParser.cpp", "decode/FolderPipeline.cpp"};
    Bytes out;
    while (out.size() < size) {
        for (const char *f : kFiles) {
            std::ifstream in(std::string(VESKRD_SOURCE_DIR) + "/Core/src/Readers/veskrd/" + f, std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (out.empty())
            out = Text(size, 99);
    }
    out.resize(size);
    return out;
}

// Binary records (not UTF-8, so the encoder models literals by the signed
// context mode): a counter, small fields and a hash, with runs repeated.
Bytes Binary(size_t size) {
    Bytes out;
    uint32_t state = 12345;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        const uint32_t record[4] = {static_cast<uint32_t>(out.size() / 16), (state >> 24) & 7,
                                    0xFFFFFF00u | ((state >> 16) & 0x3F), state};
        const uint8_t *b = reinterpret_cast<const uint8_t *>(record);
        out.insert(out.end(), b, b + sizeof record);
        if ((state >> 8) % 5 == 0 && out.size() > 400)
            out.insert(out.end(), out.end() - 400, out.end() - 400 + (state >> 12) % 300);
    }
    out.resize(size);
    return out;
}

Bytes Compress(const Bytes &data, int quality, int lgwin) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
    Bytes out(size);
    EXPECT_TRUE(BrotliEncoderCompress(quality, lgwin, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data()));
    out.resize(size);
    return out;
}

// What libbrotli makes of a stream: its bytes, or failure.
bool OracleDecode(const Bytes &stream, size_t room, Bytes *out) {
    BrotliDecoderState *s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    out->assign(room + 1, 0);
    size_t availIn = stream.size(), availOut = out->size();
    const uint8_t *next = stream.data();
    uint8_t *to = out->data();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(s, &availIn, &next, &availOut, &to, nullptr);
    out->resize(out->size() - availOut);
    BrotliDecoderDestroyInstance(s);
    return r == BROTLI_DECODER_RESULT_SUCCESS && availIn == 0;
}

// A unit: the 16-byte header, then the stream.
Bytes Unit(const Bytes &stream, uint64_t outputSize) {
    Bytes u = {0x50, 0x2A, 0x4D, 0x18, 8, 0, 0, 0};
    const uint32_t c = static_cast<uint32_t>(stream.size());
    const uint32_t h = static_cast<uint32_t>((outputSize + 65535) / 65536);
    for (int k = 0; k < 4; ++k)
        u.push_back(static_cast<uint8_t>(c >> (8 * k)));
    u.push_back(0x42);
    u.push_back(0x52);
    u.push_back(static_cast<uint8_t>(h));
    u.push_back(static_cast<uint8_t>(h >> 8));
    u.insert(u.end(), stream.begin(), stream.end());
    return u;
}

Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Round trips ----

TEST(BrotliDecoder, DictionaryAndTablesAreTheDocuments) {
    EXPECT_EQ(crc32(0, kBrotliDictionary, kBrotliDictionarySize), 0x5136CB04u);
    EXPECT_TRUE(BrotliDataMatchesDocument());
}

struct RoundTrip {
    int quality;
    int lgwin;
    char kind;  // t text, c code, b binary, r random, p random then its repeat, z empty
    size_t size;
};

TEST(BrotliDecoder, RoundTripsAgainstLibbrotli) {
    const RoundTrip kCases[] = {
        {0, 10, 't', 20000},  {0, 16, 'c', 150000}, {0, 22, 'r', 70000},  {0, 24, 'z', 0},
        {5, 10, 'c', 40000},  {5, 12, 't', 300000}, {5, 18, 'r', 40000},  {5, 20, 't', 1200000},
        {5, 24, 'z', 0},      {11, 10, 't', 30000}, {11, 15, 'c', 100000}, {11, 19, 'r', 20000},
        {11, 22, 't', 300000}, {11, 24, 'c', 200000}, {9, 14, 't', 5000},  {1, 11, 't', 1},
        {5, 18, 'b', 100000}, {11, 22, 'b', 120000}, {11, 16, 'b', 60000}, {5, 24, 'p', 80000},
    };
    for (const RoundTrip &t : kCases) {
        Bytes data = t.kind == 't' ? Text(t.size, 7) : t.kind == 'c' ? Code(t.size) : t.kind == 'b' ? Binary(t.size)
                     : t.kind == 'r' || t.kind == 'p' ? vesktest::RandomBytes(t.kind == 'p' ? t.size / 2 : t.size, 3)
                                                      : Bytes{};
        if (t.kind == 'p')
            data.insert(data.end(), data.begin(), data.end());
        const Bytes packed = Unit(Compress(data, t.quality, t.lgwin), data.size());
        for (const Way &way : kWays) {
            if ((way.inPiece == 1 || way.outPiece == 1) && data.size() > 50000)
                continue;  // bytewise only where it stays quick
            SCOPED_TRACE(testing::Message() << "q" << t.quality << " w" << t.lgwin << " " << t.kind << " "
                                            << t.size << ", " << way.name);
            const Outcome o = Decode(packed, data.size(), way);
            EXPECT_EQ(o.result, CoderResult::StreamEnd);
            EXPECT_TRUE(o.bytes == data);
            EXPECT_EQ(o.liveAfter, 0);
        }
    }
}

TEST(BrotliDecoder, UnitsFollowOneAnotherAndABareStreamIsRead) {
    const Bytes a = Text(70000, 1), b = Code(30000);
    const Bytes both = Cat(a, b);
    const Bytes two = Cat(Unit(Compress(a, 5, 16), a.size()), Unit(Compress(b, 9, 20), b.size()));
    const Bytes bare = Compress(both, 6, 18);
    for (const Way &way : {kWays[0], kWays[3], kWays[5]}) {
        SCOPED_TRACE(way.name);
        Outcome o = Decode(two, both.size(), way);
        EXPECT_EQ(o.result, CoderResult::StreamEnd);
        EXPECT_TRUE(o.bytes == both);
        o = Decode(bare, both.size(), way);
        EXPECT_EQ(o.result, CoderResult::StreamEnd);
        EXPECT_TRUE(o.bytes == both);
    }
}

TEST(BrotliDecoder, PiecesModeKeepsOnlyTheWindow) {
    const Bytes data = Text(3000000, 5);
    const Bytes packed = Unit(Compress(data, 5, 16), data.size());
    vesktest::CountingHost host;
    CoderSetup setup{&host.context, nullptr, 0, data.size(), false};
    StreamCoder *coder = nullptr;
    ASSERT_EQ(CreateBrotliCoder(setup, &coder), CoderResult::Ok);
    Bytes out(data.size());
    CoderIo io{packed.data(), packed.size(), 0, true, out.data(), out.size(), 0};
    EXPECT_EQ(RunCoder(coder, &io), CoderResult::StreamEnd);
    EXPECT_TRUE(out == data);
    DestroyCoder(coder);
    for (uint32_t size : host.sizes)
        EXPECT_LE(size, 1u << 20) << "no block near the output's size";
    EXPECT_LE(host.total, BrotliCoderMemory(nullptr, 0, data.size()));
}

TEST(BrotliDecoder, RefusedAllocationsFailCleanly) {
    const Bytes data = Text(200000, 2);
    const Bytes packed = Unit(Compress(data, 11, 18), data.size());
    for (const Way &way : {kWays[0], kWays[2]}) {
        int refusals = 0;
        for (int k = 1; k < 40; ++k) {
            const Outcome o = Decode(packed, data.size(), way, k);
            EXPECT_EQ(o.liveAfter, 0) << k;
            if (o.result == CoderResult::StreamEnd) {
                EXPECT_TRUE(o.bytes == data);
                break;
            }
            EXPECT_EQ(o.result, CoderResult::OutOfMemory) << way.name << " refusing " << k;
            ++refusals;
        }
        EXPECT_GE(refusals, 2) << way.name;
    }
}

// ---- Streams written here ----

struct BitWriter {
    Bytes bytes;
    uint32_t bit = 0;
    void Put(uint32_t value, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k, ++bit) {
            if (bit % 8 == 0)
                bytes.push_back(0);
            bytes.back() = static_cast<uint8_t>(bytes.back() | (((value >> k) & 1) << (bit % 8)));
        }
    }
    void AlignZero() { bit = (bit + 7) & ~7u; }
};

// A code of one symbol: a simple prefix code with NSYM 1.
void OneSymbol(BitWriter &w, uint32_t symbol, uint32_t alphabetBits) {
    w.Put(1, 2);
    w.Put(0, 2);
    w.Put(symbol, alphabetBits);
}

// The distance code and extra bits of a distance (no postfix, no direct codes).
void DistanceCode(uint32_t d, uint32_t *code, uint32_t *bits, uint32_t *extra) {
    for (uint32_t dcode = 16; dcode < 64; ++dcode) {
        const uint32_t nb = 1 + ((dcode - 16) >> 1);
        const uint32_t offset = ((2 + ((dcode - 16) & 1)) << nb) - 4;
        if (d >= offset + 1 && d < offset + 1 + (1u << nb)) {
            *code = dcode;
            *bits = nb;
            *extra = d - offset - 1;
            return;
        }
    }
    FAIL() << d;
}

// One last meta-block of mlen bytes: a single command that inserts nothing
// and copies length bytes from distance (window 16).
Bytes OneCopy(uint32_t mlen, uint32_t length, uint32_t distance) {
    BitWriter w;
    w.Put(0, 1);         // WBITS 16
    w.Put(1, 1);         // ISLAST
    w.Put(0, 1);         // not empty
    w.Put(0, 2);         // four nibbles
    w.Put(mlen - 1, 16);
    w.Put(0, 3);         // one block type each
    w.Put(0, 6);         // NPOSTFIX, NDIRECT
    w.Put(0, 2);         // context mode
    w.Put(0, 2);         // one tree each
    OneSymbol(w, 'x', 8);
    // Insert 0; copy code and extra bits for length (cells 2 and 3).
    static const uint32_t kCopyBase[16] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 18, 22, 30, 38, 54};
    static const uint32_t kCopyExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
    uint32_t cc = 0;
    while (cc + 1 < 16 && kCopyBase[cc + 1] <= length)
        ++cc;
    OneSymbol(w, cc < 8 ? 128 + cc : 192 + (cc - 8), 10);
    uint32_t dcode = 0, dbits = 0, dextra = 0;
    DistanceCode(distance, &dcode, &dbits, &dextra);
    OneSymbol(w, dcode, 6);
    w.Put(length - kCopyBase[cc], kCopyExtra[cc]);
    w.Put(dextra, dbits);
    return w.bytes;
}

// One command whose insert and copy both take 24 extra bits, behind a
// 9-bit code that starts on a byte boundary: 63 bits, more than the bit
// buffer holds after one refill. A metadata block of 50000 bytes and an
// uncompressed block follow, so the command is read with ample input and
// room around it.
Bytes LongInsertAndCopy(uint32_t insertExtra, uint32_t copyExtra) {
    const uint32_t mlen = 22594 + insertExtra + 2118 + copyExtra;
    BitWriter w;
    w.Put(0, 1);  // WBITS 16
    w.Put(0, 1);  // not last
    w.Put(0, 2);  // four nibbles
    w.Put(mlen - 1, 16);
    w.Put(0, 1);  // compressed
    w.Put(0, 3);  // one block type each
    w.Put(0, 6);  // NPOSTFIX, NDIRECT
    w.Put(0, 2);  // context mode
    w.Put(0, 2);  // one tree each
    OneSymbol(w, 'q', 8);
    // Insert-and-copy code: symbols 192..703 all 9 bits long. Its code-length
    // code gives 17 one bit, 9 and 16 two bits each.
    w.Put(0, 2);  // HSKIP
    for (uint32_t len : {0u, 0u, 0u, 0u, 0u, 0u, 1u, 0u, 2u, 0u, 0u, 2u}) {  // in the format's order
        static const uint32_t kCode[3][2] = {{0, 2}, {7, 4}, {3, 3}};        // the fixed code of 0, 1, 2
        w.Put(kCode[len][0], kCode[len][1]);
    }
    for (uint32_t extra : {1u, 6u, 5u}) {  // zeros: 4, then 25, then 192
        w.Put(0, 1);
        w.Put(extra, 3);
    }
    w.Put(1, 2);                                 // one 9 (code 10, first bit first)
    for (uint32_t extra : {0u, 2u, 2u, 2u, 0u}) {  // then it 3, 9, 33, 129, 511 times
        w.Put(3, 2);
        w.Put(extra, 2);
    }
    OneSymbol(w, 0, 6);  // distance: the last one (4)
    EXPECT_EQ(w.bit % 8, 0u);
    w.Put(511, 9);  // symbol 703: insert code 23, copy code 23
    w.Put(insertExtra, 24);
    w.Put(copyExtra, 24);
    // Metadata: 50000 bytes.
    w.Put(0, 1);
    w.Put(3, 2);
    w.Put(0, 1);
    w.Put(2, 2);
    w.Put(50000 - 1, 16);
    w.AlignZero();
    w.bytes.resize(w.bytes.size() + 50000, 0x5A);
    w.bit += 8 * 50000;
    // 32 bytes stored.
    w.Put(0, 1);
    w.Put(0, 2);
    w.Put(32 - 1, 16);
    w.Put(1, 1);
    w.AlignZero();
    w.bytes.resize(w.bytes.size() + 32, 'r');
    w.bit += 8 * 32;
    w.Put(1, 1);  // last, empty
    w.Put(1, 1);
    return w.bytes;
}

TEST(BrotliDecoder, ACommandOfSixtyThreeBits) {
    const Bytes stream = LongInsertAndCopy(1000, 30000);
    Bytes plain(22594 + 1000 + 2118 + 30000, 'q');
    plain.insert(plain.end(), 32, 'r');
    Bytes expected;
    ASSERT_TRUE(OracleDecode(stream, plain.size(), &expected));
    ASSERT_TRUE(expected == plain);
    for (const Way &way : kWays) {
        const Outcome o = Decode(Unit(stream, plain.size()), plain.size(), way);
        EXPECT_EQ(o.result, CoderResult::StreamEnd) << way.name;
        EXPECT_TRUE(o.bytes == plain) << way.name;
    }
}

TEST(BrotliDecoder, EveryDictionaryTransformAsLibbrotliReadsIt) {
    const uint8_t kBits[25] = {0, 0, 0, 0, 10, 10, 11, 11, 10, 10, 10, 10, 10, 9, 9, 8, 7, 7, 8, 7, 7, 6, 6, 5, 5};
    int checked = 0;
    for (uint32_t length : {4u, 9u, 13u, 24u}) {
        for (uint32_t transform = 0; transform <= 121; ++transform) {
            const uint32_t index = (transform * 37 + length) % (1u << kBits[length]);
            const uint32_t distance = 1 + index + (transform << kBits[length]);
            // The right meta-block length is the transformed word's, which
            // libbrotli accepts; every other one is refused by both.
            for (uint32_t mlen = 1; mlen <= 38; ++mlen) {
                const Bytes stream = OneCopy(mlen, length, distance);
                Bytes expected;
                const bool valid = OracleDecode(stream, mlen, &expected);
                const Outcome o = Decode(Unit(stream, mlen), mlen, kLinearWhole);
                SCOPED_TRACE(testing::Message() << "length " << length << " transform " << transform << " mlen "
                                                << mlen);
                ASSERT_EQ(o.result == CoderResult::StreamEnd, valid);
                if (valid) {
                    EXPECT_TRUE(o.bytes == expected);
                    const Outcome p = Decode(Unit(stream, mlen), mlen, kWays[4]);
                    EXPECT_TRUE(p.bytes == expected);
                    ++checked;
                }
            }
        }
    }
    EXPECT_GE(checked, 4 * 121 - 20);  // a few transforms leave nothing of a 4-byte word
}

// ---- Malformed streams ----

TEST(BrotliDecoder, FramingAndFieldErrorsAreDataErrors) {
    const Bytes text = Text(5000, 4);
    const Bytes stream = Compress(text, 5, 16);
    const Bytes good = Unit(stream, text.size());
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes longer = stream;
    longer.push_back(0);
    Bytes shorter(stream.begin(), stream.end() - 1);
    BitWriter badWindow;
    badWindow.Put(0x11, 7);  // 0010001: no window size
    badWindow.Put(3, 2);     // ISLAST, empty
    BitWriter padBits;
    padBits.Put(0, 1);
    padBits.Put(3, 2);
    padBits.Put(1, 5);       // a set pad bit after the last meta-block
    BitWriter reserved;      // metadata meta-block with its reserved bit set
    reserved.Put(0, 1);
    reserved.Put(0, 1);
    reserved.Put(3, 2);
    reserved.Put(1, 1);
    BitWriter zeroNibble;    // five nibbles whose last is zero
    zeroNibble.Put(0, 1);
    zeroNibble.Put(1, 2);
    zeroNibble.Put(1, 2);
    zeroNibble.Put(0x0FFFF, 20);
    BitWriter uncompressedPad;  // uncompressed meta-block whose fill bits are not zero
    uncompressedPad.Put(0, 1);
    uncompressedPad.Put(0, 1);
    uncompressedPad.Put(0, 2);
    uncompressedPad.Put(0, 16);
    uncompressedPad.Put(1, 1);
    uncompressedPad.Put(1, 1);
    uncompressedPad.AlignZero();
    uncompressedPad.Put('a', 8);
    uncompressedPad.Put(3, 2);
    const struct {
        const char *name;
        Bytes packed;
        uint64_t size;
    } kCases[] = {
        {"magic", with(0, 0x51), text.size()},
        {"header length", with(4, 7), text.size()},
        {"BR", with(12, 0x43), text.size()},
        {"stream one byte longer than it uses", Unit(longer, text.size()), text.size()},
        {"stream one byte short", Unit(shorter, text.size()), text.size()},
        {"a byte after the last unit", Cat(good, {0}), text.size()},
        {"a partial unit header after the last", Cat(good, {0x50, 0x2A}), text.size()},
        {"output one byte larger", good, text.size() + 1},
        {"output one byte smaller", good, text.size() - 1},
        {"window code 0010001", Unit(badWindow.bytes, 0), 0},
        {"pad bits", Unit(padBits.bytes, 0), 0},
        {"metadata reserved bit", Unit(reserved.bytes, 0), 0},
        {"zero last nibble", Unit(zeroNibble.bytes, 65536), 65536},
        {"uncompressed fill bits", Unit(uncompressedPad.bytes, 1), 1},
        {"copy length 3 into the dictionary", Unit(OneCopy(3, 3, 1), 3), 3},
        {"copy length 25 into the dictionary", Unit(OneCopy(25, 25, 1), 25), 25},
        {"transform 121", Unit(OneCopy(4, 4, 1 + (121u << 10)), 4), 4},
        {"empty packed stream, output wanted", {}, 1},
    };
    for (const auto &t : kCases) {
        for (const Way &way : {kWays[0], kWays[4]}) {
            const Outcome o = Decode(t.packed, t.size, way);
            EXPECT_EQ(o.result, CoderResult::DataError) << t.name << ", " << way.name;
            EXPECT_EQ(o.liveAfter, 0);
        }
    }
    EXPECT_EQ(Decode({}, 0, kLinearWhole).result, CoderResult::StreamEnd);
}

TEST(BrotliDecoder, TruncationsAndDamageAgreeWithLibbrotli) {
    const Bytes text = Text(3000, 8);
    for (int quality : {1, 5, 11}) {
        const Bytes stream = Compress(text, quality, 12);
        // Every cut is refused.
        for (size_t n = 0; n < stream.size(); ++n) {
            const Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(n));
            const Outcome o = Decode(Unit(cut, text.size()), text.size(), kWays[3]);
            EXPECT_EQ(o.result, CoderResult::DataError) << "q" << quality << " cut at " << n;
        }
        // A flipped bit: the verdict and the bytes are libbrotli's.
        for (size_t bit = 0; bit < 8 * stream.size(); bit += quality == 11 ? 1 : 3) {
            Bytes damaged = stream;
            damaged[bit / 8] = static_cast<uint8_t>(damaged[bit / 8] ^ (1u << (bit % 8)));
            Bytes expected;
            const bool valid = OracleDecode(damaged, text.size(), &expected) && expected.size() == text.size();
            const Outcome o = Decode(Unit(damaged, text.size()), text.size(), bit % 2 ? kWays[0] : kWays[3]);
            ASSERT_EQ(o.result == CoderResult::StreamEnd, valid) << "q" << quality << " bit " << bit;
            if (valid) {
                EXPECT_TRUE(o.bytes == expected) << "q" << quality << " bit " << bit;
            }
            EXPECT_EQ(o.liveAfter, 0);
        }
    }
}

}  // namespace
