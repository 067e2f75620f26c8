// HandleStateTest.cpp -- what an open archive keeps in its handle, read
// directly: the fields a fresh open sets, flags and root entry, the password
// candidates taken from the options or the context and the one kept once a
// folder or the header decoded, the table of file offsets, the sequential
// extraction state, and close and GetArchiveInfo on a handle without a
// context.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EncryptedArchive.h"
#include "ExtractHelpers.h"
#include "PeBuilder.h"
#include "ReaderCalls.h"
#include "archive/ArchiveDatabase.h"
#include "interface/ArchiveHandle.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::RawOpen;

// Four entries: a file in a folder of its own, a directory, and two files
// of one solid folder.
Bytes SmallArchive() {
    ArchiveBuilder b;
    b.Add(File::Regular("a.txt", "alpha", 0x01D9A1B2C3D4E5F6ULL));
    b.Add(File::Directory("dir"));
    b.AddSolid(Folder::Copy(), {File::Regular("dir/b", "bravo"), File::Regular("dir/c", "charlie")});
    return b.Build();
}

// An archive opened with the given options.
struct OptionsOpened {
    OptionsOpened(const Bytes &bytes, std::vector<std::pair<int32_t, const char *>> options)
        : input(bytes), archive(vesktest::plugin(), host.context()) {
        status = archive.openWithOptions(input.hostStream(), options);
    }
    veskhost::Host host;
    veskhost::MemoryInputStream input;
    veskhost::Archive archive;
    int32_t status;
};

TEST(HandleState, FreshHandleAfterAPlainOpen) {
    Bytes bytes = SmallArchive();
    RawOpen raw(bytes);
    ArchiveHandle *h = raw.open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hostContext, raw.host.context());
    EXPECT_EQ(h->originalInput, raw.input.hostStream());
    EXPECT_EQ(h->currentInput, raw.input.hostStream());
    EXPECT_EQ(h->sfxStream, nullptr);
    EXPECT_EQ(h->inputSize, bytes.size());
    EXPECT_EQ(h->database->fileCount, 4u);
    EXPECT_EQ(h->rootEntry, 0);
    EXPECT_EQ(h->cache.folder, -1);
    EXPECT_EQ(h->cache.buffer, nullptr);
    EXPECT_EQ(h->cache.spillMode, 0);
    EXPECT_EQ(h->cache.spillStream, nullptr);
    EXPECT_EQ(h->recordedEntryCount, 0);
    EXPECT_EQ(h->passwords.count, 0);
    EXPECT_EQ(h->passwords.current, 0);
}

TEST(HandleState, FlagsAreKeptAndTheRootEntryFollowsTheRootBit) {
    struct {
        uint32_t flags;
        int32_t rootEntry;
    } cases[] = {{0, 0}, {RootEntryFlag, 1}, {RootEntryFlag | 0x80000001u, 1}, {~RootEntryFlag, 0}};
    Bytes bytes = SmallArchive();
    for (const auto &k : cases) {
        RawOpen raw(bytes);
        ArchiveHandle *h = raw.open(k.flags);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->openFlags, k.flags);
        EXPECT_EQ(h->rootEntry, k.rootEntry) << std::hex << k.flags;
    }
}

struct Option {
    int32_t type;
    const char *value;
};

struct CandidateCase {
    const char *what;
    bool list;                                 // pass an option list at all
    std::vector<std::optional<Option>> options;  // nullopt: a null option pointer
    const char *contextPassword;
    std::vector<Bytes> candidates;
};

const CandidateCase kCandidateCases[] = {
    {"null option, type 1 and type 2",
     true,
     {std::nullopt, Option{1, "zz"}, Option{2, "ab"}},
     "",
     {{0x61, 0, 0x62, 0}}},
    {"options without a password ignore the context's", true, {Option{1, "x"}}, "pw", {}},
    {"empty password option", true, {Option{2, ""}}, "", {{}}},
    {"null value ignored", true, {Option{2, nullptr}, Option{2, "c"}}, "", {{0x63, 0}}},
    {"passwords in list order", true, {Option{2, "1"}, Option{2, "22"}}, "pw", {{0x31, 0}, {0x32, 0, 0x32, 0}}},
    {"no list: the context's password", false, {}, "pw", {{0x70, 0, 0x77, 0}}},
    {"list of count 0: the context's password", true, {}, "pw", {{0x70, 0, 0x77, 0}}},
    {"no list and no context password", false, {}, "", {}},
};

