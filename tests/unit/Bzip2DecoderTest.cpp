// Bzip2DecoderTest.cpp -- the BZip2 coder against libbz2, and against
// blocks written field by field by a small encoder below (for what libbz2
// will not write: randomised blocks and every kind of broken block).
#include <bzlib.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "decode/Bzip2Decoder.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;

using FakeHost = vesktest::CountingHost;

// ---- Driving the coder ----

using Outcome = vesktest::DriveOutcome;

// The host is the caller's, so a test can read its counters afterwards or set a refusal before the
// run. inPiece and outPiece are the sizes in which input is offered and output room is given.
Outcome Decode(const Bytes &packed, uint64_t outputSize, size_t inPiece, size_t outPiece, bool linear,
               FakeHost *host) {
    return vesktest::DriveCoder(CreateBzip2Coder, packed, outputSize, {linear, inPiece, outPiece, ""}, host);
}

Outcome DecodeWhole(const Bytes &packed, uint64_t outputSize, bool linear = true) {
    FakeHost host;
    // The output piece is raised to 1 when outputSize is 0, so the driver is never asked to work
    // in pieces of no bytes.
    Outcome o = Decode(packed, outputSize, packed.size(), outputSize == 0 ? 1 : static_cast<size_t>(outputSize),
                       linear, &host);
    EXPECT_EQ(host.live, 0);
    return o;
}

// ---- libbz2 ----

Bytes Compress(const Bytes &data, int level) {
    // Random input grows a little under bzip2, so the buffer gets 1% more than the data and 1000
    // bytes on top. The fixed part covers tiny and empty inputs, where 1% is nothing but the
    // headers still need room.
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 1000);
    Bytes out(size);
    // data() of an empty vector may be null, and libbz2 refuses a null source even for length 0.
    // The address of this byte stands in, and none of it is read.
    char none = 0;
    const int r = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &size,
                                           data.empty() ? &none
                                                        : const_cast<char *>(reinterpret_cast<const char *>(data.data())),
                                           static_cast<unsigned int>(data.size()), level, 0, 30);
    EXPECT_EQ(r, BZ_OK);
    // libbz2 has put the number of bytes written into size, so this cuts the buffer down to the
    // stream itself.
    out.resize(size);
    return out;
}

// libbz2's reading of a stream: BZ_STREAM_END with the bytes, or the error.
int LibDecode(const Bytes &packed, size_t maxOut, Bytes *out) {
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK)
        return BZ_CONFIG_ERROR;
    out->assign(maxOut, 0);
    strm.next_in = const_cast<char *>(reinterpret_cast<const char *>(packed.data()));
    strm.avail_in = static_cast<unsigned int>(packed.size());
    strm.next_out = reinterpret_cast<char *>(out->data());
    strm.avail_out = static_cast<unsigned int>(maxOut);
    // One call does the whole job because all input and all output room are there from the start.
    // A result of BZ_OK means the stream did not end within them, so callers ask for a little more
    // than the plain size. Decoding stops at the end of the first stream; a second one behind it
    // is not read.
    const int r = BZ2_bzDecompress(&strm);
    out->resize(strm.total_out_lo32);
    BZ2_bzDecompressEnd(&strm);
    return r;
}

// ---- Data ----

Bytes RandomBytes(size_t n, uint32_t seed) {
    // The sequence of std::mt19937 is fixed by the standard, so a seed gives the same bytes on
    // every platform and a failure can be repeated.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t &c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

Bytes Words(size_t n, uint32_t seed) {
    static const char *const kWords[] = {"the ", "reader ", "block ", "of ", "bytes ", "and ", "a ",
                                         "stream\n", "table ", "code ", "run ", "zero ", "magic, "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        // 13 is the number of entries in kWords and has to change along with it.
        const char *w = kWords[rng() % 13];
        b.insert(b.end(), w, w + strlen(w));
    }
    // The loop stops after a whole word at or past n, so the last word may be cut here.
    b.resize(n);
    return b;
}

// Runs of every length that matters to the two run-length steps (1..5, 255,
// 256, 259, 260, thousands), of changing bytes, until n bytes.
Bytes Runs(size_t n, uint32_t seed) {
    static const uint32_t kLengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 250, 254, 255, 256, 257, 258, 259, 260, 261,
                                        511, 1000, 4096, 70000};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        // 21 is the number of entries in kLengths. The drawn length is not always the length of
        // the run in the data: two draws in a row can pick the same byte and merge.
        const uint32_t len = kLengths[rng() % 21];
        // About one draw in five takes any byte value, the others one of 'a', 'b' and 'c', which
        // keeps the alphabet small and the same bytes coming back.
        b.insert(b.end(), len, static_cast<uint8_t>(rng() % 5 == 0 ? rng() : 'a' + rng() % 3));
    }
    b.resize(n);
    return b;
}

// ---- Reading a stream's header fields (MSB first) ----

