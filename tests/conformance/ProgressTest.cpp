// ProgressTest.cpp -- OpenOptionProgress through the loaded reader: calls at
// least every MiB decoded in memory, spill and sequential extraction, the
// data in front of an entry counted, one call at the end of each request,
// and a cancel that stops a request, frees what it took and leaves the
// handle usable.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;

struct Call {
    uint64_t done, total;
};

// Records every call; answers "stop" once done reaches stopAt.
struct Recorder {
    std::vector<Call> calls;
    uint64_t stopAt = ~0ULL;

    static int32_t OnProgress(void *user, uint64_t done, uint64_t total) {
        auto *self = static_cast<Recorder *>(user);
        self->calls.push_back({done, total});
        return done >= self->stopAt ? 1 : 0;
    }
};

// Folder of three files (2.5 MiB in all) and a second folder of one small file.
struct Sample {
    Bytes archive;
    std::vector<Bytes> expected;
    uint64_t folderSize = 0;

    explicit Sample(Chain c) {
        std::vector<File> a = FolderFiles(c, {0xC0000, 0x110000, 0xB0000}, 5);
        std::vector<File> b = FolderFiles(c, {6000}, 6);
        ArchiveBuilder builder;
        builder.AddSolid(MakeFolder(c), a);
        builder.AddSolid(MakeFolder(c), b);
        archive = builder.Build();
        for (const File &f : a) {
            expected.push_back(f.data);
            folderSize += f.data.size();
        }
        for (const File &f : b) expected.push_back(f.data);
    }
};

enum class Mode { Memory, Spill, Sequential };

struct Opened {
    veskhost::Host host;
    veskhost::MemoryInputStream input;
    veskhost::Archive archive;
    Recorder recorder;
    ReaderProgress record{sizeof(ReaderProgress), 0, &Recorder::OnProgress, &recorder};
    std::vector<std::string> passwords;
    int32_t status;

    Opened(const Sample &s, Chain c, Mode mode, std::vector<std::pair<int32_t, const char *>> extra = {})
        : input(s.archive), archive(vesktest::plugin(), host.context()), passwords(PasswordsFor(c)) {
        std::vector<std::pair<int32_t, const char *>> options = {
            {OpenOptionProgress, reinterpret_cast<const char *>(&record)}};
        if (mode == Mode::Sequential)
            options.push_back({OpenOptionSequential, "0"});
        for (const std::string &p : passwords) options.push_back({OpenOptionPassword, p.c_str()});
        for (const auto &o : extra) options.push_back(o);
        status = archive.openWithOptions(input.hostStream(), options);
        // No block the size of the folder: it goes to a temporary stream (a
        // Copy folder's packed block is as large, and the budget leaves room
        // for it alone).
        if (mode == Mode::Spill && (c == Chain::Copy || c == Chain::Bcj2))
            RefuseFolderBuffersFrom(host, s.folderSize, s.folderSize);
        else if (mode == Mode::Spill)
            host.allocator().refuseRequestsFrom(s.folderSize);
    }
};

// No gap between calls of more than a MiB plus one decoder piece, counts
// that only grow, and a last call with done equal to the total.
void ExpectSteadyCalls(const std::vector<Call> &calls, uint64_t total) {
    ASSERT_FALSE(calls.empty());
    uint64_t last = 0;
    for (const Call &c : calls) {
        EXPECT_EQ(c.total, total);
        EXPECT_GT(c.done, last);
        EXPECT_LE(c.done - last, (1u << 20) + 0x10000u);
        last = c.done;
    }
    EXPECT_EQ(calls.back().done, total);
}

// Made once per chain for all the tests.
const Sample &SampleOf(Chain c) {
    static std::map<Chain, Sample> made;
    auto at = made.find(c);
    if (at == made.end())
        at = made.emplace(c, Sample(c)).first;
    return at->second;
}

std::vector<Chain> Chains() {
    std::vector<Chain> out;
    for (Chain c : {Chain::Copy, Chain::Lzma, Chain::AesLzma, Chain::Bcj2})
        if (ChainAvailable(c)) out.push_back(c);
    return out;
}

