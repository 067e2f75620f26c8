// How the reader reads headers that other readers could take differently,
// through the loaded plug-in: streams information without kSubStreamsInfo,
// counts that the header bytes cannot hold, file records that hide others
// inside their declared sizes, encoded headers that feed on their own bytes
// or expand without measure, and the results for folders whose sizes
// disagree. Each case looks at the status, lastError, what reached the sink
// and what was asked of the allocator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeepTrees.h"
#include "HeaderBytes.h"
#include "ReaderCalls.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::Place;
using vesktest::RawOpen;
using vesktest::RawProperty;
using namespace vesktest::hand;
namespace hdr = vesktest::hdr;

struct Opened {
    int32_t status;
    int32_t lastError;
    std::vector<veskhost::EntryDetails> entries;
    uint64_t largestRequest;
    uint64_t peak;
};

// Opens (through the raw table, to see the status and lastError exactly),
// lists, and closes; checks that nothing is left behind.
Opened OpenAndList(const Bytes &bytes) {
    Opened o{0, 0, {}, 0, 0};
    {
        RawOpen raw(bytes);
        ArchiveHandle *h = raw.open();
        o.status = h != nullptr ? StatusOk : raw.status;
        o.lastError = raw.host.lastError();
        raw.close();
        EXPECT_EQ(raw.liveBlocks(), 0u);
    }
    veskhost::Host host;
    veskhost::MemoryInputStream input(bytes);
    {
        veskhost::Archive archive(vesktest::plugin(), host.context());
        if (archive.open(input.hostStream(), {}) == StatusOk) {
            EXPECT_EQ(archive.entries(&o.entries), StatusOk);
        }
    }
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
    o.largestRequest = host.allocator().largestRequest();
    o.peak = host.allocator().peakLiveBytes();
    return o;
}

// Extracts entry i and records what the sink was asked to do.
struct Extracted {
    int32_t status;
    Bytes bytes;
    std::vector<veskhost::Slot> calls;
};

Extracted Extract(const Bytes &archiveBytes, int32_t index) {
    vesktest::OpenedArchive opened(archiveBytes);
    EXPECT_EQ(opened.openStatus, StatusOk);
    veskhost::MemorySink sink;
    sink.record(true);
    Extracted e{opened.archive.extract(index, sink.hostStream()), sink.bytes(), {}};
    for (const veskhost::StreamCall &call : sink.calls())
        e.calls.push_back(call.slot);
    return e;
}

const std::vector<veskhost::Slot> kOpenWriteClose = {veskhost::Slot::Open, veskhost::Slot::Write,
                                                     veskhost::Slot::Close};

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---- Streams information without kSubStreamsInfo ---------------------------

TEST(SubstreamsDefault, EachFolderIsOneFileWithTheFolderCrc) {
    ArchiveBuilder b;
    b.Add(File::Regular("first", "one folder, one file"));
    b.Add(File::Empty("empty"));
    Folder noCrc = Folder::Copy();
    noCrc.storeUnpackCrc = false;
    b.Add(File::Regular("second", "no folder CRC here"), b.AddFolder(noCrc));
    b.Add(File::Directory("dir"));
    b.header().subStreamsInfo = false;
    Bytes bytes = b.Build();

    Opened o = OpenAndList(bytes);
    ASSERT_EQ(o.status, StatusOk);
    ASSERT_EQ(o.entries.size(), 4u);
    EXPECT_EQ(o.entries[0].size, 20u);
    EXPECT_EQ(o.entries[2].size, 18u);
    EXPECT_TRUE(o.entries[3].isDirectory);

    Extracted first = Extract(bytes, 0);
    EXPECT_EQ(first.status, StatusOk);
    EXPECT_EQ(first.bytes, Text("one folder, one file"));
    EXPECT_EQ(first.calls, kOpenWriteClose);
    Extracted second = Extract(bytes, 2);
    EXPECT_EQ(second.status, StatusOk);
    EXPECT_EQ(second.bytes, Text("no folder CRC here"));

    // The folder CRC stands for the file: damage shows at extraction.
    Bytes damaged = bytes;
    damaged[b.layout().packStreamOffsets[0]] ^= 1;
    EXPECT_EQ(Extract(damaged, 0).status, StatusDataError);
    EXPECT_EQ(Extract(damaged, 2).status, StatusOk);
}

