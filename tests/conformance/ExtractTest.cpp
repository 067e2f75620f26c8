// ExtractTest.cpp -- ExtractEntry through the loaded reader in memory mode:
// the folder cache (one decode for the files of a folder, emptied by files
// without data and by failures), entries without data, CRC checks, index
// checks, the password retry and the LZMA window size.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;
using veskhost::Slot;

// A solid folder of three files, an empty file, a directory, and a second
// folder of one file.
struct Sample {
    Chain chain;
    std::vector<File> solid, single;
    Bytes archive;
    vesktest::Layout layout;

    explicit Sample(Chain c, bool storeFileCrcs = true, bool storeFolderCrc = true) : chain(c) {
        solid = FolderFiles(c, {3000, 70000, 500}, 1);
        single = FolderFiles(c, {4000}, 2);
        ArchiveBuilder b;
        Folder f = MakeFolder(c);
        f.storeUnpackCrc = storeFolderCrc;
        for (File &file : solid) file.storeCrc = storeFileCrcs;
        b.AddSolid(f, solid);                      // entries 0, 1, 2
        b.Add(File::Empty("empty"));               // entry 3
        b.Add(File::Directory("dir"));             // entry 4
        b.AddSolid(MakeFolder(c), single);         // entry 5
        archive = b.Build();
        layout = b.layout();
    }
};

Chain DefaultChain() {
#if VESKRD_HAVE_ORACLES
    return Chain::Lzma;
#else
    return Chain::Copy;
#endif
}

TEST(Extract, EveryEntryOfEveryChainInMemoryMode) {
    for (Chain c : {Chain::Copy, Chain::Lzma, Chain::LzmaBcj, Chain::CopyBcj, Chain::LzmaLzma, Chain::AesAlone,
                    Chain::AesLzma, Chain::Bcj2, Chain::Bcj2Lzma}) {
        if (!ChainAvailable(c)) continue;
        Sample s(c);
        vesktest::OpenedArchive opened(s.archive, PasswordsFor(c));
        ASSERT_EQ(opened.openStatus, StatusOk) << ChainName(c);
        ASSERT_EQ(opened.archive.entryCount(), 6);
        const Bytes expected[6] = {s.solid[0].data, s.solid[1].data, s.solid[2].data, {}, {}, s.single[0].data};
        for (int32_t i = 0; i < 6; ++i) {
            Extracted e = Extract(opened.archive, i);
            EXPECT_EQ(e.status, StatusOk) << ChainName(c) << " entry " << i;
            EXPECT_TRUE(e.bytes == expected[i]) << ChainName(c) << " entry " << i;
        }
        EXPECT_EQ(opened.host.tempStreams().requests(), 0u) << ChainName(c);
    }
}

TEST(Extract, FilesOfOneFolderAreDecodedOnce) {
    Sample s(DefaultChain());
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    opened.input.record(true);
    EXPECT_EQ(Extract(opened.archive, 1).bytes, s.solid[1].data);
    EXPECT_EQ(opened.input.callCount(Slot::Read), 1u);  // the packed block, in one read
    opened.input.clearCalls();
    uint64_t requests = opened.host.allocator().requestCount();
    EXPECT_EQ(Extract(opened.archive, 0).bytes, s.solid[0].data);
    EXPECT_EQ(Extract(opened.archive, 2).bytes, s.solid[2].data);
    EXPECT_TRUE(opened.input.calls().empty());
    EXPECT_EQ(opened.host.allocator().requestCount(), requests);

    // Another folder replaces the cached one.
    EXPECT_EQ(Extract(opened.archive, 5).bytes, s.single[0].data);
    EXPECT_EQ(opened.input.callCount(Slot::Read), 1u);
    opened.input.clearCalls();
    EXPECT_EQ(Extract(opened.archive, 0).bytes, s.solid[0].data);
    EXPECT_EQ(opened.input.callCount(Slot::Read), 1u);
}

