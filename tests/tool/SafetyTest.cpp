// SafetyTest.cpp -- entry names are untrusted: nothing is ever written outside
// the output directory, whatever the archive holds.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::Bytes;
using vesktest::File;
using vesktest::TempDir;

// Extracts archives whose entry names are hostile or merely odd, then compares the exit code, the
// error text and the resulting directory tree with what is expected. Where an escape is possible,
// the output directory sits one level below a temporary directory, so a file that climbs out lands
// where listTree() still sees it. A refused entry gives exit code 1 but does not stop its
// neighbours. In the first test each RefusedName pairs a name with a fragment of the message it
// must cause.
struct RefusedName {
    std::string name;
    std::string reason;
};

// Builds an archive with the refused name and a harmless neighbour, extracts
// it into jail/out and checks that only out/ok.txt appeared anywhere in jail.
TEST(Safety, UnsafeNamesAreRefusedAndNothingLandsOutsideTheOutputDirectory) {
    TempDir jail;
    const std::string out = jail / "out";
    // A name is judged by its depth along the way: a/b/../../../evil.txt goes down to 2 and then
    // up to -1, which is outside. Backslashes are tried both as plain characters and as
    // separators, and names that boil down to nothing are refused because no file name remains.
    const RefusedName cases[] = {
        {"../evil.txt", "climbs out of the output directory"},
        {"a/../../evil.txt", "climbs out of the output directory"},
        {"a/b/../../../evil.txt", "climbs out of the output directory"},
        {"..", "climbs out of the output directory"},
        {jail / "evil.txt", "is an absolute path"},
        {"/evil.txt", "is an absolute path"},
        {"..\\evil.txt", "when \"\\\" is read as a separator"},
        {"a\\..\\..\\evil.txt", "when \"\\\" is read as a separator"},
        {"\\evil.txt", "is an absolute path"},
        {"C:\\evil.txt", "starts with a drive letter"},
        {"c:evil.txt", "starts with a drive letter"},
        {".", "is empty once"},
        {"./", "is empty once"},
        {".//.", "is empty once"},
    };
    for (const RefusedName &c : cases) {
        SCOPED_TRACE(c.name);
        // The archive is written anew under the same name each round, so the expected listing of
        // the jail stays the same for every case.
        std::string archive = writeArchive(jail, "evil.7z",
                                           copyArchive({File::Regular(c.name, "gotcha", vesktool::kSomeTime),
                                                        File::Regular("ok.txt", "fine", vesktool::kSomeTime)}));
        RunResult r = runTool({"x", archive, "-o", out, "--overwrite"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("refused, not extracted: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "control characters reached the terminal";
        // The listing covers the whole jail. Each of the relative climbing names with a file at
        // its end would put evil.txt beside out/, where it would appear as an extra line. The
        // neighbour ok.txt must be there, and is removed after each round so that the next one has
        // to write it again.
        EXPECT_EQ(listTree(jail.path()), (std::vector<std::string>{"evil.7z", "out/", "out/ok.txt"}));
        ::unlink((out + "/ok.txt").c_str());
    }
    // This path is outside the jail, and a file of that name may exist for other reasons, so only
    // one with the archive's text counts as a failure.
    EXPECT_FALSE(exists("/evil.txt") && fileText("/evil.txt") == "gotcha");
}

TEST(Safety, HarmlessOddNamesAreWrittenWhereTheyBelong) {
    TempDir dir;
    std::string archive = writeArchive(dir, "odd.7z",
                                       copyArchive({File::Regular("a/./b.txt", "1"), File::Regular("a//c.txt", "2"),
                                                    File::Regular("back\\slash.txt", "3"),
                                                    File::Regular("dots..txt", "4"), File::Regular("...", "5"),
                                                    File::Regular("sub/", "6")}));
    RunResult r = runTool({"x", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Dot and empty components drop out, so both files land in a/. A backslash remains part of the
    // file name, and "..." and "dots..txt" are ordinary names. The regular file "sub/" loses its
    // slash and becomes a file; a directory would be listed as "sub/".
    EXPECT_EQ(listTree(dir / "out"),
              (std::vector<std::string>{"...", "a/", "a/b.txt", "a/c.txt", "back\\slash.txt", "dots..txt", "sub"}));
    EXPECT_EQ(fileText(dir / "out/back\\slash.txt"), "3");
}

TEST(Safety, SymbolicLinksInsideTheOutputDirectoryAreNeverFollowed) {
    TempDir jail;
    const std::string out = jail / "out", outside = jail / "outside";
    // The output directory is made beforehand so that links can be planted in it: one leads to a
    // directory outside, the other to a file there.
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
    ASSERT_TRUE(vesktest::writeFile(outside + "/target.txt", Bytes{'k', 'e', 'e', 'p'}));
    ASSERT_EQ(::symlink(outside.c_str(), (out + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/target.txt").c_str(), (out + "/file-link").c_str()), 0);

    // Through a linked directory: refused, even as a directory entry or with --overwrite.
    std::string archive = writeArchive(jail, "a.7z",
                                       copyArchive({File::Regular("link/evil.txt", "gotcha"),
                                                    File::Directory("link/sub"),
                                                    File::Regular("link/deeper/evil.txt", "gotcha")}));
    RunResult r = runTool({"x", archive, "-o", out, "--overwrite"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("link/evil.txt: the path passes through the symbolic link link"), std::string::npos) << r.err;
    // The count includes link/sub: a directory entry would create something behind the link just
    // as a file would.
    EXPECT_NE(r.err.find("3 of 3 entries not extracted"), std::string::npos) << r.err;
    EXPECT_EQ(listTree(outside), std::vector<std::string>{"target.txt"});

    // A link where a file goes: kept without --overwrite; replaced (the link,
    // not its target) with it.
    archive = writeArchive(jail, "b.7z", copyArchive({File::Regular("file-link", "gotcha")}));
    r = runTool({"x", archive, "-o", out});
    // Without --overwrite the link counts as an existing file and stays as it is.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the file exists"), std::string::npos) << r.err;
    r = runTool({"x", archive, "-o", out, "--overwrite"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat st;
    // lstat() looks at the name itself. stat() would follow a link and report a regular file even
    // if the link were still there.
    ASSERT_EQ(::lstat((out + "/file-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fileText(out + "/file-link"), "gotcha");
    // Had the tool opened the name for writing instead of replacing it, the new text would have
    // ended up in this file.
    EXPECT_EQ(fileText(outside + "/target.txt"), "keep");
}

TEST(Safety, AFileInTheWayOfADirectoryStopsOnlyThatEntry) {
    TempDir dir;
    // The order matters: "a" is written first as a file, so a/b.txt then needs a directory where
    // that file stands. The entry c.txt comes after the failure and shows that the run carries on.
    std::string archive = writeArchive(dir, "a.7z",
                                       copyArchive({File::Regular("a", "plain file"), File::Regular("a/b.txt", "x"),
                                                    File::Regular("c.txt", "c")}));
    RunResult r = runTool({"x", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("a/b.txt: a exists and is not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(listTree(dir / "out"), (std::vector<std::string>{"a", "c.txt"}));
    EXPECT_EQ(fileText(dir / "out/a"), "plain file");
}

TEST(Safety, TheSameNameTwiceKeepsTheFirstUnlessOverwriting) {
    TempDir dir;
    std::string archive =
        writeArchive(dir, "a.7z", copyArchive({File::Regular("twice.txt", "first"), File::Regular("twice.txt", "second")}));
    RunResult r = runTool({"x", archive, "-o", dir / "out"});
    // The second entry finds the file made by the first and is turned away, which counts as a
    // failed entry.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(fileText(dir / "out/twice.txt"), "first");
    // A fresh directory, so the file replaced here is one that this same run wrote; --overwrite
    // covers those too, and the last entry wins.
    r = runTool({"x", archive, "-o", dir / "out2", "--overwrite"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileText(dir / "out2/twice.txt"), "second");
}

}  // namespace
}  // namespace vesktool