struct BitReader {
    // Held by reference, so the stream must outlive the reader.
    const Bytes &b;
    size_t pos = 0;
    // Reads up to 32 bits, the first one read ending up highest. At pos 9, for instance, the bit
    // comes from byte 1, shifted down by 6. There is no check against the end of the bytes, so the
    // caller must know that the field is there.
    uint32_t Get(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((b[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

struct FirstBlockFields {
    size_t tableCountBit;  // bit position of the 3-bit table count
    uint32_t tables;
    uint32_t selectors;
};

// Walks the fields in stream order, since the place of the table count depends on what precedes
// it. The fixed fields take 32 + 48 + 32 + 25 + 16 = 153 bits, and each used row adds 16, so three
// rows put the count at bit 201. The stream must hold at least one block; the stream of empty data
// has none.
FirstBlockFields ReadFirstBlock(const Bytes &stream) {
    BitReader r{stream};
    r.Get(32);  // BZh + digit
    r.Get(24);
    r.Get(24);  // magic
    r.Get(32);  // CRC
    r.Get(25);  // randomised, origin
    const uint32_t rows = r.Get(16);
    // Each set bit stands for a row of 16 byte values that has a map of its own. Rows with a clear
    // bit have no map in the stream, so nothing may be skipped for them.
    for (int i = 0; i < 16; ++i)
        if (rows & (0x8000u >> i))
            r.Get(16);
    FirstBlockFields f;
    f.tableCountBit = r.pos;
    f.tables = r.Get(3);
    f.selectors = r.Get(15);
    return f;
}

// ---- A small encoder written from the format ----

struct BitWriter {
    Bytes out;
    uint64_t bits = 0;
    // Writes the low n bits of v, highest first, and drops the bits above them. Some broken blocks
    // rely on that: 0x8000 put into 15 bits is written as 0.
    void Put(uint64_t v, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) {
            // A new byte starts out as zero, so the unused end of the last byte is already padded
            // with zero bits.
            if ((bits & 7) == 0)
                out.push_back(0);
            if ((v >> i) & 1)
                out.back() |= static_cast<uint8_t>(0x80u >> (bits & 7));
            ++bits;
        }
    }
};

// The register starts as all ones and is inverted at the end. Bzip2CrcUpdate does neither itself,
// which is what lets it be called piece by piece.
uint32_t BlockCrc(const Bytes &data) { return ~Bzip2CrcUpdate(0xFFFFFFFFu, data.data(), data.size()); }

// The first run-length step: four equal bytes, then a count 0..251 of more.
Bytes RunLengthEncode(const Bytes &data) {
    Bytes out;
    for (size_t i = 0; i < data.size();) {
        size_t n = 1;
        // A run is cut at 255 bytes, that is 4 written out and a count of 251. For 300 equal bytes
        // this gives 4 bytes and 251, then 4 bytes and 41 for the remaining 45: 10 bytes in all.
        while (i + n < data.size() && data[i + n] == data[i] && n < 255)
            ++n;
        // A run of exactly 4 still gets its count byte, 0, because a reader takes whatever follows
        // four equal bytes as a count. Shorter runs are copied without one.
        if (n >= 4) {
            out.insert(out.end(), 4, data[i]);
            out.push_back(static_cast<uint8_t>(n - 4));
        } else {
            out.insert(out.end(), n, data[i]);
        }
        i += n;
    }
    return out;
}

// Everything one block is made of; the fields are written as they are, so
// a test can break any of them.
struct Block {
    // Taken over the plain bytes, before the first run-length step and before any randomising
    // flips.
    uint32_t crc = 0;
    bool randomised = false;
    // Index, among the sorted rotations, of the one that starts at the first byte. A sound value
    // is below the number of entries in the block.
    uint32_t origin = 0;
    std::vector<bool> used = std::vector<bool>(256, false);
    uint32_t tableCount = 2;
    std::vector<uint32_t> selectors;  // table numbers; MTF-coded when written
    // One list per table, indexed by symbol. WriteBlock writes every list here whatever tableCount
    // says, so a test that changes one usually has to change the other.
    std::vector<std::vector<uint32_t>> lengths;
    std::vector<uint32_t> symbols;  // RUNA 0, RUNB 1, MTF index + 1, end = used + 1
    uint32_t selectorCountField = 0;  // nonzero: written instead of selectors.size()
    std::vector<uint32_t> rawSelectorCodes;  // nonempty: written instead of the MTF codes
    // Must be in ascending order of the symbol index, as WriteBlock goes through it once alongside
    // the symbols.
    std::vector<std::pair<size_t, uint32_t>> rawSymbolBits;  // (before symbol i, 2 bits) inserted
};

// A move-to-front index of 0 is written through the two run symbols, so n used bytes need n - 1
// literals, 2 run symbols and the end symbol: n + 2. With 'x' and 'y' used, 0 and 1 are runs, 2 is
// index 1 and 3 is the end.
uint32_t AlphabetOf(const Block &b) { return static_cast<uint32_t>(std::count(b.used.begin(), b.used.end(), true)) + 2; }

// Code lengths that fill the code space exactly: 2^k - n codes of k - 1
// bits, the rest of k bits.
std::vector<uint32_t> CompleteLengths(uint32_t n) {
    uint32_t k = 1;
    while ((1u << k) < n)
        ++k;
    // For n = 5, k is 3 and 8 - 5 = 3 codes are one bit shorter. The lengths are 2, 2, 2, 3, 3,
    // and 3/4 + 2/8 is exactly 1, so no bit pattern is left without a symbol.
    const uint32_t shorter = (1u << k) - n;
    std::vector<uint32_t> l(n, k);
    for (uint32_t i = 0; i < shorter; ++i)
        l[i] = k - 1;
    return l;
}

// Codes are handed out by length first and by symbol number within a length. Lengths 2, 2, 2, 3, 3
// give 00, 01, 10, then 3 is doubled to 6 and the last two are 110 and 111. A length of 0 or above
// 20, which only broken blocks have, is passed over and keeps code 0.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint32_t> &lengths) {
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (uint32_t len = 1; len <= 20; ++len) {
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == len)
                codes[s] = code++;
        code <<= 1;
    }
    return codes;
}

// Writes the fields in the order of the format and checks none of them. What must hold for the
// writing itself is that each selector is below tableCount, unless raw codes replace them, and
// that each selector and symbol has an entry in lengths.
void WriteBlock(BitWriter &w, const Block &b) {
    w.Put(0x314159265359ull, 48);
    w.Put(b.crc, 32);
    w.Put(b.randomised, 1);
    w.Put(b.origin, 24);
    // A row is marked when any of its 16 byte values is used. 'x' (0x78) and 'y' (0x79) share row
    // 7, so rows is 0x0100 and the map for that row is 0x00C0.
    uint32_t rows = 0;
    for (int r = 0; r < 16; ++r)
        for (int j = 0; j < 16; ++j)
            if (b.used[r * 16 + j])
                rows |= 0x8000u >> r;
    w.Put(rows, 16);
    for (int r = 0; r < 16; ++r) {
        if (!(rows & (0x8000u >> r)))
            continue;
        uint32_t v = 0;
        for (int j = 0; j < 16; ++j)
            if (b.used[r * 16 + j])
                v |= 0x8000u >> j;
        w.Put(v, 16);
    }
    w.Put(b.tableCount, 3);
    // A nonzero selectorCountField changes the count alone; how many selectors follow is decided
    // below, from rawSelectorCodes or selectors.
    w.Put(b.selectorCountField ? b.selectorCountField : b.selectors.size(), 15);
    // Raw codes skip the move-to-front step: each value is written as that many 1 bits and a 0,
    // even if no table has that position.
    if (!b.rawSelectorCodes.empty()) {
        for (uint32_t c : b.rawSelectorCodes) {
            for (uint32_t i = 0; i < c; ++i)
                w.Put(1, 1);
            w.Put(0, 1);
        }
    } else {
        // Each selector is written as its place in a list of recently used tables, in unary. With
        // three tables, the selectors 0, 1, 2, 0 become 0, 10, 110, 110, since table 0 has dropped
        // to the last place by the time it is used again.
        std::vector<uint32_t> mtf(b.tableCount);
        std::iota(mtf.begin(), mtf.end(), 0);
        for (uint32_t s : b.selectors) {
            const uint32_t j = static_cast<uint32_t>(std::find(mtf.begin(), mtf.end(), s) - mtf.begin());
            for (uint32_t i = 0; i < j; ++i)
                w.Put(1, 1);
            w.Put(0, 1);
            mtf.erase(mtf.begin() + j);
            mtf.insert(mtf.begin(), s);
        }
    }
    for (const std::vector<uint32_t> &l : b.lengths) {
        // The 5-bit start is the first symbol's own length, so that symbol needs no steps. After
        // it, 10 means one longer, 11 one shorter and 0 done: lengths 2, 2, 2, 3, 3 are written as
        // 00010, 0, 0, 0, 100, 0.
        int cur = static_cast<int>(l[0]);
        w.Put(static_cast<uint32_t>(cur), 5);
        for (uint32_t target : l) {
            while (cur != static_cast<int>(target)) {
                w.Put(cur < static_cast<int>(target) ? 2 : 3, 2);
                cur += cur < static_cast<int>(target) ? 1 : -1;
            }
            w.Put(0, 1);
        }
    }
    std::vector<std::vector<uint32_t>> codes;
    for (const std::vector<uint32_t> &l : b.lengths)
        codes.push_back(CanonicalCodes(l));
    size_t raw = 0;
    for (size_t i = 0; i < b.symbols.size(); ++i) {
        // Extra bits go in ahead of the code of symbol i, so a reader meets them where it expects
        // a code to start.
        while (raw < b.rawSymbolBits.size() && b.rawSymbolBits[raw].first == i)
            w.Put(b.rawSymbolBits[raw++].second, 2);
        // A selector covers 50 symbols. The index is held at the last selector so that a block
        // given too few of them can still be written; selectors must not be empty when there are
        // symbols.
        const uint32_t t = b.selectors[std::min(i / 50, b.selectors.size() - 1)];
        const uint32_t s = b.symbols[i];
        w.Put(codes[t][s], b.lengths[t][s]);
    }
}

// A block for the given bytes (after the first run-length step), with the
// transform done by sorting rotations. With randomised set the bytes are
// flipped first as an old encoder did.
Block MakeBlock(const Bytes &plain, uint32_t tableCount = 2, bool randomised = false) {
    Bytes x = RunLengthEncode(plain);
    // The flips are made on the run-length coded bytes and before the used map and the sort, so
    // everything below describes the flipped bytes. A reader flips the same places back after
    // undoing the transform and before undoing the runs.
    if (randomised) {
        const uint16_t *gaps = Bzip2RandomGaps();
        size_t at = 0;
        for (uint32_t k = 0;; k = (k + 1) & 511) {
            // A flip falls 2 before the end of each gap, counted from the end of the gap before.
            // Gaps of 10 and 20 would flip bytes 8 and 28. The table has 512 entries and starts
            // again after the last.
            if (at + gaps[k] - 2 >= x.size())
                break;
            x[at + gaps[k] - 2] ^= 1;
            at += gaps[k];
        }
    }
    // As an example, "banana" sorts to the rotations starting at 5, 3, 1, 0, 4, 2. Their last
    // bytes are n, n, b, a, a, a and the origin is 3. With the list starting as a, b, n, the
    // symbols come out as 3, 0, 3, 3, 1 and the end symbol 4.
    const size_t n = x.size();
    std::vector<uint32_t> rot(n);
    std::iota(rot.begin(), rot.end(), 0);
    std::sort(rot.begin(), rot.end(), [&](uint32_t a, uint32_t b) {
        // A comparison can run over all n bytes when rotations are alike, so long inputs are
        // practical only if their rotations soon differ.
        for (size_t k = 0; k < n; ++k) {
            const uint8_t ca = x[(a + k) % n], cb = x[(b + k) % n];
            if (ca != cb)
                return ca < cb;
        }
        // Data that repeats a shorter string has equal rotations. Ordering those by start position
        // gives one fixed result, in which rotation 0 comes first among its equals.
        return a < b;
    });
    Block b;
    b.crc = BlockCrc(plain);
    b.randomised = randomised;
    b.tableCount = tableCount;
    for (uint8_t c : x)
        b.used[c] = true;
    std::vector<uint8_t> mtf;
    // The list starts with the used bytes in ascending order, which is what a reader can rebuild
    // from the used map alone.
    for (int c = 0; c < 256; ++c)
        if (b.used[c])
            mtf.push_back(static_cast<uint8_t>(c));
    uint32_t run = 0;
    // Writes the run length in digits of 1 and 2, lowest first, where digit i counts 2^i times.
    // For 5, the odd value gives RUNA and leaves 2, which gives RUNB and leaves 0: 1 + 2 * 2 = 5.
    auto flush = [&]() {
        while (run > 0) {
            if (run & 1) {
                b.symbols.push_back(0);
                run = (run - 1) / 2;
            } else {
                b.symbols.push_back(1);
                run = (run - 2) / 2;
            }
        }
    };
    for (size_t i = 0; i < n; ++i) {
        if (rot[i] == 0)
            b.origin = static_cast<uint32_t>(i);
        // The last byte of a sorted rotation is the one just before its start; adding n - 1
        // instead of subtracting 1 keeps the index from going below 0 for rotation 0.
        const uint8_t c = x[(rot[i] + n - 1) % n];
        const uint32_t j = static_cast<uint32_t>(std::find(mtf.begin(), mtf.end(), c) - mtf.begin());
        if (j == 0) {
            ++run;
            continue;
        }
        // A pending run belongs before this symbol, so it is written first. The same goes for the
        // run still open when the loop ends.
        flush();
        b.symbols.push_back(j + 1);
        mtf.erase(mtf.begin() + j);
        mtf.insert(mtf.begin(), c);
    }
    flush();
    const uint32_t alphabet = AlphabetOf(b);
    b.symbols.push_back(alphabet - 1);
    // One selector for each 50 symbols begun, the end symbol included, so this must follow the
    // push of that symbol. The tables take turns: 120 symbols with three tables give 0, 1, 2.
    for (size_t g = 0; g * 50 < b.symbols.size(); ++g)
        b.selectors.push_back(static_cast<uint32_t>(g % tableCount));
    for (uint32_t t = 0; t < tableCount; ++t)
        b.lengths.push_back(CompleteLengths(alphabet));
    return b;
}

// The level is written into the header only; the blocks are not fitted to it. A nonzero
// combinedXor spoils the combined CRC and leaves the block CRCs alone.
Bytes WriteStream(const std::vector<Block> &blocks, char level = '9', uint32_t combinedXor = 0) {
    BitWriter w;
    w.Put('B', 8);
    w.Put('Z', 8);
    w.Put('h', 8);
    w.Put(static_cast<uint8_t>(level), 8);
    uint32_t combined = 0;
    for (const Block &b : blocks) {
        WriteBlock(w, b);
        // Rotated left by one before each block's CRC goes in, so the order of the blocks counts:
        // for two blocks it is the first CRC rotated, XOR the second. A block CRC broken by a test
        // is folded in as it stands, which leaves the combined value consistent with it.
        combined = ((combined << 1) | (combined >> 31)) ^ b.crc;
    }
    w.Put(0x177245385090ull, 48);
    w.Put(combined ^ combinedXor, 32);
    return w.out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- The CRC ----

TEST(Bzip2Crc, MatchesTheCatalogueValueAndTheBytewiseForm) {
    const char *check = "123456789";
    EXPECT_EQ(~Bzip2CrcUpdate(0xFFFFFFFFu, reinterpret_cast<const uint8_t *>(check), 9), 0xFC891918u);
    const Bytes data = RandomBytes(1000, 3);
    // The register returned for the first part is the start value for the second. Split 0 gives an
    // empty first part and 999 leaves a single byte for the second.
    for (size_t split : {0u, 1u, 7u, 8u, 9u, 500u, 999u}) {
        const uint32_t a = Bzip2CrcUpdate(0xFFFFFFFFu, data.data(), split);
        EXPECT_EQ(Bzip2CrcUpdate(a, data.data() + split, data.size() - split),
                  Bzip2CrcUpdate(0xFFFFFFFFu, data.data(), data.size()));
    }
}

// ---- Round trips against libbz2 ----

struct RoundTripCase {
    const char *name;
    Bytes data;
    int level;
};

std::vector<RoundTripCase> RoundTripCases() {
    std::vector<RoundTripCase> c;
    c.push_back({"empty", {}, 9});
    c.push_back({"one byte", {0x41}, 1});
    c.push_back({"one byte value", Bytes(5000, 0x00), 9});
    c.push_back({"all byte values", [] {
                     Bytes b(256 * 8);
                     // 37 is odd, so i * 37 modulo 256 takes every byte value once in each stretch
                     // of 256, in a scattered order.
                     for (size_t i = 0; i < b.size(); ++i)
                         b[i] = static_cast<uint8_t>(i * 37);
                     return b;
                 }(),
                 9});
    // A level-1 block holds 100000 entries and text like this has no runs to shorten, so the
    // 350000 bytes need at least four blocks.
    c.push_back({"words level 1, several blocks", Words(350000, 1), 1});
    c.push_back({"words level 9", Words(1200000, 2), 9});
    c.push_back({"random level 1", RandomBytes(250000, 3), 1});
    c.push_back({"random level 9", RandomBytes(1000000, 4), 9});
    c.push_back({"runs level 1", Runs(600000, 5), 1});
    c.push_back({"runs level 9", Runs(2000000, 6), 9});
    // The first run-length step turns each 255 bytes into 5, so these 3000000 bytes become 58825
    // entries and fit in one block.
    c.push_back({"one long run", Bytes(3000000, 'z'), 9});
    // Blocks that repeat a shorter string: their rows form several cycles,
    // the origin's shorter than the block (large enough for the segmented
    // walk, and small).
    auto repeat = [](const char *unit, size_t times) {
        Bytes b;
        for (size_t i = 0; i < times; ++i)
            b.insert(b.end(), unit, unit + strlen(unit));
        return b;
    };
    c.push_back({"periodic large block", repeat("ab", 40000), 9});
    c.push_back({"periodic block of 26", repeat("abcdefghijklmnopqrstuvwxyz", 5000), 9});
    c.push_back({"periodic small block", repeat("xyz", 300), 9});
    // A run that ends exactly where the level-1 encoder closes its block,
    // and runs across the following block boundaries.
    Bytes edge = Words(99981 - 300, 7);
    edge.insert(edge.end(), 300, 'q');
    Bytes tail = Runs(250000, 8);
    edge.insert(edge.end(), tail.begin(), tail.end());
    c.push_back({"runs at block ends", edge, 1});
    return c;
}

TEST(Bzip2Decoder, RoundTripsLibbz2StreamsInOnePiece) {
    for (const RoundTripCase &c : RoundTripCases()) {
        SCOPED_TRACE(c.name);
        const Bytes packed = Compress(c.data, c.level);
        // Every stream is decoded both with linear output and without, and both must give the same
        // bytes.
        for (bool linear : {true, false}) {
            const Outcome o = DecodeWhole(packed, c.data.size(), linear);
            EXPECT_EQ(o.status, CoderResult::StreamEnd);
            EXPECT_TRUE(o.out == c.data);
        }
    }
}

TEST(Bzip2Decoder, RoundTripsInOddPieces) {
    struct Pieces {
        size_t in, out;
        bool linear;
    };
    const Pieces kPieces[] = {{1, 1, false}, {1, 7, true}, {3, 1, true}, {13, 100003, false},
                              {4097, 255, false}, {65537, 1, false}, {7, 257, true}};
    const std::vector<RoundTripCase> cases = RoundTripCases();
    for (const RoundTripCase &c : cases) {
        // One-byte pieces on the large inputs take long; the small and
        // mid-sized ones cover every path.
        if (c.data.size() > 700000)
            continue;
        const Bytes packed = Compress(c.data, c.level);
        for (const Pieces &p : kPieces) {
            SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(p.in) + " out " + std::to_string(p.out) +
                         (p.linear ? " linear" : " pieces"));
            FakeHost host;
            const Outcome o = Decode(packed, c.data.size(), p.in, p.out, p.linear, &host);
            EXPECT_FALSE(o.stalled);
            EXPECT_EQ(o.status, CoderResult::StreamEnd);
            EXPECT_TRUE(o.out == c.data);
            EXPECT_EQ(host.live, 0);
        }
    }
}

TEST(Bzip2Decoder, EveryTableCountOccursAndDecodes) {
    // libbz2 picks 2..6 tables by the number of symbols in the block.
    for (int level : {1, 9}) {
        std::set<uint32_t> seen;
        for (size_t size : {40u, 150u, 400u, 900u, 1500u, 3000u, 20000u, 500000u}) {
            for (int kind = 0; kind < 2; ++kind) {
                const Bytes data = kind == 0 ? RandomBytes(size, static_cast<uint32_t>(size)) : Words(size, 9);
                const Bytes packed = Compress(data, level);
                // Only the first block is looked at, which is enough to know that the table count
                // occurs in a stream that is then decoded.
                seen.insert(ReadFirstBlock(packed).tables);
                for (size_t piece : {packed.size(), static_cast<size_t>(5)}) {
                    FakeHost host;
                    const Outcome o = Decode(packed, data.size(), piece, 3, false, &host);
                    EXPECT_EQ(o.status, CoderResult::StreamEnd) << size;
                    EXPECT_TRUE(o.out == data) << size;
                }
            }
        }
        // Checks the test's own reach: if the sizes above stopped producing one of the table
        // counts, the decoding checks would still pass but this would not.
        EXPECT_EQ(seen, (std::set<uint32_t>{2, 3, 4, 5, 6})) << "level " << level;
    }
}

TEST(Bzip2Decoder, JoinsConcatenatedStreams) {
    const Bytes a = Words(150000, 11), b = RandomBytes(1000, 12), c = Runs(300000, 13);
    // The levels differ from stream to stream, and the second stream has no blocks at all, so
    // joining has to cope with a new header each time and with a stream that adds no output.
    const Bytes packed = Concat({Compress(a, 1), Compress({}, 9), Compress(b, 9), Compress(c, 3)});
    const Bytes plain = Concat({a, b, c});
    for (size_t piece : {packed.size(), static_cast<size_t>(1), static_cast<size_t>(17)}) {
        FakeHost host;
        const Outcome o = Decode(packed, plain.size(), piece, piece == 1 ? 1 : 4099, piece == 17, &host);
        EXPECT_EQ(o.status, CoderResult::StreamEnd);
        EXPECT_TRUE(o.out == plain);
        EXPECT_EQ(host.live, 0);
    }
    // Bytes after the last stream that do not open another one are left
    // unread.
    const Bytes one = Compress(a, 1);
    for (const Bytes &trailer :
         {Bytes{}, Bytes{0}, Bytes{'B'}, Bytes{'B', 'Z'}, Bytes{'B', 'Z', 'x', '9', 1, 2, 3, 4, 5, 6, 7}}) {
        const Bytes packed = Concat({one, trailer});
        FakeHost host;
        StreamCoder *coder = nullptr;
        // The coder is driven by hand here because the test needs inputPos, which the Decode
        // helper does not return.
        ASSERT_EQ(CreateBzip2Coder(CoderSetup{&host.context, nullptr, 0, a.size(), true}, &coder), CoderResult::Ok);
        Bytes out(a.size());
        CoderIo io{packed.data(), packed.size(), 0, true, out.data(), out.size(), 0};
        EXPECT_EQ(RunCoder(coder, &io), CoderResult::StreamEnd);
        // The position must stand right behind the stream, even for trailers such as "BZ" that
        // begin like a header. Compare the damaged second stream in BadCases, which has the full
        // "BZh" and is an error.
        EXPECT_EQ(io.inputPos, one.size());
        EXPECT_TRUE(out == a);
        DestroyCoder(coder);
        EXPECT_EQ(host.live, 0);
    }
}

TEST(Bzip2Decoder, TheSmallEncoderAgreesWithLibbz2) {
    // The field-by-field encoder below writes what libbz2 reads back; this
    // holds the broken-block table to streams that are right but for the
    // field each case breaks.
    const Bytes data = Runs(3000, 21);
    for (uint32_t tables = 2; tables <= 6; ++tables) {
        const Bytes packed = WriteStream({MakeBlock(data, tables)});
        Bytes lib;
        // The ten spare bytes give libbz2 room to reach the end of the stream and let output that
        // is too long show up in the comparison.
        EXPECT_EQ(LibDecode(packed, data.size() + 10, &lib), BZ_STREAM_END);
        EXPECT_TRUE(lib == data);
        const Outcome o = DecodeWhole(packed, data.size());
        EXPECT_EQ(o.status, CoderResult::StreamEnd);
        EXPECT_TRUE(o.out == data);
    }
}

TEST(Bzip2Decoder, ReadsRandomisedBlocks) {
    // Long enough for the flips to run through the whole table of gaps and
    // start it again; libbz2 (which still reads such blocks) confirms the
    // stream, so both sides flip the same bytes.
    const Bytes big = RandomBytes(300000, 31);
    const Bytes small = Words(2000, 32);
    const Bytes packed = WriteStream({MakeBlock(big, 2, true), MakeBlock(small, 3, true)});
    const Bytes plain = Concat({big, small});
    Bytes lib;
    ASSERT_EQ(LibDecode(packed, plain.size() + 10, &lib), BZ_STREAM_END);
    ASSERT_TRUE(lib == plain);
    for (size_t piece : {packed.size(), static_cast<size_t>(333)}) {
        FakeHost host;
        const Outcome o = Decode(packed, plain.size(), piece, 1000, false, &host);
        EXPECT_EQ(o.status, CoderResult::StreamEnd);
        EXPECT_TRUE(o.out == plain);
    }
    // The same bytes unflagged are another block: its CRC fails.
    Block b = MakeBlock(small, 2, true);
    b.randomised = false;
    EXPECT_EQ(DecodeWhole(WriteStream({b}), small.size()).status, CoderResult::DataError);
}

// ---- Output size ----

TEST(Bzip2Decoder, NeverWritesMoreThanTheOutputSize) {
    const Bytes data = Runs(200000, 41);
    const Bytes packed = Compress(data, 1);
    // The last size is one byte short of the data, so the limit is hit at the very end of the
    // stream; 0 must fail as well, although no byte may be written.
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, data.size() - 1}) {
        for (bool linear : {true, false}) {
            FakeHost host;
            const Outcome o = Decode(packed, size, 4096, 1000, linear, &host);
            EXPECT_EQ(o.status, CoderResult::DataError) << size;
            EXPECT_LE(o.out.size(), size);
            EXPECT_EQ(host.live, 0);
        }
    }
    // A larger size is the pipeline's to check: the stream just ends short.
    const Outcome o = DecodeWhole(packed, data.size() + 5);
    EXPECT_EQ(o.status, CoderResult::StreamEnd);
    EXPECT_TRUE(o.out == data);
}

