// Reading the signature header, the next header and encoded headers through
// the loaded reader, and what damaged headers give: hand-made headers whose
// counts disagree or whose sizes are out of reach, and every truncation and
// bit flip of small builder archives, which must end in a status and leave
// no block behind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "HeaderBytes.h"
#include "ReaderCalls.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::RawOpen;
using namespace vesktest::hand;
namespace hdr = vesktest::hdr;

// Feeds the reader archives whose headers are hand-made or damaged and checks the status, the
// largest memory request and what is left allocated. Nearly every test goes through OpenAndList,
// which gives each archive its own host, opens and lists it, closes it and returns a Result; the
// leak checks sit there, so they cover the damaged inputs as well. The damage tests draw on
// Samples and change bytes at offsets taken from the signature header. Where a test wants its
// damage to get past a checksum, it must recompute that checksum after the last change and before
// opening.
struct Result {
    int32_t status;
    int32_t entries;  // -1 when the open failed
    uint64_t largestRequest;
};

// Opens, lists every entry, closes; checks that nothing is left.
Result OpenAndList(const Bytes &bytes, uint64_t budget = veskhost::Allocator::NoBudget) {
    veskhost::Host host;
    host.allocator().setBudget(budget);
    veskhost::MemoryInputStream input(bytes);
    Result r{0, -1, 0};
    {
        // The inner block ends the archive's life before live blocks are counted. The host and the
        // input are declared outside it because both must outlive the archive.
        veskhost::Archive archive(vesktest::plugin(), host.context());
        r.status = archive.open(input.hostStream(), {"pw"});
        if (r.status == StatusOk) {
            r.entries = archive.entryCount();
            std::vector<veskhost::EntryDetails> entries;
            // Whatever opens must also list in full, even when the bytes were damaged; a bad index
            // accepted at open would surface here.
            EXPECT_EQ(archive.entries(&entries), StatusOk);
        }
    }
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
    EXPECT_EQ(host.allocator().badReleases(), 0u);
    r.largestRequest = host.allocator().largestRequest();
    return r;
}

int32_t Open(const Bytes &bytes) { return OpenAndList(bytes).status; }

// Yields three entries, not two: the directory counts as well. Each encoding wraps the header once
// more, and an empty list leaves it plain.
Bytes TwoFiles(std::vector<vesktest::HeaderEncoding> encodings = {}) {
    ArchiveBuilder b;
    b.AddSolid(Folder::Copy(), {File::Regular("one", "first file"), File::Regular("two", "second")});
    b.Add(File::Directory("sub", 0x01D0000000000000ULL));
    b.header().encodings = std::move(encodings);
    return b.Build();
}

