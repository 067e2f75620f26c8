// GetArchiveInfo and GetEntryInfo through the loaded reader: entry numbering
// with and without the synthetic root entry, which fields each kind of entry
// writes and which it leaves alone, and refused or missing arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeaderBytes.h"
#include "ReaderCalls.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::RawOpen;
using namespace vesktest::hand;
namespace hdr = vesktest::hdr;

// The two halves differ, 0x01D9A1B2 and 0xC3D4E5F6, so swapping them would be noticed. Adding 1 or
// 2 does not carry into the high half.
constexpr uint64_t kTime = 0x01D9A1B2C3D4E5F6ULL;

// An archive opened through the table, with an output allocator for names.
struct Catalogue {
    // A constructor cannot use ASSERT, which returns from the function, so a failed open is
    // reported but the test runs on.
    Catalogue(Bytes bytes, uint32_t flags) : raw(std::move(bytes)) {
        EXPECT_NE(raw.open(flags), nullptr) << "status " << raw.status;
    }
    // The record is filled with 0xCC first, so a count that was never written cannot pass for zero
    // or a small number.
    int32_t count() {
        ArchiveInfo info;
        memset(&info, 0xCC, sizeof info);
        EXPECT_EQ(vesktest::Table().getArchiveInfo(raw.handle, &info, nullptr), StatusOk);
        return info.entryCount;
    }
    // The record is reset to the untouched pattern before the call, so VESK_UNWRITTEN tells what
    // this call wrote. Values from an earlier call are lost when the same record is reused.
    int32_t entry(int32_t index, EntryInfo *info) {
        *info = vesktest::Untouched();
        return vesktest::Table().getEntryInfo(raw.handle, index, info, out.request());
    }
    RawOpen raw;
    // One allocator serves all entry calls of a Catalogue, so its recorded sizes and allocation
    // count cover everything asked through entry().
    veskhost::OutputBlocks out;
};

// Sizes 1, 2 and 3 and times one tick apart make the entries distinguishable, so a mixed-up index
// shows in more than the name.
Bytes ThreeFiles() {
    ArchiveBuilder b;
    b.AddSolid(Folder::Copy(), {File::Regular("a", "1", kTime), File::Regular("bb", "22", kTime + 1),
                                File::Regular("ccc", "333", kTime + 2)});
    return b.Build();
}

