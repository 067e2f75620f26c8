// A second handle opened on the header another handle has parsed
// (OpenOptionShareDatabase): the same entries and bytes, its own input,
// passwords and caches, the header freed with the last handle in either
// order, and handles sharing one header used on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

// Many entries in several folders (solid and not), so the header is worth
// sharing and the handles decode different folders at once.
Bytes ManyEntries() {
    ArchiveBuilder b;
    std::vector<File> solid;
    for (int i = 0; i < 200; ++i)
        solid.push_back(File::Regular("solid/f" + std::to_string(i), vesktest::RandomBytes(300 + i, 40 + i)));
    b.AddSolid(Folder::Copy(), solid);
    for (int i = 0; i < 30; ++i)
        b.AddSolid(Folder::Copy(), {File::Regular("alone/f" + std::to_string(i), vesktest::RandomBytes(5000, i))});
    return b.Build();
}

// One handle on its own host and input; shareWith, when set, names the
// handle whose header it uses.
struct Side {
    explicit Side(const Bytes &bytes) : input(bytes), archive(vesktest::plugin(), host.context()) {}
    int32_t open(const veskhost::Archive *shareWith, bool details = true) {
        archive.setEntryDetails(details);
        archive.setShareWith(shareWith);
        return archive.open(input.hostStream(), {});
    }
    std::vector<Bytes> extractAll(int32_t *failures) {
        std::vector<Bytes> out;
        for (int32_t i = 0; i < archive.entryCount(); ++i) {
            veskhost::MemorySink sink;
            if (archive.extract(i, sink.hostStream()) != StatusOk)
                ++*failures;
            out.push_back(sink.bytes());
        }
        return out;
    }
    veskhost::Host host;
    veskhost::MemoryInputStream input;
    veskhost::Archive archive;
};

std::vector<std::string> Names(veskhost::Archive &a) {
    std::vector<veskhost::EntryDetails> entries;
    EXPECT_EQ(a.entries(&entries), StatusOk);
    std::vector<std::string> names;
    for (const auto &e : entries)
        names.push_back(e.name + "/" + std::to_string(e.size) + "/" + std::to_string(e.crc));
    return names;
}

TEST(SharedDatabase, SecondHandleListsAndExtractsTheSameWithoutItsOwnHeader) {
    const Bytes archive = ManyEntries();
    for (const bool firstClosesFirst : {true, false}) {
        SCOPED_TRACE(firstClosesFirst ? "named handle closed first" : "sharing handle closed first");
        auto first = std::make_unique<Side>(archive);
        ASSERT_EQ(first->open(nullptr), StatusOk);
        auto second = std::make_unique<Side>(archive);
        ASSERT_EQ(second->open(&first->archive), StatusOk);
        EXPECT_EQ(second->archive.entryCount(), first->archive.entryCount());
        EXPECT_EQ(Names(second->archive), Names(first->archive));
        // The header's blocks stay with the first host: the second holds
        // only its handle and its own records.
        EXPECT_LT(second->host.allocator().liveBytes() * 4, first->host.allocator().liveBytes());

        if (firstClosesFirst) {
            first->archive.close();
            EXPECT_NE(first->host.allocator().liveBlocks(), 0u) << "the header lives on with the second handle";
        }
        int32_t failures = 0;
        const std::vector<Bytes> got = second->extractAll(&failures);
        EXPECT_EQ(failures, 0);
        Side reference(archive);
        ASSERT_EQ(reference.open(nullptr), StatusOk);
        int32_t ignored = 0;
        EXPECT_TRUE(got == reference.extractAll(&ignored));

        second->archive.close();
        first->archive.close();
        EXPECT_EQ(first->host.allocator().liveBlocks(), 0u);
        EXPECT_EQ(second->host.allocator().liveBlocks(), 0u);
        EXPECT_EQ(first->host.allocator().badReleases() + second->host.allocator().badReleases(), 0u);
    }
}

