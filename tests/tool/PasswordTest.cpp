// PasswordTest.cpp -- passwords from -p, --password-file and the terminal
// prompt; a password never shows in any output.
#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::corpusPath;
using vesktest::TempDir;

// The entry list is encrypted (password "foo"); the data of the other one
// only (password "12345678").
const std::string kHeaderEncrypted = corpusPath("peers/commons-compress/bla.encrypted.7z");
const std::string kDataEncrypted = corpusPath("peers/libarchive/encryption.7z");
// The entry list of this one is encrypted as well; it opens with "12345678".
const std::string kHeaderEncrypted2 = corpusPath("peers/libarchive/encryption_header.7z");
// A wrong password for every archive used here, and so unusual a string that finding it in some
// output can only mean the tool printed it.
const std::string kSecret = "Wr0ng-S3cret-Pa55";

// Looks in both output streams, since a password could leak through an error message as easily as
// through the listing. The terminal tests search r.out themselves.
void ExpectNoSecret(const RunResult &r) {
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
}

TEST(Passwords, EncryptedEntryListWithoutPasswordTellsHowToGiveOne) {
    VESK_REQUIRE_CORPUS();
    RunResult r = runTool({"list", kHeaderEncrypted});
    // Exit code 2 means the archive could not be opened at all. Where the list is readable and an
    // entry fails, the tests below expect 1.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("its list of entries is encrypted; give the password with -p PASSWORD or --password-file "
                         "FILE (StatusPasswordError 8)"),
              std::string::npos)
        << r.err;
}

TEST(Passwords, CandidatesAreTriedInOrderAndNeverPrinted) {
    VESK_REQUIRE_CORPUS();
    RunResult wrong = runTool({"list", kHeaderEncrypted, "-p", kSecret});
    EXPECT_EQ(wrong.exitCode, 2);
    // The status is the same 8 as with no password at all; the wording and the number of passwords
    // tried tell the two cases apart.
    EXPECT_NE(wrong.err.find("wrong password, or the encrypted data are damaged (StatusPasswordError 8); 1 password tried"),
              std::string::npos)
        << wrong.err;
    ExpectNoSecret(wrong);

    // The wrong candidate comes first, so success shows that the tool went on to the next one. The
    // spellings -p and --password= can be mixed in one list.
    RunResult right = runTool({"test", kHeaderEncrypted, "-p", kSecret, "--password=foo"});
    EXPECT_EQ(right.exitCode, 0) << right.err;
    EXPECT_EQ(right.out, "All 2 entries OK: 2 files, 0 directories, 692 bytes\n");
    ExpectNoSecret(right);

    // Here the password is attached to -p without a space. The entry list opens without one, so
    // the wrong candidate can only be found out on the data, and the second must still get its
    // turn.
    RunResult data = runTool({"test", kDataEncrypted, "-p" + kSecret, "-p", "12345678"});
    EXPECT_EQ(data.exitCode, 0) << data.err;
    ExpectNoSecret(data);

    // The run is bound to fail and -v makes it talkative; just the absence of the password
    // matters, so the exit code is not checked. The unnamed TempDir lives to the end of the full
    // statement, so it outlasts the run.
    RunResult verbose = runTool({"x", kDataEncrypted, "-v", "-p", kSecret, "-o", TempDir().path() + "/gone"});
    ExpectNoSecret(verbose);
}