TEST(HandleState, PasswordCandidatesComeFromOptionsOrTheContext) {
    Bytes bytes = SmallArchive();
    for (const CandidateCase &k : kCandidateCases) {
        RawOpen raw(bytes);
        raw.host.setPassword(k.contextPassword);
        std::vector<OpenOption> options(k.options.size());
        std::vector<OpenOption *> pointers(k.options.size(), nullptr);
        for (size_t i = 0; i < k.options.size(); ++i)
            if (k.options[i]) {
                options[i] = OpenOption{k.options[i]->type, k.options[i]->value};
                pointers[i] = &options[i];
            }
        OpenOptionList list{static_cast<int32_t>(pointers.size()), pointers.data()};
        ArchiveHandle *h = raw.open(0, k.list ? &list : nullptr);
        ASSERT_NE(h, nullptr) << k.what;
        ASSERT_EQ(h->passwords.count, static_cast<int32_t>(k.candidates.size())) << k.what;
        EXPECT_EQ(h->passwords.current, 0) << k.what;
        for (size_t i = 0; i < k.candidates.size(); ++i) {
            const veskrd::PasswordCandidate *c = h->passwords.items[i];
            ASSERT_NE(c, nullptr) << k.what;
            ASSERT_EQ(c->length, k.candidates[i].size()) << k.what << " candidate " << i;
            if (c->length == 0)
                EXPECT_EQ(c->data, nullptr) << k.what;
            else
                EXPECT_EQ(Bytes(c->data, c->data + c->length), k.candidates[i]) << k.what << " candidate " << i;
        }
        raw.close();
        EXPECT_EQ(raw.liveBlocks(), 0u) << k.what;
    }
}

// The count of archive files is recorded by GetArchiveInfo, without the
// synthetic root entry.
TEST(HandleState, RecordedEntryCountLeavesOutTheRootEntry) {
    ArchiveBuilder b;
    b.AddSolid(Folder::Copy(), {File::Regular("a", "1"), File::Regular("bb", "22"), File::Regular("ccc", "333")});
    Bytes bytes = b.Build();
    for (uint32_t flags : {0u, uint32_t(RootEntryFlag)}) {
        RawOpen raw(bytes);
        ASSERT_NE(raw.open(flags), nullptr);
        ArchiveInfo info;
        ASSERT_EQ(vesktest::Table().getArchiveInfo(raw.handle, &info, nullptr), StatusOk);
        EXPECT_EQ(raw.handle->recordedEntryCount, 3) << "flags " << flags;
    }
}

TEST(HandleState, AHandleWithoutContextIsRefusedAndClosedWithoutBeingFollowed) {
    RawOpen raw(SmallArchive());
    ASSERT_NE(raw.open(), nullptr);
    ArchiveInfo info;
    HostContext *context = raw.handle->hostContext;
    raw.handle->hostContext = nullptr;
    EXPECT_EQ(vesktest::Table().getArchiveInfo(raw.handle, &info, nullptr), StatusArchiveError);
    raw.handle->hostContext = context;

    ArchiveHandle orphan;
    memset(&orphan, 0, sizeof orphan);
    orphan.database = reinterpret_cast<veskrd::ArchiveDatabase *>(0x10);  // would crash if followed
    vesktest::Table().closeArchive(&orphan);
}

// Behind an executable the handle reads from the stream it made, and offsets
// count from the archive's first byte.
TEST(HandleState, SelfExtractorInputIsTheHandlesOwnStream) {
    Bytes archive = SmallArchive();
    for (bool pe64 : {false, true}) {
        vesktest::PeImage image;
        image.pe64 = pe64;
        image.sections = {{".text", 0x800}, {".rdata", 0x400}, {".rsrc", 0x200}};
        vesktest::OpenedArchive opened(vesktest::BuildPe(image, archive));
        ASSERT_EQ(opened.openStatus, StatusOk);
        const ArchiveHandle *handle = opened.archive.handle();
        EXPECT_NE(handle->sfxStream, nullptr);
        EXPECT_EQ(handle->currentInput, handle->sfxStream);
        EXPECT_EQ(handle->inputSize, archive.size());
    }
}

