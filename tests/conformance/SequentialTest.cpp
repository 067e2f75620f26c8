// SequentialTest.cpp -- extraction with OpenOptionSequential through the
// loaded reader: folders decoded on demand, each entry written in pieces as
// it is produced, the decoder kept for the next entry of the folder, no
// temporary stream and no block that grows with the folder; the same bytes
// and statuses as whole-folder extraction, in any order, with faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;
using veskhost::Slot;

// Folder A (three files across 64 KiB pieces), an empty file, a directory,
// folder B (one file).
struct Sample {
    Chain chain;
    std::vector<Bytes> expected;
    Bytes archive;
    vesktest::Layout layout;
    uint64_t folderA = 0;

    explicit Sample(Chain c, std::vector<size_t> sizes = {0x9000, 0x25000, 0x17123}) : chain(c) {
        std::vector<File> a = FolderFiles(c, sizes, 31);
        std::vector<File> b = FolderFiles(c, {5000}, 32);
        ArchiveBuilder builder;
        builder.AddSolid(MakeFolder(c), a);
        builder.Add(File::Empty("empty"));
        builder.Add(File::Directory("dir"));
        builder.AddSolid(MakeFolder(c), b);
        archive = builder.Build();
        layout = builder.layout();
        for (const File &f : a) {
            expected.push_back(f.data);
            folderA += f.data.size();
        }
        expected.push_back({});
        expected.push_back({});
        for (const File &f : b) expected.push_back(f.data);
    }
};

struct Opened {
    veskhost::Host host;
    veskhost::MemoryInputStream input;
    veskhost::Archive archive;
    std::vector<std::string> passwords;
    int32_t status;

    Opened(const Sample &s, const char *limit = "0")
        : input(s.archive), archive(vesktest::plugin(), host.context()), passwords(PasswordsFor(s.chain)) {
        std::vector<std::pair<int32_t, const char *>> options = {{OpenOptionSequential, limit}};
        for (const std::string &p : passwords) options.push_back({OpenOptionPassword, p.c_str()});
        status = archive.openWithOptions(input.hostStream(), options);
    }
};

std::vector<Chain> Chains() {
    std::vector<Chain> out;
    for (Chain c : {Chain::Copy, Chain::Lzma, Chain::LzmaBcj, Chain::AesAlone, Chain::AesLzma, Chain::Bcj2,
                    Chain::Bcj2Lzma, Chain::Ppmd, Chain::Lz4, Chain::AesLz4RiscV})
        if (ChainAvailable(c)) out.push_back(c);
    return out;
}

TEST(Sequential, EveryChainInOrderBackwardsAndSkippingGivesTheBytes) {
    for (Chain c : Chains()) {
        SCOPED_TRACE(ChainName(c));
        Sample s(c);
        Opened o(s);
        ASSERT_EQ(o.status, StatusOk);
        std::vector<int32_t> order(s.expected.size());
        std::iota(order.begin(), order.end(), 0);
        std::vector<int32_t> backwards(order.rbegin(), order.rend());
        order.insert(order.end(), backwards.begin(), backwards.end());
        order.insert(order.end(), {2, 0, 5, 1});
        for (int32_t i : order) {
            Extracted e = Extract(o.archive, i);
            EXPECT_EQ(e.status, StatusOk) << "entry " << i;
            EXPECT_TRUE(e.bytes == s.expected[size_t(i)]) << "entry " << i;
        }
        EXPECT_EQ(o.host.tempStreams().requests(), 0u);
        // Nothing near the folder's size: the coders' windows and PPMd's model
        // (64 KiB) and 64 KiB pieces.
        EXPECT_LT(o.host.allocator().largestRequest(), s.folderA / 2);
        o.archive.close();
        EXPECT_EQ(o.host.allocator().liveBlocks(), 0u);
    }
}

// The next entry of a folder continues the decoding: the packed data is read
// once for the whole folder, in pieces, and each entry goes to the sink in
// pieces of at most 64 KiB.
TEST(Sequential, EntriesInOrderReadThePackedDataOnce) {
    for (Chain c : {Chain::Copy, Chain::Lzma}) {
        if (!ChainAvailable(c)) continue;
        SCOPED_TRACE(ChainName(c));
        Sample s(c, {0x9000, 0x25000, 0x17123, 0x30000});
        Opened o(s);
        ASSERT_EQ(o.status, StatusOk);
        o.input.record(true);
        for (int32_t i = 0; i < 4; ++i) {
            veskhost::MemorySink sink;
            sink.record(true);
            ASSERT_EQ(o.archive.extract(i, sink.hostStream()), StatusOk);
            EXPECT_TRUE(sink.bytes() == s.expected[size_t(i)]);
            for (int64_t w : sink.amounts(Slot::Write)) EXPECT_LE(w, 0x10000);
            EXPECT_EQ(sink.calls().front().slot, Slot::Open);
            EXPECT_EQ(sink.calls().back().slot, Slot::Close);
        }
        std::vector<int64_t> reads = o.input.amounts(Slot::Read);
        EXPECT_EQ(std::accumulate(reads.begin(), reads.end(), int64_t{0}), int64_t(s.layout.packStreamSizes[0]));
        if (c == Chain::Copy) {
            EXPECT_GT(reads.size(), 4u);
        }
    }
}

