// Lzma2DecoderTest.cpp -- the LZMA2 coder against liblzma's raw LZMA2
// encoder, in one piece and in pieces of odd sizes, in both output
// disciplines, plus damaged and unsupported streams.
#include <gtest/gtest.h>
#include <lzma.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "decode/Lzma2Decoder.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;

using vesktest::CountingHost;

// ---- Streams from liblzma ----

struct EncodeOptions {
    uint32_t dictionary = 1u << 20;
    uint32_t lc = 3, lp = 0, pb = 2;
    uint32_t preset = 6;
};

lzma_options_lzma Options(const EncodeOptions &o) {
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, o.preset));
    opt.dict_size = o.dictionary;
    opt.lc = o.lc;
    opt.lp = o.lp;
    opt.pb = o.pb;
    return opt;
}

// Encodes the parts one after another into one raw LZMA2 stream; before
// every part after the first the encoder is flushed and given the part's
// options (new lc/lp/pb give a chunk with new properties).
Bytes EncodeParts(const std::vector<Bytes> &parts, const std::vector<EncodeOptions> &options) {
    lzma_options_lzma opt = Options(options[0]);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&strm, filters), LZMA_OK);
    size_t total = 0;
    for (const Bytes &p : parts)
        total += p.size();
    Bytes out(total + total / 8 + 65536);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            lzma_options_lzma next = Options(options[i]);
            lzma_filter update[2] = {{LZMA_FILTER_LZMA2, &next}, {LZMA_VLI_UNKNOWN, nullptr}};
            EXPECT_EQ(lzma_filters_update(&strm, update), LZMA_OK);
        }
        strm.next_in = parts[i].data();
        strm.avail_in = parts[i].size();
        EXPECT_EQ(lzma_code(&strm, i + 1 == parts.size() ? LZMA_FINISH : LZMA_SYNC_FLUSH), LZMA_STREAM_END);
    }
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

Bytes Encode(const Bytes &data, const EncodeOptions &o = {}) { return EncodeParts({data}, {o}); }

// The smallest property byte whose dictionary holds `size` bytes.
uint8_t PropertyFor(uint32_t size) {
    uint8_t b = 0;
    while (Lzma2DictionarySize(b) < size)
        ++b;
    return b;
}

// ---- Chunk headers ----

struct Chunk {
    size_t offset;
    uint8_t control;
    uint32_t unpacked;
    uint32_t packed;  // 0 for a stored chunk
    size_t headerSize;
    size_t end() const { return offset + headerSize + (control < 0x80 ? unpacked : packed); }
};

// The chunks before the end marker of a well-formed stream.
std::vector<Chunk> Walk(const Bytes &s) {
    std::vector<Chunk> chunks;
    size_t p = 0;
    while (p < s.size() && s[p] != 0) {
        Chunk c{p, s[p], 0, 0, 0};
        if (c.control < 0x80) {
            c.unpacked = ((s[p + 1] << 8) | s[p + 2]) + 1u;
            c.headerSize = 3;
        } else {
            c.unpacked = (((c.control & 0x1Fu) << 16) | (s[p + 1] << 8) | s[p + 2]) + 1u;
            c.packed = ((s[p + 3] << 8) | s[p + 4]) + 1u;
            c.headerSize = c.control >= 0xC0 ? 6 : 5;
        }
        chunks.push_back(c);
        p = c.end();
    }
    EXPECT_EQ(p + 1, s.size()) << "end marker as the last byte";
    return chunks;
}

// The kind of a control byte: 1, 2, or the top three bits of an LZMA chunk's.
std::set<uint8_t> Kinds(const Bytes &s) {
    std::set<uint8_t> kinds;
    for (const Chunk &c : Walk(s))
        kinds.insert(c.control < 0x80 ? c.control : static_cast<uint8_t>(c.control & 0xE0));
    return kinds;
}

// Joins independently encoded streams: each but the last loses its end marker.
Bytes Splice(const std::vector<Bytes> &streams) {
    Bytes out;
    for (size_t i = 0; i < streams.size(); ++i)
        out.insert(out.end(), streams[i].begin(), streams[i].end() - (i + 1 < streams.size() ? 1 : 0));
    return out;
}

// ---- Sample data ----