TEST(Catalogue, ThreeFilesWithoutRootEntry) {
    Catalogue c(ThreeFiles(), 0);
    EXPECT_EQ(c.count(), 3);
    const char *names[] = {"a", "bb", "ccc"};
    for (int32_t i = 0; i < 3; ++i) {
        EntryInfo e;
        ASSERT_EQ(c.entry(i, &e), StatusOk);
        EXPECT_STREQ(e.entryName, names[i]);
        EXPECT_EQ(e.entrySize, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(e.parentIndex, -1);
        // The host gets the time as two 32-bit words; the high word must be widened before the
        // shift, or its bits would be lost.
        EXPECT_EQ((uint64_t(e.modifiedTimeHigh) << 32) | e.modifiedTimeLow, kTime + i);
        EXPECT_TRUE(VESK_UNWRITTEN(e, entryKind)) << "a file has no kind written";
        EXPECT_TRUE(VESK_UNWRITTEN(e, rootWord));
        EXPECT_TRUE(VESK_UNWRITTEN(e, childCount));
        EXPECT_TRUE(VESK_UNWRITTEN(e, childIndexes));
    }
    EntryInfo e;
    // Index 3 is the first past the end. It still gets a parent index, whereas a negative index is
    // refused before anything is written.
    EXPECT_EQ(c.entry(3, &e), StatusBadIndex);
    EXPECT_EQ(e.parentIndex, -1) << "written before the range check";
    EXPECT_TRUE(VESK_UNWRITTEN(e, entryName));
    EXPECT_EQ(c.entry(-1, &e), StatusBadIndex);
    EXPECT_EQ(memcmp(&e, &vesktest::UntouchedPattern(), sizeof e), 0) << "a negative index writes nothing";
}

TEST(Catalogue, ThreeFilesUnderTheRootEntry) {
    Catalogue c(ThreeFiles(), RootEntryFlag);
    // The root entry takes index 0 and moves the files up by one, so "a" becomes entry 1 and the
    // valid range is 0 to 3.
    EXPECT_EQ(c.count(), 4);

    EntryInfo root;
    ASSERT_EQ(c.entry(0, &root), StatusOk);
    EXPECT_STREQ(root.entryName, "root/");
    ASSERT_FALSE(c.out.sizes().empty());
    // The name block is seven bytes, one more than the five characters of "root/" and a terminator
    // need. Changing how the reader sizes names breaks this check.
    EXPECT_EQ(c.out.sizes()[0], 7u);
    EXPECT_EQ(root.entryKind, EntryKindDirectory);
    EXPECT_EQ(root.rootWord, 0);
    EXPECT_EQ(root.parentIndex, -1);
    // Asserted rather than expected, because the next line reads three elements through
    // childIndexes.
    ASSERT_EQ(root.childCount, 3);
    EXPECT_EQ(std::vector<int32_t>(root.childIndexes, root.childIndexes + 3), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(VESK_UNWRITTEN(root, entrySize));
    EXPECT_TRUE(VESK_UNWRITTEN(root, modifiedTimeLow));
    EXPECT_TRUE(VESK_UNWRITTEN(root, modifiedTimeHigh));

    EntryInfo first;
    ASSERT_EQ(c.entry(1, &first), StatusOk);
    EXPECT_STREQ(first.entryName, "root/a");
    EXPECT_EQ(first.parentIndex, 0);
    EXPECT_EQ(first.entrySize, 1u);
    EntryInfo last;
    ASSERT_EQ(c.entry(3, &last), StatusOk);
    EXPECT_STREQ(last.entryName, "root/ccc");
    EXPECT_EQ(c.entry(4, &last), StatusBadIndex);
}

TEST(Catalogue, ArchiveWithoutFiles) {
    for (uint32_t flags : {0u, RootEntryFlag}) {
        Catalogue c(vesktest::WrapHeader({}, {}), flags);
        // Serves as both the entry count and the first index out of range: 1 with the root entry,
        // 0 without it.
        int32_t files = flags ? 1 : 0;
        EXPECT_EQ(c.count(), files);
        EntryInfo e;
        if (flags) {
            ASSERT_EQ(c.entry(0, &e), StatusOk);
            EXPECT_STREQ(e.entryName, "root/");
            EXPECT_EQ(e.childCount, 0);
            // With no children the pointer is left as it was, so a host must look at childCount
            // before following childIndexes.
            EXPECT_TRUE(VESK_UNWRITTEN(e, childIndexes));
        }
        EXPECT_EQ(c.entry(files, &e), StatusBadIndex) << "flags " << flags;
    }
}

TEST(Catalogue, DirectoriesEmptyFilesAndTimesWriteOnlyTheirFields) {
    ArchiveBuilder b;
    b.Add(File::Directory("d", kTime));
    b.Add(File::Empty("e"));
    b.Add(File::Regular("f", "data"));
    Catalogue c(b.Build(), 0);
    ASSERT_EQ(c.count(), 3);
    EntryInfo dir, empty, file;
    ASSERT_EQ(c.entry(0, &dir), StatusOk);
    ASSERT_EQ(c.entry(1, &empty), StatusOk);
    ASSERT_EQ(c.entry(2, &file), StatusOk);
    EXPECT_EQ(dir.entryKind, EntryKindDirectory);
    // A directory leaves the size unwritten, while the empty file below gets an explicit 0. A host
    // must therefore check the kind before it relies on the size.
    EXPECT_TRUE(VESK_UNWRITTEN(dir, entrySize));
    EXPECT_EQ(dir.modifiedTimeLow, static_cast<uint32_t>(kTime));
    EXPECT_EQ(dir.modifiedTimeHigh, static_cast<uint32_t>(kTime >> 32));
    EXPECT_TRUE(VESK_UNWRITTEN(empty, entryKind));
    EXPECT_EQ(empty.entrySize, 0u);
    EXPECT_TRUE(VESK_UNWRITTEN(file, entryKind));
    EXPECT_EQ(file.entrySize, 4u);
    for (const EntryInfo *e : {&empty, &file}) {
        EXPECT_TRUE(VESK_UNWRITTEN(*e, modifiedTimeLow)) << "no stored time";
        EXPECT_TRUE(VESK_UNWRITTEN(*e, modifiedTimeHigh));
    }
}

TEST(Catalogue, SizeOfFiveGibibytesReportsItsLowHalf) {
    // 0x140000000 is 5 * 2^30. Its low 32 bits are 0x40000000, so the entry reports 1 GiB and the
    // upper part is dropped.
    const uint64_t size = 0x140000000ULL;
    // Only the header declares the size and no such data is supplied, so opening and listing must
    // work from the declaration alone.
    Bytes header = Join({{hdr::kHeader}, CopyMainStreams({size}), {hdr::kFilesInfo, 1}, NameRecord({"big"}),
                         {hdr::kEnd, hdr::kEnd}});
    Catalogue c(vesktest::WrapHeader({}, header), 0);
    ASSERT_EQ(c.count(), 1);
    EntryInfo e;
    ASSERT_EQ(c.entry(0, &e), StatusOk);
    EXPECT_STREQ(e.entryName, "big");
    EXPECT_EQ(e.entrySize, 0x40000000u);
}

TEST(Catalogue, HeaderWithoutNamesLeavesEveryNameUnwritten) {
    ArchiveBuilder b;
    b.Add(File::Regular("x", "1"));
    b.Add(File::Directory("y"));
    // Has to be set before Build, which writes the header.
    b.header().names = false;
    Bytes bytes = b.Build();
    for (uint32_t flags : {0u, RootEntryFlag}) {
        Catalogue c(bytes, flags);
        // Starts at the first file, skipping the root entry. Asking for the root would allocate
        // its "root/" name and break the zero allocation count checked at the end of the loop.
        int32_t first = flags ? 1 : 0;
        ASSERT_EQ(c.count(), first + 2);
        for (int32_t i = first; i < first + 2; ++i) {
            EntryInfo e;
            ASSERT_EQ(c.entry(i, &e), StatusOk);
            EXPECT_TRUE(VESK_UNWRITTEN(e, entryName)) << "entry " << i << " flags " << flags;
            EXPECT_EQ(e.parentIndex, flags ? 0 : -1);
        }
        EXPECT_EQ(c.out.allocations(), 0u);
    }
}

// A file entry is refused at its name. The root makes two allocations, first the name and then the
// child list, so refusing the second leaves a record that is already partly filled.
TEST(Catalogue, RefusedOutputAllocationIsOutOfMemoryAfterTheParentIsWritten) {
    struct {
        const char *what;
        uint32_t flags;
        int32_t index;
        uint64_t refuse;  // which allocation of the call
        int32_t parent;
    } cases[] = {
        {"file name", 0, 0, 1, -1},
        {"prefixed file name", RootEntryFlag, 1, 1, 0},
        {"root name", RootEntryFlag, 0, 1, -1},
        {"root child list", RootEntryFlag, 0, 2, -1},
    };
    Bytes bytes = ThreeFiles();
    for (const auto &k : cases) {
        // A new Catalogue for each case starts with a fresh allocator, so the refused number
        // counts from this call's first allocation.
        Catalogue c(bytes, k.flags);
        c.out.failAllocation(k.refuse);
        EntryInfo e;
        EXPECT_EQ(c.entry(k.index, &e), StatusOutOfMemory) << k.what;
        // The parent index needs no allocation and is written first, so it is present even in a
        // failed call. A host must not take it as a sign of success.
        EXPECT_EQ(e.parentIndex, k.parent) << k.what;
        if (k.refuse == 2) {
            EXPECT_STREQ(e.entryName, "root/") << k.what << ": written before the refusal";
            EXPECT_TRUE(VESK_UNWRITTEN(e, childIndexes)) << k.what;
        } else {
            EXPECT_TRUE(VESK_UNWRITTEN(e, entryName)) << k.what;
        }
    }
}

TEST(Catalogue, GetArchiveInfoWritesTheCountAndNothingElse) {
    for (uint32_t flags : {0u, uint32_t(RootEntryFlag)}) {
        Catalogue c(ThreeFiles(), flags);
        ArchiveInfo info;
        memset(&info, 0xCC, sizeof info);
        ASSERT_EQ(vesktest::Table().getArchiveInfo(c.raw.handle, &info, nullptr), StatusOk);
        EXPECT_EQ(info.entryCount, flags != 0 ? 4 : 3);
        // The cast matters where char is signed: 0xCC would then read as -52 and never equal the
        // expected 204.
        for (char byte : info.hostBytes)
            EXPECT_EQ(static_cast<uint8_t>(byte), 0xCC);
    }
}

TEST(Catalogue, MissingArgumentsAreRefused) {
    Catalogue c(ThreeFiles(), 0);
    ArchiveInfo info;
    // Missing arguments give StatusArchiveError here, whereas getEntryInfo answers StatusBadIndex
    // for the same kind of mistake.
    EXPECT_EQ(vesktest::Table().getArchiveInfo(nullptr, &info, nullptr), StatusArchiveError);
    EXPECT_EQ(vesktest::Table().getArchiveInfo(c.raw.handle, nullptr, nullptr), StatusArchiveError);

    OutputAllocator noSlot{nullptr, nullptr};
    // The two requests fail at different depths: one has no allocator at all, the other points to
    // an allocator whose entries are null.
    EntryInfoRequest noAllocator{nullptr, nullptr, nullptr}, emptyAllocator{nullptr, &noSlot, nullptr};
    struct {
        const char *what;
        ArchiveHandle *handle;
        bool info;
        EntryInfoRequest *request;
    } cases[] = {
        {"null handle", nullptr, true, c.out.request()},
        {"null info", c.raw.handle, false, c.out.request()},
        {"null request", c.raw.handle, true, nullptr},
        {"request without allocator", c.raw.handle, true, &noAllocator},
        {"allocator without its slot", c.raw.handle, true, &emptyAllocator},
    };
    for (const auto &k : cases) {
        EntryInfo e = vesktest::Untouched();
        // Index 0 exists in this archive, so the refusal comes from the missing argument and not
        // from the index.
        EXPECT_EQ(vesktest::Table().getEntryInfo(k.handle, 0, k.info ? &e : nullptr, k.request), StatusBadIndex)
            << k.what;
        // A refused call must leave the whole record alone, including the parent index that an
        // index past the end does get. In the null info case the record is not passed, so there
        // the comparison holds by itself.
        EXPECT_EQ(memcmp(&e, &vesktest::UntouchedPattern(), sizeof e), 0) << k.what;
    }
}

}  // namespace
