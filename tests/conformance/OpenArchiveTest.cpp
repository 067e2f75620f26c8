// OpenArchive and CloseArchive through the loaded reader: the calls a plain
// open makes on its input, flags, the status and lastError of each failure,
// and that a refused allocation at any point or a stream fault at any call
// leaves no block behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "HeaderBytes.h"
#include "ReaderCalls.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::kUntouched;
using vesktest::RawOpen;
using namespace vesktest::hand;
namespace hdr = vesktest::hdr;

// Four entries: a file in a folder of its own, a directory, and two files
// of one solid folder.
Bytes SmallArchive(std::vector<vesktest::HeaderEncoding> encodings = {}) {
    // An empty encodings list leaves the header plain. Callers depend on the four entries made
    // here: they expect a count of 4, or 5 when the root entry is asked for, so adding a file
    // means changing those numbers too.
    ArchiveBuilder b;
    b.Add(File::Regular("a.txt", "alpha", 0x01D9A1B2C3D4E5F6ULL));
    b.Add(File::Directory("dir"));
    b.AddSolid(Folder::Copy(), {File::Regular("dir/b", "bravo"), File::Regular("dir/c", "charlie")});
    b.header().encodings = std::move(encodings);
    return b.Build();
}

// The label goes into failure messages, so that a failing pass of a loop can be traced to the kind
// of header it used.
struct Variant {
    const char *what;
    Bytes archive;
};

// The header encoding decides which reads, seeks and allocations an open makes, so the tests that
// walk a fault through every call repeat the walk for each variant. The LZMA one exists only in
// builds with the oracles.
std::vector<Variant> SmallArchives() {
    std::vector<Variant> v = {{"plain header", SmallArchive()}, {"copied header", SmallArchive({Folder::Copy()})}};
#if VESKRD_HAVE_ORACLES
    v.push_back({"LZMA-encoded header", SmallArchive({Folder::Lzma()})});
#endif
    return v;
}

TEST(OpenArchive, PlainArchiveOpensInOneAttemptAndWritesNoStatus) {
    Bytes bytes = SmallArchive();
    RawOpen raw(bytes);
    // Recording has to start before the open, since the checks below look at the first and the
    // last call of the whole sequence.
    raw.input.record(true);
    ArchiveHandle *h = raw.open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(raw.status, kUntouched);
    EXPECT_EQ(raw.host.lastError(), kUntouched);

    // Position 0 alone could be reached in several ways; the checks on the last recorded call show
    // that the open finishes with an explicit seek to offset 0 from origin 0.
    EXPECT_EQ(raw.input.position(), 0);

    const auto &calls = raw.input.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(raw.input.callCount(veskhost::Slot::Open), 1u);
    EXPECT_EQ(raw.input.callCount(veskhost::Slot::Close), 0u);
    EXPECT_EQ(raw.input.callCount(veskhost::Slot::Destroy), 0u);
    // The amounts are the requested sizes in call order: 2 for the look at an executable's mark
    // comes first, and a request of 6 marks the start of an attempt.
    std::vector<int64_t> reads = raw.input.amounts(veskhost::Slot::Read);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0], 2) << "the two bytes that tell an executable apart";
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 6), 1) << "one attempt reads one signature";
    EXPECT_EQ(calls.back().slot, veskhost::Slot::Seek);
    EXPECT_EQ(calls.back().amount, 0);
    EXPECT_EQ(calls.back().origin, 0);

    raw.close();
    EXPECT_EQ(raw.liveBlocks(), 0u);
    EXPECT_EQ(raw.input.callCount(veskhost::Slot::Close), 0u) << "the input belongs to the host";
}

TEST(OpenArchive, OnlyTheRootBitOfTheFlagsHasAMeaning) {
    // The third case sets the root bit among unrelated bits and must still give 4 + 1 = 5 entries;
    // the last sets every bit except the root bit and must give the plain 4.
    struct {
        uint32_t flags;
        int32_t entryCount;
    } cases[] = {{0, 4}, {RootEntryFlag, 5}, {RootEntryFlag | 0x80000001u, 5}, {~RootEntryFlag, 4}};
    Bytes bytes = SmallArchive();
    for (const auto &k : cases) {
        RawOpen raw(bytes);
        ArchiveHandle *h = raw.open(k.flags);
        ASSERT_NE(h, nullptr);
        ArchiveInfo info;
        EXPECT_EQ(vesktest::Table().getArchiveInfo(h, &info, nullptr), StatusOk);
        EXPECT_EQ(info.entryCount, k.entryCount) << std::hex << k.flags;
    }
}