// A file's place in its folder comes from one table of the file sizes, made
// once from the host's allocator: any order of requests gives the same bytes,
// with or without the table (while the host refuses it, the list is walked).
TEST(Extract, FilesInAnyOrderFromOneTableOfOffsets) {
    const ManySmallFiles many;
    const std::vector<File> &files = many.files;
    const Bytes &archive = many.archive;
    for (bool refuseTable : {false, true}) {
        vesktest::OpenedArchive opened(archive);
        ASSERT_EQ(opened.openStatus, StatusOk);
        const uint64_t tableSize = (files.size() + 2) * 8;
        if (refuseTable) {  // 1: the packed block, 2: the folder, 3: the table
            opened.host.allocator().resetRequestCount();
            opened.host.allocator().failRequest(3);
        }
        // Backwards, then every third from the end, across both folders.
        std::vector<int32_t> order;
        for (int32_t i = int32_t(files.size()); i >= 0; --i) order.push_back(i);
        for (int32_t i = int32_t(files.size()); i >= 0; i -= 3) order.push_back(i);
        for (int32_t entry : order) {
            Extracted e = Extract(opened.archive, entry);
            ASSERT_EQ(e.status, StatusOk) << entry;
            const Bytes &want = entry == 150 ? Bytes{} : files[size_t(entry < 150 ? entry : entry - 1)].data;
            ASSERT_TRUE(e.bytes == want) << entry;
        }
        // A refused table is asked for again by the next request.
        EXPECT_EQ(opened.host.allocator().refusedCount(), refuseTable ? 1u : 0u);
        if (!refuseTable) {
            EXPECT_LE(opened.host.allocator().largestRequest(), std::max<uint64_t>(tableSize, 80000));
        }
    }
}

TEST(Extract, DirectoryAndRootEntryMakeNoSinkCall) {
    Sample s(Chain::Copy);
    vesktest::OpenedArchive opened(s.archive, {}, RootEntryFlag);
    ASSERT_EQ(opened.openStatus, StatusOk);
    ASSERT_EQ(opened.archive.entryCount(), 7);
    for (int32_t index : {0, 5}) {  // the root entry, and "dir" one place further on
        veskhost::MemorySink sink;
        sink.record(true);
        EXPECT_EQ(opened.archive.extract(index, sink.hostStream()), StatusOk) << index;
        EXPECT_TRUE(sink.calls().empty()) << index;
    }
    EXPECT_EQ(Extract(opened.archive, 1).bytes, s.solid[0].data);
    EXPECT_EQ(Extract(opened.archive, 6).bytes, s.single[0].data);
}

TEST(Extract, EmptyFileGetsOneWriteOfNoBytesAndEmptiesTheCache) {
    Sample s(DefaultChain());
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    EXPECT_EQ(Extract(opened.archive, 0).status, StatusOk);

    veskhost::MemorySink sink;
    sink.record(true);
    EXPECT_EQ(opened.archive.extract(3, sink.hostStream()), StatusOk);
    ASSERT_EQ(sink.calls().size(), 3u);
    EXPECT_EQ(sink.calls()[0].slot, Slot::Open);
    EXPECT_EQ(sink.calls()[1].slot, Slot::Write);
    EXPECT_EQ(sink.calls()[1].amount, 0);
    EXPECT_EQ(sink.calls()[2].slot, Slot::Close);

    // The folder of entry 0 is no longer cached: the next file of it is read again.
    opened.input.record(true);
    EXPECT_EQ(Extract(opened.archive, 1).bytes, s.solid[1].data);
    EXPECT_EQ(opened.input.callCount(Slot::Read), 1u);
}

TEST(Extract, FileCrcMismatchIsADataErrorAndTheFolderIsDecodedAgain) {
    Sample s(DefaultChain());
    ReplaceStoredCrc(s.archive, s.layout, vesktest::hdr::Crc32(s.solid[1].data), 0x12345678);
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    EXPECT_EQ(Extract(opened.archive, 0).status, StatusOk);
    opened.input.record(true);
    EXPECT_EQ(Extract(opened.archive, 1).status, StatusDataError);
    EXPECT_EQ(opened.input.callCount(Slot::Read), 0u);  // decided from the cache
    EXPECT_EQ(Extract(opened.archive, 0).bytes, s.solid[0].data);
    EXPECT_EQ(opened.input.callCount(Slot::Read), 1u);  // the failure emptied the cache
    EXPECT_EQ(Extract(opened.archive, 1).status, StatusDataError);
    EXPECT_EQ(Extract(opened.archive, 2).bytes, s.solid[2].data);
}

TEST(Extract, FolderCrcMismatchFailsEveryFileOfTheFolder) {
    Sample s(DefaultChain(), /*storeFileCrcs=*/false);
    ReplaceStoredCrc(s.archive, s.layout, vesktest::hdr::Crc32(Concat(s.solid)), 0x0BADF00D);
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    opened.input.record(true);
    for (int32_t i : {0, 1, 2}) {
        Extracted e = Extract(opened.archive, i);
        EXPECT_EQ(e.status, StatusDataError) << i;
        EXPECT_TRUE(e.bytes.empty()) << i;  // nothing reaches the sink
    }
    EXPECT_EQ(opened.input.callCount(Slot::Read), 3u);  // decoded again for each request
    EXPECT_EQ(Extract(opened.archive, 5).bytes, s.single[0].data);
}

