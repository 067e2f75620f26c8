// Different handles may be used from different threads at once: they share
// only the process-wide tables (CRC-32, AES), which are built on first use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ArchiveBuilder.h"
#include "TestBytes.h"
#include "TestHost.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;

// Eight threads each open the same archive bytes three times, every time through a new handle with
// its own host, and compare all three entries with the expected content. The threads share the
// archive, the expected data and the password list, which they only read, and the atomic failure
// count.
TEST(Threads, HandlesInSeveralThreadsExtractTheSameBytes) {
    ArchiveBuilder b;
    const Bytes data = vesktest::RandomBytes(50000, 11);
#if VESKRD_HAVE_ORACLES
    b.AddSolid(Folder::AesLzma(), {File::Regular("a", data), File::Regular("b", "second file")});
    b.AddSolid(Folder::LzmaBcj(), {File::Regular("c", data)});
    // The entry list is packed and encrypted too, so opening already needs a password, before any
    // entry is extracted.
    b.header().encodings = {Folder::AesLzma()};
    const std::vector<std::string> passwords = {"wrong", "password"};
#else
    b.AddSolid(Folder::Copy(), {File::Regular("a", data), File::Regular("b", "second file")});
    b.AddSolid(Folder::Copy(), {File::Regular("c", data)});
    const std::vector<std::string> passwords = {};
#endif
    const Bytes archive = b.Build();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by reference is sound only because all threads are joined before these locals
        // go out of scope.
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                vesktest::OpenedArchive opened(archive, passwords);
                // A failed open counts once and ends this thread's remaining rounds, since there
                // are no entries to index.
                if (opened.openStatus != StatusOk || opened.archive.entryCount() != 3) {
                    ++failures;
                    return;
                }
                for (int32_t i = 0; i < 3; ++i) {
                    veskhost::MemorySink sink;
                    // Entries are numbered in the order they were added: 0 is "a", 1 is "b" with
                    // its 11 bytes, 2 is "c", which holds the same data as "a".
                    const Bytes want = i == 1 ? Bytes{'s', 'e', 'c', 'o', 'n', 'd', ' ', 'f', 'i', 'l', 'e'} : data;
                    if (opened.archive.extract(i, sink.hostStream()) != StatusOk || sink.bytes() != want)
                        ++failures;
                }
                // Close comes before the count, so a block still live is one the handle did not
                // give back. Each round has its own host, so other threads' blocks are not
                // counted.
                opened.archive.close();
                if (opened.host.allocator().liveBlocks() != 0)
                    ++failures;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

#if VESKRD_HAVE_ORACLES
// Every entry's status and bytes, through a handle opened with the given
// option list; the allocator's live blocks after close in *liveAfter.
struct Extracted {
    int32_t openStatus = -1;
    std::vector<int32_t> statuses;
    std::vector<Bytes> bytes;
};

Extracted ExtractAll(const Bytes &archive, const std::vector<std::pair<int32_t, const char *>> &options,
                     uint64_t *liveAfter) {
    veskhost::Host host;
    veskhost::MemoryInputStream input(archive);
    veskhost::Archive a(vesktest::plugin(), host.context());
    Extracted out;
    out.openStatus = a.openWithOptions(input.hostStream(), options);
    // A failed open leaves both lists empty.
    for (int32_t i = 0; out.openStatus == StatusOk && i < a.entryCount(); ++i) {
        veskhost::MemorySink sink;
        out.statuses.push_back(a.extract(i, sink.hostStream()));
        // Bytes are kept whatever the status, so output written before a failure is compared as
        // well.
        out.bytes.push_back(sink.bytes());
    }
    a.close();
    *liveAfter = host.allocator().liveBlocks();
    return out;
}

// A folder of independently encoded LZMA2 blocks (as multi-threaded
// encoders write it) decodes to the same bytes and statuses with the
// threads option as without, also when damaged; so do a single-block LZMA2
// folder and one behind a filter, which take the usual path.
TEST(Threads, BlockParallelLzma2GivesTheBytesAndStatusesOfOneThread) {
    vesktest::Lzma2Options blocks;
    blocks.dictionarySize = 1u << 16;
    // Taken as unpacked bytes, this splits the folder of at least 940000 bytes (six files of
    // 40000, then the text) into seven or more blocks. The fourth file covers 120000 to 160000 and
    // so crosses the first boundary.
    blocks.blockSize = 150000;
    blocks.preset = 1;
    std::vector<File> solid;
    for (int i = 0; i < 6; ++i)
        solid.push_back(File::Regular(std::string(1, static_cast<char>('a' + i)),
                                      vesktest::RandomBytes(40000, 70 + i)));
    std::string text;
    for (int i = 0; text.size() < 700000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the blocks\n";
    solid.push_back(File::Regular("text", text));

    ArchiveBuilder b;
    b.AddSolid(Folder::Lzma2(blocks), solid);
    b.AddSolid(Folder::Lzma2(), {File::Regular("one block", text)});
    b.AddSolid(Folder::Chain({vesktest::Coder::Lzma2(blocks), vesktest::Coder::Bcj()}),
               {File::Regular("filtered", text)});
    const Bytes archive = b.Build();
    const uint64_t blockStart = b.layout().packStreamOffsets[0];
    // This is the packed size of the whole first folder, not the blockSize option above.
    const uint64_t blockSize = b.layout().packStreamSizes[0];

    std::vector<std::pair<std::string, Bytes>> variants = {{"intact", archive}};
    for (uint64_t at : {blockSize / 10, blockSize / 2, blockSize - 3}) {
        Bytes damaged = archive;
        // XOR with a nonzero value is sure to change the byte.
        damaged[blockStart + at] ^= 0x55;
        std::string where = "damaged at ";
        where += std::to_string(at);
        variants.push_back({where, damaged});
    }
    for (const auto &[name, bytes] : variants) {
        SCOPED_TRACE(name);
        uint64_t liveOne = 0, liveMany = 0;
        Extracted one = ExtractAll(bytes, {{OpenOptionEntryDetails, "1"}}, &liveOne);
        Extracted many = ExtractAll(bytes, {{OpenOptionEntryDetails, "1"}, {OpenOptionThreads, "4"}}, &liveMany);
        // Only packed data was damaged, so the open must still succeed. Without this check, two
        // failed opens would compare equal as empty lists.
        ASSERT_EQ(one.openStatus, StatusOk);
        EXPECT_EQ(many.openStatus, StatusOk);
        // Damaged variants are held to no particular status, only to the same one with and without
        // threads.
        EXPECT_EQ(many.statuses, one.statuses);
        EXPECT_TRUE(many.bytes == one.bytes);
        EXPECT_EQ(liveOne, 0u);
        EXPECT_EQ(liveMany, 0u);
        if (name == "intact") {
            EXPECT_EQ(one.statuses, std::vector<int32_t>(one.statuses.size(), StatusOk));
            // The last entry is "filtered", the one behind BCJ.
            EXPECT_EQ(many.bytes.back(), Bytes(text.begin(), text.end()));
        }
    }
}
#endif

}  // namespace
