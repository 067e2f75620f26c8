// ZstdArchiveTest.cpp -- ZSTD folders through the loaded reader where the
// method table of MethodsTest.cpp does not reach: sequential extraction in a
// window smaller than the folder, an entry list packed with ZSTD, and the
// statuses of frames the reader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;
using vesktest::Coder;

#if VESKRD_HAVE_ORACLES

std::vector<File> ThreeFiles(size_t scale) {
    const std::vector<size_t> sizes = {scale / 7, scale, scale / 3 + 11};
    std::vector<File> files;
    for (size_t k = 0; k < sizes.size(); ++k)
        files.push_back(File::Regular("z" + std::to_string(k), Text(sizes[k], uint32_t(40 + k))));
    return files;
}

TEST(Zstd, SequentialExtractionKeepsTheFramesWindowNotTheFolder) {
    const std::vector<File> files = ThreeFiles(0x200000);
    size_t folder = 0;
    for (const File &f : files) folder += f.data.size();
    Coder zstd = Coder::Zstd(3, true);
    zstd.zstdWindowLog = 17;  // 128 KiB
    ArchiveBuilder b;
    b.AddSolid(Folder::Chain({zstd, Coder::Bcj()}), files);
    const Bytes archive = b.Build();

    veskhost::Host host;
    veskhost::MemoryInputStream input(archive);
    veskhost::Archive reader(vesktest::plugin(), host.context());
    ASSERT_EQ(reader.openWithOptions(input.hostStream(), {{OpenOptionSequential, "0"}}), StatusOk);
    std::vector<int32_t> order = {0, 1, 2, 2, 1, 0, 1};
    for (int32_t i : order) {
        Extracted e = Extract(reader, i);
        EXPECT_EQ(e.status, StatusOk) << "entry " << i;
        EXPECT_TRUE(e.bytes == files[size_t(i)].data) << "entry " << i;
    }
    EXPECT_EQ(host.tempStreams().requests(), 0u);
    // The window and two blocks, nothing near the folder's size.
    EXPECT_LT(host.allocator().largestRequest(), (128u << 10) * 3 + 4096);
    EXPECT_LT(host.allocator().largestRequest(), folder / 4);
    reader.close();
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
}

TEST(Zstd, AnEntryListPackedWithZstdOpens) {
    const std::vector<File> files = ThreeFiles(5000);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "7zAES and ZSTD" : "ZSTD");
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Zstd(19)}), files);
        vesktest::AesOptions aes;
        aes.password = kPassword;
        if (encrypted)
            b.header().encodings = {Folder::Chain({Coder::Aes(aes), Coder::Zstd(3, true)})};
        else
            b.header().encodings = {Folder::Chain({Coder::Zstd(3, false, true)})};
        vesktest::OpenedArchive opened(b.Build(), encrypted ? std::vector<std::string>{kPassword}
                                                            : std::vector<std::string>{});
        ASSERT_EQ(opened.openStatus, StatusOk);
        ASSERT_EQ(opened.archive.entryCount(), int32_t(files.size()));
        for (int32_t i = 0; i < int32_t(files.size()); ++i) {
            Extracted e = Extract(opened.archive, i);
            EXPECT_EQ(e.status, StatusOk);
            EXPECT_TRUE(e.bytes == files[size_t(i)].data);
        }
    }
}

// A folder whose packed stream is the given bytes, read as ZSTD with the
// given unpack size (a Copy coder under ZSTD's id).
Bytes RawZstdFolder(const Bytes &packed) {
    Coder raw = Coder::Copy();
    raw.methodIdBytes = vesktest::hdr::MethodIdBytes(vesktest::hdr::kMethodZstd);
    raw.propertiesOverride = Bytes{1, 5, 3, 0, 0};
    ArchiveBuilder b;
    b.AddSolid(Folder::Chain({raw}), {File::Regular("f", packed)});
    return b.Build();
}

TEST(Zstd, RefusedFramesGiveTheirStatus) {
    // "abc" raw in a single-segment frame (content size 3), padded with a
    // skippable frame to the folder's unpack size (the Copy coder's size).
    const Bytes good = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 3, 0x19, 0, 0, 'a', 'b', 'c'};
    const Bytes dictionary = {0x28, 0xB5, 0x2F, 0xFD, 0x21, 9, 3, 0x19, 0, 0, 'a', 'b', 'c'};
    const Bytes reserved = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 3, 0x1F, 0, 0, 'a', 'b', 'c'};
    struct Case {
        const char *what;
        Bytes packed;
        int32_t status;
    };
    const Case cases[] = {
        {"a dictionary is unsupported", dictionary, StatusUnsupported},
        {"a reserved block type is damage", reserved, StatusDataError},
        {"output short of the folder's size is damage", good, StatusDataError},
    };
    for (const Case &c : cases) {
        vesktest::OpenedArchive opened(RawZstdFolder(c.packed));
        ASSERT_EQ(opened.openStatus, StatusOk) << c.what;
        EXPECT_EQ(Extract(opened.archive, 0).status, c.status) << c.what;
        opened.archive.close();
        EXPECT_EQ(opened.host.allocator().liveBlocks(), 0u);
    }
}

TEST(Zstd, ADamagedFrameIsADataErrorAndBehind7zAesAPasswordError) {
    const std::vector<File> files = ThreeFiles(20000);
    for (bool encrypted : {false, true}) {
        ArchiveBuilder b;
        vesktest::AesOptions aes;
        aes.password = kPassword;
        b.AddSolid(encrypted ? Folder::Chain({Coder::Aes(aes), Coder::Zstd(3, true)})
                             : Folder::Chain({Coder::Zstd(3, true)}),
                   files);
        Bytes archive = b.Build();
        vesktest::OpenedArchive good(archive, {kPassword});
        ASSERT_EQ(good.openStatus, StatusOk);
        EXPECT_EQ(Extract(good.archive, 1).status, StatusOk);
        // A byte in the middle of the packed stream.
        archive[size_t(b.layout().packStreamOffsets[0] + b.layout().packStreamSizes[0] / 2)] ^= 0x10;
        vesktest::OpenedArchive bad(archive, {kPassword});
        ASSERT_EQ(bad.openStatus, StatusOk);
        EXPECT_EQ(Extract(bad.archive, 1).status, encrypted ? StatusPasswordError : StatusDataError);
    }
}

#endif  // VESKRD_HAVE_ORACLES

}  // namespace
