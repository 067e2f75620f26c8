// PasswordTest.cpp -- passwords from -p, --password-file and the terminal
// prompt; a password never shows in any output.
#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::File;
using vesktest::TempDir;

#if VESKRD_HAVE_ORACLES

// The archives, made once per run: the entry list encrypted with a CRC of
// its own (password "foo"), encrypted without one as py7zr writes it
// (password "12345678"), and only the data encrypted ("12345678").
struct Encrypted {
    TempDir dir;
    std::string headerEncrypted, headerEncryptedNoCrc, dataEncrypted;
    Encrypted() {
        vesktest::AesOptions foo;
        foo.password = "foo";
        vesktest::ArchiveBuilder a;
        // 300 and 392 bytes add up to the 692 bytes that the test run on this archive has to
        // report.
        a.AddSolid(vesktest::Folder::Lzma(), {File::Regular("test1.xml", std::string(300, 'a'), kSomeTime),
                                              File::Regular("test2.xml", std::string(392, 'b'), kSomeTime)});
        // Only the header gets the AES folder; the files above stay in a plain LZMA folder, so the
        // password decides whether the list can be read at all.
        a.header().encodings = {vesktest::Folder::AesLzma(foo)};
        headerEncrypted = writeArchive(dir, "header.7z", a.Build());

        vesktest::AesOptions digits;
        digits.password = "12345678";
        vesktest::ArchiveBuilder b;
        b.AddSolid(vesktest::Folder::AesLzma(digits), {File::Regular("bar.txt", "foo\n", kSomeTime)});
        // Same password as the data folder, so one candidate opens both the list and bar.txt. Only
        // the header's folder loses its CRC.
        vesktest::Folder noCrc = vesktest::Folder::AesLzma(digits);
        noCrc.storeUnpackCrc = false;
        b.header().encodings = {noCrc};
        headerEncryptedNoCrc = writeArchive(dir, "header-nocrc.7z", b.Build());

        vesktest::ArchiveBuilder c;
        c.AddSolid(vesktest::Folder::AesLzma(digits), {File::Regular("bar.txt", "foo\n", kSomeTime)});
        dataEncrypted = writeArchive(dir, "data.7z", c.Build());
    }
};
// The first call builds the archives and later calls return the same object, so tests may read
// these files but must extract elsewhere. Being static, it also keeps the directory that the paths
// point into.
const Encrypted &Made() {
    static const Encrypted made;
    return made;
}
// Opens none of the archives here, so it serves as the wrong candidate; it is distinctive enough
// that finding it in an output means the tool printed it.
const std::string kSecret = "Wr0ng-S3cret-Pa55";

void ExpectNoSecret(const RunResult &r) {
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
}

TEST(Passwords, EncryptedEntryListWithoutPasswordTellsHowToGiveOne) {
    RunResult r = runTool({"list", Made().headerEncrypted});
    // Exit code 2 stands for an archive whose list cannot be read; entries that fail after the
    // list was read give 1, as in the extraction test below.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("its list of entries is encrypted; give the password with -p PASSWORD or --password-file "
                         "FILE (StatusPasswordError 8)"),
              std::string::npos)
        << r.err;
}

TEST(Passwords, CandidatesAreTriedInOrderAndNeverPrinted) {
    RunResult wrong = runTool({"list", Made().headerEncrypted, "-p", kSecret});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("wrong password, or the encrypted data are damaged (StatusPasswordError 8); 1 password tried"),
              std::string::npos)
        << wrong.err;
    ExpectNoSecret(wrong);

    // The first candidate has to fail and the second still be tried. The two options also cover
    // the separate and the --password= spelling.
    RunResult right = runTool({"test", Made().headerEncrypted, "-p", kSecret, "--password=foo"});
    EXPECT_EQ(right.exitCode, 0) << right.err;
    EXPECT_EQ(right.out, "All 2 entries OK: 2 files, 0 directories, 692 bytes\n");
    ExpectNoSecret(right);

    // The third spelling, with the password attached to -p. Here the list is readable, so a
    // candidate is first needed for the data of bar.txt.
    RunResult data = runTool({"test", Made().dataEncrypted, "-p" + kSecret, "-p", "12345678"});
    EXPECT_EQ(data.exitCode, 0) << data.err;
    ExpectNoSecret(data);

    // The unnamed TempDir lives until the end of the full expression, so it outlasts the run.
    RunResult verbose = runTool({"x", Made().dataEncrypted, "-v", "-p", kSecret, "-o", TempDir().path() + "/gone"});
    ExpectNoSecret(verbose);
}

