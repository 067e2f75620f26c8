// The entry-details extension through the loaded reader: what a host that
// passes OpenOptionEntryDetails reads in EntryDetails for each kind of entry,
// the coder chain as text, records shorter than the full one (only what fits
// is written), and hosts without the option, which see today's records and
// whose request is not read past its first two words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DetailsArchive.h"
#include "HeaderBytes.h"
#include "ReaderCalls.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::DetailsArchive;
using vesktest::File;
using vesktest::Folder;
using namespace vesktest::hand;
namespace hdr = vesktest::hdr;

// Builds small archives, some through a builder and some byte by byte, opens each one through a
// wrapper and compares what the reader puts into the details record with values worked out by
// hand. Asking the wrapper for an entry refills both its plain info and its details, so each group
// of checks belongs to the latest request. The record tests share one six-entry archive and refer
// to its entries by index, so adding or moving an entry there means changing those tests too. The
// remaining tests cover large sizes, refused memory, damaged attributes, method names and
// passwords.
constexpr uint64_t kTime = 0x01D9A1B2C3D4E5F6ULL;
// The upper 16 bits hold the Unix mode: 0x81ED is octal 100755, a regular file with rwxr-xr-x. The
// directory value below has 0x41ED there, octal 040755.
constexpr uint32_t kRegular0755 = 0x81ED8020;
constexpr uint32_t kDirectory0755 = 0x41ED8010;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Two files in one solid folder (one with every time and its attributes),
// a file alone, an empty file, a directory and an anti-item.
Bytes EveryKind() {
    ArchiveBuilder b;
    File first = File::Regular("solid/one", "first of two", kTime);
    first.attributes = kRegular0755;
    // The three times differ from each other, so a reader that swapped two of them would be
    // caught.
    first.ctime = kTime - 100;
    first.atime = kTime + 100;
    b.AddSolid(Folder::Copy(), {first, File::Regular("solid/two", "second")});
    b.Add(File::Regular("alone", "by itself"));
    b.Add(File::Empty("empty"));
    File dir = File::Directory("dir", kTime);
    dir.attributes = kDirectory0755;
    b.Add(dir);
    File gone = File::Empty("deleted");
    gone.anti = true;
    b.Add(gone);
    return b.Build();
}

TEST(EntryDetails, FullRecordDescribesEveryKindOfEntry) {
    Bytes bytes = EveryKind();
    DetailsArchive a(bytes);
    ASSERT_EQ(a.status(), StatusOk);
    ASSERT_EQ(a.count(), 6);

    ASSERT_EQ(a.entry(0), StatusOk);
    // A reference, not a copy: each later a.entry() call changes what d shows, so the checks on d
    // must follow the request they belong to.
    const EntryDetails &d = a.details;
    EXPECT_EQ(d.recordSize, sizeof(EntryDetails));
    EXPECT_EQ(d.flags, uint32_t(EntryDetailSolid | EntryDetailAttributes | EntryDetailCrc | EntryDetailModifiedTime |
                                EntryDetailCreationTime | EntryDetailAccessTime));
    EXPECT_EQ(d.size, 12u);
    // The packed size is that of the whole folder, not a share for this file: with Copy, 12 bytes
    // of the first file plus 6 of the second make 18.
    EXPECT_EQ(d.packedSize, 18u);
    EXPECT_EQ(d.folderIndex, 0u);
    EXPECT_EQ(d.attributes, kRegular0755);
    EXPECT_EQ(d.crc, hdr::Crc32(Text("first of two")));
    EXPECT_EQ(d.reserved, 0u);
    EXPECT_EQ(d.modifiedTime, kTime);
    EXPECT_EQ(d.creationTime, kTime - 100);
    EXPECT_EQ(d.accessTime, kTime + 100);
    EXPECT_EQ(a.method(), "Copy");
    EXPECT_TRUE(a.untouchedFrom(sizeof(EntryDetails)));

    ASSERT_EQ(a.entry(1), StatusOk);
    EXPECT_EQ(d.flags, uint32_t(EntryDetailSolid | EntryDetailCrc));
    EXPECT_EQ(d.size, 6u);
    // An optional field whose flag is missing reads as zero.
    EXPECT_EQ(d.creationTime, 0u);

    ASSERT_EQ(a.entry(2), StatusOk);  // its folder CRC is its CRC
    EXPECT_EQ(d.flags, uint32_t(EntryDetailCrc));
    EXPECT_EQ(d.folderIndex, 1u);
    EXPECT_EQ(d.packedSize, 9u);
    EXPECT_EQ(d.crc, hdr::Crc32(Text("by itself")));

    // Entries without data must report no folder and a null method. Only the directory carries
    // attributes and a time, and only the anti-item carries its flag.
    struct {
        int32_t index;
        uint32_t flags;
        uint32_t attributes;
    } empties[] = {{3, 0, 0}, {4, EntryDetailAttributes | EntryDetailModifiedTime, kDirectory0755}, {5, EntryDetailAnti, 0}};
    for (const auto &k : empties) {
        ASSERT_EQ(a.entry(k.index), StatusOk);
        EXPECT_EQ(d.flags, k.flags) << k.index;
        EXPECT_EQ(d.size, 0u) << k.index;
        EXPECT_EQ(d.folderIndex, EntryDetailNoFolder) << k.index;
        EXPECT_EQ(d.packedSize, 0u) << k.index;
        EXPECT_EQ(d.attributes, k.attributes) << k.index;
        EXPECT_EQ(a.method(), "<null>") << k.index;
    }
    // Closing has to come before the check, because the open archive still holds blocks from the
    // host's allocator.
    a.close();
    EXPECT_EQ(a.host().allocator().liveBlocks(), 0u);
}