TEST(Bzip2Decoder, SizesTheBlockBufferByLevelAndOutput) {
    const Bytes data = Words(1000, 51);
    FakeHost host;
    EXPECT_EQ(Decode(Compress(data, 9), data.size(), 100, 100, false, &host).status, CoderResult::StreamEnd);
    EXPECT_LT(host.largest, 65536u);  // the coder's own state; not 6 * 900000
    FakeHost big;
    const Bytes more = Words(1500000, 52);
    EXPECT_EQ(Decode(Compress(more, 2), more.size(), 1 << 20, 1 << 20, false, &big).status, CoderResult::StreamEnd);
    // Six bytes for each of the 200000 entries of a level-2 block, plus 65536: 1265536. The output
    // is larger than one block here, so the level decides the size.
    EXPECT_EQ(big.largest, 6u * 200000u + 65536u);
    // A refused block is OutOfMemory, with nothing left behind.
    for (int refuse : {1, 2}) {
        FakeHost h;
        h.refuseAt = refuse;
        EXPECT_EQ(Decode(Compress(data, 9), data.size(), 100, 100, false, &h).status, CoderResult::OutOfMemory);
        EXPECT_EQ(h.live, 0);
    }
}

// ---- Broken streams ----

struct BadCase {
    const char *name;
    Bytes packed;
};

