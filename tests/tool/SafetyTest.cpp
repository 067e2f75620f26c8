// SafetyTest.cpp -- entry names are untrusted: nothing is ever written outside
// the output directory, whatever the archive holds.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::Bytes;
using vesktest::File;
using vesktest::TempDir;

// The reason is a fragment looked for in stderr, not the whole message.
struct RefusedName {
    std::string name;
    std::string reason;
};

// Builds an archive with the refused name and a harmless neighbour, extracts
// it into jail/out and checks that only out/ok.txt appeared anywhere in jail.
TEST(Safety, UnsafeNamesAreRefusedAndNothingLandsOutsideTheOutputDirectory) {
    // The output directory lies one level below the jail, so a name that climbs one step too far
    // lands where listTree(jail) sees it. For a/../../evil.txt, a and the first .. cancel out and
    // the second .. leads from out into the jail.
    TempDir jail;
    const std::string out = jail / "out";
    // Two kinds of refusal: names whose .. parts lead upwards, with either separator or behind a
    // root or drive, and names made only of dots and slashes, which leave no component to name a
    // file.
    const RefusedName cases[] = {
        {"../evil.txt", "climbs out of the output directory"},
        {"a/../../evil.txt", "climbs out of the output directory"},
        {"a/b/../../../evil.txt", "climbs out of the output directory"},
        {"..", "climbs out of the output directory"},
        {"/../evil.txt", "climbs out of the output directory"},
        {"C:\\..\\evil.txt", "climbs out of the output directory"},
        {"..\\evil.txt", "climbs out of the output directory"},
        {"a\\..\\..\\evil.txt", "climbs out of the output directory"},
        {".", "is empty once"},
        {"./", "is empty once"},
        {".//.", "is empty once"},
    };
    for (const RefusedName &c : cases) {
        SCOPED_TRACE(c.name);
        // Written under the same name in each round, so the expected listing of the jail stays the
        // same for all cases.
        std::string archive = writeArchive(jail, "evil.7z",
                                           copyArchive({File::Regular(c.name, "gotcha", vesktool::kSomeTime),
                                                        File::Regular("ok.txt", "fine", vesktool::kSomeTime)}));
        RunResult r = runTool({"x", archive, "-o", out, "--overwrite"});
        // One refused entry makes the exit code 1, but the listing below still demands ok.txt: a
        // refusal must not stop the entries behind it.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("refused, not extracted: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "control characters reached the terminal";
        // The exact listing catches a stray file or directory anywhere in the jail. Afterwards
        // ok.txt is removed, so the next round has to write it again to pass.
        EXPECT_EQ(listTree(jail.path()), (std::vector<std::string>{"evil.7z", "out/", "out/ok.txt"}));
        ::unlink((out + "/ok.txt").c_str());
    }
    // The root directory is outside the jail's listing. An unrelated /evil.txt may exist on the
    // machine, so only one with this test's content counts as a failure.
    EXPECT_FALSE(exists("/evil.txt") && fileText("/evil.txt") == "gotcha");
}

TEST(Safety, HarmlessOddNamesAreWrittenWhereTheyBelong) {
    TempDir dir;
    File unixBackslash = File::Regular("back\\slash.txt", "3");
    unixBackslash.attributes = kUnixRegularFile;
    File unixDotDot = File::Regular("..\\literal.txt", "7");
    unixDotDot.attributes = kUnixRegularFile;
    File windows = File::Regular("win\\dir\\file.txt", "8");
    windows.attributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE: a Windows writer
    std::string archive = writeArchive(
        dir, "odd.7z",
        copyArchive({File::Regular("a/./b.txt", "1"), File::Regular("a//c.txt", "2"), unixBackslash,
                     File::Regular("dots..txt", "4"), File::Regular("...", "5"), File::Regular("sub/", "6"),
                     windows, File::Regular("none\\file.txt", "9"), unixDotDot}));
    RunResult r = runTool({"x", archive, "-o", dir / "out"});
    // "\\" is an ordinary character in a Unix writer's name, a separator in
    // a Windows writer's or one without attributes. A "..\\" stays refused
    // either way.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Messages show a backslash doubled, so the name's single one appears as two. This entry alone
    // accounts for the exit code 1; the eight others are written.
    EXPECT_NE(r.err.find("..\\\\literal.txt: refused"), std::string::npos) << r.err;
    // Dot and empty components vanish, so a/./b.txt and a//c.txt share the directory a. The
    // regular file named sub/ loses its slash and becomes the file sub, while ... is an ordinary
    // name. In the listing a trailing slash marks a directory.
    EXPECT_EQ(listTree(dir / "out"),
              (std::vector<std::string>{"...", "a/", "a/b.txt", "a/c.txt", "back\\slash.txt", "dots..txt", "none/",
                                        "none/file.txt", "sub", "win/", "win/dir/", "win/dir/file.txt"}));
    EXPECT_EQ(fileText(dir / "out/back\\slash.txt"), "3");
    EXPECT_EQ(fileText(dir / "out/win/dir/file.txt"), "8");
}