TEST(EntryDetails, FullSizesAndTheRootEntry) {
    // A 5 GiB file (listed, never extracted) keeps its size in the record.
    Bytes header = Join({{hdr::kHeader}, CopyMainStreams({0x140000000ULL}), {hdr::kFilesInfo, 1},
                         NameRecord({"huge"}), {hdr::kEnd, hdr::kEnd}});
    // Only 16 bytes stand where the header claims 5 GiB, which is enough because the test reads
    // the listing alone. With the root entry switched on, the root takes index 0 and the file
    // moves to 1.
    DetailsArchive a(vesktest::WrapHeader(Bytes(16, 0), header), "1", {}, RootEntryFlag);
    ASSERT_EQ(a.status(), StatusOk);
    ASSERT_EQ(a.entry(1), StatusOk);
    // The plain record has room for the low 32 bits only: 0x140000000 is cut to 0x40000000, while
    // the details keep the full value.
    EXPECT_EQ(a.info.entrySize, 0x40000000u);
    EXPECT_EQ(a.details.size, 0x140000000ULL);
    EXPECT_EQ(a.details.packedSize, 0x140000000ULL);

    ASSERT_EQ(a.entry(0), StatusOk);
    EXPECT_STREQ(a.info.entryName, "root/");
    EXPECT_EQ(a.details.flags, 0u);
    EXPECT_EQ(a.details.size, 0u);
    EXPECT_EQ(a.details.folderIndex, EntryDetailNoFolder);
    EXPECT_EQ(a.method(), "<null>");
}

// The flag bit that belongs to each optional field.
struct FieldFlag {
    size_t offset, size;
    uint32_t flag;
};
// Flags that describe the entry itself, such as solid, have no field here, so the test below
// expects them at every record size that has room for the flags.
const FieldFlag kFieldFlags[] = {
    {offsetof(EntryDetails, attributes), 4, EntryDetailAttributes},
    {offsetof(EntryDetails, crc), 4, EntryDetailCrc},
    {offsetof(EntryDetails, modifiedTime), 8, EntryDetailModifiedTime},
    {offsetof(EntryDetails, creationTime), 8, EntryDetailCreationTime},
    {offsetof(EntryDetails, accessTime), 8, EntryDetailAccessTime},
};

