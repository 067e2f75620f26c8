// ZstdToolTest.cpp -- vesk7z on ZSTD archives: one written by the test
// builder (listed with its method, tested, extracted), and fresh ones
// written by py7zr (ZSTD alone, behind BCJ, with 7zAES), when py7zr is here.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "ToolRunner.h"
#include "X86Samples.h"

namespace vesktool {
namespace {

using vesktest::Bytes;
using vesktest::File;
using vesktest::TempDir;

// Runs vesk7z on archives whose contents the test already holds, and judges it by exit code,
// listing text and a byte comparison of what it extracts. SomeText and the x86 sample supply the
// inputs, and each test works in its own temporary directory. In the second test the script's exit
// status decides between skipping, failing and going on to the checks.
Bytes SomeText(size_t n) {
    std::string s;
    // The number changes from line to line (0, 919, 838, ...), so the text is compressible without
    // being one repeated string.
    for (size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the zstd sample, ";
    // The loop stops at or past n, so the excess is cut off; n = 5 leaves "line ".
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

#if VESKRD_HAVE_ORACLES
TEST(Zstd, ListTestAndExtractAZstdArchive) {
    const std::vector<File> files = {File::Regular("code.bin", vesktest::MachineX86Code(300000), kSomeTime),
                                     File::Regular("notes.txt", SomeText(90000), kSomeTime)};
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(vesktest::Folder::Chain({vesktest::Coder::Zstd(19), vesktest::Coder::Bcj()}), files);
    TempDir dir;
    const std::string archive = writeArchive(dir, "zstd.7z", builder.Build());

    RunResult r = runTool({"l", "-v", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("ZSTD:19 BCJ"), std::string::npos) << r.out;
    r = runTool({"t", archive});
    EXPECT_EQ(r.exitCode, 0) << r.all();
    r = runTool({"x", archive, "-o", dir / "out"});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    for (const File &f : files)
        EXPECT_TRUE(vesktest::readFile(dir / ("out/" + f.name)) == f.data) << f.name;
}
#endif

TEST(Zstd, Py7zrArchivesExtract) {
    TempDir dir;
    const std::vector<File> files = {File::Regular("code.bin", vesktest::MachineX86Code(200000)),
                                     File::Regular("notes.txt", SomeText(150000)),
                                     File::Regular("tiny.txt", SomeText(5))};
    ASSERT_EQ(::system(("mkdir -p '" + (dir / "src") + "' '" + (dir / "made") + "'").c_str()), 0);
    for (const File &f : files)
        ASSERT_TRUE(vesktest::writeFile(dir / ("src/" + f.name), f.data));
    const std::string script = std::string(VESKRD_SOURCE_DIR) + "/tests/tool/make-py7zr-zstd.py";
    const int status = ::system(("/usr/bin/python3 '" + script + "' '" + (dir / "src") + "' '" + (dir / "made") +
                                 "' 2>/dev/null")
                                    .c_str());
    // system() returns a wait status, not the exit code, so WIFEXITED has to hold before
    // WEXITSTATUS means anything. Exit code 3 is the script's signal to skip.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "py7zr with ZSTD is not installed";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the py7zr script failed";
    for (const char *name : {"zstd.7z", "bcj-zstd.7z", "aes-zstd.7z"}) {
        SCOPED_TRACE(name);
        const std::string archive = dir / ("made/" + std::string(name));
        // One output directory per archive, so files left by an earlier archive cannot satisfy the
        // comparison for a later one.
        const std::string out = dir / ("out-" + std::string(name));
        RunResult r = runTool({"x", archive, "-p", "zstd pw", "-o", out});
        ASSERT_EQ(r.exitCode, 0) << r.all();
        for (const File &f : files)
            EXPECT_TRUE(vesktest::readFile(out + "/" + f.name) == f.data) << f.name;
        r = runTool({"t", archive, "-p", "zstd pw"});
        EXPECT_EQ(r.exitCode, 0) << r.all();
    }
}

}  // namespace
}  // namespace vesktool