TEST(SubstreamsDefault, ASolidFolderStillNeedsItsSubstreams) {
    // Two files cannot share the one substream a folder has by default.
    ArchiveBuilder b;
    b.AddSolid(Folder::Copy(), {File::Regular("a", "aa"), File::Regular("b", "bb")});
    b.header().subStreamsInfo = false;
    Opened o = OpenAndList(b.Build());
    EXPECT_EQ(o.status, StatusArchiveError);
    EXPECT_EQ(o.lastError, StatusArchiveError);
}

// ---- Counts bounded by the bytes that could hold them ----------------------

Bytes Archive(const Bytes &header) { return vesktest::WrapHeader(Bytes(16, 0x55), header); }

TEST(Counts, CountsTheHeaderCannotHoldAreRefusedBeforeAllocating) {
    const uint64_t big = 0x3FFFFFF;
    struct {
        const char *what;
        Bytes header;
    } cases[] = {
        {"files with nothing to describe them", Join({{hdr::kHeader, hdr::kFilesInfo}, Num(big), {hdr::kEnd, hdr::kEnd}})},
        {"files beyond the bits of kEmptyStream",
         Join({{hdr::kHeader, hdr::kFilesInfo}, Num(big), Property(hdr::kEmptyStream, {0xFF}), {hdr::kEnd, hdr::kEnd}})},
        {"files beyond the units of kName",
         Join({{hdr::kHeader, hdr::kFilesInfo}, Num(8000), Property(hdr::kEmptyStream, Bytes(1000, 0xFF)),
               NameRecord({"", ""}), {hdr::kEnd, hdr::kEnd}})},
        {"packed streams", Join({{hdr::kHeader, hdr::kMainStreamsInfo, hdr::kPackInfo, 0}, Num(big),
                                 {hdr::kSize, 16, hdr::kEnd, hdr::kEnd, hdr::kEnd}})},
        {"folders", Join({{hdr::kHeader, hdr::kMainStreamsInfo, hdr::kUnPackInfo, hdr::kFolder}, Num(big),
                          {0, 1, 1, 0, hdr::kCodersUnPackSize, 16, hdr::kEnd, hdr::kEnd}})},
        {"coders", Join({{hdr::kHeader, hdr::kMainStreamsInfo, hdr::kUnPackInfo, hdr::kFolder, 1, 0}, Num(big),
                         {0x01, 0x00, hdr::kCodersUnPackSize, 16, hdr::kEnd, hdr::kEnd}})},
        {"bind pairs of a coder with many outputs",
         Join({{hdr::kHeader, hdr::kMainStreamsInfo, hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1, 0x11, 0x00, 1},
               Num(big), {0, 0, hdr::kEnd}})},
        {"packed streams of a coder with many inputs",
         Join({{hdr::kHeader, hdr::kMainStreamsInfo, hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1, 0x11, 0x00}, Num(big),
               {1, 0, hdr::kEnd}})},
        {"substreams without sizes",
         Join({{hdr::kHeader, hdr::kMainStreamsInfo}, PackInfo(0, {16}), CopyUnpackInfo({16}),
               {hdr::kSubStreamsInfo, hdr::kNumUnPackStream}, Num(big), {hdr::kEnd, hdr::kEnd, hdr::kEnd}})},
    };
    for (const auto &k : cases) {
        Bytes archive = Archive(k.header);
        Opened o = OpenAndList(archive);
        EXPECT_EQ(o.status, StatusArchiveError) << k.what;
        EXPECT_EQ(o.lastError, StatusArchiveError) << k.what;
        // The handle, the database record and the header itself are the
        // largest blocks: nothing is sized by the count.
        EXPECT_LT(o.largestRequest, 2 * k.header.size() + 1024) << k.what;
        EXPECT_LT(o.peak, 4 * k.header.size() + 4096) << k.what;
    }
}