// Entry 0 is used because it has all the optional fields, so each flag that disappears is due to
// the record size and not to the entry.
TEST(EntryDetails, AShorterRecordGetsOnlyTheFieldsThatFit) {
    Bytes bytes = EveryKind();
    DetailsArchive a(bytes);
    ASSERT_EQ(a.status(), StatusOk);
    ASSERT_EQ(a.entry(0), StatusOk);
    // Both copies are taken before the loop, because each later request writes over the wrapper's
    // buffer and details.
    uint8_t full[DetailsArchive::kBufferSize];
    memcpy(full, a.buffer, sizeof full);
    const EntryDetails whole = a.details;

    // The fields in order, for "written entirely or not at all".
    const size_t ends[] = {8,  16, 24, 28, 32, 36, 40, 48, 56, 64, offsetof(EntryDetails, method) + sizeof(char *),
                           sizeof(EntryDetails)};
    // Runs past the full size as well: a host that announces a larger record must still get
    // nothing written beyond the known fields.
    for (uint32_t size = 0; size <= sizeof(EntryDetails) + 8; ++size) {
        SCOPED_TRACE("recordSize " + std::to_string(size));
        ASSERT_EQ(a.entry(0, size), StatusOk);
        EXPECT_STREQ(a.info.entryName, "solid/one") << "the entry itself is described as always";
        // Ends up as the largest field end that still fits. A size of 30 gives 28, since the next
        // field would end at 32; sizes 0 to 7 leave it at 4, so not even the flags may be written.
        size_t written = 4;  // recordSize is the host's
        for (size_t end : ends)
            if (end <= size)
                written = end;
        EXPECT_TRUE(a.untouchedFrom(written)) << "nothing beyond the last field that fits";
        // The first 8 bytes are left out of the comparison: recordSize differs on each pass and
        // the flags are checked separately below. Once the method fits, its text is compared
        // instead of the raw bytes, as a pointer may differ between two requests for the same
        // entry.
        if (written < offsetof(EntryDetails, method) + sizeof(char *)) {
            // Fields before the method compare byte for byte.
            EXPECT_EQ(memcmp(a.buffer + 8, full + 8, written > 8 ? written - 8 : 0), 0);
        } else {
            EXPECT_EQ(a.details.size, whole.size);
            EXPECT_EQ(a.method(), "Copy");
        }
        if (size >= 8) {
            // A flag may stay only if its field was written. At size 52 the time ending at 48
            // keeps its flag, while those ending at 56 and 64 lose theirs.
            uint32_t expected = whole.flags;
            for (const FieldFlag &f : kFieldFlags)
                if (f.offset + f.size > size)
                    expected &= ~f.flag;
            EXPECT_EQ(a.details.flags, expected);
        }
    }
}

TEST(EntryDetails, WithoutTheOptionRecordsAreAsToday) {
    Bytes bytes = EveryKind();
    // A request with any of these version texts must behave just like no option at all; even "1.0"
    // does not count as "1".
    for (const char *version : {static_cast<const char *>(nullptr), "2", "", "1.0"}) {
        SCOPED_TRACE(version == nullptr ? "no option" : version);
        DetailsArchive with(bytes);
        ASSERT_EQ(with.status(), StatusOk);
        DetailsArchive without(bytes, version);
        ASSERT_EQ(without.status(), StatusOk);
        ASSERT_EQ(without.count(), with.count());
        for (int32_t i = 0; i < with.count(); ++i) {
            ASSERT_EQ(with.entry(i), StatusOk);
            ASSERT_EQ(without.entry(i), StatusOk);
            EXPECT_TRUE(without.untouchedFrom(4)) << "the details record is not the plug-in's to write";
            EXPECT_STREQ(with.info.entryName, without.info.entryName);
            // The two archives hold their names at different addresses, so the pointers are
            // cleared once the texts have been compared; otherwise the byte comparison would fail
            // on them.
            with.info.entryName = without.info.entryName = nullptr;
            EXPECT_EQ(memcmp(&with.info, &without.info, sizeof with.info), 0) << "entry " << i;
        }
        without.close();
        with.close();
        // Nothing is kept for details that were not asked for.
        EXPECT_LT(without.host().allocator().peakLiveBytes(), with.host().allocator().peakLiveBytes());
    }
}

TEST(EntryDetails, RecordsOnlyDetailsUseAreReadOnlyWithTheOption) {
    // kWinAttributes one byte short of its values: skipped by size without
    // the option, a damaged header with it.
    ArchiveBuilder b;
    b.Add(File::Regular("a", "data"));
    // One file needs 6 bytes here: the all-defined byte, the external byte and a 4-byte value.
    // Only 3 bytes of the value are present.
    b.AddProperty(vesktest::Place::FilesInfoEnd, {hdr::kWinAttributes, {1, 0, 0x20, 0, 0}});
    Bytes bytes = b.Build();
    DetailsArchive without(bytes, nullptr);
    EXPECT_EQ(without.status(), StatusOk);
    DetailsArchive with(bytes);
    EXPECT_EQ(with.status(), StatusArchiveError);
    EXPECT_EQ(with.host().lastError(), StatusArchiveError);
    EXPECT_EQ(with.host().allocator().liveBlocks(), 0u);
}