// Low byte first: 0x0102 is stored as 02 01 and six zeros. No CRC is updated, so the caller has to
// repair the one that covers the field.
void StoreLe64(Bytes &b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(SignatureHeader, EmptyArchiveOfThirtyTwoBytesHasNoEntries) {
    Bytes empty = vesktest::WrapHeader({}, {});
    ASSERT_EQ(empty.size(), 32u);
    Result r = OpenAndList(empty);
    EXPECT_EQ(r.status, StatusOk);
    EXPECT_EQ(r.entries, 0);
}

TEST(SignatureHeader, ChecksAndTheirResults) {
    Bytes good = TwoFiles();
    // Input that ends too early gives StatusDataError, while bytes that are present but contradict
    // the format or a CRC give StatusArchiveError. Byte 12 is the lowest byte of the next-header
    // offset; it is changed without touching the CRC that covers it.
    struct {
        const char *what;
        Bytes bytes;
        int32_t status;
    } cases[] = {
        {"next-header offset changed", [&] { Bytes b = vesktest::WrapHeader({}, {}); b[12] ^= 1; return b; }(),
         StatusArchiveError},
        {"signature changed", [&] { Bytes b = good; b[5] = 0x1D; return b; }(), StatusArchiveError},
        {"major version 1", vesktest::WrapHeader({}, {}, 1, 4), StatusArchiveError},
        {"minor version 0x7F", vesktest::WrapHeader({}, {}, 0, 0x7F), StatusOk},
        {"five bytes", Bytes(good.begin(), good.begin() + 5), StatusDataError},
        {"nothing", Bytes{}, StatusDataError},
        {"signature header only, of an archive with a header", Bytes(good.begin(), good.begin() + 32),
         StatusDataError},
        {"next header's last byte changed", [&] { Bytes b = good; b.back() ^= 0x40; return b; }(),
         StatusArchiveError},
        {"next header starts with kArchiveProperties", vesktest::WrapHeader({}, {hdr::kArchiveProperties, hdr::kEnd}),
         StatusArchiveError},
        {"next header starts with kEnd", vesktest::WrapHeader({}, {hdr::kEnd}), StatusArchiveError},
    };
    for (const auto &k : cases)
        EXPECT_EQ(Open(k.bytes), k.status) << k.what;
}

TEST(SignatureHeader, NextHeaderOfFourGibibytesIsRefusedBeforeAllocating) {
    Bytes b = TwoFiles();
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
        size = (size << 8) | b[20 + i];
    struct {
        const char *what;
        uint64_t storedSize;
        int32_t status;
    } cases[] = {
        {"2^32 more than the real size", size + (1ULL << 32), StatusArchiveError},
        {"2^64 - 1", UINT64_MAX, StatusArchiveError},
        {"above the 2 GiB cap on any header", 0x80000000ULL, StatusArchiveError},
        {"below the cap but beyond the input", 0x7FFFFFF0ULL, StatusDataError},
    };
    for (const auto &k : cases) {
        Bytes damaged = b;
        StoreLe64(damaged, 20, k.storedSize);
        vesktest::FixStartHeaderCrc(damaged);
        Result r = OpenAndList(damaged);
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_LT(r.largestRequest, 0x10000u) << k.what;
    }
}

TEST(EncodedHeader, CopiedHeadersAreUnpackedAsOftenAsTheyAreNested) {
    for (size_t depth : {1u, 2u, 3u, 8u}) {
        std::vector<vesktest::HeaderEncoding> layers(depth, Folder::Copy());
        Result r = OpenAndList(TwoFiles(layers));
        EXPECT_EQ(r.status, StatusOk) << depth;
        EXPECT_EQ(r.entries, 3) << depth;
    }
}

#if VESKRD_HAVE_ORACLES
TEST(EncodedHeader, CompressedHeadersOpen) {
    struct {
        const char *what;
        std::vector<vesktest::HeaderEncoding> layers;
    } cases[] = {
        {"LZMA", {Folder::Lzma()}},
        {"LZMA with end marker", {Folder::Lzma({3, 0, 2, 1 << 16, 6, true})}},
        {"LZMA twice", {Folder::Lzma(), Folder::Lzma()}},
        {"LZMA then copied", {Folder::Lzma(), Folder::Copy()}},
    };
    for (const auto &k : cases) {
        Result r = OpenAndList(TwoFiles(k.layers));
        EXPECT_EQ(r.status, StatusOk) << k.what;
        EXPECT_EQ(r.entries, 3) << k.what;
    }
}
#endif

// A kEncodedHeader next header over packed bytes at position 0.
Bytes Encoded(const Bytes &packed, const Bytes &streamsInfo) {
    return vesktest::WrapHeader(packed, Join({{hdr::kEncodedHeader}, streamsInfo}));
}

TEST(EncodedHeader, StreamsThatCannotBeUnpackedAreRefused) {
    Bytes inner = Join({{hdr::kHeader, hdr::kEnd}});
    uint64_t n = inner.size();
    Bytes pack = PackInfo(0, {n});
    // The first case must open, so that each refusal below it can be put down to what that case
    // changes. Wrong folder counts, a lacking kPackInfo and sizes of 4 GiB are StatusArchiveError;
    // bytes that are not there, a failed folder CRC and kAdditionalStreamsInfo are
    // StatusDataError.
    struct {
        const char *what;
        Bytes bytes;
        int32_t status;
    } cases[] = {
        {"copied plain header (the shape that works)", Encoded(inner, Join({pack, CopyUnpackInfo({n}), {hdr::kEnd}})),
         StatusOk},
        {"two folders", Encoded(Join({inner, inner}), Join({PackInfo(0, {n, n}), CopyUnpackInfo({n, n}), {hdr::kEnd}})),
         StatusArchiveError},
        {"no folder", Encoded(inner, Join({pack, {hdr::kEnd}})), StatusArchiveError},
        {"no kPackInfo", Encoded(inner, Join({CopyUnpackInfo({n}), {hdr::kEnd}})), StatusArchiveError},
        {"unpack size of 4 GiB", Encoded(inner, Join({pack, CopyUnpackInfo({1ULL << 32}), {hdr::kEnd}})),
         StatusArchiveError},
        {"packed size of 4 GiB", Encoded(inner, Join({PackInfo(0, {1ULL << 32}), CopyUnpackInfo({n}), {hdr::kEnd}})),
         StatusArchiveError},
        {"packed bytes beyond the input",
         Encoded(inner, Join({PackInfo(0, {0x7FFFFFF0}), CopyUnpackInfo({n}), {hdr::kEnd}})), StatusDataError},
        {"folder CRC that does not match",
         Encoded(inner, Join({pack, CopyUnpackInfo({n}, {0x12345678u}), {hdr::kEnd}})), StatusDataError},
        {"kAdditionalStreamsInfo in its streams", Encoded(inner, Join({{hdr::kAdditionalStreamsInfo}, pack})),
         StatusDataError},
    };
    for (const auto &k : cases) {
        Result r = OpenAndList(k.bytes);
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_LT(r.largestRequest, 0x10000u) << k.what;
    }
}

// A copied encoded header whose packed stream is at `position` and `size`
// bytes long, without a folder CRC.
Bytes CopiedEncodedHeader(uint64_t position, uint64_t size) {
    // One size serves for both packed and unpacked length because a Copy coder returns its input
    // unchanged. Positions count from the end of the 32-byte signature header.
    return Join({{hdr::kEncodedHeader}, PackInfo(position, {size}), CopyUnpackInfo({size}), {hdr::kEnd}});
}

TEST(EncodedHeader, HeadersThatDecodeToEachOtherEnd) {
    // Sizes are numbers inside the bytes they measure; below 128 they take
    // one byte, so the lengths settle after one round.
    size_t self = CopiedEncodedHeader(0, 0).size();
    Bytes loop = CopiedEncodedHeader(0, self);  // names itself: the next header lies at position 0
    // If filling in the size had lengthened the header, it would no longer name exactly its own
    // bytes and the loop would not close.
    ASSERT_EQ(loop.size(), self);

    size_t a = CopiedEncodedHeader(0, 0).size(), b = a;
    // This header fills positions 0 to b - 1 and the other follows at b, so decoding goes from
    // first to second and back to first without end.
    Bytes second = CopiedEncodedHeader(b, a);  // at position 0, names the first
    Bytes first = CopiedEncodedHeader(0, b);   // the next header, names the second
    ASSERT_EQ(first.size(), a);
    ASSERT_EQ(second.size(), b);

    // The reader has to break both cycles itself. Whatever bound it uses must still admit the
    // eight nested layers that CopiedHeadersAreUnpackedAsOftenAsTheyAreNested opens.
    for (const Bytes &archive : {vesktest::WrapHeader({}, loop), vesktest::WrapHeader(second, first)}) {
        Result r = OpenAndList(archive);
        EXPECT_EQ(r.status, StatusArchiveError);
    }
}

TEST(DisagreeingCounts, HeadersWhoseIndexesNameMissingStreamsAreArchiveErrors) {
    // A coder record: a flag byte announcing a one-byte method id and no further fields, then id
    // 0, which is Copy.
    const Bytes copy = {0x01, 0x00};
    auto main = [](const Bytes &pack, const Bytes &unpack) {
        return vesktest::WrapHeader(Bytes(64, 0x55), Join({{hdr::kHeader, hdr::kMainStreamsInfo}, pack, unpack,
                                                           {hdr::kEnd, hdr::kEnd}}));
    };
    // Two Copy coders have inputs 0 and 1 and outputs 0 and 1, and are joined by 2 - 1 = 1 bind
    // pair, so input 5 and output 7 do not exist. In the last case one coder with 2 inputs and 1
    // output needs no bind pair and 2 packed-stream indexes; they are 0 and 7, and 7 is out of
    // range.
    struct {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"two folders, one packed stream", main(PackInfo(0, {8}), CopyUnpackInfo({4, 4}))},
        {"folder but no packed stream", main(PackInfo(0, {}), CopyUnpackInfo({4}))},
        {"folder without kPackInfo", main({}, CopyUnpackInfo({4}))},
        {"bind pair naming a missing input",
         main(PackInfo(0, {8}), Join({{hdr::kUnPackInfo, hdr::kFolder, 1, 0, 2}, copy, copy,
                                      {5, 0, hdr::kCodersUnPackSize, 4, 4, hdr::kEnd}}))},
        {"bind pair naming a missing output",
         main(PackInfo(0, {8}), Join({{hdr::kUnPackInfo, hdr::kFolder, 1, 0, 2}, copy, copy,
                                      {1, 7, hdr::kCodersUnPackSize, 4, 4, hdr::kEnd}}))},
        {"packed-stream index naming a missing input",
         main(PackInfo(0, {4, 4}), Join({{hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1, 0x11, 0x00, 2, 1, 0, 7,
                                          hdr::kCodersUnPackSize, 4, hdr::kEnd}}))},
    };
    for (const auto &k : cases)
        EXPECT_EQ(Open(k.bytes), StatusArchiveError) << k.what;
}

