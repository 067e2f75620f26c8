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

TEST(Threads, HandlesInSeveralThreadsExtractTheSameBytes) {
    ArchiveBuilder b;
    const Bytes data = vesktest::RandomBytes(50000, 11);
#if VESKRD_HAVE_ORACLES
    b.AddSolid(Folder::AesLzma(), {File::Regular("a", data), File::Regular("b", "second file")});
    b.AddSolid(Folder::LzmaBcj(), {File::Regular("c", data)});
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
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                vesktest::OpenedArchive opened(archive, passwords);
                if (opened.openStatus != StatusOk || opened.archive.entryCount() != 3) {
                    ++failures;
                    return;
                }
                for (int32_t i = 0; i < 3; ++i) {
                    veskhost::MemorySink sink;
                    const Bytes want = i == 1 ? Bytes{'s', 'e', 'c', 'o', 'n', 'd', ' ', 'f', 'i', 'l', 'e'} : data;
                    if (opened.archive.extract(i, sink.hostStream()) != StatusOk || sink.bytes() != want)
                        ++failures;
                }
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

}  // namespace