TEST(Extract, ExtractionBeforeGetArchiveInfoIsABadIndex) {
    Sample s(Chain::Copy);
    veskhost::Host host;
    veskhost::MemoryInputStream input(s.archive);
    const ReaderInterface &t = vesktest::plugin().table();
    int32_t status = -1;
    ArchiveHandle *handle = t.openArchive(input.hostStream(), host.context(), 0, nullptr, nullptr, &status);
    ASSERT_NE(handle, nullptr);
    veskhost::MemorySink sink;
    sink.record(true);
    for (int32_t i : {0, 1, 5, -1})
        EXPECT_EQ(t.extractEntry(handle, i, sink.hostStream(), nullptr, nullptr, nullptr), StatusBadIndex) << i;
    EXPECT_EQ(t.extractEntry(nullptr, 0, sink.hostStream(), nullptr, nullptr, nullptr), StatusBadIndex);
    EXPECT_TRUE(sink.calls().empty());
    ArchiveInfo info{};
    ASSERT_EQ(t.getArchiveInfo(handle, &info, nullptr), StatusOk);
    EXPECT_EQ(t.extractEntry(handle, 0, sink.hostStream(), nullptr, nullptr, nullptr), StatusOk);
    t.closeArchive(handle);
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
}

TEST(Extract, IndexesOutsideTheEntriesAreBadIndexes) {
    Sample s(Chain::Copy);
    for (uint32_t flags : {0u, uint32_t(RootEntryFlag)}) {
        vesktest::OpenedArchive opened(s.archive, {}, flags);
        ASSERT_EQ(opened.openStatus, StatusOk);
        int32_t count = opened.archive.entryCount();
        veskhost::MemorySink sink;
        sink.record(true);
        for (int32_t i : {-1, count, count + 1, INT32_MIN, INT32_MAX})
            EXPECT_EQ(opened.archive.extract(i, sink.hostStream()), StatusBadIndex) << i << " flags " << flags;
        EXPECT_TRUE(sink.calls().empty());
        EXPECT_EQ(Extract(opened.archive, count - 1).bytes, s.single[0].data) << "flags " << flags;
    }
}

TEST(Extract, RefusedSinkWriteInMemoryModeIsAWriteError) {
    Sample s(DefaultChain());
    vesktest::OpenedArchive opened(s.archive);
    ASSERT_EQ(opened.openStatus, StatusOk);
    veskhost::MemorySink sink;
    sink.faults().failWriteAt = 1;
    sink.record(true);
    EXPECT_EQ(opened.archive.extract(1, sink.hostStream()), StatusWriteError);
    ASSERT_FALSE(sink.calls().empty());
    EXPECT_EQ(sink.calls().back().slot, Slot::Close);
    EXPECT_EQ(Extract(opened.archive, 1).bytes, s.solid[1].data);
}

