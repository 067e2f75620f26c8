// ExtractFaultTest.cpp -- one fault at a time, at every place it can strike,
// while a small archive is opened, all of its entries extracted and the
// archive closed: the k-th allocation refused, the n-th read of the input
// cut short, its n-th seek failing, the n-th write to a sink or to the spill
// stream refused. Each run must end without a crash, with statuses from the
// extraction tables, right bytes for every entry that reports success, and
// nothing left: no live block, no temporary stream.
#include <gtest/gtest.h>

#include <set>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;

enum class Fault { None, Allocation, ShortRead, FailedSeek, SinkWrite, SpillWrite };

const char *FaultName(Fault f) {
    switch (f) {
    case Fault::None: return "none";
    case Fault::Allocation: return "refused allocation";
    case Fault::ShortRead: return "short read";
    case Fault::FailedSeek: return "failed seek";
    case Fault::SinkWrite: return "refused sink write";
    case Fault::SpillWrite: return "refused spill write";
    }
    return "?";
}

[[maybe_unused]] bool HasLzma(Chain c) {
    return c == Chain::Lzma || c == Chain::LzmaBcj || c == Chain::LzmaLzma || c == Chain::AesLzma ||
           c == Chain::Bcj2Lzma;
}
bool IsEncrypted(Chain c) { return c == Chain::AesAlone || c == Chain::AesLzma; }

// Folder A (two or three files), an empty file, a directory, folder B (one
// file). With spill, folder A is large enough to be sent to the spill stream
// by the host's budget while folder B stays in memory. Chains with LZMA also
// get an encoded header: LZMA-compressed, or encrypted for 7zAES+LZMA.
struct Sample {
    Chain chain;
    bool spill;
    Bytes archive;
    std::vector<Bytes> expected;
    uint64_t spillPacked = 0, spillFolder = 0;

    Sample(Chain c, bool spill_) : chain(c), spill(spill_) {
        // A spilled BCJ2 folder needs room for its four input buffers and
        // windows beside the packed streams: a larger folder leaves it that.
        const bool bcj2 = c == Chain::Bcj2 || c == Chain::Bcj2Lzma;
        std::vector<File> a = FolderFiles(c,
                                          !spill  ? std::vector<size_t>{3000, 9000}
                                          : bcj2 ? std::vector<size_t>{0x24000, 0x94000, 0x5C48C}
                                                 : std::vector<size_t>{0x9000, 0x25000, 0x17123},
                                          21);
        std::vector<File> b = FolderFiles(c, {5000}, 22);
        ArchiveBuilder builder;
        builder.AddSolid(MakeFolder(c), a);
        builder.Add(File::Empty("empty"));
        builder.Add(File::Directory("dir"));
        builder.AddSolid(MakeFolder(c), b);
#if VESKRD_HAVE_ORACLES
        if (c == Chain::AesLzma) builder.header().encodings = {MakeFolder(c)};
        else if (HasLzma(c)) builder.header().encodings = {Folder::Lzma()};
#endif
        archive = builder.Build();
        for (const File &f : a) expected.push_back(f.data);
        expected.push_back({});
        expected.push_back({});
        for (const File &f : b) expected.push_back(f.data);
        size_t aStreams = (c == Chain::Bcj2 || c == Chain::Bcj2Lzma) ? 4 : 1;
        for (size_t k = 0; k < aStreams; ++k) spillPacked += builder.layout().packStreamSizes[k];
        for (const File &f : a) spillFolder += f.data.size();
    }

    // Statuses a run may report besides 0 for one fault of this kind.
    std::set<int32_t> Allowed(Fault f, bool atOpen) const {
        switch (f) {
        case Fault::Allocation:
            // A refusal is reported as such, also inside the LZMA coder.
            return {StatusOutOfMemory};
        case Fault::ShortRead: return atOpen ? std::set<int32_t>{} : std::set<int32_t>{StatusDataError};
        case Fault::FailedSeek:
            // Reading from the wrong place shows as damaged data (or as a wrong password).
            if (IsEncrypted(chain)) return {StatusDataError, StatusPasswordError};
            return {StatusDataError};
        case Fault::SinkWrite: return {StatusWriteError};
        case Fault::SpillWrite:
            return {StatusTempStreamError};
        case Fault::None: return {};
        }
        return {};
    }
};

struct Counts {
    uint64_t requests = 0, reads = 0, seeks = 0, sinkWrites = 0;
};

