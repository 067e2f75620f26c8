// The database model: derived indexes (file to folder, folder to first file
// and packed streams), folder sizes, release of a record in any state, and
// the host services under it: the allocation size rule, ByteBuffer and the
// translation of internal results.
#include <gtest/gtest.h>
#include <string.h>

#include "ParserFixture.h"

using namespace veskrd;

namespace {

// Builds small archive records by hand and checks what the database functions derive from them,
// what they refuse, and what they leave allocated. Make fills the fixture's db through the host
// allocator, so a test follows the order Make, BuildDatabaseIndexes, reads, FreeDatabase, and the
// allocator's counters can then show a leak or a bad release. Tests of a single size query set up
// records on the stack instead. The AllocationSize tests need no record and work on the size rule
// alone or on hosts of their own.
class Database : public vesktest::ParserTest {
protected:
    // Folders with these substream counts, one packed stream each, and files
    // from a pattern: 'S' a file with a stream, 'E' one without.
    void Make(const std::vector<uint32_t> &substreams, const std::string &files) {
        HostContext *c = host.context();
        db.folderCount = static_cast<uint32_t>(substreams.size());
        db.folders = HostAllocateArray<Folder>(c, db.folderCount);
        for (uint32_t f = 0; f < db.folderCount; ++f) {
            InitFolder(&db.folders[f]);
            db.folders[f].substreamCount = substreams[f];
            db.folders[f].packedStreamCount = 1;
        }
        // Has to equal the sum of the folders' packedStreamCount. A test that changes one folder's
        // count must replace packSizes as well.
        db.packStreamCount = db.folderCount;
        db.packSizes = HostAllocateArray<uint64_t>(c, db.packStreamCount);
        for (uint32_t k = 0; k < db.packStreamCount; ++k)
            db.packSizes[k] = 100;
        db.fileCount = static_cast<uint32_t>(files.size());
        db.files = HostAllocateArray<FileEntry>(c, db.fileCount);
        for (uint32_t i = 0; i < db.fileCount; ++i) {
            InitFileEntry(&db.files[i]);
            // Nothing here matches the number of 'S' files to the substream counts, which lets the
            // error cases pass in records that disagree.
            db.files[i].hasStream = files[i] == 'S' ? 1 : 0;
        }
    }
};

constexpr uint32_t N = kNoFolder;

struct IndexCase {
    const char *what;
    std::vector<uint32_t> substreams;
    std::string files;
    int32_t result;
    std::vector<uint32_t> fileFolder;
    std::vector<uint32_t> folderFirstFile;  // of the folders that files reach
};

// In "two folders", files 0 and 1 use up folder 0's two substreams, the empty file 2 falls between
// folders and gets N, and file 3 opens folder 1, so the first files are 0 and 3. A folder without
// substreams gets the index of the next file with a stream, the same as the folder after it.
const IndexCase kIndexCases[] = {
    {"no folders, only empty entries", {}, "EEE", 0, {N, N, N}, {}},
    {"empty file between two files of a folder", {2}, "SES", 0, {0, 0, 0}, {0}},
    {"empty file after a folder's last file", {1}, "SE", 0, {0, N}, {0}},
    {"empty file first", {1}, "ES", 0, {N, 0}, {1}},
    {"folder without substreams is passed over", {0, 1}, "S", 0, {1}, {0, 0}},
    {"two folders", {2, 1}, "SSES", 0, {0, 0, N, 1}, {0, 3}},
    {"more stream files than substreams", {1}, "SS", StatusArchiveError, {}, {}},
    {"stream file without any folder", {}, "ES", StatusArchiveError, {}, {}},
};

TEST_F(Database, IndexesMapFilesToFoldersInOrder) {
    for (const IndexCase &k : kIndexCases) {
        Make(k.substreams, k.files);
        ASSERT_EQ(BuildDatabaseIndexes(host.context(), &db), k.result) << k.what;
        if (k.result == 0) {
            ASSERT_NE(db.fileFolder, nullptr) << k.what;
            ASSERT_NE(db.folderFirstFile, nullptr) << k.what << ": zero-length arrays are allocated too";
            EXPECT_EQ(Items(db.fileFolder, db.fileCount), k.fileFolder) << k.what;
            EXPECT_EQ(Items(db.folderFirstFile, k.folderFirstFile.size()), k.folderFirstFile) << k.what;
        }
        // Runs after refused builds too, since the next Make overwrites the array pointers without
        // releasing them.
        FreeDatabase(host.context(), &db);
    }
}

TEST_F(Database, PackedStreamIndexesAreRunningSums) {
    Make({1, 1, 1}, "SSS");
    db.folders[1].packedStreamCount = 2;
    // Make took three sizes, but the counts are now 1 + 2 + 1 = 4. The old array is released
    // before its pointer is replaced, or it would leak.
    HostRelease(host.context(), db.packSizes);
    db.packStreamCount = 4;
    db.packSizes = HostAllocateArray<uint64_t>(host.context(), 4);
    const uint64_t sizes[] = {10, 20, 30, 40};
    memcpy(db.packSizes, sizes, sizeof sizes);
    db.dataStartOffset = 32;
    ASSERT_EQ(BuildDatabaseIndexes(host.context(), &db), 0);
    EXPECT_EQ(Items(db.folderFirstPackStream, 3), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(Items(db.packStreamOffsets, 4), (std::vector<uint64_t>{0, 10, 30, 60}));
    // Folder 1 starts at packed stream 1, so its second stream is number 2, at offset 10 + 20 = 30
    // past the data start. Folder 2 starts at stream 3, at offset 60.
    EXPECT_EQ(GetPackStreamPosition(&db, 1, 1), 32u + 30u);
    EXPECT_EQ(GetPackStreamPosition(&db, 2, 0), 32u + 60u);
    uint64_t packed = 0;
    ASSERT_EQ(GetFolderPackedSize(&db, 1, &packed), 0);
    EXPECT_EQ(packed, 50u);
}

TEST_F(Database, RefusedIndexAllocationLeavesWhatWasTakenToFreeDatabase) {
    for (uint64_t k = 1; k <= 4; ++k) {
        Make({2}, "SS");
        // Leaves Make's own requests out of the count, so that k numbers the requests of
        // BuildDatabaseIndexes.
        host.allocator().resetRequestCount();
        host.allocator().failRequest(k);
        EXPECT_EQ(BuildDatabaseIndexes(host.context(), &db), StatusOutOfMemory) << "request " << k;
        // Lifts the refusal before the next round, whose Make needs its arrays.
        host.allocator().failRequest(0);
        FreeDatabase(host.context(), &db);
        EXPECT_EQ(host.allocator().liveBlocks(), 0u) << "request " << k;
    }
}

TEST_F(Database, PackedSizeThatWrapsIsRefusedWithoutWritingTheResult) {
    // The sum of these two is 2^64, which would wrap to 0 in 64 bits.
    uint64_t sizes[] = {UINT64_MAX, 1};
    uint32_t first[] = {0};
    Folder folder;
    InitFolder(&folder);
    folder.packedStreamCount = 2;
    // Borrows arrays from the stack, so this record must not be given to FreeDatabase.
    ArchiveDatabase d;
    InitDatabase(&d);
    d.packStreamCount = 2;
    d.packSizes = sizes;
    d.folderCount = 1;
    d.folders = &folder;
    d.folderFirstPackStream = first;
    uint64_t out = 77;
    EXPECT_EQ(GetFolderPackedSize(&d, 0, &out), StatusDataError);
    EXPECT_EQ(out, 77u);
}

// Outputs 0, 1 and 2 have sizes 11, 22 and 33. With pairs {1, 0} and {2, 2}, outputs 0 and 2 are
// bound and output 1 gives 22. With {1, 0} alone, outputs 1 and 2 are free and the higher gives
// 33.
TEST_F(Database, UnpackSizeIsTheHighestUnboundOutput) {
    struct {
        const char *what;
        uint32_t coders;
        std::vector<BindPair> pairs;  // {inIndex, outIndex}
        uint64_t size;
    } cases[] = {
        {"no coders", 0, {}, 0},
        {"one coder", 1, {}, 11},
        {"the only output is bound", 1, {{0, 0}}, 0},
        {"three coders, two bind pairs", 3, {{1, 0}, {2, 2}}, 22},
        {"two outputs unbound: the higher one", 3, {{1, 0}}, 33},
        {"every output bound", 3, {{1, 0}, {2, 1}, {0, 2}}, 0},
    };
    for (auto &k : cases) {
        std::vector<Coder> coders(k.coders);
        for (Coder &c : coders) {
            InitCoder(&c);
            // One output per coder makes the output index equal to the coder index.
            c.inStreamCount = c.outStreamCount = 1;
        }
        uint64_t unpackSizes[] = {11, 22, 33};
        Folder folder;
        InitFolder(&folder);
        folder.coderCount = k.coders;
        folder.coders = coders.data();
        folder.bindPairCount = static_cast<uint32_t>(k.pairs.size());
        folder.bindPairs = k.pairs.data();
        folder.unpackSizes = unpackSizes;
        EXPECT_EQ(GetFolderUnpackSize(&folder), k.size) << k.what;
    }
}

TEST_F(Database, FreeDatabaseOnAFreshRecordReleasesOnlyNulls) {
    ArchiveDatabase fresh;
    // The non-zero fill shows up any byte that InitDatabase leaves unset, because the comparison
    // below covers the whole record, padding included.
    memset(&fresh, 0x5C, sizeof fresh);
    InitDatabase(&fresh);
    FreeDatabase(host.context(), &fresh);
    ArchiveDatabase zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&fresh, &zero, sizeof zero), 0);
    EXPECT_EQ(host.allocator().requestCount(), 0u);
    EXPECT_EQ(host.allocator().badReleases(), 0u);
}