std::vector<BadCase> BadCases() {
    std::vector<BadCase> c;
    const Bytes data = Words(3000, 61);
    const Block good = MakeBlock(data, 3);
    // Each case changes its own copy of the sound block, so no change carries over to the next
    // one. WriteStream then works out the combined CRC from the changed block.
    auto with = [&](auto change) {
        Block b = good;
        change(b);
        return WriteStream({b});
    };
    c.push_back({"no input", {}});
    c.push_back({"not bzip2", {'P', 'K', 3, 4, 0, 0, 0, 0}});
    c.push_back({"level digit 0", [&] {
                     Bytes p = WriteStream({good});
                     p[3] = '0';
                     return p;
                 }()});
    c.push_back({"level digit past 9", [&] {
                     Bytes p = WriteStream({good});
                     p[3] = ':';
                     return p;
                 }()});
    c.push_back({"header only", {'B', 'Z', 'h', '9'}});
    c.push_back({"damaged block magic", [&] {
                     Bytes p = WriteStream({good});
                     // The block magic fills bytes 4 to 9, so byte 6 is its third, and 0x59
                     // becomes 0x49.
                     p[6] ^= 0x10;
                     return p;
                 }()});
    c.push_back({"block CRC", with([](Block &b) { b.crc ^= 1; })});
    c.push_back({"combined CRC", WriteStream({good}, '9', 0x80000000u)});
    // This text has no run of four equal bytes, so its 3000 bytes stay 3000 entries and the valid
    // origins are 0 to 2999.
    c.push_back({"origin at the block length", with([](Block &b) { b.origin = 3000; })});
    c.push_back({"origin past the level", with([](Block &b) { b.origin = 0xFFFFFF; })});
    c.push_back({"empty used map", with([](Block &b) { b.used.assign(256, false); })});
    c.push_back({"one table", with([](Block &b) {
                     b.tableCount = 1;
                     // The selectors must all name table 0, because WriteBlock looks each one up
                     // in a list of tableCount entries.
                     b.selectors.assign(b.selectors.size(), 0);
                 })});
    c.push_back({"seven tables", with([](Block &b) {
                     b.tableCount = 7;
                     // Seven lists of lengths are written to match the count, so the count itself
                     // is the only thing out of range.
                     b.lengths.resize(7, b.lengths[0]);
                 })});
    c.push_back({"no selectors", with([](Block &b) { b.selectorCountField = 0x8000; })});  // 15 bits: 0
    c.push_back({"18003 selectors", with([](Block &b) {
                     b.selectorCountField = 18003;
                     // As many codes are written as the count announces, each a single 0 bit, so
                     // the stream does not run out of step at this point.
                     b.rawSelectorCodes.assign(18003, 0);
                 })});
    c.push_back({"selector past the tables", with([](Block &b) {
                     b.rawSelectorCodes.assign(b.selectors.size(), 0);
                     // Three 1 bits ask for list position 3, while three tables have only
                     // positions 0 to 2.
                     b.rawSelectorCodes[1] = 3;
                 })});
    c.push_back({"too few selectors", with([](Block &b) {
                     b.selectorCountField = static_cast<uint32_t>(b.selectors.size() - 1);
                     // All three tables are alike, so code 0 for every group still decodes the
                     // symbols correctly; what is wrong is that the last group has no selector.
                     b.rawSelectorCodes.assign(b.selectors.size() - 1, 0);
                 })});
    // The first symbol's length is also the 5-bit start value, so the table opens with 0 and then
    // climbs back to the normal lengths.
    c.push_back({"code length 0", with([](Block &b) { b.lengths[1][0] = 0; })});
    c.push_back({"code length 21", with([](Block &b) { b.lengths[2][5] = 21; })});
    // Two codes of one bit already use up the code space, and this alphabet has many more symbols
    // than two.
    c.push_back({"over-subscribed lengths", with([](Block &b) { b.lengths[0].assign(b.lengths[0].size(), 1); })});
    c.push_back({"code in the unused part", with([](Block &b) {
                     // 9-bit codes for a few symbols leave most of the code
                     // space unused; two 1 bits before a symbol lead there.
                     for (auto &l : b.lengths)
                         l.assign(l.size(), 9);
                     // The codes count up from 0 and there are at most 258 of them, while 9 bits
                     // that begin with 11 make at least 384.
                     b.rawSymbolBits = {{10, 3}};
                 })});
    c.push_back({"end symbol missing", with([](Block &b) { b.symbols.pop_back(); })});
    c.push_back({"block with no entries", with([](Block &b) {
                     // Only the end symbol is left, so the block has no entries, and even origin 0
                     // is not below its length.
                     b.symbols = {AlphabetOf(b) - 1};
                     b.selectors = {0};
                     b.origin = 0;
                 })});
    // Runs: RUNB twenty times is 2^21 - 2 zeros, far past any block.
    c.push_back({"run past the block", with([](Block &b) {
                     std::vector<uint32_t> s(20, 1);
                     s.push_back(AlphabetOf(b) - 1);
                     b.symbols = s;
                     b.selectors = {0};
                 })});
    // A level-1 block holds 100000 entries: one run of 100000 fits, 100001
    // does not.
    auto runBlock = [&](uint32_t run) {
        Block b = MakeBlock(Bytes{'x', 'y'}, 2);
        std::vector<uint32_t> s;
        // Splits the run into RUNA and RUNB digits in the same way as MakeBlock. A run of 6 gives
        // RUNB, leaves 2 and gives RUNB again: 2 + 4 = 6.
        for (uint32_t r = run; r > 0;) {
            s.push_back((r & 1) ? 0 : 1);
            r = (r & 1) ? (r - 1) / 2 : (r - 2) / 2;
        }
        s.push_back(AlphabetOf(b) - 1);
        b.symbols = s;
        b.selectors = {0};
        return WriteStream({b}, '1');
    };
    c.push_back({"run one past a level-1 block", runBlock(100001)});
    // Symbols past the block: 100001 literal entries at level 1.
    c.push_back({"entries past a level-1 block", [&] {
                     Block b = MakeBlock(Bytes{'x', 'y'}, 2);
                     // Symbol 2 is list index 1, so every entry takes the other of the two bytes
                     // and none of them is coded as a run.
                     b.symbols.assign(100001, 2);
                     b.symbols.push_back(AlphabetOf(b) - 1);
                     // 100001 entries and the end symbol are 100002 symbols, and 2000 groups of 50
                     // cover only 100000 of them.
                     b.selectors.assign(2001, 0);
                     return WriteStream({b}, '1');
                 }()});
    c.push_back({"damaged second stream", [&] {
                     Bytes second = WriteStream({good});
                     // The "BZh" is kept, so this counts as another stream with a bad level digit
                     // and not as bytes to be left unread.
                     second[3] = 'x';
                     return Concat({WriteStream({good}), second});
                 }()});
    c.push_back({"truncated second stream", [&] {
                     const Bytes one = WriteStream({good});
                     return Concat({one, Bytes(one.begin(), one.begin() + 3 + one.size() / 2)});
                 }()});
    return c;
}

