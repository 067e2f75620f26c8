// SpillModeTest.cpp -- folders unpacked through the host's temporary stream:
// how spill mode is entered (a refused folder buffer, or a folder of
// 0x7FFFFFFF bytes and more), the 64 KiB copy to the sink, every coder
// chain giving the bytes memory mode gives, the CRC checks over what went
// through the spill stream, and each failure with the state it leaves.
#include <gtest/gtest.h>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;
using veskhost::Slot;
using Behaviour = veskhost::TempStreamFactory::Behaviour;

// The one block spill mode copies through, to the sink and from the spill stream.
constexpr uint64_t kTransferBlock = 0x10000;

// One folder of the given chain holding files of these sizes.
struct SpillSample {
    std::vector<File> files;
    Bytes archive;
    vesktest::Layout layout;
    uint64_t packedSize = 0, folderSize = 0;

    SpillSample(Chain c, std::vector<size_t> sizes, bool storeFileCrcs = true, bool storeFolderCrc = true,
                Folder folder = Folder::Copy(), bool useFolder = false) {
        files = FolderFiles(c, sizes, 11);
        ArchiveBuilder b;
        Folder f = useFolder ? folder : MakeFolder(c);
        f.storeUnpackCrc = storeFolderCrc;
        for (File &file : files) file.storeCrc = storeFileCrcs;
        b.AddSolid(f, files);
        b.Add(File::Empty("empty"));
        archive = b.Build();
        layout = b.layout();
        for (uint64_t s : layout.packStreamSizes) packedSize += s;
        for (size_t s : sizes) folderSize += s;
    }
    int32_t EmptyIndex() const { return int32_t(files.size()); }
};

const std::vector<size_t> kSizes = {0x9000, 0x25000, 0, 0x17123};

// Opens the sample and makes the host refuse its folder buffer.
struct Spilled : vesktest::OpenedArchive {
    explicit Spilled(const SpillSample &s, std::vector<std::string> passwords = {})
        : OpenedArchive(s.archive, std::move(passwords)) {
        RefuseFolderBuffersFrom(host, s.packedSize, s.folderSize);
    }
};

// An archive of one Copy folder whose header claims unpackSize bytes for
// the few packed bytes it has, and one file of that size.
Bytes ClaimedSizeArchive(uint64_t unpackSize) {
    using namespace vesktest::hdr;
    Bytes packed(16, 0x5A);
    Bytes h{kHeader, kMainStreamsInfo, kPackInfo};
    AppendNumber(h, 0);
    AppendNumber(h, 1);
    h.push_back(kSize);
    AppendNumber(h, packed.size());
    h.push_back(kEnd);
    h.push_back(kUnPackInfo);
    h.push_back(kFolder);
    AppendNumber(h, 1);
    h.push_back(0);     // not external
    AppendNumber(h, 1);  // one coder
    h.push_back(0x01);  // id of one byte, simple, no properties
    h.push_back(0x00);  // Copy
    h.push_back(kCodersUnPackSize);
    AppendNumber(h, unpackSize);
    h.push_back(kEnd);
    h.push_back(kSubStreamsInfo);
    h.push_back(kEnd);
    h.push_back(kEnd);
    h.push_back(kFilesInfo);
    AppendNumber(h, 1);
    Bytes name = Utf16Le(Utf8ToUtf16("big"), true);
    h.push_back(kName);
    AppendNumber(h, name.size() + 1);
    h.push_back(0);
    h.insert(h.end(), name.begin(), name.end());
    h.push_back(kEnd);
    h.push_back(kEnd);
    return vesktest::WrapHeader(packed, h);
}

