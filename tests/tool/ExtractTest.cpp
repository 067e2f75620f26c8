// ExtractTest.cpp -- vesk7z extract and test: exact bytes and times, selection,
// the overwrite rules, and damaged entries that leave nothing behind.
#define _FILE_OFFSET_BITS 64  // 64-bit stat times and sizes on 32-bit builds
// glibc accepts _TIME_BITS 64 only together with _FILE_OFFSET_BITS 64, and both must be defined
// before the first system header, which fixes the width of time_t and off_t.
#define _TIME_BITS 64
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Crc32.h"
#include "DeepTrees.h"
#include "ToolRunner.h"

namespace vesktool {
namespace {

using nlohmann::json;
using vesktest::Bytes;
using vesktest::corpusPath;
using vesktest::File;
using vesktest::TempDir;

// Checks dir against the manifest record: every file's size, CRC-32 and
// time, every directory present.
void ExpectMatchesManifest(const std::string &dir, const json &archive) {
    // The manifest drives the loop, so callers check for leftovers themselves. A failed ASSERT
    // leaves just this function: the remaining entries go unchecked while the calling test carries
    // on.
    for (const json &e : archive["entries"]) {
        std::string path = dir + "/" + e["name"].get<std::string>();
        SCOPED_TRACE(path);
        struct stat st;
        // lstat does not follow symbolic links, so a link standing in place of a file fails the
        // type checks below instead of being measured through its target.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        if (e["dir"].get<bool>()) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            ASSERT_TRUE(S_ISREG(st.st_mode));
            Bytes bytes = vesktest::readFile(path);
            EXPECT_EQ(bytes.size(), e["size"].get<uint64_t>());
            // A null in the manifest means there is no value to compare with; the size has been
            // checked by then.
            if (!e["crc32"].is_null()) {
                EXPECT_EQ(veskhost::crc32(bytes.data(), bytes.size()), e["crc32"].get<uint32_t>());
            }
        }
        // Outside the branch on purpose: directories have their times compared too.
        if (!e["mtime"].is_null()) {
            EXPECT_EQ(fileTimeOf(path), e["mtime"].get<uint64_t>());
        }
    }
}

TEST(Extract, CorpusArchivesComeOutByteExactWithTheirTimes) {
    VESK_REQUIRE_CORPUS();
    for (const char *file : {"made/bsdtar/lzma1_basic.7z", "made/bsdtar/store_unicode.7z",
                             "made/bsdtar/lzma1_times.7z", "made/bsdtar/only_empty_entries.7z"}) {
        SCOPED_TRACE(file);
        TempDir dir;
        // The directory "out" does not exist yet, so the tool has to create it.
        RunResult r = runTool({"extract", corpusPath(file), "-o", dir / "out"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");  // success is quiet
        EXPECT_EQ(r.err, "");
        ExpectMatchesManifest(dir / "out", manifestArchive(file));
        for (const std::string &path : listTree(dir / "out"))
            EXPECT_EQ(path.find(".vesk7z-"), std::string::npos) << "temporary file left: " << path;
    }
}

// The shipped sample (bsdtar's LZMA archive of files, an empty file and
// directories).
const std::string kHello = std::string(VESKRD_SOURCE_DIR) + "/samples/hello.7z";

TEST(Extract, TestDecodesEveryEntryAndWritesNothing) {
    TempDir dir;
    std::string archive = dir / "copy.7z";
    ASSERT_TRUE(vesktest::writeFile(archive, vesktest::readFile(kHello)));
    // Working inside the temporary directory makes a file written under a relative name show up in
    // the listing below.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    RunResult r = runTool({"test", archive});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // 6 files and 3 directories make the 9 entries; 170451 / 1024 is 166.46, shown as 166 KiB.
    EXPECT_EQ(r.out, "All 9 entries OK: 6 files, 3 directories, 170451 bytes (166 KiB)\n");
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"copy.7z"});
    EXPECT_EQ(runTool({"t", "-q", archive}).out, "");
    // Step out again before the TempDir goes away, so that later tests do not start in a removed
    // directory.
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(Extract, PatternsSelectWhatIsWritten) {
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> tree;
    };
    // The trees show the matching rules: "*" also matches across a slash ("*.bin" finds
    // data/zeros.bin), a directory's name selects everything below it, and parent directories are
    // made for selected files although no pattern names them.
    const Case cases[] = {
        {{"hello.txt"}, {"hello.txt"}},
        {{"*.bin"}, {"data/", "data/one_byte.bin", "data/random.bin", "data/zeros.bin"}},
        {{"docs"}, {"docs/", "docs/empty.txt", "docs/readme.txt"}},
        {{"docs/r*", "data/z*"}, {"data/", "data/zeros.bin", "docs/", "docs/readme.txt"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"x", kHello, "-o", dir.path()};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        RunResult r = runTool(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(listTree(dir.path()), c.tree) << c.patterns[0];
    }
    TempDir dir;
    // A pattern without a match turns the exit status to 1 but does not hold back what the other
    // patterns selected.
    RunResult r = runTool({"x", kHello, "-o", dir.path(), "hello.txt", "nope*"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no entry matches nope*"), std::string::npos) << r.err;
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"hello.txt"});
}

TEST(Extract, ExistingFilesAreKeptUnlessOverwriteIsGiven) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z",
                                       copyArchive({File::Regular("keep.txt", "from the archive", kSomeTime),
                                                    File::Regular("new.txt", "new", kSomeTime)}));
    std::string out = dir / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    ASSERT_TRUE(vesktest::writeFile(out + "/keep.txt", Bytes{'m', 'i', 'n', 'e'}));

    // With neither option the conflict costs only keep.txt: the run reports it, exits with 1 and
    // still writes new.txt.
    RunResult r = runTool({"x", archive, "-o", out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("keep.txt: not extracted: the file exists\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 file exists already: --overwrite replaces it, --skip-existing keeps it"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fileText(out + "/keep.txt"), "mine");
    EXPECT_EQ(fileText(out + "/new.txt"), "new");  // the other entries still come out

    // Without this the file from the first run would satisfy the check on new.txt below, even if
    // --skip-existing wrote nothing at all.
    ASSERT_EQ(::unlink((out + "/new.txt").c_str()), 0);
    r = runTool({"x", archive, "-o", out, "--skip-existing"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileText(out + "/keep.txt"), "mine");
    EXPECT_EQ(fileText(out + "/new.txt"), "new");

    // Both files exist by now. The time is compared as well as the text, because a replaced file
    // must carry the entry's time and not that of the run.
    r = runTool({"x", archive, "-o", out, "--overwrite"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileText(out + "/keep.txt"), "from the archive");
    EXPECT_EQ(fileTimeOf(out + "/keep.txt"), kSomeTime);
}

TEST(Extract, ADirectoryIsNeverReplacedByAFile) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z", copyArchive({File::Regular("thing", "file")}));
    ASSERT_EQ(::mkdir((dir / "thing").c_str(), 0777), 0);
    // --overwrite is given so that the refusal can only come from the existing name being a
    // directory.
    RunResult r = runTool({"x", archive, "-o", dir.path(), "--overwrite"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("a directory of that name exists"), std::string::npos) << r.err;
}

TEST(Extract, DamagedEntryLeavesNoFileUnderItsName) {
    vesktest::ArchiveBuilder builder;
    builder.Add(File::Regular("good.txt", "this one is fine", kSomeTime));
    builder.Add(File::Regular("bad.txt", "this one will be damaged", kSomeTime));
    Bytes archive = builder.Build();
    // The offsets are read after Build, which lays out the archive. Stream 1 belongs to the second
    // entry, bad.txt; XOR with a nonzero value changes the byte whatever it was, and the archive
    // keeps its length.
    archive[builder.layout().packStreamOffsets[1] + 3] ^= 0x20;

    TempDir dir;
    std::string path = writeArchive(dir, "damaged.7z", archive);
    std::string out = dir / "out";
    RunResult r = runTool({"x", path, "-o", out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.txt: not extracted: the data are damaged or cut short"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(StatusDataError 4)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 of 2 entries not extracted"), std::string::npos) << r.err;
    // The full listing rules out a temporary file as well as a partial bad.txt.
    EXPECT_EQ(listTree(out), std::vector<std::string>{"good.txt"});

    // An existing file of that name stays as it was, even with --overwrite.
    ASSERT_TRUE(vesktest::writeFile(out + "/bad.txt", Bytes{'o', 'l', 'd'}));
    // good.txt is replaced in this run, so the status 1 comes from bad.txt alone. That "old"
    // survives shows that the existing file is not given up before the new data have proved good.
    r = runTool({"x", path, "-o", out, "--overwrite"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(fileText(out + "/bad.txt"), "old");
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"bad.txt", "good.txt"}));

    r = runTool({"test", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("bad.txt: the data are damaged"), std::string::npos) << r.err;
    // Errors name the failing entry only; the count of failures goes to standard output.
    EXPECT_EQ(r.err.find("good.txt"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "1 of 2 entries failed\n");
}

TEST(Extract, VerboseNamesEachEntryAndSummarises) {
    TempDir dir;
    std::string archive = writeArchive(
        dir, "a.7z", copyArchive({File::Directory("d", kSomeTime), File::Regular("d/f.txt", "f", kSomeTime)}));
    RunResult r = runTool({"x", "-v", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Names come in archive order, directories with a trailing slash, followed by the summary
    // line.
    EXPECT_EQ(r.out, "d/\nd/f.txt\nExtracted 1 file and 1 directory into " + (dir / "out") + "\n");
    // The directory's time is set after its contents were written.
    EXPECT_EQ(fileTimeOf(dir / "out/d"), kSomeTime);
}

#if VESKRD_HAVE_ORACLES
TEST(Extract, DeepTreesListAndExtract) {
    // Trees whose LZMA-encoded headers expand far more than a hundredfold.
    for (const vesktest::TreeShape &shape : vesktest::kDeepTrees) {
        SCOPED_TRACE(shape.what);
        TempDir dir;
        std::string archive = writeArchive(dir, "tree.7z", vesktest::TreeArchive(shape).Build());
        RunResult list = runTool({"list", archive});
        ASSERT_EQ(list.exitCode, 0) << list.err;
        // The last file's name comes out only if the whole header was expanded and read.
        EXPECT_NE(list.out.find(vesktest::TreeFileName(shape, shape.files - 1)), std::string::npos);
        RunResult x = runTool({"x", archive, "-o", dir / "out"});
        ASSERT_EQ(x.exitCode, 0) << x.err;
        // First, middle and last file stand for the rest. A shape needs at least one file: files
        // is unsigned, so files - 1 would wrap around for zero.
        for (size_t i : {size_t(0), shape.files / 2, shape.files - 1}) {
            std::string path = dir / ("out/" + vesktest::TreeFileName(shape, i));
            EXPECT_TRUE(exists(path)) << path;
            EXPECT_EQ(fileText(path), shape.empty ? "" : vesktest::TreeFileText(i));
        }
    }
}
#endif

}  // namespace
}  // namespace vesktool