TEST(Passwords, PasswordFileGivesOneCandidatePerLine) {
    VESK_REQUIRE_CORPUS();
    TempDir dir;
    std::string file = dir / "passwords";
    // The first line is wrong and ends in CRLF, the second is empty, and the third opens the
    // archive: the tool has to get past both to reach it.
    std::string text = kSecret + "\r\n\nfoo\n";
    ASSERT_TRUE(vesktest::writeFile(file, vesktest::Bytes(text.begin(), text.end())));
    RunResult r = runTool({"list", "-q", kHeaderEncrypted, "--password-file", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("test1.xml"), std::string::npos);
    ExpectNoSecret(r);

    // With "-" the candidates are read from standard input, which is the second argument of
    // runTool().
    RunResult fromStdin = runTool({"test", kHeaderEncrypted2, "--password-file", "-"}, kSecret + "\n12345678\n");
    EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
    ExpectNoSecret(fromStdin);

    // A lone empty line supplies nothing that opens the archive, so the run ends like one without
    // a password.
    RunResult none = runTool({"list", kHeaderEncrypted, "--password-file", "-"}, "\n");
    EXPECT_EQ(none.exitCode, 2);
}

TEST(Passwords, WrongPasswordForEncryptedDataWritesNoFile) {
    VESK_REQUIRE_CORPUS();
    TempDir dir;
    RunResult r = runTool({"x", kDataEncrypted, "-o", dir.path(), "-p", kSecret});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bar.txt: not extracted: "), std::string::npos) << r.err;
    // A wrong key shows up only once data have been decoded, and by then no partial bar.txt may be
    // left in the directory.
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{});
    ExpectNoSecret(r);

    r = runTool({"x", kDataEncrypted, "-o", dir.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("-p PASSWORD"), std::string::npos) << r.err;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{});

    // The same directory is used again without --overwrite, which works because the two failed
    // runs left no bar.txt behind.
    r = runTool({"x", kDataEncrypted, "-o", dir.path(), "-p", "12345678"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"bar.txt"});
}

TEST(Passwords, TerminalPromptDoesNotEchoAndRetries) {
    VESK_REQUIRE_CORPUS();
    // The typed lines answer the prompts in turn: the first is wrong, so a second prompt has to
    // come for the run to succeed. What the terminal shows, prompts and errors included, arrives
    // in r.out.
    RunResult r = runToolOnTerminal({"test", kHeaderEncrypted2}, {kSecret, "12345678"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Password for " + kHeaderEncrypted2 + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrong password"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All 1 entry OK"), std::string::npos) << r.out;
    // A terminal echoes typed text unless echo is turned off, so finding either password here
    // would mean it was still on.
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << "typed password was echoed: " << r.out;
    EXPECT_EQ(r.out.find("12345678"), std::string::npos) << "typed password was echoed: " << r.out;

    // Only the data are encrypted: the prompt comes at the first entry.
    TempDir dir;
    r = runToolOnTerminal({"x", kDataEncrypted, "-o", dir.path()}, {"12345678"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"bar.txt"});

    // Given passwords are not second-guessed with a prompt.
    r = runToolOnTerminal({"list", kHeaderEncrypted, "-p", kSecret}, {"foo"});
    // The line waiting on the terminal, "foo", is the right password; exit code 2 therefore shows
    // that it was never asked for.
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(r.out.find("Password for"), std::string::npos) << r.out;
}

#if VESKRD_HAVE_ORACLES
TEST(Passwords, AnEncryptedHeaderWithoutItsOwnCrcStillAsksForThePassword) {
    // As py7zr writes it: the encrypted header's folder stores no CRC, so a
    // wrong key shows only as a header that makes no sense.
    vesktest::ArchiveBuilder builder;
    builder.Add(vesktest::File::Regular("inside.txt", "inside"));
    vesktest::AesOptions aes;
    aes.password = "right";
    vesktest::Folder encoding = vesktest::Folder::AesLzma(aes);
    // Without the stored CRC nothing can be compared after decryption. The wrong key has to be
    // recognised from the decoded header failing to parse, and must still be reported as a
    // password error rather than as a broken archive.
    encoding.storeUnpackCrc = false;
    // This packs the archive's header itself through AES and LZMA, which is what makes the entry
    // list unreadable without the password.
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
    // The failed parse must also lead to a second prompt, and the right password must then open
    // the archive from a fresh start.
    r = runToolOnTerminal({"t", archive}, {kSecret, "right"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("wrong password"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("All 1 entry OK"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace vesktool