TEST(Bzip2Decoder, BrokenFieldsAreDataErrors) {
    // The block every case starts from is sound.
    const Bytes data = Words(3000, 61);
    // Uses the same length, seed and table count as the block in BadCases; the two have to be
    // changed together for this check to mean anything.
    EXPECT_TRUE(DecodeWhole(WriteStream({MakeBlock(data, 3)}), data.size()).out == data);
    for (const BadCase &c : BadCases()) {
        SCOPED_TRACE(c.name);
        // One more than the size keeps the piece from being 0 for the case without input, and
        // still hands over everything at once.
        for (size_t piece : {c.packed.size() + 1, static_cast<size_t>(1)}) {
            FakeHost host;
            // The output size is far above the 3000 bytes of the sound block, so the size limit is
            // not what turns its broken variants into errors.
            const Outcome o = Decode(c.packed, 1u << 24, piece, 777, false, &host);
            EXPECT_FALSE(o.stalled);
            EXPECT_EQ(o.status, CoderResult::DataError);
            EXPECT_EQ(host.live, 0);
        }
    }
}

TEST(Bzip2Decoder, AcceptsARunOfExactlyTheBlockSize) {
    // 100000 entries of 'x' in one run fill a level-1 block. Undone, the
    // first run-length step reads them as 20000 times four 'x' and a count
    // of 120 ('x'), so the output is 2,480,000 'x'.
    Block b = MakeBlock(Bytes{'x', 'y'}, 2);
    // The block made from 'x' and 'y' supplies the used map, the tables and the origin. The list
    // starts with 'x', so a single run with no literal before it is all 'x'.
    b.symbols.clear();
    for (uint32_t r = 100000; r > 0;) {
        b.symbols.push_back((r & 1) ? 0 : 1);
        r = (r & 1) ? (r - 1) / 2 : (r - 2) / 2;
    }
    b.symbols.push_back(AlphabetOf(b) - 1);
    b.selectors = {0};
    const Bytes plain(2480000, 'x');
    b.crc = BlockCrc(plain);
    const Bytes packed = WriteStream({b}, '1');
    Bytes lib;
    ASSERT_EQ(LibDecode(packed, plain.size() + 10, &lib), BZ_STREAM_END);
    ASSERT_TRUE(lib == plain);
    // Each group of five entries gives 124 bytes, so output pieces of 100 break off inside the
    // runs and the coder has to carry on from there.
    for (size_t out : {plain.size(), static_cast<size_t>(100)}) {
        FakeHost host;
        const Outcome o = Decode(packed, plain.size(), 1, out, false, &host);
        EXPECT_EQ(o.status, CoderResult::StreamEnd);
        EXPECT_TRUE(o.out == plain);
    }
}