TEST(Counts, TheLargestCountsTheBytesCanHoldAreRead) {
    // n empty entries without names need n bits of kEmptyStream: one more
    // than the bits hold is refused.
    for (uint32_t bytes : {1u, 3u, 40u}) {
        uint32_t n = bytes * 8;
        Bytes flags(bytes, 0xFF);
        Bytes fits = Join({{hdr::kHeader, hdr::kFilesInfo}, Num(n), Property(hdr::kEmptyStream, flags),
                           {hdr::kEnd, hdr::kEnd}});
        Opened o = OpenAndList(Archive(fits));
        ASSERT_EQ(o.status, StatusOk) << n;
        EXPECT_EQ(o.entries.size(), n);
        EXPECT_TRUE(o.entries.back().isDirectory);

        Bytes over = Join({{hdr::kHeader, hdr::kFilesInfo}, Num(n + 1), Property(hdr::kEmptyStream, flags),
                           {hdr::kEnd, hdr::kEnd}});
        EXPECT_EQ(OpenAndList(Archive(over)).status, StatusArchiveError) << n + 1;
    }
    // Names of one unit each: as many files as the record has 0 units.
    std::vector<std::string> names(50, "");
    Bytes named = Join({{hdr::kHeader, hdr::kFilesInfo}, Num(names.size()), Property(hdr::kEmptyStream, Bytes(7, 0xFF)),
                        NameRecord(names), {hdr::kEnd, hdr::kEnd}});
    Opened o = OpenAndList(Archive(named));
    ASSERT_EQ(o.status, StatusOk);
    EXPECT_EQ(o.entries.size(), names.size());
    // Substreams: a folder of 100 files takes 99 size bytes.
    std::vector<uint64_t> sizes(100, 0);
    sizes.back() = 16;
    Bytes many = Join({{hdr::kHeader}, CopyMainStreams(sizes), {hdr::kFilesInfo}, Num(sizes.size()),
                       {hdr::kEnd, hdr::kEnd}});
    o = OpenAndList(Archive(many));
    ASSERT_EQ(o.status, StatusOk);
    EXPECT_EQ(o.entries.size(), sizes.size());
}

// ---- Records parsed within their declared sizes ----------------------------

Bytes Utf16(const std::string &name) { return hdr::Utf16Le(hdr::Utf8ToUtf16(name), true); }

TEST(DeclaredSizes, RecordsHiddenInsideOthersMakeTheHeaderDamaged) {
    // The visible file list: one file "harmless.txt" with 19 bytes.
    const Bytes data = Text("nineteen bytes here");
    Bytes hiddenName = Join({{hdr::kName}, Num(1 + Utf16("evil.exe").size()), {0}, Utf16("evil.exe")});
    Bytes hiddenEmpty = Join({{hdr::kEmptyStream, 1, 0x80}});
    Bytes hiddenEmptyFile = Join({{hdr::kEmptyStream, 1, 0x80, hdr::kEmptyFile, 1, 0x80}});
    struct {
        const char *what;
        std::vector<RawProperty> properties;
    } cases[] = {
        {"kName inside kName", {{hdr::kName, Join({{0}, Utf16("harmless.txt"), hiddenName})}}},
        {"kEmptyStream inside kName", {{hdr::kName, Join({{0}, Utf16("payload.exe"), hiddenEmpty})}}},
        {"kEmptyStream and kEmptyFile inside kName", {{hdr::kName, Join({{0}, Utf16("payload.exe"), hiddenEmptyFile})}}},
        {"kName shorter than its names", {{hdr::kName, Join({{0}, Utf16("harmless.txt")}), 10}}},
        {"kName longer than its names by a byte", {{hdr::kName, Join({{0}, Utf16("harmless.txt"), {0}})}}},
        {"kMTime with bytes left over", {{hdr::kMTime, Join({{1, 0}, Le64(1), {0}})}}},
        {"kMTime shorter than its times", {{hdr::kMTime, Join({{1, 0}, Le64(1)}), 9}}},
        {"kEmptyStream with bytes left over", {{hdr::kEmptyStream, {0x00, 0x00}}}},
        {"kEmptyFile with bytes left over", {{hdr::kEmptyStream, {0x00}}, {hdr::kEmptyFile, {0x00}}}},
    };
    for (const auto &k : cases) {
        ArchiveBuilder b;
        b.header().names = false;
        b.header().mtimes = false;
        b.Add(File::Regular("", data));
        for (const RawProperty &p : k.properties)
            b.AddProperty(Place::FilesInfoStart, p);
        Opened o = OpenAndList(b.Build());
        EXPECT_EQ(o.status, StatusArchiveError) << k.what;
        EXPECT_EQ(o.lastError, StatusArchiveError) << k.what;
    }

    // The same records at their true sizes read as every reader reads them.
    ArchiveBuilder b;
    b.header().names = false;
    b.Add(File::Regular("", data));
    b.AddProperty(Place::FilesInfoStart, {hdr::kName, Join({{0}, Utf16("harmless.txt")})});
    b.AddProperty(Place::FilesInfoStart, {hdr::kDummy, hiddenName});
    Bytes bytes = b.Build();
    Opened o = OpenAndList(bytes);
    ASSERT_EQ(o.status, StatusOk);
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].name, "harmless.txt");
    Extracted e = Extract(bytes, 0);
    EXPECT_EQ(e.status, StatusOk);
    EXPECT_EQ(e.bytes, data);
    EXPECT_EQ(e.calls, kOpenWriteClose);
}