// The table of file offsets is made on the first request and, when the host
// refused it, asked for again by the next.
TEST(HandleState, OffsetTableIsMadeEvenAfterARefusal) {
    using namespace extracttest;
    const ManySmallFiles many;
    const std::vector<File> &files = many.files;
    const Bytes &archive = many.archive;
    for (bool refuseTable : {false, true}) {
        vesktest::OpenedArchive opened(archive);
        ASSERT_EQ(opened.openStatus, StatusOk);
        if (refuseTable) {  // 1: the packed block, 2: the folder, 3: the table
            opened.host.allocator().resetRequestCount();
            opened.host.allocator().failRequest(3);
        }
        for (int32_t entry = int32_t(files.size()); entry >= 0; --entry)
            ASSERT_EQ(Extract(opened.archive, entry).status, StatusOk) << entry;
        EXPECT_EQ(opened.host.allocator().refusedCount(), refuseTable ? 1u : 0u);
        EXPECT_NE(opened.archive.handle()->placement.sizePrefix, nullptr);
    }
}

// OpenOptionSequential with a number turns sequential extraction on; any
// other value leaves it off. A folder within the limit goes to the folder
// cache, and a CRC mismatch drops the folder stream.
TEST(HandleState, SequentialExtraction) {
    using namespace extracttest;
    std::vector<File> files = FolderFiles(Chain::Copy, {0x9000, 0x25000, 0x17123}, 31);
    ArchiveBuilder b;
    b.AddSolid(MakeFolder(Chain::Copy), files);
    Bytes archive = b.Build();
    auto open = [](const Bytes &bytes, const char *limit) {
        return std::make_unique<OptionsOpened>(bytes, std::vector<std::pair<int32_t, const char *>>{
                                                          {OpenOptionSequential, limit}});
    };
    auto on = open(archive, "0");
    ASSERT_EQ(on->status, StatusOk);
    EXPECT_EQ(on->archive.handle()->settings.sequential, true);
    for (const char *value : {"", "12x", "-1", "99999999999999999999999"}) {
        auto off = open(archive, value);
        ASSERT_EQ(off->status, StatusOk);
        EXPECT_EQ(off->archive.handle()->settings.sequential, false) << value;
    }

    auto whole = open(archive, "10000000");
    ASSERT_EQ(whole->status, StatusOk);
    EXPECT_TRUE(Extract(whole->archive, 1).bytes == files[1].data);
    EXPECT_NE(whole->archive.handle()->cache.buffer, nullptr);

    Bytes damaged = archive;
    damaged[size_t(b.layout().packStreamOffsets[0]) + 0x9000 + 7] ^= 0x40;  // a byte of file 1
    auto bad = open(damaged, "0");
    ASSERT_EQ(bad->status, StatusOk);
    EXPECT_TRUE(Extract(bad->archive, 0).bytes == files[0].data);
    EXPECT_EQ(Extract(bad->archive, 1).status, StatusDataError);
    EXPECT_EQ(bad->archive.handle()->sequential.stream, nullptr);
}

