// The header grammar: 7z numbers and counts, bit and defined vectors, the
// streams information (packed streams, folders and coders, substreams) and
// the results of ill-formed records.
#include <gtest/gtest.h>

#include "ParserFixture.h"

using namespace veskrd;
using vesktest::Bytes;
using namespace vesktest::hand;
namespace hdr = vesktest::hdr;

namespace {

// Feeds hand-built byte sequences to the header readers and checks the decoded values, the status
// and, where it matters, how many bytes stay unread. Numbers, vectors and single folders are read
// by direct calls into locals, which the tests release themselves. Whole records go through
// Streams, which leaves its results in the fixture's db, substreamTotal and tables. That state
// outlives the call, so a test that parses repeatedly has to free it between runs.
class HeaderParser : public vesktest::ParserTest {
protected:
    // Both optional outputs are written whatever the status, so a caller must check the result
    // before relying on them. The position starts at 0 and keeps that value if the reader never
    // sets it.
    int32_t Streams(const Bytes &bytes, uint64_t *packPosition = nullptr, uint32_t *left = nullptr) {
        HeaderCursor c = Cursor(bytes);
        uint64_t position = 0;
        int32_t r = veskrd::ToHostStatus(ReadStreamsInfo(host.context(), &c, &position, &db, &substreamTotal, &tables));
        if (packPosition != nullptr)
            *packPosition = position;
        if (left != nullptr)
            *left = c.left;
        return r;
    }
};

struct NumberCase {
    Bytes bytes;
    uint64_t value;
};

// Each leading one bit of the first byte adds a following byte, and those bytes are little-endian.
// The bits left in the first byte go on top: 0xE1 has three ones, so 02 03 04 gives 0x040302 and
// the remaining 1 is shifted by 24, making 0x01040302. 0xFE and 0xFF have no bits left to
// contribute.
const NumberCase kNumbers[] = {
    {{0x00}, 0},
    {{0x7F}, 0x7F},
    {{0x80, 0x80}, 0x80},
    {{0x81, 0x23}, 0x123},
    {{0xBF, 0xFF}, 0x3FFF},
    {{0xC0, 0x00, 0x40}, 0x4000},
    {{0xDF, 0xFF, 0xFF}, 0x1FFFFF},
    {{0xE1, 0x02, 0x03, 0x04}, 0x01040302},
    {{0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 0x07060504030201},
    {{0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0807060504030201},
};

TEST_F(HeaderParser, NumbersTakeTheirLengthFromTheLeadingOneBits) {
    for (const NumberCase &n : kNumbers) {
        Bytes bytes = n.bytes;
        bytes.push_back(0xAA);  // the next field; must stay unread
        HeaderCursor c = Cursor(bytes);
        uint64_t value = 0;
        ASSERT_EQ(ReadNumber(&c, &value), 0) << testing::PrintToString(n.bytes);
        EXPECT_EQ(value, n.value) << testing::PrintToString(n.bytes);
        // Only the extra byte remains, so the reader took exactly the encoded length.
        EXPECT_EQ(c.left, 1u) << testing::PrintToString(n.bytes);
    }
}

TEST_F(HeaderParser, NumberCutShortAnywhereIsAnArchiveError) {
    for (const NumberCase &n : kNumbers) {
        // Starts at length 0, so empty input is covered too, and stops one byte short of the
        // complete number.
        for (size_t length = 0; length < n.bytes.size(); ++length) {
            Bytes cut(n.bytes.begin(), n.bytes.begin() + length);
            HeaderCursor c = Cursor(cut);
            uint64_t value;
            EXPECT_EQ(ReadNumber(&c, &value), StatusArchiveError) << testing::PrintToString(cut);
        }
    }
}

TEST_F(HeaderParser, CountsStopBelowTheLimit) {
    struct {
        uint64_t value;
        // The limit 0x4000000 is exclusive: 0x3FFFFFF is the largest count accepted. UINT64_MAX
        // must be refused on its full 64-bit value, before any narrowing to the 32-bit count.
        int32_t result;
    } cases[] = {{0, 0}, {0x3FFFFFF, 0}, {0x4000000, StatusArchiveError}, {UINT64_MAX, StatusArchiveError}};
    for (const auto &k : cases) {
        Bytes bytes = Num(k.value);
        HeaderCursor c = Cursor(bytes);
        uint32_t count = 12345;
        EXPECT_EQ(ReadCount(&c, &count), k.result) << k.value;
        // The count is compared only on success; its value after a refusal is left open here.
        if (k.result == 0) {
            EXPECT_EQ(count, k.value);
        }
    }
}

TEST_F(HeaderParser, BitVectorTakesItemsMostSignificantBitFirst) {
    Bytes bytes = {0xA1, 0x80, 0x5A};
    HeaderCursor c = Cursor(bytes);
    uint8_t *v = nullptr;
    ASSERT_EQ(ReadBitVector(host.context(), &c, 9, &v), 0);
    // 0xA1 is 10100001 and supplies the first eight items; the top bit of 0x80 supplies the ninth.
    // The other seven bits of that byte are padding and are dropped.
    EXPECT_EQ(Items(v, 9), (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(c.left, 1u) << "9 items take 2 bytes";
    HostRelease(host.context(), v);

    Bytes one = {0xFF};
    c = Cursor(one);
    // The first vector has just been released, so the pointer is cleared; otherwise a failing read
    // that left it untouched would lead to a second release below.
    v = nullptr;
    EXPECT_EQ(ReadBitVector(host.context(), &c, 9, &v), StatusArchiveError);
    HostRelease(host.context(), v);
}

TEST_F(HeaderParser, DefinedVectorWithTheAllDefinedByteReadsNoBits) {
    // The third case has a zero first byte, so a bit vector follows: 0x60 is 01100000 and its top
    // four bits give 0, 1, 1, 0. In every case 0x55 is the byte that must stay unread.
    struct {
        Bytes bytes;
        uint32_t n;
        std::vector<uint8_t> items;
        uint32_t left;
    } cases[] = {
        {{0x01, 0x55}, 5, {1, 1, 1, 1, 1}, 1},
        {{0x02, 0x55}, 3, {1, 1, 1}, 1},  // any nonzero byte means all defined
        {{0x00, 0x60, 0x55}, 4, {0, 1, 1, 0}, 1},
    };
    for (const auto &k : cases) {
        HeaderCursor c = Cursor(k.bytes);
        uint8_t *v = nullptr;
        ASSERT_EQ(ReadDefinedVector(host.context(), &c, k.n, &v), 0);
        EXPECT_EQ(Items(v, k.n), k.items);
        EXPECT_EQ(c.left, k.left);
        HostRelease(host.context(), v);
    }
}

TEST_F(HeaderParser, PackInfoSkipsPropertiesItDoesNotKnowAndDefaultsTheCrcs) {
    // The property 0x1A carries its own size, 3, which is what lets the reader step over its
    // payload. The first kEnd closes the pack information and the second the streams information.
    Bytes bytes = Join({{hdr::kPackInfo}, Num(5), Num(2), {hdr::kSize}, Num(10), Num(300), {0x1A, 3, 1, 2, 3},
                        {hdr::kEnd, hdr::kEnd}});
    uint64_t position = 0;
    // A starting value other than 0 makes the check for 0 below prove that the cursor's remainder
    // was really stored.
    uint32_t left = 99;
    ASSERT_EQ(Streams(bytes, &position, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(position, 5u);
    ASSERT_EQ(db.packStreamCount, 2u);
    EXPECT_EQ(Items(db.packSizes, 2), (std::vector<uint64_t>{10, 300}));
    EXPECT_EQ(Items(db.packCrcDefined, 2), (std::vector<uint8_t>{0, 0}));
}

TEST_F(HeaderParser, PackInfoCrcsKeepTheirDefinedFlags) {
    // After kCRC, 0x00 says that not all are defined, and 0x40 (01000000) marks only stream 1. So
    // a single CRC is stored for two streams.
    Bytes bytes = Join({{hdr::kPackInfo}, Num(0), Num(2), {hdr::kSize}, Num(1), Num(2), {hdr::kCRC, 0x00, 0x40},
                        Le32(0xCAFEF00D), {hdr::kEnd, hdr::kEnd}});
    ASSERT_EQ(Streams(bytes), 0);
    EXPECT_EQ(Items(db.packCrcDefined, 2), (std::vector<uint8_t>{0, 1}));
    // CRCs are indexed by stream, not by their order in the header: the only stored value lands in
    // entry 1.
    EXPECT_EQ(db.packCrcs[1], 0xCAFEF00Du);
}

TEST_F(HeaderParser, SimpleCoderWithPropertiesFromTheFlagByte) {
    // The flag byte 0x23 splits into a low nibble of 3, the length of the method id, and 0x20,
    // which announces properties. Bit 0x10 is clear, so no stream counts are stored and the coder
    // has one input and one output.
    Bytes bytes = {0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x10, 0x00, 0xAA};
    HeaderCursor c = Cursor(bytes);
    Folder folder;
    InitFolder(&folder);
    ASSERT_EQ(ReadFolder(host.context(), &c, &folder), 0);
    EXPECT_EQ(c.left, 1u);
    ASSERT_EQ(folder.coderCount, 1u);
    const Coder &coder = folder.coders[0];
    EXPECT_EQ(coder.methodId, 0x030101u);
    EXPECT_EQ(coder.inStreamCount, 1u);
    EXPECT_EQ(coder.outStreamCount, 1u);
    EXPECT_EQ(Items(coder.properties.data, coder.properties.length), (Bytes{0x5D, 0x00, 0x00, 0x10, 0x00}));
    EXPECT_EQ(folder.bindPairCount, 0u);
    // One input and no bind pair leave one packed stream, whose index is derived rather than read;
    // the final 0xAA must not be taken for it.
    ASSERT_EQ(folder.packedStreamCount, 1u);
    EXPECT_EQ(folder.packedStreams[0], 0u);
    FreeFolder(host.context(), &folder);
}

TEST_F(HeaderParser, AlternativeMethodsArePassedOver) {
    // Coder: id 21, one property byte, then an alternative method with an
    // id byte, stream counts and two property bytes; nothing of it is kept.
    Bytes bytes = {0x01, 0xA1, 0x21, 0x01, 0x10, 0x31, 0x05, 0x01, 0x01, 0x02, 0xEE, 0xEE, 0xAA};
    // In the flag 0xA1, 0x80 announces an alternative, 0x20 properties and 1 a one-byte id. The
    // alternative's flag 0x31 lacks 0x80, which ends the chain; its 0x10 means that stream counts
    // precede the property size.
    HeaderCursor c = Cursor(bytes);
    Folder folder;
    InitFolder(&folder);
    ASSERT_EQ(ReadFolder(host.context(), &c, &folder), 0);
    EXPECT_EQ(c.left, 1u);
    EXPECT_EQ(folder.coders[0].methodId, 0x21u);
    EXPECT_EQ(folder.coders[0].properties.length, 1u);
    FreeFolder(host.context(), &folder);
}

TEST_F(HeaderParser, ComplexFolderReadsBindPairsAndPackedStreamIndexes) {
    // The BCJ2 shape: three simple coders and one with four inputs.
    Bytes bytes = {0x04, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x14, 0x03, 0x03, 0x01, 0x1B, 0x04, 0x01,
                   0x05, 0x00, 0x04, 0x01, 0x03, 0x02, 0x02, 0x06, 0x01, 0x00};
    HeaderCursor c = Cursor(bytes);
    Folder folder;
    InitFolder(&folder);
    ASSERT_EQ(ReadFolder(host.context(), &c, &folder), 0);
    EXPECT_EQ(c.left, 0u);
    EXPECT_EQ(folder.coders[3].methodId, 0x0303011Bu);
    EXPECT_EQ(folder.coders[3].inStreamCount, 4u);
    // The pair count is not stored: it is the total of outputs less one, here 4 - 1 = 3.
    ASSERT_EQ(folder.bindPairCount, 3u);
    // Within a pair the input index comes first. Indexes run over all coders in order, so inputs 0
    // to 2 belong to the simple coders and 3 to 6 to the last one.
    EXPECT_EQ(folder.bindPairs[1].inIndex, 4u);
    EXPECT_EQ(folder.bindPairs[1].outIndex, 1u);
    // Seven inputs less three bound ones leave four packed streams. With more than one, the
    // indexes are stored, and their stored order must be kept rather than sorted.
    EXPECT_EQ(Items(folder.packedStreams, folder.packedStreamCount), (std::vector<uint32_t>{2, 6, 1, 0}));
    FreeFolder(host.context(), &folder);
}

TEST_F(HeaderParser, SinglePackedStreamIsTheLowestUnboundInput) {
    // Two simple coders have two inputs, and one pair binds one of them. The pair 1, 0 binds input
    // 1 and leaves 0; the pair 0, 1 binds input 0 and leaves 1.
    struct {
        Bytes pair;
        uint32_t packed;
    } cases[] = {{{0x01, 0x00}, 0}, {{0x00, 0x01}, 1}};
    for (const auto &k : cases) {
        Bytes bytes = Join({{0x02, 0x01, 0x00, 0x01, 0x00}, k.pair});
        HeaderCursor c = Cursor(bytes);
        Folder folder;
        InitFolder(&folder);
        ASSERT_EQ(ReadFolder(host.context(), &c, &folder), 0);
        ASSERT_EQ(folder.packedStreamCount, 1u);
        EXPECT_EQ(folder.packedStreams[0], k.packed);
        FreeFolder(host.context(), &folder);
    }
}

TEST_F(HeaderParser, SubstreamsWithoutCountsAreOnePerFolder) {
    Bytes bytes = Join({CopyUnpackInfo({100, 50}), {hdr::kSubStreamsInfo, hdr::kEnd, hdr::kEnd}});
    ASSERT_EQ(Streams(bytes), 0);
    ASSERT_EQ(substreamTotal, 2u);
    // With no sizes stored, each single substream takes its folder's whole unpacked size.
    EXPECT_EQ(Items(tables.sizes, 2), (std::vector<uint64_t>{100, 50}));
    EXPECT_EQ(db.folders[0].substreamCount, 1u);
    EXPECT_EQ(db.folders[1].substreamCount, 1u);
}

TEST_F(HeaderParser, LastSubstreamTakesWhatTheGivenSizesLeave) {
    // For three substreams only two sizes are stored, 10 and 20; the last is 100 - 10 - 20 = 70.
    Bytes bytes = Join({CopyUnpackInfo({100}), {hdr::kSubStreamsInfo, hdr::kNumUnPackStream, 3, hdr::kSize, 10, 20,
                                                hdr::kEnd, hdr::kEnd}});
    ASSERT_EQ(Streams(bytes), 0);
    ASSERT_EQ(substreamTotal, 3u);
    EXPECT_EQ(Items(tables.sizes, 3), (std::vector<uint64_t>{10, 20, 70}));
}

TEST_F(HeaderParser, SubstreamCrcsSkipFoldersWhoseCrcIsKnown) {
    // Folder 0: one substream and a folder CRC; folder 1: two substreams.
    // Only two CRCs are stored; the folder CRC fills the first entry.
    Bytes bytes = Join({CopyUnpackInfo({30, 20}, {0x11111111u, std::nullopt}),
                        {hdr::kSubStreamsInfo, hdr::kNumUnPackStream, 1, 2, hdr::kSize, 5, hdr::kCRC, 0x01},
                        Le32(0xAAAAAAAAu), Le32(0xBBBBBBBBu), {hdr::kEnd, hdr::kEnd}});
    uint32_t left = 99;
    ASSERT_EQ(Streams(bytes, nullptr, &left), 0);
    EXPECT_EQ(left, 0u);
    ASSERT_EQ(substreamTotal, 3u);
    // Folder 0 has a single substream and so no stored size. The only stored size, 5, belongs to
    // folder 1, whose last substream gets 20 - 5 = 15.
    EXPECT_EQ(Items(tables.sizes, 3), (std::vector<uint64_t>{30, 5, 15}));
    EXPECT_EQ(Items(tables.crcDefined, 3), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(Items(tables.crcs, 3), (std::vector<uint32_t>{0x11111111u, 0xAAAAAAAAu, 0xBBBBBBBBu}));
}

TEST_F(HeaderParser, IllFormedStreamsInformation) {
    // The status is part of each expectation: a misplaced or unknown ID gives StatusDataError, the
    // other cases StatusArchiveError. The skipped size of 2^32 would turn into 0 if it were cut to
    // 32 bits, and the record would then be read on as if nothing were wrong.
    struct {
        const char *what;
        Bytes bytes;
        int32_t result;
    } cases[] = {
        {"kAdditionalStreamsInfo inside streams info", {hdr::kAdditionalStreamsInfo, hdr::kEnd}, StatusDataError},
        {"an unknown ID inside streams info", {0x1A, 0x00, hdr::kEnd}, StatusDataError},
        {"kSize never comes", {hdr::kPackInfo, 0, 1, hdr::kEnd}, StatusArchiveError},
        {"skipped size of 2^32", Join({{hdr::kPackInfo, 0, 1, 0x1A}, Num(1ULL << 32), {0, 0, 0, 0}}),
         StatusArchiveError},
        {"skipped size beyond the data", {hdr::kPackInfo, 0, 1, 0x1A, 5, 0, 0}, StatusArchiveError},
        {"packed-stream count at the limit", Join({{hdr::kPackInfo, 0}, Num(0x4000000), {hdr::kSize}}), StatusArchiveError},
        {"external byte not 0", {hdr::kUnPackInfo, hdr::kFolder, 1, 1}, StatusArchiveError},
        {"method id of 9 bytes", {hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         StatusArchiveError},
        {"coder count at the limit", Join({{hdr::kUnPackInfo, hdr::kFolder, 1, 0}, Num(0x4000000)}), StatusArchiveError},
        {"folder without kCodersUnPackSize", {hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1, 0x01, 0x00, hdr::kEnd},
         StatusArchiveError},
        {"properties longer than the header", {hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1, 0x21, 0x00, 0x7F, 1, 2},
         StatusArchiveError},
        {"substream count at the limit",
         Join({CopyUnpackInfo({1}), {hdr::kSubStreamsInfo, hdr::kNumUnPackStream}, Num(0x4000000)}), StatusArchiveError},
        {"substream CRCs cut short",
         Join({CopyUnpackInfo({1}), {hdr::kSubStreamsInfo, hdr::kCRC, 0x01, 0xAA, 0xBB}}), StatusArchiveError},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(Streams(k.bytes), k.result) << k.what;
        // All cases share one db and one set of tables, so both are emptied before the next parse.
        // The zero block count afterwards shows that a parse stopped halfway left nothing
        // allocated that these two calls cannot reach.
        FreeDatabase(host.context(), &db);
        FreeSubstreamTables(host.context(), &tables);
        EXPECT_EQ(host.allocator().liveBlocks(), 0u) << k.what;
    }
}

TEST_F(HeaderParser, RecordsThatComeTwiceReplaceTheFirstWithoutLeaking) {
    Bytes bytes = Join({PackInfo(0, {1, 2}), PackInfo(7, {3}), CopyUnpackInfo({10, 20}), CopyUnpackInfo({3}),
                        {hdr::kSubStreamsInfo, hdr::kEnd}, {hdr::kSubStreamsInfo, hdr::kEnd}, {hdr::kEnd}});
    uint64_t position = 0;
    ASSERT_EQ(Streams(bytes, &position), 0);
    // The later record wins as a whole: position 7 and the one size 3 replace position 0 and the
    // sizes 1 and 2, with no merging.
    EXPECT_EQ(position, 7u);
    EXPECT_EQ(Items(db.packSizes, db.packStreamCount), (std::vector<uint64_t>{3}));
    ASSERT_EQ(db.folderCount, 1u);
    // The substream sizes follow the replacing folder set, so one entry of 3 remains instead of 10
    // and 20.
    EXPECT_EQ(Items(tables.sizes, substreamTotal), (std::vector<uint64_t>{3}));
}

}  // namespace