TEST(Passwords, PasswordFileGivesOneCandidatePerLine) {
    TempDir dir;
    std::string file = dir / "passwords";
    // A CRLF line with a wrong password, an empty line, then the matching one: the list opens only
    // if neither earlier line ends the search.
    std::string text = kSecret + "\r\n\nfoo\n";
    ASSERT_TRUE(vesktest::writeFile(file, vesktest::Bytes(text.begin(), text.end())));
    RunResult r = runTool({"list", "-q", Made().headerEncrypted, "--password-file", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("test1.xml"), std::string::npos);
    ExpectNoSecret(r);

    // With - the candidates come from standard input, the second argument of runTool. This header
    // has no CRC of its own, so the wrong first line must be turned down by other means.
    RunResult fromStdin = runTool({"test", Made().headerEncryptedNoCrc, "--password-file", "-"}, kSecret + "\n12345678\n");
    EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
    ExpectNoSecret(fromStdin);

    RunResult none = runTool({"list", Made().headerEncrypted, "--password-file", "-"}, "\n");
    EXPECT_EQ(none.exitCode, 2);
}

TEST(Passwords, WrongPasswordForEncryptedDataWritesNoFile) {
    TempDir dir;
    RunResult r = runTool({"x", Made().dataEncrypted, "-o", dir.path(), "-p", kSecret});
    // The list is not encrypted, so the failure belongs to the entry: exit code 1 and a message
    // that names bar.txt. The empty tree shows that no partial file stays behind.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bar.txt: not extracted: "), std::string::npos) << r.err;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{});
    ExpectNoSecret(r);

    r = runTool({"x", Made().dataEncrypted, "-o", dir.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("-p PASSWORD"), std::string::npos) << r.err;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{});

    r = runTool({"x", Made().dataEncrypted, "-o", dir.path(), "-p", "12345678"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"bar.txt"});
}

TEST(Passwords, TerminalPromptDoesNotEchoAndRetries) {
    // The second argument is what gets typed, the wrong password first. r.out holds what the
    // terminal showed, messages included.
    RunResult r = runToolOnTerminal({"test", Made().headerEncryptedNoCrc}, {kSecret, "12345678"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Password for " + Made().headerEncryptedNoCrc + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrong password"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All 1 entry OK"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << "typed password was echoed: " << r.out;
    EXPECT_EQ(r.out.find("12345678"), std::string::npos) << "typed password was echoed: " << r.out;

    // Only the data are encrypted: the prompt comes at the first entry.
    TempDir dir;
    r = runToolOnTerminal({"x", Made().dataEncrypted, "-o", dir.path()}, {"12345678"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"bar.txt"});

    // Given passwords are not second-guessed with a prompt.
    r = runToolOnTerminal({"list", Made().headerEncrypted, "-p", kSecret}, {"foo"});
    // Typing foo would open the list, so exit code 2 and the missing prompt show that a given -p
    // rules the prompt out.
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(r.out.find("Password for"), std::string::npos) << r.out;
}

TEST(Passwords, AnEncryptedHeaderWithoutItsOwnCrcStillAsksForThePassword) {
    // As py7zr writes it: the encrypted header's folder stores no CRC, so a
    // wrong key shows only as a header that makes no sense.
    vesktest::ArchiveBuilder builder;
    builder.Add(vesktest::File::Regular("inside.txt", "inside"));
    vesktest::AesOptions aes;
    aes.password = "right";
    vesktest::Folder encoding = vesktest::Folder::AesLzma(aes);
    encoding.storeUnpackCrc = false;
    builder.header().encodings = {encoding};
    TempDir dir;
    std::string archive = writeArchive(dir, "nocrc.7z", builder.Build());

    RunResult r = runTool({"l", archive});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("its list of entries is encrypted; give the password with -p PASSWORD"), std::string::npos)
        << r.err;
    r = runTool({"l", archive, "-p", kSecret});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("wrong password, or the encrypted data are damaged (StatusPasswordError 8); 1 password tried"),
              std::string::npos)
        << r.err;
    ExpectNoSecret(r);
    // The wrong key has to lead to a second prompt here too, although no CRC tells that it was
    // wrong.
    r = runToolOnTerminal({"t", archive}, {kSecret, "right"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("wrong password"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All 1 entry OK"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace vesktool