// For 4-byte elements the last count that fits is 0x1FFFFFFF, giving 0x7FFFFFFC. One more gives
// 0x80000000, which is also the answer when a sum passes 0x7FFFFFFF.
TEST(AllocationSize, OversizedProductsBecomeTheRefusedSize) {
    struct {
        int32_t count;
        uint32_t element;
        uint32_t size;
    } cases[] = {
        {0, 8, 0},
        {0x1FFFFFFF, 4, 0x7FFFFFFCu},
        {0x20000000, 4, 0x80000000u},
        {0x7FFFFFFF, 1, 0x7FFFFFFFu},
        {0x40000000, 2, 0x80000000u},
        {INT32_MIN, 1, 0x80000000u},
        {-1, 4, 0xFFFFFFFCu},  // in range but negative: a huge request the host refuses
    };
    for (const auto &k : cases)
        EXPECT_EQ(AllocationSize(k.count, k.element), k.size) << k.count << " x " << k.element;
    EXPECT_EQ(AllocationSizeSum(5, 1), 6u);
    EXPECT_EQ(AllocationSizeSum(0x7FFFFFFE, 1), 0x7FFFFFFFu);
    EXPECT_EQ(AllocationSizeSum(0x7FFFFFFF, 1), 0x80000000u);
}

TEST(AllocationSize, ArraysAskTheHostForTheRuledSize) {
    veskhost::Host host;
    host.allocator().setBudget(1 << 20);  // so the large request that reaches the host is refused there
    EXPECT_EQ(HostAllocateArray<uint32_t>(host.context(), 0x20000000), nullptr);
    EXPECT_EQ(host.allocator().largestRequest(), 0x80000000u);
    // A second host is needed because the first one's largest request already stands at 0x80000000
    // and would hide the smaller one.
    veskhost::Host other;
    other.allocator().setBudget(1 << 20);
    EXPECT_EQ(HostAllocateArray<uint32_t>(other.context(), 0x1FFFFFFF), nullptr);
    EXPECT_EQ(other.allocator().largestRequest(), 0x7FFFFFFCu);
    EXPECT_EQ(other.allocator().requestCount(), 1u);
}

TEST_F(Database, ByteBufferOfSizeZeroMakesNoHostCall) {
    ByteBuffer b;
    InitByteBuffer(&b);
    // Success comes with null data here, so callers must judge by the return value and not by the
    // pointer.
    ASSERT_TRUE(AllocByteBuffer(host.context(), &b, 0));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(host.allocator().requestCount(), 0u);
    FreeByteBuffer(host.context(), &b);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(host.allocator().badReleases(), 0u);
}

TEST_F(Database, RefusedByteBufferKeepsItsLengthAndHasNoData) {
    ByteBuffer b;
    InitByteBuffer(&b);
    // Refuses the first request only. The second AllocByteBuffer below is request 2 and goes
    // through, with no free or init needed in between.
    host.allocator().failRequest(1);
    EXPECT_FALSE(AllocByteBuffer(host.context(), &b, 16));
    // The length is set even though the allocation failed, so a non-zero length does not prove
    // that there is data.
    EXPECT_EQ(b.length, 16u);
    EXPECT_EQ(b.data, nullptr);
    ASSERT_TRUE(AllocByteBuffer(host.context(), &b, 16));
    EXPECT_NE(b.data, nullptr);
    FreeByteBuffer(host.context(), &b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
}

}  // namespace
