// Encrypted archives through the loaded reader: password candidates for the
// header at open and for the data at extraction, wrong passwords, and
// passwords with non-ASCII characters.
#include <gtest/gtest.h>

#include "ArchiveBuilder.h"
#include "TestHost.h"
#include "interface/ArchiveHandle.h"

#if VESKRD_HAVE_ORACLES

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;

vesktest::AesOptions Aes(const std::string &password) {
    vesktest::AesOptions options;
    options.password = password;
    return options;
}

// Two encrypted folders (one file each) and, optionally, an encrypted header.
Bytes EncryptedArchive(const std::string &password, bool encryptHeader, bool encryptData = true) {
    ArchiveBuilder b;
    Folder data = encryptData ? Folder::AesLzma(Aes(password)) : Folder::Lzma();
    b.AddSolid(data, {File::Regular("a.txt", std::string(3000, 'a') + "end a")});
    b.AddSolid(data, {File::Regular("b.txt", std::string(2000, 'b') + "end b")});
    if (encryptHeader)
        b.header().encodings = {Folder::AesLzma(Aes(password))};
    return b.Build();
}

std::string Extract(veskhost::Archive &archive, int32_t index, int32_t *status) {
    veskhost::MemorySink sink;
    *status = archive.extract(index, sink.hostStream());
    return sink.text();
}

int32_t CurrentCandidate(const veskhost::Archive &archive) { return archive.handle()->passwords.current; }