TEST(DisagreeingCounts, FolderOfNoCodersIsRefused) {
    // Zero outputs make the bind-pair count wrap; its array is refused.
    Bytes header = Join({{hdr::kHeader, hdr::kMainStreamsInfo}, PackInfo(0, {1}),
                         {hdr::kUnPackInfo, hdr::kFolder, 1, 0, 0, hdr::kCodersUnPackSize, hdr::kEnd, hdr::kEnd}});
    int32_t status = Open(vesktest::WrapHeader({0x00}, header));
    EXPECT_TRUE(status == StatusOutOfMemory || status == StatusArchiveError) << status;
}

TEST(RepeatedRecords, RecordsThatComeTwiceDoNotLeak) {
    // Each record is given twice, and parsing the second must not lose the blocks of the first;
    // the live-block check in OpenAndList is what catches a leak. Which of the names "a" and "b"
    // wins is left open.
    Bytes twoPacks = Join({PackInfo(0, {3}), PackInfo(0, {3})});
    Bytes twoFolders = Join({CopyUnpackInfo({3}), CopyUnpackInfo({3})});
    Bytes files = Join({{hdr::kFilesInfo, 1}, NameRecord({"a"}), NameRecord({"b"})});
    Bytes times = Property(hdr::kMTime, Join({{0x01, 0x00}, Le64(1)}));
    Bytes header = Join({{hdr::kHeader, hdr::kMainStreamsInfo}, twoPacks, twoFolders, SubStreams({3}),
                         SubStreams({3}), {hdr::kEnd}, files, times, times, {hdr::kEnd, hdr::kEnd}});
    Result r = OpenAndList(vesktest::WrapHeader({'a', 'b', 'c'}, header));
    EXPECT_EQ(r.status, StatusOk);
    EXPECT_EQ(r.entries, 1);
}