// ---- Names that cannot be converted ----------------------------------------

TEST(BadNames, OnlyTheEntryWithTheBadNameIsTouched) {
    // A lone surrogate in one name, a NUL inside the last (the kName record
    // then holds one 0 unit more than there are files); the data is intact.
    auto raw = [](std::string prefix, std::vector<uint16_t> bad, std::string suffix, const std::string &data) {
        File f = File::Regular("", data);
        std::vector<uint16_t> units(prefix.begin(), prefix.end());
        units.insert(units.end(), bad.begin(), bad.end());
        units.insert(units.end(), suffix.begin(), suffix.end());
        f.rawName = units;
        return f;
    };
    ArchiveBuilder b;
    b.Add(File::Regular("first.txt", "first"));
    b.Add(raw("low", {0xDC00}, ".txt", "lone low surrogate"));
    b.Add(raw("high", {0xD800}, ".txt", "lone high surrogate"));
    b.Add(File::Regular("middle.txt", "middle"));
    b.Add(raw("last", {0x0000}, ".txt", "NUL inside"));
    Bytes bytes = b.Build();
    Opened o = OpenAndList(bytes);
    ASSERT_EQ(o.status, StatusOk);
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::string> names = {"first.txt", "low" + fffd + ".txt", "high" + fffd + ".txt", "middle.txt",
                                            "last" + fffd + ".txt"};
    const std::vector<std::string> data = {"first", "lone low surrogate", "lone high surrogate", "middle", "NUL inside"};
    ASSERT_EQ(o.entries.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(o.entries[i].name, names[i]) << i;
        Extracted e = Extract(bytes, static_cast<int32_t>(i));
        EXPECT_EQ(e.status, StatusOk) << i;
        EXPECT_EQ(e.bytes, Text(data[i])) << i;
    }
}

// ---- Encoded headers --------------------------------------------------------

// kEncodedHeader naming one Copy folder of size bytes at packPos (the stored
// position, counted after the signature header).
Bytes CopiedEncodedHeader(uint64_t packPos, uint64_t size) {
    return Join({{hdr::kEncodedHeader}, PackInfo(packPos, {size}), CopyUnpackInfo({size}), {hdr::kEnd}});
}

size_t ReadsOf(const veskhost::MemoryInputStream &input, int64_t amount) {
    size_t n = 0;
    for (const veskhost::StreamCall &call : input.calls())
        n += call.slot == veskhost::Slot::Read && call.amount == amount ? 1 : 0;
    return n;
}

TEST(EncodedHeaders, PackedBytesMayNotOverlapTheHeadersThatNameThem) {
    size_t size = CopiedEncodedHeader(0, 0).size();
    // The next header names its own bytes.
    Bytes self = vesktest::WrapHeader({}, CopiedEncodedHeader(0, size));
    // The next header names packed bytes that name themselves.
    Bytes inner = CopiedEncodedHeader(0, size);
    Bytes chain = vesktest::WrapHeader(inner, CopiedEncodedHeader(0, size));
    // The next header names packed bytes that run one byte into it.
    Bytes overlap = vesktest::WrapHeader(Bytes(1, 0), CopiedEncodedHeader(0, size + 1));
    for (const Bytes *archive : {&self, &chain, &overlap}) {
        RawOpen raw(*archive);
        raw.input.record(true);
        EXPECT_EQ(raw.open(), nullptr);
        EXPECT_EQ(raw.status, StatusArchiveError);
        EXPECT_EQ(raw.host.lastError(), StatusArchiveError);
        // One read of the next header, and at most one of a packed header:
        // nothing is decoded round after round.
        EXPECT_LE(ReadsOf(raw.input, static_cast<int64_t>(size)), 2u);
        raw.close();
        EXPECT_EQ(raw.liveBlocks(), 0u);
    }
}

// kEncodedHeader naming one single-coder folder (method id, properties) of
// packed bytes at position 0 that declares the unpack size given.
Bytes CodedEncodedHeader(const Bytes &packed, const Bytes &method, const Bytes &properties, uint64_t declared) {
    Bytes coder = Join({{static_cast<uint8_t>(method.size() | 0x20)}, method, Num(properties.size()), properties});
    return vesktest::WrapHeader(packed, Join({{hdr::kEncodedHeader}, PackInfo(0, {packed.size()}),
                                              {hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1}, coder,
                                              {hdr::kCodersUnPackSize}, Num(declared), {hdr::kEnd, hdr::kEnd}}));
}