TEST(Bzip2Decoder, EveryTruncationIsADataError) {
    for (const Bytes &packed : {Compress(Words(2500, 71), 9), Compress(Runs(5000, 72), 1), Compress({}, 9),
                                WriteStream({MakeBlock(Words(700, 73), 5, true)})}) {
        // Stops one short of the full size. Even the cut of a single byte loses part of the
        // combined CRC, since the padding is always less than a byte.
        for (size_t cut = 0; cut < packed.size(); ++cut) {
            const Bytes part(packed.begin(), packed.begin() + cut);
            FakeHost host;
            // 10000 is more than any of these streams holds, so an error comes from the cut and
            // not from the size limit. Input piece sizes alternate between 3 bytes and everything
            // at once.
            const Outcome o = Decode(part, 10000, cut % 2 ? part.size() + 1 : 3, 4096, false, &host);
            EXPECT_EQ(o.status, CoderResult::DataError) << cut;
            EXPECT_FALSE(o.stalled);
            EXPECT_EQ(host.live, 0);
        }
    }
}

TEST(Bzip2Decoder, DamageInsideLargeBlocksIsCaught) {
    // Large blocks take the segmented walk; damaged symbols give another
    // (still well-formed) row permutation, which the CRC rejects.
    const Bytes data = Words(400000, 91);
    const Bytes packed = Compress(data, 9);
    for (size_t k = 1; k < 40; ++k) {
        Bytes p = packed;
        // The 39 places are spread evenly from behind the first 100 bytes to more than 20 bytes
        // before the end, and the flipped bit changes with k. The 400000 bytes fit in one level-9
        // block.
        p[100 + k * (packed.size() - 120) / 40] ^= static_cast<uint8_t>(1u << (k % 8));
        const Outcome o = DecodeWhole(p, data.size(), k % 2 == 0);
        EXPECT_EQ(o.status, CoderResult::DataError) << k;
    }
}