// Words, near and far repeats, random stretches and runs.
Bytes Sample(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"the ",   "archive ", "folder ",  "stream ", "decoder ", "window ",
                                         "match ", "literal ", "chunk\n", "and ",    "range ",   "reset "};
    // Some repeats from up to 1.5 MiB back: beyond small dictionaries.
    return vesktest::WordSample(size, seed, kWords, sizeof(kWords) / sizeof(kWords[0]), 4096, 1536 << 10);
}

Bytes Random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (uint8_t &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Running the coder ----

struct Feed {
    bool linear = true;
    size_t inPiece = 0;   // 0: all input at once
    size_t outPiece = 0;  // 0: all the room at once
    size_t tail = 0;      // bytes after the end marker, left unread
    bool grow = false;    // own window started small and grown (CoderSetup::growWindow)
};

struct Outcome {
    CoderResult result;
    Bytes bytes;
    int liveAfter;
};

// Decodes the stream through the coder with setup.outputSize = outputSize.
// Every input piece and (in pieces mode) every output piece is a block of
// its own, so a read or write past its end is caught by the sanitizers.
Outcome Decode(const Bytes &stream, uint8_t property, uint64_t outputSize, const Feed &feed, int refuseAt = 0,
            const Bytes *propertyBytes = nullptr) {
    CountingHost host;
    host.refuseAt = refuseAt;
    Outcome out{CoderResult::Ok, {}, 0};
    Bytes props = propertyBytes != nullptr ? *propertyBytes : Bytes{property};
    CoderSetup setup{&host.context, props.data(), static_cast<uint32_t>(props.size()), outputSize, feed.linear};
    setup.growWindow = feed.grow;
    StreamCoder *coder = nullptr;
    out.result = CreateLzma2Coder(setup, &coder);
    if (out.result != CoderResult::Ok) {
        EXPECT_EQ(coder, nullptr);
        out.liveAfter = host.live;
        return out;
    }
    Bytes linearBuffer(feed.linear ? outputSize : 0, 0xEE);
    size_t outputPos = 0;
    size_t inPos = 0;
    int idle = 0;
    for (;;) {
        const size_t inLeft = stream.size() - inPos;
        const size_t inN = feed.inPiece == 0 ? inLeft : std::min(feed.inPiece, inLeft);
        Bytes in(stream.begin() + static_cast<ptrdiff_t>(inPos), stream.begin() + static_cast<ptrdiff_t>(inPos + inN));
        Bytes piece;
        CoderIo io{};
        io.input = in.data();
        io.inputSize = in.size();
        io.inputEnd = inPos + inN == stream.size();
        if (feed.linear) {
            io.output = linearBuffer.data();
            io.outputPos = outputPos;
            io.outputSize = feed.outPiece == 0 ? linearBuffer.size()
                                               : std::min(linearBuffer.size(), outputPos + feed.outPiece);
        } else {
            piece.assign(feed.outPiece == 0 ? outputSize - outputPos + 1 : feed.outPiece, 0xEE);
            io.output = piece.data();
            io.outputSize = piece.size();
        }
        const size_t startOut = io.outputPos;
        out.result = RunCoder(coder, &io);
        const size_t produced = io.outputPos - startOut;
        if (!feed.linear)
            out.bytes.insert(out.bytes.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(produced));
        outputPos += produced;
        inPos += io.inputPos;
        if (out.result != CoderResult::Ok)
            break;
        idle = (io.inputPos == 0 && produced == 0) ? idle + 1 : 0;
        if (idle > 2) {
            ADD_FAILURE() << "no progress at input " << inPos << " output " << outputPos;
            break;
        }
    }
    if (feed.linear)
        out.bytes.assign(linearBuffer.begin(), linearBuffer.begin() + static_cast<ptrdiff_t>(outputPos));
    if (out.result == CoderResult::StreamEnd) {
        EXPECT_EQ(inPos, stream.size() - feed.tail) << "input read after the end, or left before it";
    }
    DestroyCoder(coder);
    out.liveAfter = host.live;
    return out;
}

const Feed kFeeds[] = {
    {true, 0, 0},       // linear, one piece
    {false, 0, 0},      // own window, one piece
    {true, 4093, 777},  // linear, odd pieces
    {false, 777, 4093},
    {false, 777, 4093, 0, true},  // own window, grown as the output arrives
    {false, 65537, 131071},
};

void ExpectDecodes(const Bytes &stream, uint8_t property, const Bytes &plain, const std::string &what) {
    for (const Feed &f : kFeeds) {
        SCOPED_TRACE(what + (f.linear ? " linear" : " pieces") + " in " + std::to_string(f.inPiece) + " out " +
                     std::to_string(f.outPiece));
        const Outcome o = Decode(stream, property, plain.size(), f);
        EXPECT_EQ(o.result, CoderResult::StreamEnd);
        EXPECT_EQ(o.bytes.size(), plain.size());
        EXPECT_TRUE(o.bytes == plain) << "output differs";
        EXPECT_EQ(o.liveAfter, 0);
    }
}

// ---- Tests ----

TEST(Lzma2Properties, DictionarySizes) {
    EXPECT_EQ(Lzma2DictionarySize(0), 4096u);
    EXPECT_EQ(Lzma2DictionarySize(1), 6144u);
    EXPECT_EQ(Lzma2DictionarySize(2), 8192u);
    EXPECT_EQ(Lzma2DictionarySize(18), 2u << 20);
    EXPECT_EQ(Lzma2DictionarySize(19), 3u << 20);
    EXPECT_EQ(Lzma2DictionarySize(39), 3u << 30);
    EXPECT_EQ(Lzma2DictionarySize(40), 0xFFFFFFFFu);
    EXPECT_EQ(Lzma2DictionarySize(41), 0u);
}

TEST(Lzma2Decoder, RoundTripsOverDictionarySizes) {
    // More than 2 MiB, so LZMA chunks continue one another, with random
    // stretches that become stored chunks and repeats from far back.
    const Bytes plain = Cat({Sample(1200000, 1), Random(200000, 2), Sample(1400000, 3)});
    for (uint32_t dictionary : {4096u, 65536u, 1u << 20, 3u << 20, 8u << 20, 64u << 20}) {
        EncodeOptions o;
        o.dictionary = dictionary;
        const Bytes stream = Encode(plain, o);
        const std::set<uint8_t> kinds = Kinds(stream);
        EXPECT_TRUE(kinds.count(0xE0) && kinds.count(0x80) && kinds.count(0x02) && kinds.count(0xA0))
            << "chunk kinds of dictionary " << dictionary;
        ExpectDecodes(stream, PropertyFor(dictionary), plain, "dictionary " + std::to_string(dictionary));
    }
}

TEST(Lzma2Decoder, EveryChunkKind) {
    // A stream that starts with a stored chunk (0x01), changes lc/lp/pb
    // without a window reset (0xC0..), then a second independently encoded
    // block starts with a window reset (0xE0..) of its own.
    EncodeOptions a, b, c;
    a.dictionary = 1u << 20;
    b = a;
    b.lc = 0;
    b.lp = 2;
    b.pb = 0;
    c = a;
    c.lc = 1;
    c.lp = 3;
    c.pb = 4;
    const Bytes part1 = Cat({Random(70000, 11), Sample(300000, 12)});
    const Bytes part2 = Sample(500000, 13);
    const Bytes part3 = Cat({Sample(90000, 14), Random(200000, 15), Sample(90000, 16)});
    const Bytes first = EncodeParts({part1, part2}, {a, b});
    const Bytes second = Encode(part3, c);
    const Bytes stream = Splice({first, second});
    const std::set<uint8_t> kinds = Kinds(stream);
    for (uint8_t k : {0x01, 0x02, 0x80, 0xA0, 0xC0, 0xE0})
        EXPECT_TRUE(kinds.count(k)) << "no chunk of kind " << int(k);
    EXPECT_EQ(stream[0], 0x01);

    const Bytes plain = Cat({part1, part2, part3});
    ExpectDecodes(stream, PropertyFor(a.dictionary), plain, "every kind");

    // Byte by byte in and out, and a few more odd sizes, on a shorter stream.
    const Bytes small = Splice({EncodeParts({Cat({Random(3000, 21), Sample(20000, 22)}), Sample(9000, 23)}, {a, b}),
                                Encode(Cat({Sample(5000, 24), Random(70000, 25)}), c)});
    const Bytes smallPlain = Cat({Random(3000, 21), Sample(20000, 22), Sample(9000, 23), Sample(5000, 24),
                                  Random(70000, 25)});
    for (const Feed &f : {Feed{false, 1, 1}, Feed{true, 1, 1}, Feed{false, 3, 5}, Feed{true, 6, 2}}) {
        SCOPED_TRACE(std::to_string(f.inPiece) + "/" + std::to_string(f.outPiece) + (f.linear ? " linear" : ""));
        const Outcome o = Decode(small, PropertyFor(a.dictionary), smallPlain.size(), f);
        EXPECT_EQ(o.result, CoderResult::StreamEnd);
        EXPECT_TRUE(o.bytes == smallPlain);
        EXPECT_EQ(o.liveAfter, 0);
    }
}

TEST(Lzma2Decoder, ManyIndependentBlocks) {
    // As a multi-threaded encoder writes them: blocks that each start with a
    // window reset, with a small window that wraps inside every block.
    std::vector<Bytes> blocks, plains;
    EncodeOptions o;
    o.dictionary = 4096;
    for (uint32_t i = 0; i < 6; ++i) {
        plains.push_back(i == 2 ? Random(40000, 40 + i) : Sample(30000 + i * 7001, 40 + i));
        blocks.push_back(Encode(plains.back(), o));
    }
    const Bytes stream = Splice(blocks);
    Bytes plain;
    for (const Bytes &p : plains)
        plain.insert(plain.end(), p.begin(), p.end());
    ExpectDecodes(stream, 0, plain, "blocks");
}

TEST(Lzma2Decoder, EmptyStreamAndOutputLimit) {
    const Outcome empty = Decode({0x00}, 16, 0, Feed{});
    EXPECT_EQ(empty.result, CoderResult::StreamEnd);
    EXPECT_TRUE(empty.bytes.empty());
    // The window is never larger than the output, whatever the dictionary.
    const Bytes plain = Sample(5000, 5);
    for (bool linear : {true, false}) {
        const Outcome o = Decode(Encode(plain), 40, plain.size(), Feed{linear, 0, 0});
        EXPECT_EQ(o.result, CoderResult::StreamEnd);
        EXPECT_TRUE(o.bytes == plain);
    }
}

TEST(Lzma2Decoder, UnsupportedProperties) {
    const Bytes stream = Encode(Sample(1000, 1));
    EXPECT_EQ(Decode(stream, 41, 1000, Feed{}).result, CoderResult::Unsupported);
    EXPECT_EQ(Decode(stream, 255, 1000, Feed{}).result, CoderResult::Unsupported);
    const Bytes none, two{16, 0};
    EXPECT_EQ(Decode(stream, 0, 1000, Feed{}, 0, &none).result, CoderResult::Unsupported);
    EXPECT_EQ(Decode(stream, 0, 1000, Feed{}, 0, &two).result, CoderResult::Unsupported);
}

TEST(Lzma2Decoder, RefusedAllocations) {
    const Bytes plain = Sample(20000, 3);
    const Bytes stream = Encode(plain);
    for (bool linear : {true, false}) {
        for (int refuse = 1; refuse <= (linear ? 1 : 2); ++refuse) {
            const Outcome o = Decode(stream, 16, plain.size(), Feed{linear, 0, 0}, refuse);
            EXPECT_EQ(o.result, CoderResult::OutOfMemory);
            EXPECT_EQ(o.liveAfter, 0);
        }
        EXPECT_EQ(Decode(stream, 16, plain.size(), Feed{linear, 0, 0}, linear ? 2 : 3).result, CoderResult::StreamEnd);
    }
}

// A stored chunk, then one LZMA chunk: the building blocks of the bad streams.
Bytes StoredChunk(uint8_t control, const Bytes &data) {
    Bytes c(3 + data.size());
    c[0] = control;
    c[1] = static_cast<uint8_t>((data.size() - 1) >> 8);
    c[2] = static_cast<uint8_t>(data.size() - 1);
    std::copy(data.begin(), data.end(), c.begin() + 3);
    return c;
}

// Adds delta to the 16-bit big-endian size field at s[at].
void AddToSize(Bytes &s, size_t at, int delta) {
    const int v = ((s[at] << 8) | s[at + 1]) + delta;
    s[at] = static_cast<uint8_t>(v >> 8);
    s[at + 1] = static_cast<uint8_t>(v);
}

TEST(Lzma2Decoder, DamagedStreams) {
    const Bytes plain = Sample(30000, 9);
    const Bytes good = Encode(plain);  // one LZMA chunk, 0xE0, then the end marker
    const std::vector<Chunk> chunks = Walk(good);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].control & 0xE0, 0xE0);
    const Bytes body(good.begin() + 6, good.end() - 1);  // the packed bytes
    auto withControl = [&](uint8_t control) {
        Bytes s = good;
        s[0] = static_cast<uint8_t>(control | (good[0] & 0x1F));
        if (control < 0xC0)
            s.erase(s.begin() + 5);  // no properties byte
        return s;
    };
    const Bytes stored = StoredChunk(0x01, Sample(100, 1));
    const Bytes props = {good[5]};

    struct Case {
        const char *what;
        Bytes stream;
        uint64_t outputSize;
    };
    std::vector<Case> cases = {
        {"empty input", {}, plain.size()},
        {"first chunk stored without reset", Cat({StoredChunk(0x02, Sample(100, 1)), {0}}), 100},
        {"first chunk continues a state", withControl(0x80), plain.size()},
        {"first chunk resets the state only", withControl(0xA0), plain.size()},
        {"first chunk has properties but keeps the window", withControl(0xC0), plain.size()},
        {"LZMA chunk without properties after a reset",
         Cat({stored, withControl(0xA0)}), 100 + plain.size()},
        {"continued LZMA chunk after a reset", Cat({stored, withControl(0x80)}), 100 + plain.size()},
        {"control byte 0x03", Cat({stored, {0x03, 0, 0, 0}}), 200},
        {"control byte 0x7F", Cat({stored, {0x7F, 0, 0, 0}}), 200},
        {"lc + lp above 4", [&] { Bytes s = good; s[5] = 4 + 1 * 9; return s; }(), plain.size()},
        {"properties byte 225", [&] { Bytes s = good; s[5] = 225; return s; }(), plain.size()},
        {"packed size one short", [&] { Bytes s = good; AddToSize(s, 3, -1); s.erase(s.end() - 2); return s; }(),
         plain.size()},
        {"packed size one long", [&] { Bytes s = good; AddToSize(s, 3, 1); s.insert(s.end() - 1, 0); return s; }(),
         plain.size()},
        {"unpacked size one long", [&] { Bytes s = good; AddToSize(s, 1, 1); return s; }(), plain.size() + 1},
        {"unpacked size one short", [&] { Bytes s = good; AddToSize(s, 1, -1); return s; }(), plain.size()},
        {"range coder not finished at the chunk's end",
         [&] { Bytes s = good; s[s.size() - 3] ^= 1; return s; }(), plain.size()},
        {"packed size below five", Cat({{0xE0, 0, 0, 0, 3}, props, {0, 0, 0, 0, 0}}), 1},
        {"range coder's first byte not 0", [&] { Bytes s = good; s[6] = 1; return s; }(), plain.size()},
        {"chunk beyond the output size", good, plain.size() - 1},
        {"stored chunk beyond the output size", Cat({stored, {0}}), 99},
        {"no end marker", Bytes(good.begin(), good.end() - 1), plain.size()},
        {"stored chunk cut short", Bytes(stored.begin(), stored.end() - 1), 100},
    };
    for (const Case &c : cases) {
        for (const Feed &f : {Feed{true, 0, 0}, Feed{false, 5, 7}}) {
            SCOPED_TRACE(std::string(c.what) + (f.linear ? " linear" : " pieces"));
            const Outcome o = Decode(c.stream, 16, c.outputSize, f);
            EXPECT_EQ(o.result, CoderResult::DataError);
            EXPECT_EQ(o.liveAfter, 0);
        }
    }

    // Bytes after the end marker are left unread, whatever they are.
    for (const Bytes &tail : {Bytes{0}, Bytes{0x01, 0x00, 0x00, 'x'}, Bytes(300, 0xFF)}) {
        for (const Feed &f : {Feed{true, 0, 0, tail.size()}, Feed{false, 5, 7, tail.size()}}) {
            const Outcome o = Decode(Cat({good, tail}), 16, plain.size(), f);
            EXPECT_EQ(o.result, CoderResult::StreamEnd) << tail.size();
            EXPECT_TRUE(o.bytes == plain) << tail.size();
        }
    }

    // Every truncation of a stream with stored and LZMA chunks.
    const Bytes mixed = Splice({Encode(Random(2000, 1)), Encode(Sample(3000, 2))});
    ASSERT_EQ(mixed[0], 0x01);
    const Bytes mixedPlain = Cat({Random(2000, 1), Sample(3000, 2)});
    for (size_t n = 0; n < mixed.size(); ++n) {
        const Bytes cut(mixed.begin(), mixed.begin() + static_cast<ptrdiff_t>(n));
        const Outcome o = Decode(cut, 16, mixedPlain.size(), Feed{n % 2 == 0, 0, 0});
        EXPECT_EQ(o.result, CoderResult::DataError) << "cut at " << n;
    }
}