TEST(EncodedHeaders, AHeaderCostsWhatItHoldsNotWhatItDeclares) {
    // An LZMA2 stream of one stored chunk (a plain header of two bytes), then
    // its end: the folder declares far more, with a window of 4 GiB.
    const Bytes lzma2 = {0x01, 0x00, 0x01, hdr::kHeader, hdr::kEnd, 0x00};
    const uint64_t declaredSizes[] = {1u << 20, 1u << 30, 0x7FFFFFFF};
    for (uint64_t declared : declaredSizes) {
        Opened o = OpenAndList(CodedEncodedHeader(lzma2, {0x21}, {40}, declared));
        EXPECT_EQ(o.status, StatusDataError) << declared;
        EXPECT_LE(o.largestRequest, 128u << 10) << declared;  // the LZMA2 coder's own record
        EXPECT_LT(o.peak, 256u << 10) << declared;
    }
    // Declared at the exact size it opens; above the cap it is refused unread.
    EXPECT_EQ(OpenAndList(CodedEncodedHeader(lzma2, {0x21}, {40}, 2)).status, StatusOk);
    Opened over = OpenAndList(CodedEncodedHeader(lzma2, {0x21}, {40}, 0x80000000u));
    EXPECT_EQ(over.status, StatusArchiveError);
    EXPECT_LT(over.largestRequest, 4096u);
}

#if VESKRD_HAVE_ORACLES
TEST(EncodedHeaders, HowFarAHeaderExpandsIsNotLimited) {
    // 4 MiB of zeros in a skipped property: thousands of times its packed bytes.
    ArchiveBuilder b;
    b.Add(File::Regular("a", "text"));
    const size_t padding = size_t(4) << 20;
    b.AddProperty(Place::FilesInfoEnd, {hdr::kDummy, Bytes(padding, 0)});
    b.header().encodings = {Folder::Lzma()};
    Bytes bytes = b.Build();
    ASSERT_LT(bytes.size(), padding / 1000);
    Opened o = OpenAndList(bytes);
    ASSERT_EQ(o.status, StatusOk);
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].name, "a");
    // The buffer doubles as the bytes arrive: never more than the header
    // twice over while it moves, beside the coder's window.
    EXPECT_LT(o.peak, 3 * padding + (1u << 20));

    // The same header stream declaring more than it holds, with LZMA's end
    // marker: refused when the marker comes, at the cost of what was decoded.
    const Bytes plain = {hdr::kHeader, hdr::kEnd};
    const Bytes stream = vesktest::LzmaEncodeRaw(plain, {3, 0, 2, 1u << 30, 6, true});
    const Bytes properties = {0x5D, 0x00, 0x00, 0x00, 0x40};
    Opened early = OpenAndList(CodedEncodedHeader(stream, {0x03, 0x01, 0x01}, properties, 1u << 30));
    EXPECT_EQ(early.status, StatusDataError);
    EXPECT_LE(early.largestRequest, 128u << 10);
    EXPECT_LT(early.peak, 256u << 10);
    EXPECT_EQ(OpenAndList(CodedEncodedHeader(stream, {0x03, 0x01, 0x01}, properties, 2)).status, StatusOk);
}

TEST(EncodedHeaders, DeepTreesOpenListAndExtract) {
    // Real writers' headers for these trees expand well over a hundredfold.
    for (const vesktest::TreeShape &shape : vesktest::kDeepTrees) {
        SCOPED_TRACE(shape.what);
        ArchiveBuilder b = vesktest::TreeArchive(shape);
        const Bytes bytes = b.Build();
        EXPECT_GT(b.PlainHeader().size(), 128 * b.layout().headerStreamSizes[0]);
        vesktest::OpenedArchive opened(bytes);
        ASSERT_EQ(opened.openStatus, StatusOk);
        std::vector<veskhost::EntryDetails> entries;
        ASSERT_EQ(opened.archive.entries(&entries), StatusOk);
        size_t files = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].isDirectory)
                continue;
            ASSERT_EQ(entries[i].name, vesktest::TreeFileName(shape, files));
            veskhost::MemorySink sink;
            ASSERT_EQ(opened.archive.extract(static_cast<int32_t>(i), sink.hostStream()), StatusOk) << i;
            const std::string text = shape.empty ? "" : vesktest::TreeFileText(files);
            ASSERT_EQ(sink.bytes(), Bytes(text.begin(), text.end())) << i;
            ++files;
        }
        EXPECT_EQ(files, shape.files);
    }
}
#endif

