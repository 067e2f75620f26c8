// Encrypted archives through the loaded reader: password candidates for the
// header at open and for the data at extraction, wrong passwords, and
// passwords with non-ASCII characters.
#include <gtest/gtest.h>

#include "ArchiveBuilder.h"
#include "EncryptedArchive.h"
#include "TestHost.h"

#if VESKRD_HAVE_ORACLES

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::Aes;
using vesktest::EncryptedArchive;

std::string Extract(veskhost::Archive &archive, int32_t index, int32_t *status) {
    veskhost::MemorySink sink;
    *status = archive.extract(index, sink.hostStream());
    return sink.text();
}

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
    opened.input.record(true);
    int32_t status;
    EXPECT_EQ(Extract(opened.archive, 0, &status), std::string(3000, 'a') + "end a");
    EXPECT_EQ(status, StatusOk);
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
    int32_t status;
    Extract(opened.archive, 0, &status);
    EXPECT_EQ(status, StatusOk);
    Extract(opened.archive, 1, &status);
    EXPECT_EQ(status, StatusOk);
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
            EXPECT_EQ(both.host.tempStreams().created(), spill ? 2u : 0u);
        }
    }
}

}  // namespace

#endif