// Opens, extracts every entry into one sink, closes; checks the run.
// Returns what a clean run counted.
Counts RunOnce(const Sample &s, Fault fault, uint64_t k) {
    SCOPED_TRACE(std::string(ChainName(s.chain)) + (s.spill ? ", spill" : ", memory") + ", " + FaultName(fault) +
                 " at " + std::to_string(k));
    Counts counts;
    veskhost::Host host;
    veskhost::MemoryInputStream input(s.archive);
    veskhost::MemorySink sink;
    veskhost::Allocator &alloc = host.allocator();
    if (fault == Fault::Allocation) {
        alloc.resetRequestCount();
        alloc.failRequest(k);
    }
    int failures = 0;
    {
        veskhost::Archive archive(vesktest::plugin(), host.context());
        int32_t open = archive.open(input.hostStream(), PasswordsFor(s.chain));
        if (open != StatusOk) {
            EXPECT_EQ(fault, Fault::Allocation);
            EXPECT_TRUE(s.Allowed(fault, true).count(open)) << "open gave " << open;
            EXPECT_EQ(alloc.liveBlocks(), 0u);
            return counts;
        }
        EXPECT_EQ(archive.entryCount(), int32_t(s.expected.size()));
        if (s.spill) RefuseFolderBuffersFrom(host, s.spillPacked, s.spillFolder);
        input.resetCounts();
        switch (fault) {
        case Fault::ShortRead:
            input.faults().shortReadAt = k;
            input.faults().shortReadBytes = 1;
            break;
        case Fault::FailedSeek: input.faults().failSeekAt = k; break;
        case Fault::SinkWrite: sink.faults().failWriteAt = k; break;
        case Fault::SpillWrite:
            host.tempStreams().setBehaviour(veskhost::TempStreamFactory::Behaviour::FailWrite, k);
            break;
        default: break;
        }
        for (int32_t i = 0; i < int32_t(s.expected.size()); ++i) {
            size_t before = sink.bytes().size();
            int32_t status = archive.extract(i, sink.hostStream());
            if (status == StatusOk) {
                Bytes got(sink.bytes().begin() + before, sink.bytes().end());
                EXPECT_TRUE(got == s.expected[i]) << "entry " << i << " reported success with wrong bytes";
            } else {
                ++failures;
                EXPECT_TRUE(s.Allowed(fault, false).count(status)) << "entry " << i << " gave " << status;
            }
        }
        counts.requests = alloc.requestCount();
        counts.reads = input.reads();
        counts.seeks = input.seeks();
        counts.sinkWrites = sink.writes();
        if (s.spill) {
            EXPECT_GE(host.tempStreams().created(), 1u);
        }
    }
    // One fault fails one request at most: the next one starts afresh. A
    // refused spill write strikes each new spill stream, so it may fail more.
    if (fault != Fault::SpillWrite) {
        EXPECT_LE(failures, 1);
    }
    if (fault == Fault::None) {
        EXPECT_EQ(failures, 0);
    }
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    EXPECT_EQ(alloc.badReleases(), 0u);
    EXPECT_EQ(host.tempStreams().created(), host.tempStreams().destroyed());
    return counts;
}

std::vector<Sample> Samples(bool spill) {
    std::vector<Sample> out;
    std::vector<Chain> chains = spill ? std::vector<Chain>{Chain::Copy, Chain::LzmaBcj, Chain::AesLzma, Chain::Bcj2Lzma}
                                      : std::vector<Chain>{Chain::Copy, Chain::Lzma, Chain::LzmaBcj, Chain::Bcj2,
                                                           Chain::Bcj2Lzma, Chain::AesAlone, Chain::AesLzma};
    for (Chain c : chains)
        if (ChainAvailable(c)) out.emplace_back(c, spill);
    return out;
}

void WalkEveryFault(bool spill) {
    for (const Sample &s : Samples(spill)) {
        Counts clean = RunOnce(s, Fault::None, 0);
        ASSERT_GT(clean.requests, 0u);
        for (uint64_t k = 1; k <= clean.requests + 1; ++k) RunOnce(s, Fault::Allocation, k);
        for (uint64_t k = 1; k <= clean.reads; ++k) RunOnce(s, Fault::ShortRead, k);
        for (uint64_t k = 1; k <= clean.seeks; ++k) RunOnce(s, Fault::FailedSeek, k);
        for (uint64_t k = 1; k <= clean.sinkWrites; ++k) RunOnce(s, Fault::SinkWrite, k);
        if (spill)
            for (uint64_t k = 1; k <= s.spillFolder / 0x10000 + 2; ++k)
                RunOnce(s, Fault::SpillWrite, k);
        if (::testing::Test::HasFailure()) return;  // one broken chain is enough to read
    }
}

TEST(ExtractFaults, EveryFaultInMemoryMode) { WalkEveryFault(false); }

TEST(ExtractFaults, EveryFaultInSpillMode) { WalkEveryFault(true); }

}  // namespace
