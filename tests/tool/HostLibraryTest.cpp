// HostLibraryTest.cpp -- the parts of libveskhost the reader relies on and the
// suites cannot see through it: the allocator's rules, positions above 4 GiB,
// volume boundaries, temporary streams that read back what was appended.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Cpus.h"
#include "Host.h"
#include "Streams.h"
#include "TestBytes.h"
#include "TestHost.h"
#include "ToolRunner.h"

namespace {

using veskhost::Allocator;
using veskhost::Slot;
using vesktest::Bytes;

// Exercises the allocator, the file and volume input streams and the temporary streams directly,
// without an archive in between. Streams are driven through function pointers that take the stream
// itself as first argument: open, seek and write report success as non-zero, read gives a byte
// count and tell a position. Temporary streams come from a factory inside the Host, whose counters
// and records the tests compare with what they asked for. The last test also changes TMPDIR for
// the whole process and puts the old value back at its end.
TEST(HostLibrary, AllocatorKeepsTheRulesTheReaderCountsOn) {
    Allocator a;
    // Both sizes have the top bit of a 32-bit count set and get null, but a refused request still
    // counts for largestRequest(), which is why 0xFFFFFFFF is expected there below.
    EXPECT_EQ(a.allocate(0x80000000u), nullptr);
    EXPECT_EQ(a.allocate(0xFFFFFFFFu), nullptr);
    // A request for zero bytes yields a block of its own that has to be released like any other;
    // the two are the live blocks counted after the release of null, which changes nothing.
    void *zero1 = a.allocate(0), *zero2 = a.allocate(0);
    ASSERT_NE(zero1, nullptr);
    EXPECT_NE(zero1, zero2);
    a.release(nullptr);
    EXPECT_EQ(a.liveBlocks(), 2u);
    EXPECT_EQ(a.largestRequest(), 0xFFFFFFFFu);
    a.release(zero1);
    a.release(zero2);
    auto *block = static_cast<uint8_t *>(a.allocate(64));
    std::memset(block, 0, 64);
    a.release(block + 32);  // not a block of ours: counted, not passed to free
    EXPECT_EQ(a.badReleases(), 1u);
    a.release(block);

    // The budget bounds the bytes live at one time. With 60 held, 41 more would make 101 and is
    // refused, while 40 reaches exactly 100 and is granted.
    a.setBudget(100);
    void *b = a.allocate(60);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(a.allocate(41), nullptr);
    void *c = a.allocate(40);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(a.liveBytes(), 100u);
    a.release(b);
    a.release(c);
    a.setBudget(Allocator::NoBudget);

    // failRequest() counts from the reset, so the second request from here fails. It fails once,
    // the third succeeds, and the failed one is still part of the count of 3.
    a.resetRequestCount();
    a.failRequest(2);
    void *first = a.allocate(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(a.allocate(1), nullptr);
    void *third = a.allocate(1);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(a.requestCount(), 3u);
    a.release(first);
    a.release(third);
    EXPECT_EQ(a.liveBlocks(), 0u);
    EXPECT_EQ(a.liveBytes(), 0u);
}

// Allocators drawing on one pool's budget from several threads: whatever
// they hold in grants, the blocks live at any moment never pass the
// budget, a request that only just fits is still granted, a refusal
// counts in both, and every grant goes back when the sharers go.
TEST(Threads, AllocatorsSharingABudgetNeverPassItTogether) {
    constexpr uint64_t kBudget = 8u << 20;
    Allocator pool;
    pool.setBudget(kBudget);
    {
        Allocator a, b;
        a.shareBudgetWith(&pool);
        b.shareBudgetWith(&pool);
        void *x = a.allocate(5u << 20);
        ASSERT_NE(x, nullptr);
        void *y = b.allocate((3u << 20) - 64);  // all that is left but 64 bytes, less than a grant
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(a.allocate(65), nullptr);
        EXPECT_EQ(a.budgetRefusals(), 1u);
        EXPECT_EQ(pool.budgetRefusals(), 1u);
        void *z = a.allocate(64);
        EXPECT_NE(z, nullptr);
        EXPECT_EQ(pool.allocate(1), nullptr);
        a.release(x);
        a.release(z);
        b.release(y);
    }
    void *all = pool.allocate(static_cast<uint32_t>(kBudget));
    EXPECT_NE(all, nullptr);  // the sharers' grants came back
    pool.release(all);

    std::atomic<uint64_t> live{0}, most{0};
    std::atomic<uint64_t> granted{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Allocator mine;
            mine.shareBudgetWith(&pool);
            std::vector<std::pair<void *, uint32_t>> held;
            uint32_t seed = 77 + t;
            for (int k = 0; k < 4000; ++k) {
                seed = seed * 1103515245u + 12345u;
                if (held.size() > 12 || (!held.empty() && (seed >> 28) < 6)) {
                    live.fetch_sub(held.back().second);
                    mine.release(held.back().first);
                    held.pop_back();
                    continue;
                }
                const uint32_t size = (seed >> 8) % (1u << 20);
                void *p = mine.allocate(size);
                if (p == nullptr)
                    continue;
                granted.fetch_add(1);
                const uint64_t now = live.fetch_add(size) + size;
                uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                held.emplace_back(p, size);
            }
            for (auto &h : held) {
                live.fetch_sub(h.second);
                mine.release(h.first);
            }
            EXPECT_EQ(mine.liveBlocks(), 0u);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_LE(most.load(), kBudget);
    EXPECT_GT(granted.load(), 1000u);      // the threads did allocate, budget or not
    EXPECT_GT(pool.budgetRefusals(), 1u);  // the budget was met on the way
    all = pool.allocate(static_cast<uint32_t>(kBudget));
    EXPECT_NE(all, nullptr);
    pool.release(all);
}

TEST(HostLibrary, FileInputSeeksBeyondFourGibibytes) {
    vesktest::TempDir dir;
    std::string path = dir / "sparse";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // That is 5368709127; a position cut to 32 bits would come out as 1073741831 instead.
    const int64_t far = (int64_t{5} << 30) + 7;  // 5 GiB and a bit
    // Six bytes are written and everything before them stays a hole, so the file needs next to no
    // disk space.
    if (::pwrite(fd, "marker", 6, far) != 6) {
        ::close(fd);
        GTEST_SKIP() << "the file system takes no sparse file of 5 GiB here";
    }
    ::close(fd);
    veskhost::FileInputStream in(path);
    std::string why;
    ASSERT_TRUE(in.openFile(&why)) << why;
    EXPECT_EQ(in.size(), static_cast<uint64_t>(far + 6));
    HostStream *s = in.hostStream();
    // Origin 2 counts from the end: the size is far + 6, so -6 lands on the first byte of the
    // marker.
    ASSERT_NE(s->seek(s, -6, 2), 0);
    EXPECT_EQ(s->tell(s), far);
    char buffer[8] = {};
    // Eight bytes are asked for and six are left, so the read comes back short. The zeroed buffer
    // supplies the terminator for the string comparison.
    EXPECT_EQ(s->read(s, buffer, 8), 6);
    EXPECT_STREQ(buffer, "marker");
    // Cut to 32 bits this position would be 1.
    ASSERT_NE(s->seek(s, (int64_t{1} << 32) + 1, 0), 0);
    EXPECT_EQ(s->tell(s), (int64_t{1} << 32) + 1);
    EXPECT_EQ(s->seek(s, -1, 0), 0);
}

TEST(HostLibrary, VolumesReadAcrossTheirBoundaries) {
    vesktest::TempDir dir;
    std::vector<std::string> paths;
    std::string all;
    // The volumes start at offsets 0, 2, 2 and 7 of 8 bytes in total. The empty second one makes a
    // read that leaves "ab" step over a volume without data.
    for (const char *part : {"ab", "", "cdefg", "h"}) {
        paths.push_back(dir / ("v." + std::to_string(paths.size() + 1)));
        vesktest::writeFile(paths.back(), std::vector<uint8_t>(part, part + std::strlen(part)));
        all += part;
    }
    veskhost::ConcatInputStream in(paths);
    std::string why;
    ASSERT_TRUE(in.openFiles(&why)) << why;
    HostStream *s = in.hostStream();
    // The start runs up to the end itself, where a read must give 0 bytes, and the count goes past
    // the whole length. Start 1 with count 4 has to join "b" and "cde" from two volumes.
    for (int64_t start = 0; start <= static_cast<int64_t>(all.size()); ++start)
        for (int32_t count = 0; count <= 9; ++count) {
            char buffer[16] = {};
            ASSERT_NE(s->seek(s, start, 0), 0);
            int32_t n = s->read(s, buffer, count);
            // substr() clips at the end and accepts a start equal to the size, so it yields the
            // short or empty result the stream should give.
            std::string want = all.substr(static_cast<size_t>(start), static_cast<size_t>(count));
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), want) << start << "+" << count;
            EXPECT_EQ(s->tell(s), start + n);
        }
}

TEST(HostLibrary, TemporaryStreamsReadBackWhatWasAppended) {
    veskhost::Host host;
    host.tempStreams().recordStreams(true);
    HostContext *ctx = host.context();
    for (const char *mode : {"a+b", "a+"}) {
        HostStream *t = ctx->createTempStream(ctx, 0, mode);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->open(t), 0);
        EXPECT_NE(t->write(t, "hello ", 6), 0);
        // An empty write succeeds and is recorded too, as the 0 between 6 and 5 in the amounts
        // below.
        EXPECT_NE(t->write(t, "", 0), 0);
        ASSERT_NE(t->seek(t, 1, 0), 0);
        char buffer[16] = {};
        EXPECT_EQ(t->read(t, buffer, 3), 3);
        EXPECT_STREQ(buffer, "ell");
        EXPECT_NE(t->write(t, "world", 5), 0);  // appends, wherever the position was
        ASSERT_NE(t->seek(t, 0, 2), 0);
        EXPECT_EQ(t->tell(t), 11);
        ASSERT_NE(t->seek(t, 6, 0), 0);
        EXPECT_EQ(t->read(t, buffer, 16), 5);
        EXPECT_EQ(std::string(buffer, 5), "world");
        EXPECT_EQ(host.tempStreams().lastStream()->amounts(Slot::Write), (std::vector<int64_t>{6, 0, 5}));
        t->close(t);
        t->destroy(t);
    }
    EXPECT_EQ(host.tempStreams().created(), 2u);
    EXPECT_EQ(host.tempStreams().destroyed(), 2u);
    EXPECT_EQ(host.tempStreams().modes(), (std::vector<std::string>{"a+b", "a+"}));