TEST(Spill, RefusedFolderBufferSpillsAndFilesArriveIn64KiBPieces) {
    SpillSample s(Chain::Copy, kSizes);
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    veskhost::Allocator &a = opened.host.allocator();
    a.resetRequestCount();
    a.failRequest(2);  // 1: the packed block; 2: the folder buffer
    opened.input.record(true);

    veskhost::MemorySink sink;
    sink.record(true);
    EXPECT_EQ(opened.archive.extract(1, sink.hostStream()), StatusOk);
    EXPECT_EQ(a.refusedCount(), 1u);
    EXPECT_EQ(a.largestRequest(), s.folderSize);
    EXPECT_EQ(opened.host.tempStreams().created(), 1u);
    EXPECT_EQ(opened.host.tempStreams().modes(), std::vector<std::string>{"a+b"});
    EXPECT_TRUE(sink.bytes() == s.files[1].data);
    EXPECT_EQ(sink.amounts(Slot::Write), (std::vector<int64_t>{0x10000, 0x10000, 0x5000}));
    ASSERT_GE(sink.calls().size(), 2u);
    EXPECT_EQ(sink.calls().front().slot, Slot::Open);
    EXPECT_EQ(sink.calls().back().slot, Slot::Close);

    // The other files come from the same spill stream.
    a.failRequest(0);
    for (int32_t i : {0, 3, 2}) {
        veskhost::MemorySink other;
        other.record(true);
        EXPECT_EQ(opened.archive.extract(i, other.hostStream()), StatusOk);
        EXPECT_TRUE(other.bytes() == s.files[i].data) << i;
        if (i == 2) {
            EXPECT_EQ(other.amounts(Slot::Write), std::vector<int64_t>{0});  // an empty file of the folder
        }
    }
    EXPECT_EQ(opened.input.callCount(Slot::Read), 1u);
    EXPECT_EQ(opened.host.tempStreams().created(), 1u);
    opened.archive.close();
    EXPECT_EQ(opened.host.tempStreams().destroyed(), 1u);
    EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST(Spill, FolderOf0x7FFFFFFFBytesSpillsWithoutAskingForItsBuffer) {
    vesktest::OpenedArchive opened(ClaimedSizeArchive(0x7FFFFFFF));
    ASSERT_EQ(opened.openStatus, StatusOk);
    // The folder holds 16 packed bytes, not 0x7FFFFFFF: Copy finds the mismatch.
    EXPECT_EQ(Extract(opened.archive, 0).status, StatusDataError);
    EXPECT_LE(opened.host.allocator().largestRequest(), kTransferBlock);
    EXPECT_EQ(opened.host.tempStreams().modes(), std::vector<std::string>{"a+b"});
    EXPECT_EQ(opened.host.tempStreams().destroyed(), 1u);  // dropped with the failure
}

TEST(Spill, FolderOf0x7FFFFFFEBytesWhoseBufferIsRefusedSpills) {
    vesktest::OpenedArchive opened(ClaimedSizeArchive(0x7FFFFFFE));
    ASSERT_EQ(opened.openStatus, StatusOk);
    opened.host.allocator().setBudget(opened.host.allocator().liveBytes() + (1u << 20));
    EXPECT_EQ(Extract(opened.archive, 0).status, StatusDataError);
    EXPECT_EQ(opened.host.allocator().largestRequest(), 0x7FFFFFFEu);
    EXPECT_EQ(opened.host.tempStreams().modes(), std::vector<std::string>{"a+b"});
}

// Every chain that can spill gives the bytes memory mode gives; for
// LZMA+BCJ the converter runs across the 64 KiB pieces.
TEST(Spill, EveryChainGivesTheBytesOfMemoryMode) {
    for (Chain c : {Chain::Copy, Chain::Lzma, Chain::LzmaBcj, Chain::CopyBcj, Chain::LzmaLzma, Chain::AesAlone,
                    Chain::AesLzma}) {
        if (!ChainAvailable(c)) continue;
        SpillSample s(c, kSizes);
        std::vector<Bytes> memory;
        {
            vesktest::OpenedArchive opened(s.archive, PasswordsFor(c));
            ASSERT_EQ(opened.openStatus, StatusOk) << ChainName(c);
            for (int32_t i = 0; i < int32_t(kSizes.size()); ++i) memory.push_back(Extract(opened.archive, i).bytes);
            EXPECT_EQ(opened.host.tempStreams().requests(), 0u) << ChainName(c);
        }
        Spilled spilled(s, PasswordsFor(c));
        ASSERT_EQ(spilled.openStatus, StatusOk) << ChainName(c);
        spilled.input.record(true);
        for (int32_t i = 0; i < int32_t(kSizes.size()); ++i) {
            Extracted e = Extract(spilled.archive, i);
            EXPECT_EQ(e.status, StatusOk) << ChainName(c) << " file " << i;
            EXPECT_TRUE(e.bytes == s.files[i].data) << ChainName(c) << " file " << i;
            EXPECT_TRUE(e.bytes == memory[i]) << ChainName(c) << " file " << i;
        }
        EXPECT_EQ(spilled.host.tempStreams().created(), 1u) << ChainName(c);
        EXPECT_EQ(spilled.input.callCount(Slot::Read), 1u) << ChainName(c);
        spilled.archive.close();
        EXPECT_EQ(spilled.host.allocator().liveBlocks(), 0u) << ChainName(c);
        EXPECT_EQ(spilled.host.tempStreams().destroyed(), 1u) << ChainName(c);
    }
}

// BCJ2 folders spill like every other folder: their four inputs are decoded
// in pieces, so the folder may be far larger than the allocator allows.
TEST(Spill, Bcj2FoldersLargerThanTheAllocatorAllowsSpill) {
    for (Chain c : {Chain::Bcj2, Chain::Bcj2Lzma}) {
        if (!ChainAvailable(c)) continue;
        SpillSample s(c, {0x180000, 0x9000, 0, 0x200000});
        vesktest::OpenedArchive spilled(s.archive);
        ASSERT_EQ(spilled.openStatus, StatusOk) << ChainName(c);
        // Room for 1 MiB and a half: well below the folder. Packed streams
        // this large are read in pieces, not held whole.
        veskhost::Allocator &a = spilled.host.allocator();
        a.setBudget(a.liveBytes() + 0x180000);
        ASSERT_LT(0x180000u, s.folderSize / 2);
        spilled.input.record(true);
        for (int32_t i = 0; i < 4; ++i) {
            Extracted e = Extract(spilled.archive, i);
            EXPECT_EQ(e.status, StatusOk) << ChainName(c) << " file " << i;
            EXPECT_TRUE(e.bytes == s.files[i].data) << ChainName(c) << " file " << i;
        }
        EXPECT_EQ(spilled.host.tempStreams().created(), 1u) << ChainName(c);
        spilled.archive.close();
        EXPECT_EQ(a.liveBlocks(), 0u) << ChainName(c);
        EXPECT_EQ(spilled.host.tempStreams().destroyed(), 1u) << ChainName(c);
    }
}

TEST(Spill, DamagedFolderFailsOnTheFolderCrcOfWhatWasSpilled) {
    SpillSample s(Chain::Copy, kSizes, /*storeFileCrcs=*/false, /*storeFolderCrc=*/true);
    s.archive[s.layout.packStreamOffsets[0] + 0x20000] ^= 0x01;
    Spilled spilled(s);
    ASSERT_EQ(spilled.openStatus, StatusOk);
    for (int32_t i : {0, 1, 3}) {
        veskhost::MemorySink sink;
        sink.record(true);
        EXPECT_EQ(spilled.archive.extract(i, sink.hostStream()), StatusDataError) << i;
        EXPECT_TRUE(sink.calls().empty()) << i;
    }
    EXPECT_EQ(spilled.host.tempStreams().created(), 3u);
    EXPECT_EQ(spilled.host.tempStreams().destroyed(), 3u);
}

TEST(Spill, DamagedFileFailsOnTheFileCrcOfWhatWasCopied) {
    SpillSample s(Chain::Copy, kSizes, /*storeFileCrcs=*/true, /*storeFolderCrc=*/false);
    s.archive[s.layout.packStreamOffsets[0] + 0x9000 + 0x18000] ^= 0x80;  // inside file 1
    Spilled spilled(s);
    ASSERT_EQ(spilled.openStatus, StatusOk);
    EXPECT_TRUE(Extract(spilled.archive, 0).bytes == s.files[0].data);
    EXPECT_EQ(Extract(spilled.archive, 1).status, StatusDataError);
    EXPECT_EQ(spilled.host.tempStreams().destroyed(), 1u);  // the failure drops the spilled folder
    EXPECT_TRUE(Extract(spilled.archive, 3).bytes == s.files[3].data);
    EXPECT_EQ(spilled.host.tempStreams().created(), 2u);
}

TEST(Spill, RefusedSinkWriteIsAWriteErrorAndTheFolderIsUnpackedAgain) {
    SpillSample s(Chain::Copy, kSizes);
    Spilled spilled(s);
    ASSERT_EQ(spilled.openStatus, StatusOk);
    spilled.input.record(true);
    veskhost::MemorySink sink;
    sink.record(true);
    sink.faults().failWriteAt = 2;
    EXPECT_EQ(spilled.archive.extract(1, sink.hostStream()), StatusWriteError);
    EXPECT_EQ(sink.calls().back().slot, Slot::Close);
    EXPECT_EQ(spilled.host.tempStreams().destroyed(), 1u);
    EXPECT_TRUE(Extract(spilled.archive, 0).bytes == s.files[0].data);
    EXPECT_EQ(spilled.input.callCount(Slot::Read), 2u);
    EXPECT_EQ(spilled.host.tempStreams().created(), 2u);
}

TEST(Spill, TemporaryStreamFailures) {
    struct Case {
        Behaviour behaviour;
        uint64_t failWriteAt;
    };
    for (Case c : {Case{Behaviour::ReturnNull, 1}, Case{Behaviour::FailOpen, 1}, Case{Behaviour::FailWrite, 1},
                   Case{Behaviour::FailWrite, 3}}) {
        SpillSample s(Chain::Copy, kSizes);
        Spilled spilled(s);
        ASSERT_EQ(spilled.openStatus, StatusOk);
        spilled.host.tempStreams().setBehaviour(c.behaviour, c.failWriteAt);
        veskhost::MemorySink sink;
        sink.record(true);
        EXPECT_EQ(spilled.archive.extract(1, sink.hostStream()), StatusTempStreamError)
            << int(c.behaviour) << " " << c.failWriteAt;
        EXPECT_TRUE(sink.calls().empty());
        EXPECT_EQ(spilled.host.tempStreams().created(), spilled.host.tempStreams().destroyed());

        // Left in spill mode without a stream: a file without data needs none,
        // and still gets the sink calls every file gets: open, one empty write, close.
        veskhost::MemorySink empty;
        empty.record(true);
        EXPECT_EQ(spilled.archive.extract(s.EmptyIndex(), empty.hostStream()), StatusOk);
        ASSERT_EQ(empty.calls().size(), 3u);
        EXPECT_EQ(empty.calls()[0].slot, Slot::Open);
        EXPECT_EQ(empty.amounts(Slot::Write), std::vector<int64_t>{0});
        EXPECT_EQ(empty.calls()[2].slot, Slot::Close);

        spilled.host.tempStreams().setBehaviour(Behaviour::Normal);
        EXPECT_TRUE(Extract(spilled.archive, 1).bytes == s.files[1].data);
        spilled.archive.close();
        EXPECT_EQ(spilled.host.allocator().liveBlocks(), 0u);
    }
}

TEST(Spill, RefusedTransferBufferClosesTheNewSpillStream) {
    SpillSample s(Chain::Copy, kSizes);
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    opened.host.tempStreams().recordStreams(true);
    veskhost::Allocator &a = opened.host.allocator();
    a.setBudget(a.liveBytes() + s.packedSize + kTransferBlock - 1);
    EXPECT_EQ(Extract(opened.archive, 1).status, StatusOutOfMemory);
    EXPECT_EQ(opened.host.tempStreams().created(), 1u);
    EXPECT_EQ(opened.host.tempStreams().destroyed(), 1u);
    EXPECT_EQ(opened.host.tempStreams().lastStream(), nullptr);
    a.setBudget(veskhost::Allocator::NoBudget);
    EXPECT_TRUE(Extract(opened.archive, 1).bytes == s.files[1].data);
}

#if VESKRD_HAVE_ORACLES

TEST(Spill, SecondPasswordCandidateUnpacksIntoAFreshSpillStream) {
    vesktest::AesOptions aes;
    aes.password = "second";
    vesktest::Folder folder = Folder::AesLzma(aes);
    SpillSample s(Chain::AesLzma, kSizes, true, true, folder, true);
    Spilled spilled(s, {"first", "second"});
    ASSERT_EQ(spilled.openStatus, StatusOk);
    EXPECT_TRUE(Extract(spilled.archive, 1).bytes == s.files[1].data);
    EXPECT_EQ(spilled.host.tempStreams().created(), 2u);
    EXPECT_EQ(spilled.host.tempStreams().destroyed(), 1u);
    EXPECT_TRUE(Extract(spilled.archive, 3).bytes == s.files[3].data);
    EXPECT_EQ(spilled.host.tempStreams().created(), 2u);
}

TEST(Spill, LzmaWindowIsNoLargerThanTheFolder) {
    const uint32_t named = 0x60000000;
    vesktest::Coder lzma = vesktest::Coder::Lzma();
    Bytes props = lzma.Properties();
    for (int i = 0; i < 4; ++i) props[1 + i] = uint8_t(named >> (8 * i));
    lzma.propertiesOverride = props;
    SpillSample s(Chain::Lzma, kSizes, true, true, Folder::Chain({lzma}), true);
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    // Refuse the folder buffer alone: in spill mode the window may be as large as the folder.
    opened.host.allocator().resetRequestCount();
    opened.host.allocator().failRequest(2);
    Extracted e = Extract(opened.archive, 3);
    EXPECT_EQ(e.status, StatusOk);
    EXPECT_TRUE(e.bytes == s.files[3].data);
    EXPECT_EQ(opened.host.tempStreams().created(), 1u);
    EXPECT_LT(opened.host.allocator().largestRequest(), 1u << 20);
}

#endif  // VESKRD_HAVE_ORACLES

}  // namespace