// ---- Truncations and bit flips --------------------------------------------

struct Sample {
    const char *what;
    Bytes bytes;
};

std::vector<Sample> Samples() {
    // Without a folder CRC, damage to the packed header reaches the parser.
    Folder copyWithoutCrc = Folder::Copy();
    copyWithoutCrc.storeUnpackCrc = false;
    std::vector<Sample> s = {{"plain header", TwoFiles()},
                             {"copied header", TwoFiles({Folder::Copy()})},
                             {"copied header without CRC", TwoFiles({copyWithoutCrc})}};
    {
        ArchiveBuilder b;
        b.header().archiveProperties = std::vector<vesktest::RawProperty>{{0x1A, {1, 2}}};
        b.header().packCrcs = true;
        b.Add(File::Regular("\xC3\xA9t\xC3\xA9", "summer", 0x01D0000000000001ULL));
        b.Add(File::Empty("empty"));
        // The file z has no bytes but still counts as a substream of the folder, unlike the entry
        // added as File::Empty.
        b.AddSolid(Folder::Copy(), {File::Regular("x", "xx"), File::Regular("y", "yyy"), File::Regular("z", "")});
        b.AddProperty(vesktest::Place::FilesInfoEnd, {0x19, {0, 0}});
        s.push_back({"properties, empty file and three substreams", b.Build()});
    }
#if VESKRD_HAVE_ORACLES
    s.push_back({"LZMA-encoded header", TwoFiles({Folder::Lzma()})});
    {
        vesktest::AesOptions aes;
        aes.password = "pw";  // the candidate OpenAndList passes
        // Key derivation takes 2^cyclesPower rounds, here 2, which keeps it cheap when damaged
        // copies derive a key again and again.
        aes.cyclesPower = 1;
        s.push_back({"encrypted header", TwoFiles({Folder::AesLzma(aes)})});
    }
    {
        ArchiveBuilder b;
        // 0xE8 and 0xE9 are the x86 call and jump opcodes these filters look for. The damage tests
        // only list, so what counts here is the multi-coder folder layout in the header.
        b.AddSolid(Folder::LzmaBcj(), {File::Regular("code", Bytes(3000, 0xE8))});
        b.AddSolid(Folder::Bcj2(), {File::Regular("jumps", Bytes(500, 0xE9))});
        b.header().encodings = {Folder::Lzma()};
        s.push_back({"LZMA-encoded header over BCJ and BCJ2 folders", b.Build()});
    }
#endif
    return s;
}