// The fixed fields and the entry name must survive when the method text cannot be allocated, so a
// host can see them filled in although the status is an error.
TEST(EntryDetails, ARefusedMethodTextIsOutOfMemory) {
    DetailsArchive a(EveryKind());
    ASSERT_EQ(a.status(), StatusOk);
    a.output().failAllocation(2);  // the name first, then the method
    EXPECT_EQ(a.entry(0), StatusOutOfMemory);
    EXPECT_STREQ(a.info.entryName, "solid/one");
    EXPECT_EQ(a.details.size, 12u) << "fields before the method stay written";
    EXPECT_EQ(a.method(), "<null>");
}

// A folder written by hand: coders in header order with their id bytes and
// properties, bind pairs, packed-stream indexes.
struct HandCoder {
    Bytes id;
    Bytes properties;
    uint32_t in = 1, out = 1;
};

// Nothing is checked here, so the caller must pass a consistent graph. The number of bind pairs is
// not stored, as a reader takes it to be the output count minus one. Each pair is an input index
// and the output feeding it, numbered across the coders in header order.
Bytes HandFolderArchive(const std::vector<HandCoder> &coders, const std::vector<std::pair<uint32_t, uint32_t>> &pairs,
                        const std::vector<uint32_t> &packed) {
    Bytes folder = Num(coders.size());
    uint32_t outs = 0;
    for (const HandCoder &c : coders) {
        bool complex = c.in != 1 || c.out != 1;
        // The low four bits give the length of the id, 0x10 announces stream counts and 0x20
        // announces properties. LZMA with a 3-byte id and 5 property bytes gives 0x23; BCJ2 with a
        // 4-byte id, four inputs and no properties gives 0x14.
        folder.push_back(static_cast<uint8_t>(c.id.size() | (complex ? 0x10 : 0) | (c.properties.empty() ? 0 : 0x20)));
        folder.insert(folder.end(), c.id.begin(), c.id.end());
        if (complex)
            folder = Join({folder, Num(c.in), Num(c.out)});
        if (!c.properties.empty())
            folder = Join({folder, Num(c.properties.size()), c.properties});
        outs += c.out;
    }
    for (auto p : pairs)
        folder = Join({folder, Num(p.first), Num(p.second)});
    // A single packed stream is not listed, because it can only be the one input left unbound.
    if (packed.size() > 1)
        for (uint32_t p : packed)
            folder = Join({folder, Num(p)});
    // Sizes are placeholders: 4 bytes for each packed stream and 100 for each coder output. The
    // zero bytes stored as data are never decoded, since the tests only list the entry.
    std::vector<uint64_t> packSizes(packed.size(), 4);
    Bytes header = Join({{hdr::kHeader, hdr::kMainStreamsInfo}, PackInfo(0, packSizes),
                         {hdr::kUnPackInfo, hdr::kFolder, 1, 0}, folder, {hdr::kCodersUnPackSize}});
    for (uint32_t i = 0; i < outs; ++i)
        header = Join({header, Num(100)});
    // The first two end marks close the unpack info and the streams info; the last two close the
    // file properties and the header.
    header = Join({header, {hdr::kEnd, hdr::kEnd, hdr::kFilesInfo, 1, hdr::kEnd, hdr::kEnd}});
    return vesktest::WrapHeader(Bytes(4 * packed.size(), 0), header);
}