TEST(Lzma2Decoder, ChangedBytesGiveOneResultWhateverThePieces) {
    // Streams with a byte changed anywhere (control bytes, sizes,
    // properties, packed data) end the same way in every feed, and what each
    // feed delivered agrees with the others.
    EncodeOptions a, b;
    a.dictionary = 8192;
    b = a;
    b.lc = 0;
    b.lp = 1;
    const Bytes stream = Splice({Encode(Random(1500, 61)), EncodeParts({Sample(9000, 62), Sample(4000, 63)}, {a, b})});
    const uint64_t size = 1500 + 9000 + 4000;
    std::mt19937 rng(64);
    for (int round = 0; round < 300; ++round) {
        Bytes bad = stream;
        const size_t at = round < 40 ? static_cast<size_t>(round) : rng() % bad.size();
        bad[at] = static_cast<uint8_t>(bad[at] ^ (1u + rng() % 255));
        SCOPED_TRACE("byte " + std::to_string(at));
        const Outcome whole = Decode(bad, 16, size, Feed{true, 0, 0});
        EXPECT_EQ(whole.liveAfter, 0);
        for (const Feed &f : {Feed{false, 0, 0}, Feed{false, 3, 7}, Feed{true, 5, 3}}) {
            const Outcome o = Decode(bad, 16, size, f);
            EXPECT_EQ(o.result, whole.result);
            EXPECT_EQ(o.liveAfter, 0);
            const size_t common = std::min(o.bytes.size(), whole.bytes.size());
            EXPECT_TRUE(std::equal(o.bytes.begin(), o.bytes.begin() + static_cast<ptrdiff_t>(common),
                                   whole.bytes.begin()));
            if (o.result == CoderResult::StreamEnd) {
                EXPECT_TRUE(o.bytes == whole.bytes);
            }
        }
    }
}

