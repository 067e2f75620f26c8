// ArchiveDetailsTest.cpp -- the ArchiveDetails record GetArchiveInfo fills
// under OpenOptionEntryDetails: sizes and places counted from the archive's
// signature (also behind a self-extracting executable), the header's
// encodings, folder counts; only the fields inside the host's recordSize;
// nothing without the option.
#include <gtest/gtest.h>

#include <cstring>

#include "ArchiveBuilder.h"
#include "PeBuilder.h"
#include "ReaderCalls.h"
#include "TestHost.h"

namespace {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;

// The members are destroyed in reverse order, so the archive goes before the input stream and the
// host it was given. Keep host and input declared above archive.
struct Opened {
    veskhost::Host host;
    veskhost::MemoryInputStream input;
    veskhost::Archive archive;
    int32_t status;
    // The open status is stored rather than checked here. A test must assert status before it
    // calls info, which uses the archive's handle.
    Opened(const Bytes &bytes, bool details, std::vector<std::pair<int32_t, const char *>> more = {})
        : input(bytes), archive(vesktest::plugin(), host.context()) {
        if (details)
            more.push_back({OpenOptionEntryDetails, "1"});
        status = archive.openWithOptions(input.hostStream(), more);
    }
    // Passes the caller's record straight to getArchiveInfo and drops the ordinary ArchiveInfo.
    // The caller must have set recordSize, because it bounds what may be written.
    int32_t info(ArchiveDetails *record) {
        ArchiveInfo info;
        std::memset(&info, 0, sizeof info);
        return vesktest::Table().getArchiveInfo(archive.handle(), &info, record);
    }
};

// Two folders, one of them solid, behind a header packed with Copy.
ArchiveBuilder TwoFolders() {
    ArchiveBuilder b;
    // Copy stores the bytes unchanged, so the packed size can be worked out by hand: 4 + 2 here
    // and 1 in the next folder make 7. The directory adds neither bytes nor a folder.
    b.AddSolid(vesktest::Folder::Copy(),
               {File::Regular("a", std::string("aaaa")), File::Regular("b", std::string("bb"))});
    b.AddSolid(vesktest::Folder::Copy(), {File::Regular("c", std::string("c"))});
    b.Add(File::Directory("d"));
    b.header().encodings = {vesktest::Folder::Copy()};
    return b;
}

TEST(ArchiveDetails, SizesPlacesAndCountsComeFromTheArchiveAlsoBehindAnExecutable) {
    // The builder stays in a named variable because its layout() is compared with the record after
    // Build.
    ArchiveBuilder b = TwoFolders();
    const Bytes archive = b.Build();
    vesktest::PeImage image;
    image.sections = {{".text", 0x800}};
    for (bool sfx : {false, true}) {
        SCOPED_TRACE(sfx ? "behind an executable" : "plain file");
        Opened o(sfx ? vesktest::BuildPe(image, archive) : archive, true);
        ASSERT_EQ(o.status, StatusOk);
        ArchiveDetails d;
        // The fill makes an unwritten field differ from its expected value. recordSize has to be
        // set after it, or the fill would overwrite it.
        std::memset(&d, 0xEE, sizeof d);
        d.recordSize = sizeof d;
        ASSERT_EQ(o.info(&d), StatusOk);
        EXPECT_EQ(d.flags, ArchiveDetailEncodedHeader | (sfx ? ArchiveDetailSelfExtractor : 0u));
        EXPECT_EQ(d.archiveSize, archive.size());
        // The same builder offset is expected in both passes, so the length of the executable in
        // front must not be added in.
        EXPECT_EQ(d.headerOffset, b.layout().nextHeaderOffset);
        EXPECT_EQ(d.headerSize, b.layout().nextHeaderSize);
        // Only the file data counts; the packed header's own bytes are not part of the 7.
        EXPECT_EQ(d.packedSize, 7u);
        EXPECT_EQ(d.folderCount, 2u);
        EXPECT_EQ(d.solidFolderCount, 1u);
    }
}

TEST(ArchiveDetails, OnlyTheFieldsInsideTheRecordAreWrittenAndNoneWithoutTheOption) {
    const Bytes archive = TwoFolders().Build();
    {
        Opened o(archive, true);
        ASSERT_EQ(o.status, StatusOk);
        ArchiveDetails d;
        std::memset(&d, 0xEE, sizeof d);
        d.recordSize = offsetof(ArchiveDetails, headerOffset);  // recordSize, flags, archiveSize
        ASSERT_EQ(o.info(&d), StatusOk);
        EXPECT_EQ(d.archiveSize, archive.size());
        EXPECT_EQ(d.headerOffset, 0xEEEEEEEEEEEEEEEEull);
        EXPECT_EQ(d.folderCount, 0xEEEEEEEEu);
    }
    {
        Opened o(archive, false);
        ASSERT_EQ(o.status, StatusOk);
        ArchiveDetails d;
        std::memset(&d, 0xEE, sizeof d);
        // The record has room for all fields here, so it is the absent option that keeps them
        // unwritten, not the size.
        d.recordSize = sizeof d;
        ASSERT_EQ(o.info(&d), StatusOk);
        EXPECT_EQ(d.flags, 0xEEEEEEEEu);
        EXPECT_EQ(d.archiveSize, 0xEEEEEEEEEEEEEEEEull);
    }
}

#if VESKRD_HAVE_ORACLES
TEST(ArchiveDetails, AnEncryptedHeaderIsFlagged) {
    ArchiveBuilder b = TwoFolders();
    vesktest::AesOptions aes;
    // The same password has to be given when opening, since the file list cannot be read before
    // the header is decrypted.
    aes.password = "hidden";
    b.header().encodings = {vesktest::Folder::AesLzma(aes)};
    Opened o(b.Build(), true, {{OpenOptionPassword, "hidden"}});
    ASSERT_EQ(o.status, StatusOk);
    ArchiveDetails d{};
    d.recordSize = sizeof d;
    ASSERT_EQ(o.info(&d), StatusOk);
    EXPECT_EQ(d.flags, ArchiveDetailEncodedHeader | ArchiveDetailEncryptedHeader);
}
#endif

}  // namespace