// Every flip within the next header, with its CRC recomputed so the parser
// (not the CRC check) meets the damage, for archives up to this size; a
// stride of bits above it.
constexpr size_t kEveryBitUpTo = 400;
// 64 MiB per open. A damaged size that asks for more is refused by the host's allocator, and the
// reader has to turn that refusal into a status.
constexpr uint64_t kBudget = 64u << 20;

// Any status the reader defines passes, StatusOk included, since some damage leaves a valid
// header; tests that rule out success check that themselves.
void ExpectStatus(const Result &r, const std::string &what) {
    EXPECT_TRUE(vesktest::IsReaderStatus(r.status)) << what << ": status " << r.status;
}

TEST(BadInput, EveryTruncationEndsInAStatus) {
    for (const Sample &s : Samples()) {
        size_t stride = s.bytes.size() <= 1024 ? 1 : 7;
        for (size_t length = 0; length < s.bytes.size(); length += stride) {
            Result r = OpenAndList(Bytes(s.bytes.begin(), s.bytes.begin() + length), kBudget);
            ExpectStatus(r, std::string(s.what) + " cut to " + std::to_string(length));
            // The next header lies at the end of the archive, so every cut removes part of it and
            // none may open.
            EXPECT_NE(r.status, StatusOk) << s.what << " cut to " << length;
        }
    }
}

TEST(BadInput, BitFlipsInTheSignatureHeaderEndInAStatus) {
    for (const Sample &s : Samples()) {
        for (size_t bit = 0; bit < 32 * 8; ++bit) {
            for (bool fixCrc : {false, true}) {
                Bytes b = s.bytes;
                b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                if (fixCrc)
                    vesktest::FixStartHeaderCrc(b);
                Result r = OpenAndList(b, kBudget);
                ExpectStatus(r, std::string(s.what) + ", bit " + std::to_string(bit));
                // Bytes 0 to 7 are signature and version, where a flip may still open, as with the
                // minor version. From byte 8 on a flip hits either the stored CRC or the 20 bytes
                // it covers, so the two disagree. Bit 100, for one, is bit 4 of byte 12, the low
                // byte of the next-header offset.
                if (!fixCrc && bit >= 8 * 8) {
                    EXPECT_EQ(r.status, StatusArchiveError) << s.what << ", bit " << bit << ": start-header CRC";
                }
            }
        }
    }
}