// A method of the 0x06 family that is not 7zAES tries no candidate.
TEST(HandleState, UnsupportedCryptoMethodLeavesTheCandidate) {
    vesktest::OpenedArchive opened(extracttest::OtherCryptoMethodArchive(), {"one", "two"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    EXPECT_EQ(extracttest::Extract(opened.archive, 0).status, StatusUnsupported);
    EXPECT_EQ(opened.archive.handle()->passwords.current, 0);
}

#if VESKRD_HAVE_ORACLES

// The candidate that decoded a folder or the header stays current: in memory,
// in spill mode and in sequential extraction; when none decodes, the
// candidate is the one the request started with.
TEST(HandleState, CandidateThatDecodedStaysCurrent) {
    using namespace extracttest;
    std::vector<File> files = FolderFiles(Chain::AesLzma, {0x9000, 0x25000, 0x17123}, 11);
    ArchiveBuilder b;
    b.AddSolid(MakeFolder(Chain::AesLzma), {files[0], files[1]});
    b.AddSolid(MakeFolder(Chain::AesLzma), {files[2]});
    Bytes archive = b.Build();
    const uint64_t packed = b.layout().packStreamSizes[0];
    enum Mode { Memory, Spill, Sequential };
    for (Mode mode : {Memory, Spill, Sequential}) {
        SCOPED_TRACE(mode == Memory ? "memory" : mode == Spill ? "spill" : "sequential");
        std::vector<std::pair<int32_t, const char *>> options = {
            {OpenOptionPassword, "wrong"}, {OpenOptionPassword, kPassword}, {OpenOptionPassword, "other"}};
        if (mode == Sequential) options.push_back({OpenOptionSequential, "0"});
        OptionsOpened opened(archive, options);
        ASSERT_EQ(opened.status, StatusOk);
        if (mode == Spill) RefuseFolderBuffersFrom(opened.host, packed, 0x9000 + 0x25000);
        EXPECT_EQ(opened.archive.handle()->passwords.current, 0);
        EXPECT_TRUE(Extract(opened.archive, 1).bytes == files[1].data);
        EXPECT_EQ(opened.archive.handle()->passwords.current, 1);
        EXPECT_TRUE(Extract(opened.archive, 2).bytes == files[2].data);
        EXPECT_EQ(opened.archive.handle()->passwords.current, 1);
        EXPECT_EQ(opened.host.tempStreams().created() != 0, mode == Spill);
    }

    vesktest::OpenedArchive allWrong(archive, {"one", "two"});
    ASSERT_EQ(allWrong.openStatus, StatusOk);
    EXPECT_EQ(Extract(allWrong.archive, 0).status, StatusPasswordError);
    EXPECT_EQ(allWrong.archive.handle()->passwords.current, 0);

    vesktest::OpenedArchive header(vesktest::EncryptedArchive("right", true), {"wrong", "right"});
    ASSERT_EQ(header.openStatus, StatusOk);
    EXPECT_EQ(header.archive.handle()->passwords.current, 1);
    EXPECT_EQ(Extract(header.archive, 0).status, StatusOk);
    EXPECT_EQ(header.archive.handle()->passwords.current, 1);
}

// 7zAES alone: a wrong key shows only in the folder's or the file's CRC,
// and the candidate that matches it stays current.
TEST(HandleState, CandidateKeptWhenOnlyACrcTellsTheKey) {
    for (bool folderCrc : {false, true}) {
        for (bool spill : {false, true}) {
            ArchiveBuilder one;
            Folder folder = Folder::AesAlone(vesktest::Aes("pw"));
            folder.storeUnpackCrc = folderCrc;
            File file = File::Regular("y", std::string(0x18000, 'y'));
            file.storeCrc = !folderCrc;
            one.AddSolid(folder, {file});
            vesktest::OpenedArchive both(one.Build(), {"wrong", "pw"});
            ASSERT_EQ(both.openStatus, StatusOk);
            uint64_t packed = one.layout().packStreamSizes[0];
            if (spill) both.host.allocator().setBudget(both.host.allocator().liveBytes() + packed + 0x18000 - 1);
            EXPECT_EQ(extracttest::Extract(both.archive, 0).status, StatusOk) << folderCrc << spill;
            EXPECT_EQ(both.archive.handle()->passwords.current, 1) << folderCrc << spill;
        }
    }
}

// Every mix of the reader's own settings (details, sequential, threads,
// progress),
// NULL slots, other options and passwords, against an encrypted entry list
// with and without a CRC of its own and against encrypted data: a list
// that holds nothing but settings and NULL slots leaves the context's
// password as the candidate; anything else gives exactly its passwords.
TEST(HandleState, OptionListsKeepTheContextPasswordAsDocumented) {
    struct Slot {
        bool null;
        int32_t type;
        const char *value;
    };
    const Slot D = {false, OpenOptionEntryDetails, "1"}, S = {false, OpenOptionSequential, "0"},
               T = {false, OpenOptionThreads, "2"}, Pr = {false, OpenOptionProgress, nullptr},
               N = {true, 0, nullptr}, Other = {false, 1, "x"},
               Right = {false, OpenOptionPassword, "right"}, Wrong = {false, OpenOptionPassword, "wrong"},
               Empty = {false, OpenOptionPassword, ""};
    struct Case {
        const char *what;
        bool list;  // false: no list at all
        std::vector<Slot> slots;
        const char *contextPassword;
        bool opens;        // the right password is among the candidates
        int32_t candidate; // the one that opens
    };
    const Case cases[] = {
        {"no list, no context password", false, {}, "", false, 0},
        {"no list, right context password", false, {}, "right", true, 0},
        {"no list, wrong context password", false, {}, "wrong", false, 0},
        {"empty list", true, {}, "right", true, 0},
        {"details", true, {D}, "right", true, 0},
        {"sequential", true, {S}, "right", true, 0},
        {"threads", true, {T}, "right", true, 0},
        {"progress", true, {Pr}, "right", true, 0},
        {"NULL slot", true, {N}, "right", true, 0},
        {"details, sequential, threads, progress, NULL", true, {D, S, T, Pr, N}, "right", true, 0},
        {"an option of another type", true, {Other}, "right", false, 0},
        {"another type among settings", true, {D, Other, T}, "right", false, 0},
        {"right password", true, {Right}, "", true, 0},
        {"wrong password beats the context's", true, {Wrong}, "right", false, 0},
        {"wrong, then right", true, {Wrong, Right}, "", true, 1},
        {"settings and NULLs around wrong, right", true, {D, N, Wrong, S, Right, T}, "wrong", true, 1},
        {"NULL and a wrong password", true, {N, Wrong}, "right", false, 0},
        {"empty password", true, {Empty}, "right", false, 0},
    };
    Bytes withCrc = vesktest::EncryptedArchive("right", true);
    ArchiveBuilder b;
    b.AddSolid(Folder::AesLzma(vesktest::Aes("right")), {File::Regular("a.txt", "inside")});
    Folder noCrc = Folder::AesLzma(vesktest::Aes("right"));
    noCrc.storeUnpackCrc = false;
    b.header().encodings = {noCrc};
    Bytes withoutCrc = b.Build();
    Bytes dataOnly = vesktest::EncryptedArchive("right", false);
    for (const Case &c : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::string(c.what) + (kind == 0 ? ", header with CRC" : kind == 1 ? ", header without CRC"
                                                                                          : ", data only"));
            veskhost::Host host;
            host.setPassword(c.contextPassword);
            veskhost::MemoryInputStream input(kind == 0 ? withCrc : kind == 1 ? withoutCrc : dataOnly);
            std::vector<OpenOption> options(c.slots.size());
            std::vector<OpenOption *> pointers(c.slots.size());
            for (size_t i = 0; i < c.slots.size(); ++i) {
                options[i] = {c.slots[i].type, c.slots[i].value};
                pointers[i] = c.slots[i].null ? nullptr : &options[i];
            }
            OpenOptionList list = {static_cast<int32_t>(c.slots.size()), pointers.data()};
            int32_t status = -1;
            const ReaderInterface &api = vesktest::plugin().table();
            ArchiveHandle *h = api.openArchive(input.hostStream(), host.context(), 0, nullptr, c.list ? &list : nullptr,
                                               &status);
            if (kind < 2) {
                EXPECT_EQ(h != nullptr ? StatusOk : status, c.opens ? StatusOk : StatusPasswordError);
            } else {
                ASSERT_NE(h, nullptr) << status;
                ArchiveInfo info;
                ASSERT_EQ(api.getArchiveInfo(h, &info, nullptr), StatusOk);
                veskhost::CheckingSink sink;
                EXPECT_EQ(api.extractEntry(h, 0, sink.hostStream(), nullptr, nullptr, nullptr),
                          c.opens ? StatusOk : StatusPasswordError);
            }
            if (h != nullptr) {
                EXPECT_EQ(h->passwords.current, c.candidate);
                api.closeArchive(h);
            }
            EXPECT_EQ(host.allocator().liveBlocks(), 0u);
        }
    }
}

#endif  // VESKRD_HAVE_ORACLES

}  // namespace
