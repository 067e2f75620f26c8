// The binary interface: every slot keeps its word index on 32- and 64-bit
// builds (the exact 32-bit byte offsets are checked by static_asserts in
// ReaderInterface.h itself), the gaps around strings keep their byte
// distances, and the export fills the seven-word table.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include "ReaderCalls.h"
#include "veskrd/ReaderInterface.h"

namespace {

// A word is 4 bytes on 32-bit builds and 8 on 64-bit ones, so slot 11 sits at byte 44 or 88 while
// its index stays the same.
constexpr size_t W = sizeof(void *);

// Breaks the build, not the run, when a field moves; the message is pieced together from the
// arguments, as in "HostStream.open is word 11".
#define WORD(type, field, n) static_assert(offsetof(type, field) == (n) * W, #type "." #field " is word " #n)
WORD(HostStream, open, 11);
WORD(HostStream, read, 12);
WORD(HostStream, write, 13);
WORD(HostStream, seek, 14);
WORD(HostStream, tell, 15);
WORD(HostStream, close, 16);
WORD(HostStream, destroy, 18);
WORD(HostContext, createTempStream, 27);
WORD(HostContext, allocator, 40);
// The dotted path compiles only because the allocator is embedded in the context: its words follow
// on from word 40 with no pointer between.
WORD(HostContext, allocator.allocate, 41);
WORD(HostContext, allocator.release, 42);
// On 32-bit builds 149 * 4 = 596, the base subtracted in the lastError distance below.
WORD(HostContext, documentPath, 149);
WORD(OutputAllocator, allocate, 1);
WORD(EntryInfoRequest, outputAllocator, 1);
WORD(OpenOptionList, options, 1);
WORD(OpenOption, value, 1);
WORD(ReaderInterface, openArchive, 0);
WORD(ReaderInterface, closeArchive, 1);
WORD(ReaderInterface, getArchiveInfo, 2);
WORD(ReaderInterface, getEntryInfo, 3);
WORD(ReaderInterface, reservedOperation, 4);
WORD(ReaderInterface, extractEntry, 5);
WORD(ReaderInterface, end, 6);
static_assert(sizeof(ReaderInterface) == 7 * W, "ReaderInterface is seven words");
#undef WORD

// Strings and integers of the context sit at fixed byte distances from each other.
static_assert(offsetof(HostContext, lastError) - offsetof(HostContext, documentPath) == 8820 - 596, "lastError");
// A distance of 264 bytes on either word size; absolute offsets would shift, since the pointer
// slots ahead of these fields widen.
static_assert(offsetof(HostContext, password) - offsetof(HostContext, lastError) == 9084 - 8820, "password");
static_assert(offsetof(ArchiveInfo, entryCount) == 12, "entryCount");
static_assert(offsetof(EntryInfo, modifiedTimeHigh) - offsetof(EntryInfo, modifiedTimeLow) == 4, "time halves");
static_assert(RootEntryFlag == 0x40000u, "RootEntryFlag");

TEST(Interface, ExportFillsSixOperationsAndAZeroWord) {
    const veskhost::Plugin &loaded = vesktest::plugin();
    // RTLD_NOLOAD finds the library only if it is already loaded, so plugin() has to run first. A
    // successful call also takes a reference, which the dlclose at the end gives back.
    void *library = dlopen(loaded.path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    auto get = reinterpret_cast<GetContainerReaderInterfaceFn>(dlsym(library, VESKRD_EXPORT_NAME));
    ASSERT_NE(get, nullptr);

    ReaderInterface table;
    // With no byte zero beforehand, a null seventh word proves that the export wrote it.
    memset(&table, 0xAB, sizeof table);
    EXPECT_EQ(get(&table), &table);
    void *words[7];
    // Copying the bytes lets function pointers of different types be compared as plain words.
    memcpy(words, &table, sizeof words);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(words[i], nullptr) << "word " << i;
        // Compares each pair once, so no operation may fill two slots.
        for (int j = 0; j < i; ++j)
            EXPECT_NE(words[i], words[j]) << "words " << j << " and " << i;
    }
    EXPECT_EQ(words[6], nullptr);
    // The same operations each time, in the order the host relies on.
    EXPECT_EQ(table.openArchive, loaded.table().openArchive);
    EXPECT_EQ(table.closeArchive, loaded.table().closeArchive);
    EXPECT_EQ(table.getArchiveInfo, loaded.table().getArchiveInfo);
    EXPECT_EQ(table.getEntryInfo, loaded.table().getEntryInfo);
    EXPECT_EQ(table.extractEntry, loaded.table().extractEntry);
    dlclose(library);
}

TEST(Interface, ReservedOperationReturnsOkAndTouchesNothing) {
    uint8_t blocks[6][64];
    // A known pattern in each argument's block exposes a write through any of the six pointers.
    memset(blocks, 0x3C, sizeof blocks);
    EXPECT_EQ(vesktest::Table().reservedOperation(blocks[0], blocks[1], blocks[2], blocks[3], blocks[4], blocks[5]),
              StatusOk);
    for (auto &b : blocks)
        for (uint8_t v : b)
            ASSERT_EQ(v, 0x3C);
    EXPECT_EQ(vesktest::Table().reservedOperation(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), StatusOk);
}

TEST(Interface, OperationsAreTheOnesTheirSlotsName) {
    // An empty archive tells the operations apart by what they do.
    vesktest::RawOpen raw(vesktest::WrapHeader({}, {}));
    // RootEntryFlag gives the empty archive one entry, so index 1 below is the first out of range.
    ASSERT_NE(raw.open(RootEntryFlag), nullptr);
    ArchiveInfo info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(vesktest::Table().getArchiveInfo(raw.handle, &info, nullptr), StatusOk);
    EXPECT_EQ(info.entryCount, 1);
    EXPECT_EQ(vesktest::Table().getArchiveInfo(nullptr, &info, nullptr), StatusArchiveError);
    EntryInfo entry = vesktest::Untouched();
    EXPECT_EQ(vesktest::Table().getEntryInfo(raw.handle, 1, &entry, nullptr), StatusBadIndex);
    veskhost::MemorySink sink;
    EXPECT_EQ(vesktest::Table().extractEntry(raw.handle, 5, sink.hostStream(), nullptr, nullptr, nullptr),
              StatusBadIndex);
    raw.close();
    // Counted after close, when the handle's own memory must be back too.
    EXPECT_EQ(raw.liveBlocks(), 0u);
}

}  // namespace