// An input that is not the archive the named handle read, or a different
// entry-details setting, is refused; the named handle goes on unharmed.
TEST(SharedDatabase, RefusesAnInputOrSettingThatDoesNotMatch) {
    const Bytes archive = ManyEntries();
    Bytes otherHeader = archive;  // same size, the start header points elsewhere
    otherHeader[12] ^= 0x01;
    Bytes noSignature = archive;
    noSignature[0] = 'X';
    ArchiveBuilder small;
    small.AddSolid(Folder::Copy(), {File::Regular("x", "another archive")});
    struct Case {
        const char *what;
        Bytes input;
        bool details;
        int32_t status;
    } cases[] = {
        {"another archive (another size)", small.Build(), true, StatusArchiveError},
        {"same size, header elsewhere", otherHeader, true, StatusArchiveError},
        {"same size, no signature", noSignature, true, StatusArchiveError},
        {"entry details on one handle only", archive, false, StatusArchiveError},
    };
    Side first(archive);
    ASSERT_EQ(first.open(nullptr), StatusOk);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Side second(c.input);
        EXPECT_EQ(second.open(&first.archive, c.details), c.status);
        EXPECT_EQ(second.host.allocator().liveBlocks(), 0u);
    }
    int32_t failures = 0;
    (void)first.extractAll(&failures);
    EXPECT_EQ(failures, 0);
}

// Every allocation of a sharing open refused in turn: a clean failure or
// a working handle, nothing left behind, and the header untouched.
TEST(SharedDatabase, RefusedAllocationsAtEveryCallOfTheSharingOpen) {
    const Bytes archive = ManyEntries();
    Side first(archive);
    ASSERT_EQ(first.open(nullptr), StatusOk);
    const uint64_t headerBlocks = first.host.allocator().liveBlocks();
    bool opened = false;
    for (uint64_t k = 1; !opened && k < 50; ++k) {
        SCOPED_TRACE(k);
        Side second(archive);
        second.host.allocator().failRequest(k);
        const int32_t status = second.open(&first.archive);
        opened = status == StatusOk;
        EXPECT_TRUE(opened || status == StatusOutOfMemory) << status;
        second.archive.close();
        EXPECT_EQ(second.host.allocator().liveBlocks(), 0u);
        EXPECT_EQ(first.host.allocator().liveBlocks(), headerBlocks);
    }
    EXPECT_TRUE(opened);
}

// The passwords are each handle's own: a sharing handle without the right
// one cannot read an encrypted entry that the named handle reads.
#if VESKRD_HAVE_ORACLES
TEST(SharedDatabase, EachHandleTriesItsOwnPasswords) {
    const std::string text = "the encrypted text";
    ArchiveBuilder b;
    b.AddSolid(Folder::AesLzma(), {File::Regular("secret", text)});
    b.header().encodings = {Folder::AesLzma()};
    const Bytes archive = b.Build();
    Side first(archive);
    first.archive.setEntryDetails(true);
    ASSERT_EQ(first.archive.open(first.input.hostStream(), {"wrong", "password"}), StatusOk);
    for (const auto &[passwords, status] :
         std::vector<std::pair<std::vector<std::string>, int32_t>>{{{"password"}, StatusOk},
                                                                   {{"wrong"}, StatusPasswordError}}) {
        Side second(archive);
        second.archive.setEntryDetails(true);
        second.archive.setShareWith(&first.archive);
        ASSERT_EQ(second.archive.open(second.input.hostStream(), passwords), StatusOk)
            << "the header is already decrypted";
        veskhost::MemorySink sink;
        EXPECT_EQ(second.archive.extract(0, sink.hostStream()), status);
        if (status == StatusOk) {
            EXPECT_EQ(sink.bytes(), Bytes(text.begin(), text.end()));
        }
    }
}
#endif

// Handles sharing one header on eight threads, opened and closed while the
// named handle extracts on this one: the same bytes everywhere. (Run under
// the tsan preset, as scripts/test-all does, to see that nothing is shared
// unsafely.)
TEST(Threads, HandlesSharingOneHeaderExtractAtOnce) {
    const Bytes archive = ManyEntries();
    Side first(archive);
    ASSERT_EQ(first.open(nullptr), StatusOk);
    Side reference(archive);
    ASSERT_EQ(reference.open(nullptr), StatusOk);
    int32_t ignored = 0;
    const std::vector<Bytes> want = reference.extractAll(&ignored);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2; ++round) {
                Side side(archive);
                if (side.open(&first.archive) != StatusOk) {
                    ++failures;
                    return;
                }
                int32_t failed = 0;
                if (side.extractAll(&failed) != want || failed != 0)
                    ++failures;
                side.archive.close();
                if (side.host.allocator().liveBlocks() != 0)
                    ++failures;
            }
        });
    }
    int32_t failed = 0;
    EXPECT_TRUE(first.extractAll(&failed) == want);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