    host.tempStreams().setBehaviour(veskhost::TempStreamFactory::Behaviour::ReturnNull);
    EXPECT_EQ(ctx->createTempStream(ctx, 0, "a+b"), nullptr);
    // The 2 picks the second write: the first still succeeds and the next one reports failure.
    host.tempStreams().setBehaviour(veskhost::TempStreamFactory::Behaviour::FailWrite, 2);
    HostStream *t = ctx->createTempStream(ctx, 0, "a+b");
    ASSERT_NE(t->open(t), 0);
    EXPECT_NE(t->write(t, "a", 1), 0);
    EXPECT_EQ(t->write(t, "b", 1), 0);
    t->destroy(t);
    // Two requests in the loop, one answered with null and one whose write fails make 4; the null
    // one created nothing, hence 3 below.
    EXPECT_EQ(host.tempStreams().requests(), 4u);
    EXPECT_EQ(host.tempStreams().created(), 3u);
}

TEST(HostLibrary, TemporaryStreamsLiveUnnamedInTmpdirAndReportWritesAndFailures) {
    vesktest::TempDir dir;
    const char *saved = std::getenv("TMPDIR");
    // The text is copied because setenv() may invalidate the pointer from getenv(). The pointer
    // itself is then used just to tell an unset variable from an empty one.
    std::string savedValue = saved ? saved : "";
    veskhost::Host host;
    std::vector<uint64_t> seen;
    host.tempStreams().setWriteObserver([&seen](uint64_t n) { seen.push_back(n); });
    HostContext *ctx = host.context();

    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    // Creating the stream succeeds although the directory does not exist; the failure appears at
    // open(), and the factory keeps its errno value.
    HostStream *t = ctx->createTempStream(ctx, 0, "a+b");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->open(t), 0);
    EXPECT_EQ(host.tempStreams().lastFailure(), ENOENT);
    t->destroy(t);

    ::setenv("TMPDIR", dir.path().c_str(), 1);
    t = ctx->createTempStream(ctx, 0, "a+b");
    ASSERT_NE(t->open(t), 0);
    EXPECT_NE(t->write(t, "twelve bytes", 12), 0);
    EXPECT_NE(t->write(t, "", 0), 0);
    EXPECT_NE(t->write(t, "!", 1), 0);
    EXPECT_EQ(vesktool::listTree(dir.path()), std::vector<std::string>{});  // no name in the directory
    t->close(t);
    t->destroy(t);
    // The observer gets the size of each write, not a running total, and the empty write is not
    // reported.
    EXPECT_EQ(seen, (std::vector<uint64_t>{12, 1}));
    if (saved)
        ::setenv("TMPDIR", savedValue.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// A sink that writes on a thread of its own gives the file exactly the bytes
// it was given, whatever the sizes of the writes against its blocks; a
// file that refuses them (here /dev/full) refuses every write from then on,
// and finish tells the error.
TEST(HostLibrary, FileSinkWritingBehindGivesTheBytesInOrderAndKeepsTheFirstError) {
    vesktest::TempDir dir;
    const Bytes data = vesktest::RandomBytes(70000, 5);
    constexpr size_t kBlock = 4096;
    const size_t sizes[] = {0, 1, kBlock - 1, 1, kBlock, kBlock + 1, 3 * kBlock + 5, 7, 20000};
    for (unsigned blocks : {2u, 3u}) {
        std::string path = dir / ("out" + std::to_string(blocks));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        veskhost::FileSink sink(fd, true);
        ASSERT_TRUE(sink.writeBehind(kBlock, blocks));
        HostStream *s = sink.hostStream();
        ASSERT_NE(s->open(s), 0);
        size_t at = 0;
        for (size_t n : sizes) {
            ASSERT_NE(s->write(s, data.data() + at, static_cast<int32_t>(n)), 0);
            at += n;
        }
        s->close(s);
        EXPECT_TRUE(sink.finish());
        EXPECT_EQ(sink.error(), 0);
        EXPECT_EQ(sink.bytesWritten(), at);
        EXPECT_EQ(vesktest::readFile(path), Bytes(data.begin(), data.begin() + static_cast<long>(at)));
    }

    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full here";
    veskhost::FileSink sink(full, true);
    ASSERT_TRUE(sink.writeBehind(kBlock, 2));
    HostStream *s = sink.hostStream();
    ASSERT_NE(s->open(s), 0);
    int refusedAt = -1;
    for (int k = 0; k < 64 && refusedAt < 0; ++k)
        if (s->write(s, data.data(), static_cast<int32_t>(kBlock)) == 0)
            refusedAt = k;
    EXPECT_GE(refusedAt, 1);  // the first block is taken before the thread meets the error
    EXPECT_EQ(s->write(s, data.data(), 1), 0);
    EXPECT_FALSE(sink.finish());
    EXPECT_EQ(sink.error(), ENOSPC);
    EXPECT_EQ(sink.bytesWritten(), 0u);
}

// The default thread count follows what the process may use: the affinity
// mask, and the CPU quota of its control group and the groups above it
// (cgroup v2 and v1), rounded up, never below 1.
TEST(HostLibrary, UsableCpusFollowTheAffinityMaskAndTheCgroupQuota) {
    vesktest::TempDir root;
    auto put = [&](const std::string &relative, const std::string &text) {
        std::string path = root.path();
        for (size_t at = 1; (at = relative.find('/', at)) != std::string::npos; ++at)
            ::mkdir((path + relative.substr(0, at)).c_str(), 0755);
        std::ofstream(path + relative) << text << "\n";
    };
    put("/a/b/cpu.max", "150000 100000");
    put("/a/cpu.max", "max 100000");
    put("/c/cpu.max", "max 100000");
    put("/cpu,cpuacct/g/cpu.cfs_quota_us", "300000");
    put("/cpu,cpuacct/g/cpu.cfs_period_us", "100000");
    put("/cpu,cpuacct/g/h/cpu.cfs_quota_us", "-1");
    put("/cpu,cpuacct/g/h/cpu.cfs_period_us", "100000");
    put("/d/cpu.max", "50000 100000");
    put("/d/e/cpu.max", "400000 100000");
    const struct {
        const char *cgroup;
        unsigned quota;
    } cases[] = {
        {"0::/a/b\n", 2},                       // 1.5 CPUs count as 2
        {"0::/c\n", 0},                         // "max": no limit
        {"0::/nowhere\n", 0},                   // no such group
        {"4:cpu,cpuacct:/g\n1:name=systemd:/\n", 3},
        {"4:cpu,cpuacct:/g/h\n", 3},            // the parent's quota holds
        {"0::/d/e\n", 1},                       // the tightest on the way up
        {"4:memory:/g\n", 0},                   // no CPU controller
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cgroup);
        EXPECT_EQ(veskhost::cgroupCpuQuota(c.cgroup, root.path()), c.quota);
    }

    // One processor in the mask: one thread (the mask is the calling
    // thread's, so a thread of its own takes it).
    unsigned seen = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t all;
        ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        seen = veskhost::usableCpus();
    }).join();
    EXPECT_EQ(seen, 1u);
    EXPECT_GE(veskhost::usableCpus(), 1u);
}

}  // namespace