TEST(EntryDetails, MethodsAreNamedInDecodeOrderFromThePackedSide) {
    const Bytes lzma24 = {0x5D, 0x00, 0x00, 0x00, 0x01};
    const Bytes lzma20 = {0x5D, 0x00, 0x00, 0x10, 0x00};
    const HandCoder bcj{{0x03, 0x03, 0x01, 0x03}, {}};
    const HandCoder lzma{{0x03, 0x01, 0x01}, lzma24};
    struct {
        const char *what;
        Bytes archive;
        const char *method;
    } cases[] = {
        // Output side first in the header, as most writers order them.
        {"BCJ over LZMA, output coder first", HandFolderArchive({bcj, lzma}, {{0, 1}}, {1}), "LZMA:24 BCJ"},
        {"BCJ over LZMA, packed coder first", HandFolderArchive({lzma, bcj}, {{1, 0}}, {0}), "LZMA:24 BCJ"},
        {"7zAES under LZMA2",
         HandFolderArchive({{{0x21}, {24}}, {{0x06, 0xF1, 0x07, 0x01}, {0x06}}}, {{0, 1}}, {1}), "7zAES LZMA2:24"},
        {"BCJ2 with three LZMA streams",
         HandFolderArchive({{{0x03, 0x03, 0x01, 0x1B}, {}, 4, 1}, lzma, {{0x03, 0x01, 0x01}, lzma20},
                            {{0x03, 0x01, 0x01}, lzma20}},
                           {{0, 1}, {1, 2}, {2, 3}}, {3, 4, 5, 6}),
         "LZMA:20 LZMA:20 LZMA:24 BCJ2"},
        {"PPMd and an unknown method", HandFolderArchive({{{0x0D, 0x0E, 0x0F, 0x01}, {}}, {{0x03, 0x04, 0x01}, {6, 0, 0, 0, 1}}}, {{0, 1}}, {1}),
         "PPMd:o6:16m 0D0E0F01"},
        {"ZSTD with its level", HandFolderArchive({{{0x04, 0xF7, 0x11, 0x01}, {1, 5, 3, 0, 0}}}, {}, {0}), "ZSTD:3"},
        {"Delta under a dictionary of 3 MiB",
         HandFolderArchive({{{0x03}, {3}}, {{0x21}, {19}}}, {{0, 1}}, {1}), "LZMA2:3m Delta:4"},
    };
    for (const auto &k : cases) {
        DetailsArchive a(k.archive);
        ASSERT_EQ(a.status(), StatusOk) << k.what;
        ASSERT_EQ(a.entry(0), StatusOk) << k.what;
        EXPECT_EQ(a.method(), k.method) << k.what;
        bool encrypted = std::string(k.method).find("7zAES") != std::string::npos;
        EXPECT_EQ((a.details.flags & EntryDetailEncrypted) != 0, encrypted) << k.what;
    }
}

#if VESKRD_HAVE_ORACLES
TEST(EntryDetails, TheOptionAloneKeepsTheContextPassword) {
    vesktest::AesOptions aes;
    aes.password = "pw";
    aes.cyclesPower = 1;
    ArchiveBuilder b;
    b.Add(File::Regular("a", "secret"));
    b.header().encodings = {Folder::AesLzma(aes)};
    Bytes bytes = b.Build();
    OpenOption details{OpenOptionEntryDetails, "1"}, other{1, "x"};
    OpenOption *alone[] = {&details};
    OpenOption *withOther[] = {&details, &other};
    struct {
        OpenOptionList list;
        int32_t status;
    } cases[] = {{{1, alone}, StatusOk}, {{2, withOther}, StatusPasswordError}};
    for (auto &k : cases) {
        vesktest::RawOpen raw(bytes);
        raw.host.setPassword("pw");
        ArchiveHandle *h = raw.open(0, &k.list);
        EXPECT_EQ(h != nullptr ? StatusOk : raw.status, k.status) << k.list.count;
    }
}

TEST(EntryDetails, MethodsOfTheBuilderChains) {
    vesktest::LzmaOptions lzma;
    // 3 MiB is not a power of two, so it is shown in megabytes, while the default dictionary shows
    // as the exponent 16.
    lzma.dictionarySize = 3u << 20;
    struct {
        Folder folder;
        const char *method;
    } cases[] = {
        {Folder::Lzma(), "LZMA:16"},
        {Folder::Lzma(lzma), "LZMA:3m"},
        {Folder::LzmaBcj(), "LZMA:16 BCJ"},
        {Folder::AesLzma(), "7zAES LZMA:16"},
        {Folder::AesAlone(), "7zAES"},
        {Folder::Bcj2(Folder::Lzma().chain[0]), "Copy Copy LZMA:16 BCJ2"},
    };
    for (const auto &k : cases) {
        ArchiveBuilder b;
        b.AddSolid(k.folder, {File::Regular("x", Bytes(300, 0xE8))});
        DetailsArchive a(b.Build(), "1", {"password"});
        // The layout is read only after Build() has run on the line above. BCJ2 has several packed
        // streams, and the record must give their sum.
        uint64_t packed = 0;
        for (uint64_t size : b.layout().packStreamSizes)
            packed += size;
        ASSERT_EQ(a.status(), StatusOk) << k.method;
        ASSERT_EQ(a.entry(0), StatusOk) << k.method;
        EXPECT_EQ(a.method(), k.method);
        EXPECT_EQ(a.details.size, 300u);
        EXPECT_EQ(a.details.packedSize, packed) << k.method;
    }
}
#endif

}  // namespace