// With a whole-folder limit above the folder's size, the folder is unpacked
// whole and kept, as without the option.
TEST(Sequential, FoldersUpToTheLimitUseTheWholeFolderCache) {
    Sample s(Chain::Copy);
    Opened o(s, "10000000");
    ASSERT_EQ(o.status, StatusOk);
    o.input.record(true);
    EXPECT_TRUE(Extract(o.archive, 1).bytes == s.expected[1]);
    EXPECT_TRUE(Extract(o.archive, 0).bytes == s.expected[0]);
    EXPECT_EQ(o.input.callCount(Slot::Read), 1u);
}

// A CRC mismatch is known only once the file's bytes went to the sink: the
// status is still the mismatch's, and the next request decodes afresh. The
// folder's CRC is checked when the folder's last byte has been decoded.
TEST(Sequential, CrcMismatchAfterTheBytesWentToTheSink) {
    Sample s(Chain::Copy);
    Bytes damaged = s.archive;
    damaged[size_t(s.layout.packStreamOffsets[0]) + 0x9000 + 7] ^= 0x40;  // a byte of file 1
    Sample d = s;
    d.archive = damaged;
    Opened o(d);
    ASSERT_EQ(o.status, StatusOk);
    EXPECT_TRUE(Extract(o.archive, 0).bytes == s.expected[0]);
    Extracted bad = Extract(o.archive, 1);
    EXPECT_EQ(bad.status, StatusDataError);
    EXPECT_EQ(bad.bytes.size(), s.expected[1].size());
    Extracted last = Extract(o.archive, 2);  // its own CRC matches, the folder's does not
    EXPECT_EQ(last.status, StatusDataError);
    EXPECT_TRUE(last.bytes == s.expected[2]);
    EXPECT_TRUE(Extract(o.archive, 0).bytes == s.expected[0]);
}

#if VESKRD_HAVE_ORACLES
// A wrong first candidate fails on the data; the second decodes the folder
// from its start again.
TEST(Sequential, SecondPasswordCandidateRestartsTheFolder) {
    Sample s(Chain::AesLzma);
    veskhost::Host host;
    veskhost::MemoryInputStream input(s.archive);
    veskhost::Archive archive(vesktest::plugin(), host.context());
    ASSERT_EQ(archive.openWithOptions(input.hostStream(), {{OpenOptionSequential, "0"},
                                                            {OpenOptionPassword, "wrong"},
                                                            {OpenOptionPassword, kPassword}}),
              StatusOk);
    Extracted e = Extract(archive, 1);
    EXPECT_EQ(e.status, StatusOk);
    EXPECT_TRUE(e.bytes == s.expected[1]);
}
#endif

// One fault at a time: every refused allocation and every short read while
// all entries are extracted ends with an allowed status, right bytes for
// every success, and nothing left.
TEST(Sequential, EveryRefusedAllocationAndShortReadEndsCleanly) {
    for (Chain c : Chains()) {
        SCOPED_TRACE(ChainName(c));
        Sample s(c);
        uint64_t requests = 0, reads = 0;
        {
            Opened clean(s);
            ASSERT_EQ(clean.status, StatusOk);
            clean.host.allocator().resetRequestCount();
            clean.input.resetCounts();
            for (int32_t i = 0; i < int32_t(s.expected.size()); ++i) ASSERT_EQ(Extract(clean.archive, i).status, 0);
            requests = clean.host.allocator().requestCount();
            reads = clean.input.reads();
        }
        for (int fault = 0; fault < 2; ++fault) {
            const uint64_t count = fault == 0 ? requests : reads;
            for (uint64_t k = 1; k <= count; ++k) {
                Opened o(s);
                ASSERT_EQ(o.status, StatusOk);
                if (fault == 0) {
                    o.host.allocator().resetRequestCount();
                    o.host.allocator().failRequest(k);
                } else {
                    o.input.resetCounts();
                    o.input.faults().shortReadAt = k;
                    o.input.faults().shortReadBytes = 1;
                }
                for (int32_t i = 0; i < int32_t(s.expected.size()); ++i) {
                    Extracted e = Extract(o.archive, i);
                    if (e.status == StatusOk) {
                        EXPECT_TRUE(e.bytes == s.expected[size_t(i)]) << "entry " << i << ", fault at " << k;
                    } else {
                        EXPECT_EQ(e.status, fault == 0 ? StatusOutOfMemory : StatusDataError)
                            << "entry " << i << ", fault at " << k;
                    }
                }
                o.archive.close();
                EXPECT_EQ(o.host.allocator().liveBlocks(), 0u) << "fault at " << k;
            }
        }
    }
}

}  // namespace