TEST(Lzma2Decoder, EndMarkerInsideAChunk) {
    // An LZMA chunk whose data is an LZMA stream with an end marker before
    // the chunk's unpacked size.
    const Bytes plain = Sample(3000, 4);
    lzma_options_lzma opt = Options(EncodeOptions{});
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_raw_encoder(&strm, filters), LZMA_OK);
    Bytes packed(8192);
    strm.next_in = plain.data();
    strm.avail_in = plain.size();
    strm.next_out = packed.data();
    strm.avail_out = packed.size();
    ASSERT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    packed.resize(strm.total_out);
    lzma_end(&strm);
    const uint32_t unpacked = static_cast<uint32_t>(plain.size()) + 10;
    Bytes s{0xE0, static_cast<uint8_t>((unpacked - 1) >> 8), static_cast<uint8_t>(unpacked - 1),
            static_cast<uint8_t>((packed.size() - 1) >> 8), static_cast<uint8_t>(packed.size() - 1), 0x5D};
    s.insert(s.end(), packed.begin(), packed.end());
    s.push_back(0);
    EXPECT_EQ(Decode(s, 16, unpacked, Feed{}).result, CoderResult::DataError);
    EXPECT_EQ(Decode(s, 16, unpacked, Feed{false, 0, 0}).result, CoderResult::DataError);
}

}  // namespace