TEST(Bzip2Decoder, EveryFlippedBitIsCaughtOrHarmless) {
    // A flip in a header, a table, the symbols or a CRC must fail; only a
    // few flips can leave the output as it was (a smaller level digit that
    // still holds the block, the padding after the combined CRC).
    const Bytes data = Words(1500, 81);
    for (const Bytes &packed : {Compress(data, 9), WriteStream({MakeBlock(data, 4)})}) {
        size_t harmless = 0;
        for (size_t bit = 0; bit < packed.size() * 8; ++bit) {
            Bytes p = packed;
            p[bit >> 3] ^= static_cast<uint8_t>(0x80u >> (bit & 7));
            FakeHost host;
            // The piece size and the output mode vary with the bit number, so the flips are spread
            // over the ways of driving the coder without running each flip in all of them.
            const Outcome o = Decode(p, data.size(), bit % 3 == 0 ? 2 : p.size(), 1000, bit % 2 == 0, &host);
            EXPECT_FALSE(o.stalled);
            // Harmless means that the stream ends normally with the very same bytes. In the digit
            // '9' (0x39), flipping the lowest bit gives '8' and flipping 0x08 gives '1', and
            // either level still holds 1500 bytes. Any other result has to be a DataError.
            if (o.status == CoderResult::StreamEnd && o.out == data) {
                ++harmless;
            } else {
                EXPECT_EQ(o.status, CoderResult::DataError) << bit;
            }
            EXPECT_EQ(host.live, 0);
        }
        // Fewer than one flip in twenty may be harmless. Without this bound a coder that ignored
        // damage and still returned the right bytes would pass.
        EXPECT_LT(harmless * 20, packed.size() * 8);
    }
}

}  // namespace