// A method of the 0x06 family that is not 7zAES is simply unsupported: no
// password candidate is tried for it.
TEST(Extract, OtherMethodsOfTheCryptoFamilyAreUnsupported) {
    vesktest::OpenedArchive opened(OtherCryptoMethodArchive(), {"one", "two"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    opened.input.record(true);
    EXPECT_EQ(Extract(opened.archive, 0).status, StatusUnsupported);
    std::vector<int64_t> seeks = opened.input.amounts(Slot::Seek);
    EXPECT_EQ(std::count(seeks.begin(), seeks.end(), 0), 0);  // no retry from the start
}

#if VESKRD_HAVE_ORACLES

// Chains of three and four coders, once refused for their shape alone,
// extract in memory and in spill mode.
TEST(Extract, ChainsOfThreeAndFourCodersInMemoryAndSpillMode) {
    vesktest::AesOptions aes;
    aes.password = kPassword;
    const std::vector<Folder> folders = {
        Folder::Chain({vesktest::Coder::Aes(aes), vesktest::Coder::Lzma(), vesktest::Coder::Bcj()}),
        Folder::Chain({vesktest::Coder::Aes(aes), vesktest::Coder::Lzma(), vesktest::Coder::Lzma(),
                       vesktest::Coder::Bcj()}),
    };
    for (const Folder &f : folders) {
        std::vector<File> files = FolderFiles(Chain::LzmaBcj, {0x90000, 0x250000, 0x171230}, 5);
        ArchiveBuilder b;
        b.AddSolid(f, files);
        Bytes archive = b.Build();
        uint64_t packed = b.layout().packStreamSizes[0];
        for (bool spill : {false, true}) {
            vesktest::OpenedArchive opened(archive, {kPassword});
            ASSERT_EQ(opened.openStatus, StatusOk);
            // Room for the packed stream and 1 MiB of coders, not for the folder.
            if (spill) opened.host.allocator().setBudget(opened.host.allocator().liveBytes() + packed + 0x100000);
            for (int32_t i = 0; i < 3; ++i) {
                Extracted e = Extract(opened.archive, i);
                EXPECT_EQ(e.status, StatusOk) << f.chain.size() << " coders, file " << i << (spill ? ", spill" : "");
                EXPECT_TRUE(e.bytes == files[i].data) << f.chain.size() << " coders, file " << i;
            }
            EXPECT_EQ(opened.host.tempStreams().created(), spill ? 1u : 0u);
        }
    }
}

// The first candidate fails on the data, the second opens it: the request
// repositions the input, decodes again and succeeds; later requests start
// with the second candidate and are served from the cache.
TEST(Extract, SecondPasswordCandidateIsTriedAndKept) {
    ArchiveBuilder b;
    vesktest::AesOptions aes;
    aes.password = "second";
    std::vector<File> files = FolderFiles(Chain::AesLzma, {5000, 6000}, 3);
    b.AddSolid(Folder::AesLzma(aes), files);
    vesktest::OpenedArchive opened(b.Build(), {"first", "second"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    opened.input.record(true);
    EXPECT_EQ(Extract(opened.archive, 0).bytes, files[0].data);
    std::vector<int64_t> seeks = opened.input.amounts(Slot::Seek);
    EXPECT_EQ(std::count(seeks.begin(), seeks.end(), 0), 1);  // one retry, from the start of the input
    EXPECT_EQ(opened.input.callCount(Slot::Read), 2u);         // the packed block, once per attempt
    opened.input.clearCalls();
    EXPECT_EQ(Extract(opened.archive, 1).bytes, files[1].data);
    EXPECT_TRUE(opened.input.calls().empty());
}

TEST(Extract, FailedRepositioningDuringThePasswordRetryIsAStreamError) {
    ArchiveBuilder b;
    vesktest::AesOptions aes;
    aes.password = "second";
    std::vector<File> files = FolderFiles(Chain::AesLzma, {5000}, 4);
    b.AddSolid(Folder::AesLzma(aes), files);
    vesktest::OpenedArchive opened(b.Build(), {"first", "second"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    opened.input.resetCounts();
    opened.input.faults().failSeekAt = 2;  // 1: to the packed data; 2: back to the start for the retry
    EXPECT_EQ(Extract(opened.archive, 0).status, StatusStreamError);
    EXPECT_EQ(opened.host.lastError(), StatusStreamError);
    opened.input.faults() = {};
    EXPECT_EQ(Extract(opened.archive, 0).bytes, files[0].data);
}

// The LZMA window is the smaller of the dictionary the properties name and
// the output: a 1.5 GiB dictionary costs nothing for a small folder.
TEST(Extract, LzmaWindowIsNoLargerThanTheFolder) {
    const uint32_t named = 0x60000000;
    vesktest::Coder lzma = vesktest::Coder::Lzma();  // encoded with a 64 KiB dictionary
    Bytes props = lzma.Properties();
    for (int i = 0; i < 4; ++i) props[1 + i] = uint8_t(named >> (8 * i));
    lzma.propertiesOverride = props;
    ArchiveBuilder b;
    std::vector<File> files = FolderFiles(Chain::Lzma, {100000, 20000}, 5);
    b.AddSolid(Folder::Chain({lzma}), files);
    vesktest::OpenedArchive opened(b.Build());
    ASSERT_EQ(opened.openStatus, StatusOk);
    EXPECT_EQ(Extract(opened.archive, 1).bytes, files[1].data);
    EXPECT_LT(opened.host.allocator().largestRequest(), 1u << 20);
    EXPECT_GE(opened.host.allocator().largestRequest(), 120000u);  // the folder buffer
}

#endif  // VESKRD_HAVE_ORACLES

}  // namespace