// Absolute names (tar's habit): what makes them absolute is removed, the
// entry lands under the output directory, and the tool says so once per
// prefix. A Unix writer's name has no drive letters or "\\" separators.
TEST(Safety, AbsoluteNamesLandUnderTheOutputDirectory) {
    struct Case {
        std::string name;
        // Without a value the entry carries no attributes, and backslashes and drive letters then
        // count as they do for a Windows writer.
        std::optional<uint32_t> attributes;
        std::string path;    // where it lands under the output directory
        // Spelled as the note shows it, with backslashes doubled; empty when no note may appear.
        std::string prefix;  // the prefix the note names
    };
    const uint32_t unixFile = kUnixRegularFile, windowsFile = 0x20;
    TempDir jail;
    const std::string out = jail / "out";
    // The writer decides how much is cut. Without attributes //server/share/u2.txt loses server
    // and share and leaves u2.txt, but with Unix attributes //unix/double.txt loses only the two
    // slashes. C:colon.txt from a Unix writer keeps its name. The case inside the jail names a
    // real directory, so a tool that took the path literally would not necessarily be stopped by
    // the system.
    const Case cases[] = {
        {"/abs/a.txt", {}, "abs/a.txt", "/"},
        {jail / "deep.txt", unixFile, (jail / "deep.txt").substr(1), "/"},
        {"\\back.txt", {}, "back.txt", "\\\\"},
        {"C:\\dir\\drive.txt", windowsFile, "dir/drive.txt", "C:\\\\"},
        {"c:relative.txt", {}, "relative.txt", "c:"},
        {"\\\\server\\share\\unc\\u.txt", windowsFile, "unc/u.txt", "\\\\\\\\server\\\\share\\\\"},
        {"//server/share/u2.txt", {}, "u2.txt", "//server/share/"},
        {"\\\\?\\D:\\device.txt", windowsFile, "device.txt", "\\\\\\\\?\\\\D:\\\\"},
        {"//unix/double.txt", unixFile, "unix/double.txt", "//"},
        {"C:colon.txt", unixFile, "C:colon.txt", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        File f = File::Regular(c.name, "landed", vesktool::kSomeTime);
        f.attributes = c.attributes;
        std::string archive = writeArchive(jail, "abs.7z", copyArchive({f}));
        // A new output directory for each case, so no file of an earlier case can stand in for
        // this one.
        TempDir clean;
        RunResult r = runTool({"x", archive, "-o", clean / "out"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(fileText(clean / ("out/" + c.path)), "landed");
        if (c.prefix.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_EQ(r.err, "vesk7z: removing leading \"" + c.prefix + "\" from entry names\n");
    }
    // Several names with one prefix: one note.
    std::string archive = writeArchive(jail, "many.7z",
                                       copyArchive({File::Regular("/one.txt", "1"), File::Regular("/two.txt", "2"),
                                                    File::Regular("C:\\three.txt", "3")}));
    RunResult r = runTool({"x", archive, "-o", out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Three names but two prefixes, so two notes, in the order in which the prefixes first occur.
    // Comparing all of stderr also rules out any further message.
    EXPECT_EQ(r.err, "vesk7z: removing leading \"/\" from entry names\n"
                     "vesk7z: removing leading \"C:\\\\\" from entry names\n");
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"one.txt", "three.txt", "two.txt"}));
    EXPECT_FALSE(exists("/one.txt") && fileText("/one.txt") == "1");
}

TEST(Safety, SymbolicLinksInsideTheOutputDirectoryAreNeverFollowed) {
    TempDir jail;
    const std::string out = jail / "out", outside = jail / "outside";
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
    ASSERT_TRUE(vesktest::writeFile(outside + "/target.txt", Bytes{'k', 'e', 'e', 'p'}));
    // Both links exist before the run, as in an output directory that was already in use: one
    // leads to a directory, one to a file, both outside.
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
    EXPECT_NE(r.err.find("3 of 3 entries not extracted"), std::string::npos) << r.err;
    // Had link been followed, sub/, deeper/ or evil.txt would show up here.
    EXPECT_EQ(listTree(outside), std::vector<std::string>{"target.txt"});

    // A link where a file goes: kept without --overwrite; replaced (the link,
    // not its target) with it.
    archive = writeArchive(jail, "b.7z", copyArchive({File::Regular("file-link", "gotcha")}));
    r = runTool({"x", archive, "-o", out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the file exists"), std::string::npos) << r.err;
    r = runTool({"x", archive, "-o", out, "--overwrite"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was still there and report its
    // target as a regular file.
    ASSERT_EQ(::lstat((out + "/file-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fileText(out + "/file-link"), "gotcha");
    // Reading file-link gives gotcha even if the tool wrote through the link, so only the
    // untouched target proves that the link itself was replaced.
    EXPECT_EQ(fileText(outside + "/target.txt"), "keep");
}

TEST(Safety, AFileInTheWayOfADirectoryStopsOnlyThatEntry) {
    TempDir dir;
    // The order matters: a is written as a file first, so a/b.txt then needs a directory where
    // that file stands. c.txt comes last to show that the run goes on.
    std::string archive = writeArchive(dir, "a.7z",
                                       copyArchive({File::Regular("a", "plain file"), File::Regular("a/b.txt", "x"),
                                                    File::Regular("c.txt", "c")}));
    RunResult r = runTool({"x", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("a/b.txt: a exists and is not a directory"), std::string::npos) << r.err;
    EXPECT_EQ(listTree(dir / "out"), (std::vector<std::string>{"a", "c.txt"}));
    EXPECT_EQ(fileText(dir / "out/a"), "plain file");
}

// Whether the output directory held the name before (the top level) or
// the run made the directory itself (sub/), what is in the way is found.
TEST(Safety, TheSameNameTwiceKeepsTheFirstUnlessOverwriting) {
    for (const std::string place : {"", "sub/"}) {
        SCOPED_TRACE("in '" + place + "'");
        TempDir dir;
        const std::string name = place + "twice.txt";
        std::string archive =
            writeArchive(dir, "a.7z", copyArchive({File::Regular(name, "first"), File::Regular(name, "second")}));
        // By default the second entry fails and the first file stays; --skip-existing keeps the
        // same file but counts as success; --overwrite lets the later entry win.
        struct Case {
            std::vector<std::string> options;
            int exitCode;
            const char *kept;
        } cases[] = {{{}, 1, "first"}, {{"--skip-existing"}, 0, "first"}, {{"--overwrite"}, 0, "second"}};
        // Numbers the output directories across both loops, out0 to out2 and then dir3 and dir4,
        // so each run starts without files of another.
        int n = 0;
        for (const Case &c : cases) {
            const std::string out = dir / ("out" + std::to_string(n++));
            std::vector<std::string> args = {"x", archive, "-o", out};
            args.insert(args.end(), c.options.begin(), c.options.end());
            RunResult r = runTool(args);
            EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
            EXPECT_EQ(fileText(out + "/" + name), c.kept);
            if (c.exitCode == 1) {
                EXPECT_NE(r.err.find(name + ": not extracted: the file exists"), std::string::npos) << r.err;
            }
        }
        // A directory in the way stops the file, whatever the options.
        archive =
            writeArchive(dir, "b.7z", copyArchive({File::Directory(place + "d"), File::Regular(place + "d", "x")}));
        // The element type is deduced from the first item, which is why that one spells it out.
        // --skip-existing turned the clash of two files into exit code 0 above, but a directory in
        // the way still gives 1.
        for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"--skip-existing"}}) {
            std::vector<std::string> args = {"x", archive, "-o", dir / ("dir" + std::to_string(n++))};
            args.insert(args.end(), options.begin(), options.end());
            RunResult r = runTool(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("not extracted: a directory of that name exists"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace vesktool