// ---- Sizes that disagree, and substreams without kSize ----------------------

TEST(DisagreeingSizes, DeclaredResults) {
    // A folder of one Copy coder and one BCJ: two unpack sizes, which must agree.
    Bytes data = Text("sixteen bytes!!!");
    auto copyBcj = [&](uint64_t copySize, uint64_t bcjSize) {
        Bytes header = Join({{hdr::kHeader, hdr::kMainStreamsInfo},
                             PackInfo(0, {data.size()}),
                             {hdr::kUnPackInfo, hdr::kFolder, 1, 0, 2, 0x01, 0x00, 0x04, 0x03, 0x03, 0x01, 0x03, 1, 0,
                              hdr::kCodersUnPackSize},
                             Num(copySize), Num(bcjSize), {hdr::kEnd, hdr::kEnd},
                             {hdr::kFilesInfo, 1, hdr::kEnd, hdr::kEnd}});
        return vesktest::WrapHeader(data, header);
    };
    EXPECT_EQ(Extract(copyBcj(16, 16), 0).status, StatusOk);
    for (auto sizes : {std::pair<uint64_t, uint64_t>{16, 12}, {12, 16}}) {
        Extracted e = Extract(copyBcj(sizes.first, sizes.second), 0);
        EXPECT_EQ(e.status, StatusDataError) << sizes.first << " " << sizes.second;
    }

    // A 7zAES coder asked for more bytes than its packed stream holds.
    Bytes aes = Join({{hdr::kHeader, hdr::kMainStreamsInfo}, PackInfo(0, {16}),
                      {hdr::kUnPackInfo, hdr::kFolder, 1, 0, 1, 0x24, 0x06, 0xF1, 0x07, 0x01, 1, 0x06,
                       hdr::kCodersUnPackSize, 32, hdr::kEnd, hdr::kEnd},
                      {hdr::kFilesInfo, 1, hdr::kEnd, hdr::kEnd}});
    {
        vesktest::OpenedArchive opened(vesktest::WrapHeader(Bytes(16, 0x33), aes), {"pw"});
        ASSERT_EQ(opened.openStatus, StatusOk);
        veskhost::MemorySink sink;
        EXPECT_EQ(opened.archive.extract(0, sink.hostStream()), StatusDataError);
    }

    // A substream total of 2^26 or more.
    Bytes total = Join({{hdr::kHeader, hdr::kMainStreamsInfo}, PackInfo(0, {8, 8}), CopyUnpackInfo({8, 8}),
                        {hdr::kSubStreamsInfo, hdr::kNumUnPackStream}, Num(0x3FFFFFF), Num(1),
                        {hdr::kEnd, hdr::kEnd, hdr::kEnd}});
    EXPECT_EQ(OpenAndList(vesktest::WrapHeader(Bytes(16, 0), total)).status, StatusArchiveError);

    // Without kSize a folder's first substream takes the folder's whole
    // size and its extra substreams have size 0, each in its own place (so
    // later folders' sizes stay where they belong).
    Bytes noSizes = Join({{hdr::kHeader, hdr::kMainStreamsInfo}, PackInfo(0, {16, 4}), CopyUnpackInfo({16, 4}),
                          {hdr::kSubStreamsInfo, hdr::kNumUnPackStream, 3, 1, hdr::kEnd, hdr::kEnd},
                          {hdr::kFilesInfo, 4}, NameRecord({"x", "y", "z", "w"}), {hdr::kEnd, hdr::kEnd}});
    Bytes archive = vesktest::WrapHeader(Join({data, Text("four")}), noSizes);
    Opened o = OpenAndList(archive);
    ASSERT_EQ(o.status, StatusOk);
    ASSERT_EQ(o.entries.size(), 4u);
    EXPECT_EQ(o.entries[0].size, 16u);
    EXPECT_EQ(o.entries[1].size, 0u);
    EXPECT_EQ(o.entries[2].size, 0u);
    EXPECT_EQ(o.entries[3].size, 4u);
    EXPECT_EQ(Extract(archive, 0).bytes, data);
    Extracted empty = Extract(archive, 2);
    EXPECT_EQ(empty.status, StatusOk);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(Extract(archive, 3).bytes, Text("four"));
}

}  // namespace