TEST(BadInput, BitFlipsInTheNextHeaderEndInAStatus) {
    for (const Sample &s : Samples()) {
        uint64_t offset = 0, size = 0;
        for (int i = 7; i >= 0; --i) {
            offset = (offset << 8) | s.bytes[12 + i];
            size = (size << 8) | s.bytes[20 + i];
        }
        size_t start = static_cast<size_t>(offset) + 32;
        size_t bits = static_cast<size_t>(size) * 8;
        // A stride of 3 shares no factor with 8, so it still reaches all eight bit positions: 0, 3
        // and 6 of one byte, then 1, 4 and 7 of the next, then 2 and 5.
        size_t stride = s.bytes.size() <= kEveryBitUpTo ? 1 : 3;
        int opened = 0;
        for (size_t bit = 0; bit < bits; bit += stride) {
            Bytes b = s.bytes;
            b[start + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            Result unfixed = OpenAndList(b, kBudget);
            EXPECT_EQ(unfixed.status, StatusArchiveError) << s.what << ", bit " << bit << ": next-header CRC";
            vesktest::FixNextHeaderCrc(b);
            Result r = OpenAndList(b, kBudget);
            ExpectStatus(r, std::string(s.what) + ", bit " + std::to_string(bit));
            opened += r.status == StatusOk;
        }
        // Guards the test itself: if the CRC repair failed, every flip would be refused and still
        // count as a proper status. Encoded headers are left out, as a flip there may never yield
        // a header that opens.
        if (s.bytes[start] == hdr::kHeader) {
            EXPECT_GT(opened, 0) << s.what << ": some flips (in names, times) still open";
        }
    }
}

TEST(BadInput, BitFlipsInThePackedHeaderEndInAStatus) {
    for (const Sample &s : Samples()) {
        // Packed header bytes lie just before the next header when the header is encoded.
        uint64_t offset = 0;
        for (int i = 7; i >= 0; --i)
            offset = (offset << 8) | s.bytes[12 + i];
        if (s.bytes[32 + offset] != hdr::kEncodedHeader)
            continue;
        size_t end = static_cast<size_t>(offset) + 32;
        // At most the 200 bytes before the next header are damaged: offset 500 gives 332 up to
        // 532. With end at 200 or less it starts right after the signature header.
        size_t begin = end > 200 ? end - 200 : 32;
        for (size_t bit = begin * 8; bit < end * 8; ++bit) {
            Bytes damaged = s.bytes;
            // The next header's CRC does not cover these bytes, so nothing is recomputed; the
            // folder CRC, the decoder or the parser is left to deal with the change.
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            ExpectStatus(OpenAndList(damaged, kBudget), std::string(s.what) + ", bit " + std::to_string(bit));
        }
    }
}

TEST(BadInput, SeveralChangedBytesInTheNextHeaderEndInAStatus) {
    // The fixed seed repeats the same damage on each run. One generator serves all samples, so a
    // round's bytes depend on every round before it, and adding or reordering samples changes
    // them.
    std::mt19937 random(7);
    for (const Sample &s : Samples()) {
        uint64_t offset = 0, size = 0;
        for (int i = 7; i >= 0; --i) {
            offset = (offset << 8) | s.bytes[12 + i];
            size = (size << 8) | s.bytes[20 + i];
        }
        for (int round = 0; round < 500; ++round) {
            Bytes b = s.bytes;
            int changes = 1 + static_cast<int>(random() % 4);
            for (int c = 0; c < changes; ++c)
                b[32 + offset + random() % size] = static_cast<uint8_t>(random());
            vesktest::FixNextHeaderCrc(b);
            ExpectStatus(OpenAndList(b, kBudget), std::string(s.what) + ", round " + std::to_string(round));
        }
    }
}

}  // namespace

// A folder whose only coder takes no input has no packed stream, and the
// archive may list none at all: extraction must not look up a position for it.
TEST(DisagreeingCounts, FolderWithoutPackedStreamsIsRefusedAtExtraction) {
    // A coder with 0 inputs and 1 output needs 1 - 1 = 0 bind pairs and 0 - 0 = 0 packed streams,
    // so leaving out kPackInfo is consistent and the open succeeds. The "folder without kPackInfo"
    // case above is refused because its coder does take an input.
    Bytes header = {hdr::kHeader, hdr::kMainStreamsInfo,
                    hdr::kUnPackInfo, hdr::kFolder, 1, 0,
                    1, 0x11, 0x00, 0, 1,  // one complex Copy coder: 0 inputs, 1 output
                    hdr::kCodersUnPackSize, 5, hdr::kEnd,
                    hdr::kSubStreamsInfo, hdr::kEnd,
                    hdr::kEnd,
                    hdr::kFilesInfo, 1, hdr::kEnd,
                    hdr::kEnd};
    vesktest::OpenedArchive opened(vesktest::WrapHeader({}, header));
    ASSERT_EQ(opened.openStatus, StatusOk);
    ASSERT_EQ(opened.archive.entryCount(), 1);
    veskhost::CheckingSink sink;
    EXPECT_EQ(opened.archive.extract(0, sink.hostStream()), StatusUnsupported);
    // Closed by hand so that the blocks can be counted while the host still exists.
    opened.archive.close();
    EXPECT_EQ(opened.host.allocator().liveBlocks(), 0u);
}