// Runs check on the sample of every chain, opened in every mode.
template <class Check>
void ForEveryChainAndMode(Check check) {
    for (Chain c : Chains()) {
        const Sample &s = SampleOf(c);
        for (Mode mode : {Mode::Memory, Mode::Spill, Mode::Sequential}) {
            SCOPED_TRACE(std::string(ChainName(c)) + " mode " + std::to_string(static_cast<int>(mode)));
            Opened o(s, c, mode);
            ASSERT_EQ(o.status, StatusOk);
            check(s, mode, o);
        }
    }
}

TEST(Progress, EveryModeReportsEachMiBOfTheFolderAndItsEnd) {
    ForEveryChainAndMode([](const Sample &s, Mode mode, Opened &o) {
        o.recorder.calls.clear();
        // The last file of the folder first: in sequential extraction the
        // two files in front of it are decoded and counted as well.
        Extracted e = Extract(o.archive, 2);
        ASSERT_EQ(e.status, StatusOk);
        EXPECT_EQ(e.bytes, s.expected[2]);
        ExpectSteadyCalls(o.recorder.calls, s.folderSize);

        // The first file: served from memory when the folder is kept
        // (no call), decoded again from the start otherwise.
        o.recorder.calls.clear();
        e = Extract(o.archive, 0);
        ASSERT_EQ(e.status, StatusOk);
        EXPECT_EQ(e.bytes, s.expected[0]);
        if (mode == Mode::Memory)
            EXPECT_TRUE(o.recorder.calls.empty());
        else if (mode == Mode::Sequential)
            ExpectSteadyCalls(o.recorder.calls, s.expected[0].size());

        // Continuing in order: only the bytes from where the decoder stands.
        if (mode == Mode::Sequential) {
            o.recorder.calls.clear();
            e = Extract(o.archive, 1);
            ASSERT_EQ(e.status, StatusOk);
            ExpectSteadyCalls(o.recorder.calls, s.expected[1].size());
        }
    });
}

TEST(Progress, ANonZeroAnswerCancelsTheRequestAndTheHandleStaysUsable) {
    ForEveryChainAndMode([](const Sample &s, Mode, Opened &o) {
        ASSERT_EQ(Extract(o.archive, 3).status, StatusOk);  // the handle's lasting tables are made
        const uint64_t blocks = o.host.allocator().liveBlocks();
        o.recorder.stopAt = 2u << 20;
        Extracted e = Extract(o.archive, 2);
        EXPECT_EQ(e.status, StatusCancelled);
        EXPECT_EQ(o.recorder.calls.back().done, 2u << 20) << "no call after the answer";
        EXPECT_LT(e.bytes.size(), s.expected[2].size());
        EXPECT_LE(o.host.allocator().liveBlocks(), blocks) << "the cancelled request keeps nothing";

        o.recorder.stopAt = ~0ULL;
        for (int32_t i : {2, 0, 3}) {
            e = Extract(o.archive, i);
            ASSERT_EQ(e.status, StatusOk) << i;
            EXPECT_EQ(e.bytes, s.expected[static_cast<size_t>(i)]);
        }
    });
}

TEST(Progress, TheOptionKeepsTheContextPasswordAndIsOffWhenMalformed) {
    if (!ChainAvailable(Chain::AesLzma))
        GTEST_SKIP() << "needs the oracles";
    const Sample &s = SampleOf(Chain::AesLzma);
    struct Case {
        const char *what;
        uint32_t recordSize;
        bool withCallback;
        bool reported;
    } cases[] = {{"a whole record", sizeof(ReaderProgress), true, true},
                 {"a short record", sizeof(ReaderProgress) - 1, true, false},
                 {"no callback", sizeof(ReaderProgress), false, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        veskhost::Host host;
        std::snprintf(host.context()->password, HostPasswordSize, "%s", kPassword);
        veskhost::MemoryInputStream input(s.archive);
        veskhost::Archive archive(vesktest::plugin(), host.context());
        Recorder recorder;
        ReaderProgress record{k.recordSize, 0, k.withCallback ? &Recorder::OnProgress : nullptr, &recorder};
        ASSERT_EQ(archive.openWithOptions(input.hostStream(),
                                          {{OpenOptionProgress, reinterpret_cast<const char *>(&record)}}),
                  StatusOk);
        Extracted e = Extract(archive, 1);
        ASSERT_EQ(e.status, StatusOk) << "the context's password still applies";
        EXPECT_EQ(!recorder.calls.empty(), k.reported);
    }
}

}  // namespace