TEST(OpenArchive, MissingArgumentsAndTheStatusPointerAreAsTheHeaderSays) {
    RawOpen raw(SmallArchive());
    const ReaderInterface &t = vesktest::Table();
    // The status is preset to a sentinel before a call, so a value the reader wrote can be told
    // from one it left alone.
    int32_t status = kUntouched;
    EXPECT_EQ(t.openArchive(nullptr, raw.host.context(), 0, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, StatusStreamError) << "no input";
    EXPECT_EQ(raw.host.lastError(), StatusStreamError);
    status = kUntouched;
    EXPECT_EQ(t.openArchive(raw.input.hostStream(), nullptr, 0, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, StatusArchiveError) << "no context";

    // Without a status pointer a failure still reaches lastError; a success
    // leaves lastError as it was (never cleared) and *status unwritten.
    raw.host.setLastError(kUntouched);
    EXPECT_EQ(t.openArchive(nullptr, raw.host.context(), 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(raw.host.lastError(), StatusStreamError);
    ArchiveHandle *h = t.openArchive(raw.input.hostStream(), raw.host.context(), 0, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    t.closeArchive(h);
    status = kUntouched;
    h = t.openArchive(raw.input.hostStream(), raw.host.context(), 0, nullptr, nullptr, &status);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(status, kUntouched);
    // The stream error still stored here comes from the failed call without a status pointer; two
    // successful opens have passed since then without clearing it.
    EXPECT_EQ(raw.host.lastError(), StatusStreamError);
    t.closeArchive(h);
    EXPECT_EQ(raw.liveBlocks(), 0u);
}

// There is nothing to compare: the test passes when the call returns.
TEST(OpenArchive, CloseAcceptsNull) { vesktest::Table().closeArchive(nullptr); }

TEST(OpenArchive, HeaderBeyondTheCountLimitIsAnArchiveError) {
    // The header is a few bytes long but claims 0x4000000 = 67,108,864 files. Expecting an archive
    // error, not StatusOutOfMemory, shows that the count itself is rejected instead of being
    // turned into an allocation that fails.
    Bytes header = Join({{hdr::kHeader, hdr::kFilesInfo}, Num(0x4000000), {hdr::kEnd, hdr::kEnd}});
    RawOpen raw(vesktest::WrapHeader({}, header));
    EXPECT_EQ(raw.open(), nullptr);
    EXPECT_EQ(raw.status, StatusArchiveError);
    EXPECT_EQ(raw.host.lastError(), StatusArchiveError);
    EXPECT_EQ(raw.liveBlocks(), 0u);
}

// The status and lastError are listed apart because they can differ: a row with kUntouched as
// lastError says that the failure is reported through the status alone.
struct FailureCase {
    const char *what;
    std::function<void(RawOpen &)> arrange;
    int32_t status;
    int32_t lastError;
};

// The request numbers follow the order in which an open with one password allocates, so a new
// allocation in the reader shifts the rows after it. Of the five refusals, the handle's is the one
// that reaches lastError. The short read is number 2 because read 1 is the two-byte look for an
// executable.
const FailureCase kFailures[] = {
    {"handle refused", [](RawOpen &r) { r.host.allocator().failRequest(1); }, StatusOutOfMemory, StatusOutOfMemory},
    {"database record refused", [](RawOpen &r) { r.host.allocator().failRequest(2); }, StatusOutOfMemory, kUntouched},
    {"candidate list refused", [](RawOpen &r) { r.host.allocator().failRequest(3); }, StatusOutOfMemory, kUntouched},
    {"candidate record refused", [](RawOpen &r) { r.host.allocator().failRequest(4); }, StatusOutOfMemory, kUntouched},
    {"candidate bytes refused", [](RawOpen &r) { r.host.allocator().failRequest(5); }, StatusOutOfMemory, kUntouched},
    {"input does not open", [](RawOpen &r) { r.input.faults().failOpen = true; }, StatusStreamError, StatusStreamError},
    {"seek to the end fails", [](RawOpen &r) { r.input.faults().failSeekAt = 1; }, StatusStreamError,
     StatusStreamError},
    {"seek back to the start fails", [](RawOpen &r) { r.input.faults().failSeekAt = 2; }, StatusStreamError,
     StatusStreamError},
    {"signature read short", [](RawOpen &r) { r.input.faults().shortReadAt = 2; }, StatusDataError, StatusDataError},
};

TEST(OpenArchive, FailuresReportTheirStatusAndReleaseEverything) {
    Bytes bytes = SmallArchive();
    for (const FailureCase &k : kFailures) {
        // A new host and input for each row restart the request, seek and read counts at 1, which
        // the numbers in the table rely on.
        RawOpen raw(bytes);
        raw.host.setPassword("pw");  // one candidate: handle, record, list, candidate, bytes
        // The fault must be in place before the open, and the password set before it, or requests
        // 3 to 5 would not be the candidate's.
        k.arrange(raw);
        EXPECT_EQ(raw.open(), nullptr) << k.what;
        EXPECT_EQ(raw.status, k.status) << k.what;
        EXPECT_EQ(raw.host.lastError(), k.lastError) << k.what;
        EXPECT_EQ(raw.liveBlocks(), 0u) << k.what;
    }
}

#if VESKRD_HAVE_ORACLES
// A host that presets the status to 0 must not read success with a null
// handle: the status gets 12 as well as lastError.
TEST(OpenArchive, FailedSeekBeforeTheNextCandidateIsAStreamError) {
    // Encrypting the header makes a wrong password fail during the open itself. Two wrong
    // candidates then guarantee a second attempt, and with it a seek back between the two.
    vesktest::AesOptions aes;
    aes.password = "right";
    ArchiveBuilder b;
    b.Add(File::Regular("a", "secret data"));
    b.header().encodings = {Folder::AesLzma(aes)};
    Bytes bytes = b.Build();

    OpenOption one{OpenOptionPassword, "wrong1"}, two{OpenOptionPassword, "wrong2"};
    OpenOption *pointers[] = {&one, &two};
    OpenOptionList list{2, pointers};

    // Find the seek that returns to the start after the first attempt.
    RawOpen probe(bytes);
    probe.input.record(true);
    EXPECT_EQ(probe.open(0, &list), nullptr);
    // Without a fault the outcome is a password error, so the stream error expected of the second
    // run can come only from the failed seek.
    ASSERT_EQ(probe.status, StatusPasswordError);
    // Seeks are numbered from 1, as failSeekAt counts them, which leaves 0 free to mean that no
    // matching seek was found.
    uint64_t seekNumber = 0, retrySeek = 0;
    bool attempted = false;
    for (const veskhost::StreamCall &call : probe.input.calls()) {
        // A six-byte read is the signature, so the first attempt has begun. Seeks to the start
        // before this point belong to measuring the input and must not be picked.
        if (call.slot == veskhost::Slot::Read && call.amount == 6)
            attempted = true;
        if (call.slot == veskhost::Slot::Seek) {
            ++seekNumber;
            // Testing retrySeek against 0 keeps the first match; later returns to the start, such
            // as the one after the last candidate, are passed over.
            if (attempted && retrySeek == 0 && call.amount == 0 && call.origin == 0)
                retrySeek = seekNumber;
        }
    }
    ASSERT_NE(retrySeek, 0u);

    // The same archive and options repeat the probe's calls up to the chosen seek, so its number
    // points at the same call here.
    RawOpen raw(bytes);
    raw.input.faults().failSeekAt = retrySeek;
    EXPECT_EQ(raw.open(0, &list), nullptr);
    EXPECT_EQ(raw.status, StatusStreamError);
    EXPECT_EQ(raw.host.lastError(), StatusStreamError);
    EXPECT_EQ(raw.liveBlocks(), 0u);
}
#endif

// Opens and lists; returns the open status.
int32_t OpenAndList(veskhost::Host &host, veskhost::MemoryInputStream &input, const std::vector<std::string> &passwords,
                    uint32_t flags) {
    // The archive is local, so its handle is gone when the function returns and callers can expect
    // zero live blocks even after a successful open.
    veskhost::Archive archive(vesktest::plugin(), host.context());
    int32_t status = archive.open(input.hostStream(), passwords, flags);
    if (status == StatusOk) {
        std::vector<veskhost::EntryDetails> entries;
        EXPECT_EQ(archive.entries(&entries), StatusOk);
        EXPECT_EQ(entries.size(), flags & RootEntryFlag ? 5u : 4u);
    }
    return status;
}

TEST(OpenArchive, AllocationRefusedAtEveryRequestFailsCleanly) {
    struct {
        const char *what;
        std::vector<std::string> passwords;
        uint32_t flags;
    } modes[] = {{"no password", {}, 0}, {"one password, root entry", {"pw"}, RootEntryFlag}};
    for (const Variant &v : SmallArchives()) {
        for (const auto &m : modes) {
            uint64_t refusals = 0;
            // The loop has no fixed end because the number of allocations differs by variant and
            // mode. It refuses request 1, then 2, and so on, until k lies past the last request
            // and nothing is refused.
            for (uint64_t k = 1;; ++k) {
                // This bound turns a reader that keeps failing into a test failure instead of an
                // endless loop.
                ASSERT_LT(k, 1000u) << v.what << ": the open never succeeds";
                veskhost::Host host;
                veskhost::MemoryInputStream input(v.archive);
                host.allocator().failRequest(k);
                int32_t status = OpenAndList(host, input, m.passwords, m.flags);
                EXPECT_EQ(host.allocator().liveBlocks(), 0u) << v.what << ", " << m.what << ", request " << k;
                bool refused = host.allocator().refusedCount() != 0;
                // Success alone is not enough to stop: an open may get by without a refused block,
                // and later requests still have to be tried.
                if (status == StatusOk && !refused)
                    break;
                bool allowed = status == StatusOutOfMemory || status == StatusOk;
                EXPECT_TRUE(allowed) << v.what << ", " << m.what << ", request " << k << ": status " << status;
                refusals += refused;
            }
            // Guards against a walk that tests nothing. If the refusals had no effect, k = 1 would
            // succeed at once and leave the count at 0.
            EXPECT_GT(refusals, 3u) << v.what;
        }
    }
}

// The calls of one slot in a clean open, to walk faults through each of them.
uint64_t CleanCalls(const Bytes &archive, veskhost::Slot slot) {
    // The password list and flags must match those of the fault walks, or the count would not
    // cover the same sequence of calls.
    veskhost::Host host;
    veskhost::MemoryInputStream input(archive);
    input.record(true);
    EXPECT_EQ(OpenAndList(host, input, {}, 0), StatusOk);
    return input.callCount(slot);
}

TEST(OpenArchive, ShortReadAtEveryCallIsADataError) {
    for (const Variant &v : SmallArchives()) {
        uint64_t reads = CleanCalls(v.archive, veskhost::Slot::Read);
        for (uint64_t n = 1; n <= reads; ++n) {
            veskhost::Host host;
            // Presetting lastError lets the n == 1 case prove that a tolerated short read writes
            // no error at all.
            host.setLastError(kUntouched);
            veskhost::MemoryInputStream input(v.archive);
            input.faults().shortReadAt = n;
            int32_t status = OpenAndList(host, input, {}, 0);
            // The first read only looks for an executable's "MZ"; its count is not examined.
            int32_t expected = n == 1 ? StatusOk : StatusDataError;
            EXPECT_EQ(status, expected) << v.what << ", read " << n;
            EXPECT_EQ(host.lastError(), n == 1 ? kUntouched : expected) << v.what << ", read " << n;
            EXPECT_EQ(host.allocator().liveBlocks(), 0u) << v.what << ", read " << n;
        }
    }
}

TEST(OpenArchive, FailedSeekAtEveryCallEndsCleanly) {
    for (const Variant &v : SmallArchives()) {
        uint64_t seeks = CleanCalls(v.archive, veskhost::Slot::Seek);
        // Three seeks position or measure the input and the last one has its own rule, so fewer
        // than four would make these cases overlap. With exactly four, the middle branch is never
        // reached.
        ASSERT_GE(seeks, 4u);
        for (uint64_t n = 1; n <= seeks; ++n) {
            veskhost::Host host;
            veskhost::MemoryInputStream input(v.archive);
            input.faults().failSeekAt = n;
            int32_t status = OpenAndList(host, input, {}, 0);
            // The order of the branches matters: the early seeks must report a stream error, the
            // final one is harmless, and those between show up only through the data read
            // afterwards.
            if (n <= 3)
                EXPECT_EQ(status, StatusStreamError) << v.what << ", seek " << n << " (positioning or measuring the input)";
            else if (n == seeks)
                EXPECT_EQ(status, StatusOk) << v.what << ", the last seek's result is not examined";
            else  // reading from the wrong place: a CRC mismatch or a short read
                EXPECT_TRUE(status == StatusArchiveError || status == StatusDataError)
                    << v.what << ", seek " << n << ": status " << status;
            EXPECT_EQ(host.allocator().liveBlocks(), 0u) << v.what << ", seek " << n;
        }
    }
}

}  // namespace
