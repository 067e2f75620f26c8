// BrotliTest.cpp -- Brotli folders through the loaded reader beyond the
// memory and spill runs of MethodsTest: sequential extraction in bounded
// memory, a Brotli-encoded header, the method text of the entry details, and
// damaged units.
#include <gtest/gtest.h>

#include <string>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;
using vesktest::Coder;

#if VESKRD_HAVE_ORACLES

// One solid Brotli folder of three files (3.5 MiB in all) and a file of its
// own folder.
struct BrotliSample {
    std::vector<File> files;
    Bytes archive;
    uint64_t folderSize = 0;

    // Entry i of the archive matches files[i]: three slices of one text share the solid folder,
    // and "alone" follows as entry 3 in a second folder with the same coder.
    explicit BrotliSample(Coder coder, std::vector<vesktest::HeaderEncoding> header = {}) {
        const Bytes text = Text(0x380000, 9);
        // The sizes add up to 0x35CF10, which stays inside the 0x380000 bytes of text. Larger
        // slices would run past its end.
        const size_t sizes[] = {0x12345, 0x2F0000, 0x5ABCB};
        size_t at = 0;
        for (size_t k = 0; k < 3; ++k) {
            files.push_back(File::Regular("b" + std::to_string(k), Bytes(text.begin() + at, text.begin() + at + sizes[k])));
            at += sizes[k];
        }
        // Taken before "alone" is added, so it is the unpacked size of the solid folder only.
        folderSize = at;
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain({coder}), files);
        files.push_back(File::Regular("alone", Text(3000, 4)));
        b.AddSolid(Folder::Chain({coder}), {files.back()});
        b.header().encodings = std::move(header);
        archive = b.Build();
    }
};

TEST(Brotli, SequentialExtractionKeepsOnlyTheWindow) {
    BrotliSample s(Coder::Brotli(5, 16, 1 << 20));
    veskhost::Host host;
    veskhost::MemoryInputStream input(s.archive);
    veskhost::Archive archive(vesktest::plugin(), host.context());
    ASSERT_EQ(archive.openWithOptions(input.hostStream(), {{OpenOptionSequential, "0"}}), StatusOk);
    // After walking forward into the second folder, the order returns to the solid folder at entry
    // 2 and then steps back to entry 0, so extraction must also work against the stored order.
    for (int32_t i : {0, 1, 2, 3, 2, 0}) {
        Extracted e = Extract(archive, i);
        EXPECT_EQ(e.status, StatusOk) << "entry " << i;
        EXPECT_TRUE(e.bytes == s.files[size_t(i)].data) << "entry " << i;
    }
    EXPECT_EQ(host.tempStreams().requests(), 0u);
    // The limit is 3526416 / 4 = 881604 bytes for one request, so a buffer holding the whole
    // unpacked folder fails the test.
    EXPECT_LT(host.allocator().largestRequest(), s.folderSize / 4) << "a block that grows with the folder";
    // Closed explicitly so that the live block count below is taken after the archive has released
    // its memory.
    archive.close();
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
}

TEST(Brotli, AHeaderEncodedWithBrotliOpensAndNamesTheMethod) {
    // The header uses level 5 and the files level 7, so the expected "Brotli:7" can only come from
    // the files' own coder.
    BrotliSample s(Coder::Brotli(7, 18), {Folder::Chain({Coder::Brotli(5, 10)})});
    veskhost::Host host;
    veskhost::MemoryInputStream input(s.archive);
    veskhost::Archive archive(vesktest::plugin(), host.context());
    archive.setEntryDetails(true);
    ASSERT_EQ(archive.open(input.hostStream(), {}), StatusOk);
    ASSERT_EQ(archive.entryCount(), 4);
    for (int32_t i = 0; i < 4; ++i) {
        veskhost::EntryDetails d;
        ASSERT_EQ(archive.entry(i, &d), StatusOk);
        EXPECT_EQ(d.method, "Brotli:7");
        Extracted e = Extract(archive, i);
        EXPECT_EQ(e.status, StatusOk);
        EXPECT_TRUE(e.bytes == s.files[size_t(i)].data);
    }
}

TEST(Brotli, DamagedUnitsAreDataErrorsAndBehindAesPasswordErrors) {
    const Bytes data = Text(50000, 3);
    struct Case {
        const char *name;
        std::vector<Coder> chain;
        size_t at;  // offset in the packed stream to damage
        // Offset 40 lies in the third 16-byte cipher block, so CBC decryption garbles bytes 32 to
        // 47 and alters byte 56. Behind encryption such damage looks like a wrong password, hence
        // the different status.
        int32_t status;
    } const kCases[] = {
        {"unit magic", {Coder::Brotli(5, 18)}, 0, StatusDataError},
        {"unit stream size", {Coder::Brotli(5, 18)}, 9, StatusDataError},
        {"stream window bits", {Coder::Brotli(5, 18)}, 16, StatusDataError},
        {"behind 7zAES", {Coder::Aes(vesktest::AesOptions{}), Coder::Brotli(5, 18)}, 40, StatusPasswordError},
    };
    for (const Case &c : kCases) {
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain(c.chain), {File::Regular("a", data)});
        Bytes archive = b.Build();
        // The layout is filled by Build, so this must come after it. XOR with a nonzero mask
        // changes the byte whatever its value was.
        archive[b.layout().packStreamOffsets[0] + c.at] ^= 0x6D;
        // The password is the one the AES case encrypts with, so its password error comes from the
        // damage. The header is untouched, which is why opening still succeeds.
        vesktest::OpenedArchive opened(archive, {vesktest::AesOptions{}.password});
        ASSERT_EQ(opened.openStatus, StatusOk) << c.name;
        EXPECT_EQ(Extract(opened.archive, 0).status, c.status) << c.name;
        opened.archive.close();
        EXPECT_EQ(opened.host.allocator().liveBlocks(), 0u) << c.name;
    }
}

#endif

}  // namespace