TEST(Passwords, DataEncryptedOpensWithoutPasswordAndExtractsWithTheRightOne) {
    Bytes bytes = EncryptedArchive("secret", false);
    {
        vesktest::OpenedArchive opened(bytes);
        ASSERT_EQ(opened.openStatus, StatusOk);
        int32_t status;
        Extract(opened.archive, 0, &status);
        EXPECT_EQ(status, StatusPasswordError);
    }
    vesktest::OpenedArchive opened(bytes, {"secret"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    int32_t status;
    EXPECT_EQ(Extract(opened.archive, 0, &status), std::string(3000, 'a') + "end a");
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(Extract(opened.archive, 1, &status), std::string(2000, 'b') + "end b");
    EXPECT_EQ(status, StatusOk);
}

TEST(Passwords, SecondCandidateOpensTheHeaderAndStaysCurrentForTheData) {
    vesktest::OpenedArchive opened(EncryptedArchive("right", true), {"wrong", "right"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    EXPECT_EQ(CurrentCandidate(opened.archive), 1);
    opened.input.record(true);
    int32_t status;
    EXPECT_EQ(Extract(opened.archive, 0, &status), std::string(3000, 'a') + "end a");
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(CurrentCandidate(opened.archive), 1);
    // Decoded with the current candidate at once: one seek to the folder, no retry to 0.
    for (const veskhost::StreamCall &call : opened.input.calls()) {
        if (call.slot == veskhost::Slot::Seek) {
            EXPECT_NE(call.amount, 0);
        }
    }
}

TEST(Passwords, ExtractionMovesToTheRightCandidateAndStaysThere) {
    vesktest::OpenedArchive opened(EncryptedArchive("right", false), {"wrong", "right", "other"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    EXPECT_EQ(CurrentCandidate(opened.archive), 0);
    int32_t status;
    Extract(opened.archive, 0, &status);
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(CurrentCandidate(opened.archive), 1);
    Extract(opened.archive, 1, &status);
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(CurrentCandidate(opened.archive), 1);
}

TEST(Passwords, EveryCandidateWrongGivesPasswordErrorAtOpen) {
    Bytes bytes = EncryptedArchive("right", true);
    vesktest::OpenedArchive opened(bytes, {"one", "two"});
    EXPECT_EQ(opened.openStatus, StatusPasswordError);
    EXPECT_EQ(opened.host.lastError(), StatusPasswordError);
    EXPECT_EQ(opened.host.allocator().liveBlocks(), 0u);

    vesktest::OpenedArchive none(bytes);
    EXPECT_EQ(none.openStatus, StatusPasswordError);
}

TEST(Passwords, EveryCandidateWrongAtExtractionComesBackToWhereItStarted) {
    vesktest::OpenedArchive opened(EncryptedArchive("right", false), {"one", "two"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    int32_t status;
    Extract(opened.archive, 0, &status);
    EXPECT_EQ(status, StatusPasswordError);
    EXPECT_EQ(CurrentCandidate(opened.archive), 0);
}

TEST(Passwords, HeaderEncryptedOnly) {
    vesktest::OpenedArchive opened(EncryptedArchive("pw", true, false), {"pw"});
    ASSERT_EQ(opened.openStatus, StatusOk);
    ASSERT_EQ(opened.archive.entryCount(), 2);
    int32_t status;
    EXPECT_EQ(Extract(opened.archive, 1, &status), std::string(2000, 'b') + "end b");
    EXPECT_EQ(status, StatusOk);
}

TEST(Passwords, DefaultPasswordOfTheContextIsUsedWithoutOptions) {
    Bytes bytes = EncryptedArchive("fallback", true);
    veskhost::Host host;
    host.setPassword("fallback");
    veskhost::MemoryInputStream input(bytes);
    veskhost::Archive archive(vesktest::plugin(), host.context());
    EXPECT_EQ(archive.open(input.hostStream(), {}), StatusOk);
    EXPECT_EQ(archive.entryCount(), 2);
}

// A password with non-ASCII characters is keyed on the UTF-16LE of its
// characters by other archivers; given as UTF-8 it must open such archives,
// and a Latin-1 password (one byte per character) must too.
TEST(Passwords, NonAsciiPasswordsGivenAsUtf8OrLatin1) {
    const std::string utf8 = "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC";  // "pässwörd €"
    Bytes bytes = EncryptedArchive(utf8, true);
    vesktest::OpenedArchive opened(bytes, {utf8});
    ASSERT_EQ(opened.openStatus, StatusOk);
    int32_t status;
    Extract(opened.archive, 0, &status);
    EXPECT_EQ(status, StatusOk);

    const std::string latin1Text = "p\xC3\xA4ssw\xC3\xB6rd";  // characters all below U+0100
    vesktest::OpenedArchive latin(EncryptedArchive(latin1Text, true), {"p\xE4ssw\xF6rd"});
    EXPECT_EQ(latin.openStatus, StatusOk);
}

// 7zAES alone: a wrong key shows only as wrong bytes, which the CRCs catch;
// behind 7zAES a CRC mismatch is a password error, so the next candidate is
// tried and a wrong first password does not hide a right second one.
TEST(Passwords, EncryptedFolderWithoutFollowingCoderReportsAWrongKeyAsAPasswordError) {
    ArchiveBuilder b;
    b.AddSolid(Folder::AesAlone(Aes("pw")), {File::Regular("x", std::string(100, 'x'))});
    Bytes bytes = b.Build();
    vesktest::OpenedArchive wrong(bytes, {"nope"});
    ASSERT_EQ(wrong.openStatus, StatusOk);
    int32_t status;
    Extract(wrong.archive, 0, &status);
    EXPECT_EQ(status, StatusPasswordError);

    vesktest::OpenedArchive right(bytes, {"pw"});
    EXPECT_EQ(Extract(right.archive, 0, &status), std::string(100, 'x'));
    EXPECT_EQ(status, StatusOk);

    // Folder CRC and file CRC alike, in memory and in spill mode.
    for (bool folderCrc : {false, true}) {
        for (bool spill : {false, true}) {
            ArchiveBuilder one;
            Folder folder = Folder::AesAlone(Aes("pw"));
            folder.storeUnpackCrc = folderCrc;
            File file = File::Regular("y", std::string(0x18000, 'y'));
            file.storeCrc = !folderCrc;
            one.AddSolid(folder, {file});
            Bytes data = one.Build();
            vesktest::OpenedArchive both(data, {"wrong", "pw"});
            ASSERT_EQ(both.openStatus, StatusOk);
            // With room for the packed block but not for the folder too, the folder spills.
            uint64_t packed = one.layout().packStreamSizes[0];
            if (spill) both.host.allocator().setBudget(both.host.allocator().liveBytes() + packed + 0x18000 - 1);
            // In spill mode the file CRC is known only after the bytes went to the sink: the
            // failed attempt's bytes come first, then the sink is opened again for the next.
            std::string got = Extract(both.archive, 0, &status);
            ASSERT_GE(got.size(), 0x18000u);
            EXPECT_EQ(got.size(), spill && !folderCrc ? 0x30000u : 0x18000u) << folderCrc << spill;
            EXPECT_TRUE(got.substr(got.size() - 0x18000) == std::string(0x18000, 'y')) << folderCrc << spill;
            EXPECT_EQ(status, StatusOk) << folderCrc << spill;
            EXPECT_EQ(both.archive.handle()->passwords.current, 1);
            EXPECT_EQ(both.host.tempStreams().created(), spill ? 2u : 0u);
        }
    }
}

// Every mix of the reader's own settings (details, sequential, threads,
// progress),
// NULL slots, other options and passwords, against an encrypted entry list
// with and without a CRC of its own and against encrypted data: a list
// that holds nothing but settings and NULL slots leaves the context's
// password as the candidate; anything else gives exactly its passwords.
TEST(Passwords, OptionListsKeepTheContextPasswordAsDocumented) {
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
    Bytes withCrc = EncryptedArchive("right", true);
    ArchiveBuilder b;
    b.AddSolid(Folder::AesLzma(Aes("right")), {File::Regular("a.txt", "inside")});
    Folder noCrc = Folder::AesLzma(Aes("right"));
    noCrc.storeUnpackCrc = false;
    b.header().encodings = {noCrc};
    Bytes withoutCrc = b.Build();
    Bytes dataOnly = EncryptedArchive("right", false);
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

}  // namespace

#endif
