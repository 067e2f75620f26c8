// ThreadsTest.cpp -- vesk7z extract and test -j N: folders on several
// threads give the same files, modes, times, messages and exit status as
// one thread, under any memory budget.
#define _FILE_OFFSET_BITS 64  // 64-bit stat times and sizes on 32-bit builds
#define _TIME_BITS 64
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "Crc32.h"
#include "TestBytes.h"
#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::TempDir;

File WithMode(File f, uint32_t mode) {
    f.attributes = 0x8000u | (mode << 16);
    return f;
}

// Many folders: single-file ones, solid ones of several files (LZMA and
// LZMA2 where the oracles are there), empty files and directories between
// them, a link; two folders damaged. Returns the archive; *damaged names the
// first file of each damaged folder, which must fail.
Bytes ManyFolders(std::vector<std::string> *damaged) {
    vesktest::ArchiveBuilder b;
    b.Add(File::Directory("d", kSomeTime + 7));
    std::vector<Bytes> marks;
    for (int f = 0; f < 40; ++f) {
        std::string dir = "d/" + std::to_string(f % 5) + "/";
        std::vector<File> files;
        int count = f % 3 == 0 ? 4 : 1;
        for (int k = 0; k < count; ++k) {
            Bytes data = vesktest::RandomBytes(1000 + static_cast<size_t>(f * 337 + k * 71), static_cast<uint32_t>(f * 10 + k));
            // Compressible text too, so LZMA folders decode real matches.
            std::string text = "folder " + std::to_string(f) + " file " + std::to_string(k) + "\n";
            for (int r = 0; r < 50 + f; ++r)
                data.insert(data.end(), text.begin(), text.end());
            files.push_back(WithMode(File::Regular(dir + "f" + std::to_string(f) + "_" + std::to_string(k), data,
                                                   kSomeTime + static_cast<uint64_t>(f * 10000000 + k)),
                                     k % 2 ? 0100755 : 0100640));
        }
        if (f == 9)
            files.push_back(WithMode(File::Regular("d/link" + std::to_string(f), std::string("0/f0_0"), kSomeTime), 0120777));
        Folder folder = Folder::Copy();
#if VESKRD_HAVE_ORACLES
        folder = f % 4 == 1 ? Folder::Lzma() : f % 4 == 2 ? Folder::Lzma2() : Folder::Copy();
#endif
        if (f == 12 || f == 30) {
            folder = Folder::Copy();  // damaged below, where its bytes are easy to find
            damaged->push_back(files[0].name);
            marks.push_back(Bytes(files[0].data.begin() + 100, files[0].data.begin() + 140));
        }
        b.AddSolid(folder, files);
        if (f % 7 == 0)
            b.Add(File::Empty(dir + "empty" + std::to_string(f), kSomeTime));
    }
    Bytes archive = b.Build();
    for (const Bytes &mark : marks) {
        auto at = std::search(archive.begin(), archive.end(), mark.begin(), mark.end());
        EXPECT_NE(at, archive.end());
        if (at != archive.end())
            *at ^= 0x40;
    }
    return archive;
}

struct Tree {
    std::vector<std::string> paths;
    std::vector<std::string> facts;  // per path: mode, time, bytes or target
};

Tree Snapshot(const std::string &root) {
    Tree t;
    t.paths = listTree(root);
    for (const std::string &p : t.paths) {
        std::string full = root + "/" + p;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) {
            t.facts.push_back("missing");
            continue;
        }
        // Directories without an entry of their own get the time of the run.
        std::string fact = std::to_string(st.st_mode);
        char numbers[64];
        if (!S_ISDIR(st.st_mode)) {
            std::snprintf(numbers, sizeof numbers, " %llu", static_cast<unsigned long long>(fileTimeOf(full)));
            fact += numbers;
        }
        if (S_ISREG(st.st_mode)) {
            Bytes bytes = vesktest::readFile(full);
            std::snprintf(numbers, sizeof numbers, " %zu %08x", bytes.size(),
                          static_cast<unsigned>(veskhost::crc32(bytes.data(), bytes.size())));
            fact += numbers;
        } else if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            ssize_t n = ::readlink(full.c_str(), target, 255);
            fact += " -> ";
            fact.append(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        t.facts.push_back(fact);
    }
    return t;
}

// One solid folder of many small files (written by writer threads beside
// the decoding), with a link, a large file, empty files and directories
// between them: the same tree, messages and exit status as one thread,
// intact and damaged, with a file in the way, -v and --skip-existing.
TEST(Threads, ManySmallFilesOfOneFolderComeOutAsFromOneThread) {
    VESK_REQUIRE_ENTRY_DETAILS();
    std::vector<File> files;
    for (int k = 0; k < 150; ++k) {
        std::string text = "file " + std::to_string(k) + " of the folder\n";
        Bytes data;
        for (int r = 0; r < 20 + k; ++r)
            data.insert(data.end(), text.begin(), text.end());
        files.push_back(WithMode(File::Regular("s/" + std::to_string(k % 4) + "/f" + std::to_string(k), data,
                                               kSomeTime + static_cast<uint64_t>(k)),
                                 k % 2 ? 0100755 : 0100640));
        if (k == 70) {
            files.push_back(WithMode(File::Regular("s/link", std::string("0/f0"), kSomeTime), 0120777));
            files.push_back(File::Regular("s/large", vesktest::RandomBytes((1u << 20) + 5, 7), kSomeTime));
        }
    }
    vesktest::ArchiveBuilder b;
    b.Add(File::Directory("s", kSomeTime + 7));
    b.Add(File::Empty("s/0/empty", kSomeTime));
    b.AddSolid(Folder::Copy(), files);
    Bytes intact = b.Build();
    Bytes damaged = intact;
    const Bytes mark(files[40].data.begin() + 10, files[40].data.begin() + 30);
    auto at = std::search(damaged.begin(), damaged.end(), mark.begin(), mark.end());
    ASSERT_NE(at, damaged.end());
    *at ^= 0x40;
    TempDir dir;
    const std::string archives[] = {writeArchive(dir, "intact.7z", intact), writeArchive(dir, "damaged.7z", damaged)};
    for (const std::string &archive : archives)
        for (const std::vector<std::string> &extra :
             {std::vector<std::string>{}, {"-v"}, {"-v", "--skip-existing"}, {"--overwrite"}}) {
            const std::string tag = archive.substr(archive.rfind('/') + 1) + " " + std::to_string(extra.size()) +
                                    (extra.empty() ? "" : extra.back());
            SCOPED_TRACE(tag);
            RunResult results[2];
            Tree trees[2];
            for (int j = 0; j < 2; ++j) {
                std::string out = dir / "out";
                ASSERT_EQ(::system(("mkdir -p '" + out + "/s/1'").c_str()), 0);
                ASSERT_TRUE(vesktest::writeFile(out + "/s/1/f9", Bytes{'o', 'l', 'd'}));
                struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, (out + "/s/1/f9").c_str(), times, 0), 0);
                std::vector<std::string> args = {"extract", archive, "-o", out, "-j", j ? "8" : "1"};
                args.insert(args.end(), extra.begin(), extra.end());
                results[j] = runTool(args);
                trees[j] = Snapshot(out);
                ASSERT_EQ(::system(("rm -rf '" + out + "'").c_str()), 0);
            }
            EXPECT_EQ(results[1].exitCode, results[0].exitCode);
            EXPECT_EQ(results[1].out, results[0].out);
            EXPECT_EQ(results[1].err, results[0].err);
            EXPECT_EQ(trees[1].paths, trees[0].paths);
            EXPECT_EQ(trees[1].facts, trees[0].facts);
            EXPECT_GT(trees[0].paths.size(), archive == archives[0] ? 150u : 3u);
        }
}

TEST(Threads, ManyFoldersComeOutAsFromOneThread) {
    VESK_REQUIRE_ENTRY_DETAILS();
    std::vector<std::string> damaged;
    TempDir dir;
    std::string archive = writeArchive(dir, "many.7z", ManyFolders(&damaged));
    ASSERT_EQ(damaged.size(), 2u);
    // One file exists beforehand in both outputs: refused the same way.
    struct Case {
        std::vector<std::string> extra;
    } cases[] = {{{}}, {{"-v"}}, {{"-v", "--skip-existing"}}, {{"--overwrite", "d/0", "d/1", "d/link9"}}};
    for (const Case &c : cases) {
        std::string tag = c.extra.empty() ? "plain" : c.extra[0] + std::to_string(c.extra.size());
        SCOPED_TRACE(tag);
        RunResult results[2];
        Tree trees[2];
        for (int j = 0; j < 2; ++j) {
            // The same output path for both runs, since -v names it.
            std::string out = dir / "out";
            ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((out + "/d").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((out + "/d/1").c_str(), 0755), 0);
            ASSERT_TRUE(vesktest::writeFile(out + "/d/1/f1_0", Bytes{'o', 'l', 'd'}));
            struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (out + "/d/1/f1_0").c_str(), times, 0), 0);
            std::vector<std::string> args = {"extract", archive, "-o", out, "-j", j ? "8" : "1"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            results[j] = runTool(args);
            trees[j] = Snapshot(out);
            ASSERT_EQ(::rename(out.c_str(), (dir / (tag + (j ? "-j8" : "-j1"))).c_str()), 0);
        }
        EXPECT_EQ(results[0].exitCode, 1);
        EXPECT_EQ(results[1].exitCode, results[0].exitCode);
        EXPECT_EQ(results[1].out, results[0].out);
        EXPECT_EQ(results[1].err, results[0].err);
        EXPECT_EQ(trees[1].paths, trees[0].paths);
        for (size_t i = 0; i < trees[0].paths.size() && i < trees[1].facts.size(); ++i)
            EXPECT_EQ(trees[1].facts[i], trees[0].facts[i]) << trees[0].paths[i];
        for (const std::string &name : damaged) {
            bool chosen = c.extra.size() < 3 || name.compare(0, 3, "d/0") == 0 || name.compare(0, 3, "d/1") == 0;
            if (chosen) {
                EXPECT_NE(results[0].err.find(name + ": not extracted"), std::string::npos) << name;
            }
        }
        EXPECT_GT(trees[0].paths.size(), 30u);
    }
}

// vesk7z test -j N: the same messages, counts and exit status as one thread.
TEST(Threads, TestGivesWhatOneThreadGives) {
    VESK_REQUIRE_ENTRY_DETAILS();
    std::vector<std::string> damaged;
    TempDir dir;
    std::string archive = writeArchive(dir, "many.7z", ManyFolders(&damaged));
    for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-v"}, {"d/1/*", "d/3/*"}}) {
        RunResult results[2];
        for (int j = 0; j < 2; ++j) {
            std::vector<std::string> args = {"test", archive, "-j", j ? "8" : "1"};
            args.insert(args.end(), extra.begin(), extra.end());
            results[j] = runTool(args);
        }
        EXPECT_EQ(results[0].exitCode, extra.size() == 2 ? 0 : 1);
        EXPECT_EQ(results[1].exitCode, results[0].exitCode);
        EXPECT_EQ(results[1].out, results[0].out);
        EXPECT_EQ(results[1].err, results[0].err);
    }
}

#if VESKRD_HAVE_ORACLES
// One folder of independent LZMA2 or BZip2 blocks: the threads go to the
// reader, which decodes the blocks at once; intact and damaged, the result
// of extract and test is that of one thread.
TEST(Threads, OneFolderOfBlocksComesOutAsFromOneThread) {
    std::string text;
    for (int i = 0; text.size() < 600000; ++i) {
        text += "entry line ";
        text += std::to_string(i % 777);
        text += '\n';
    }
    vesktest::Lzma2Options blocks;
    blocks.dictionarySize = 1u << 16;
    blocks.blockSize = 100000;
    blocks.preset = 1;
    for (const Folder &folder : {Folder::Lzma2(blocks), Folder::Chain({vesktest::Coder::Bzip2(1)})}) {
        vesktest::ArchiveBuilder b;
        b.AddSolid(folder, {File::Regular("a.txt", text, kSomeTime), File::Regular("b.txt", text, kSomeTime)});
        Bytes archive = b.Build();
        Bytes damaged = archive;
        damaged[b.layout().packStreamOffsets[0] + b.layout().packStreamSizes[0] / 2] ^= 0x10;
        TempDir dir;
        for (const Bytes &bytes : {archive, damaged}) {
            const std::string name = bytes == archive ? "good" : "bad";
            SCOPED_TRACE(name + (folder.chain[0].kind == vesktest::Coder::Kind::Bzip2 ? " BZip2" : " LZMA2"));
            std::string path = writeArchive(dir, name + ".7z", bytes);
            RunResult results[2], tests[2];
            Tree trees[2];
            for (int j = 0; j < 2; ++j) {
                std::string out = dir / "out";
                results[j] = runTool({"extract", path, "-o", out, "-j", j ? "4" : "1"});
                tests[j] = runTool({"test", path, "-j", j ? "4" : "1"});
                trees[j] = Snapshot(out);
                ASSERT_EQ(::rename(out.c_str(), (dir / (name + std::to_string(j))).c_str()), 0);
            }
            EXPECT_EQ(results[0].exitCode, bytes == archive ? 0 : 1);
            EXPECT_EQ(results[1].exitCode, results[0].exitCode);
            EXPECT_EQ(results[1].err, results[0].err);
            EXPECT_EQ(tests[0].exitCode, results[0].exitCode);
            EXPECT_EQ(tests[1].exitCode, tests[0].exitCode);
            EXPECT_EQ(tests[1].out, tests[0].out);
            EXPECT_EQ(tests[1].err, tests[0].err);
            EXPECT_EQ(trees[1].paths, trees[0].paths);
            EXPECT_EQ(trees[1].facts, trees[0].facts);
        }
    }
}
#endif

// Under any memory budget, -j 8 extracts exactly what -j 1 extracts: many
// small folders, and a mix of small and large ones of several methods.
TEST(Threads, EveryBudgetGivesWhatOneThreadGives) {
    VESK_REQUIRE_ENTRY_DETAILS();
    std::vector<File> many;
    for (int f = 0; f < 128; ++f)
        many.push_back(File::Regular("m/f" + std::to_string(f), vesktest::RandomBytes(20000 + f * 500, 300 + f), kSomeTime));
    vesktest::ArchiveBuilder mixed;
    for (int f = 0; f < 24; ++f) {
        size_t size = f % 6 == 0 ? (1u << 20) + static_cast<size_t>(f) * 1000 : 3000 + static_cast<size_t>(f) * 811;
        Bytes data = vesktest::RandomBytes(size / 2, 500 + f);
        data.insert(data.end(), size - size / 2, static_cast<uint8_t>('a' + f % 26));
        Folder folder = Folder::Copy();
#if VESKRD_HAVE_ORACLES
        folder = f % 3 == 1 ? Folder::Lzma() : f % 3 == 2 ? Folder::Lzma2() : Folder::Copy();
#endif
        mixed.AddSolid(folder, {File::Regular("x/f" + std::to_string(f), data, kSomeTime)});
    }
    TempDir dir;
    const std::string archives[] = {writeArchive(dir, "many.7z", copyArchive(many)),
                                    writeArchive(dir, "mixed.7z", mixed.Build())};
    for (const std::string &archive : archives)
        for (const char *budget : {"512K", "1M", "2M", "3M", "5M"}) {
            SCOPED_TRACE(archive + " " + budget);
            RunResult results[2];
            Tree trees[2];
            for (int j = 0; j < 2; ++j) {
                std::string out = dir / "out";
                results[j] = runTool({"extract", archive, "-o", out, "-j", j ? "8" : "1", "--memory-limit", budget});
                trees[j] = Snapshot(out);
                ASSERT_EQ(::system(("rm -rf '" + out + "'").c_str()), 0);
            }
            EXPECT_EQ(results[1].exitCode, results[0].exitCode);
            EXPECT_EQ(results[1].err, results[0].err);
            EXPECT_EQ(trees[1].paths, trees[0].paths);
            EXPECT_EQ(trees[1].facts, trees[0].facts);
        }
}

// Folders that fit the memory budget one at a time but not eight at once:
// an entry refused memory on a worker is extracted again on its own, so
// nothing fails that one thread would have extracted.
TEST(Threads, ASharedBudgetFailsNothingThatOneThreadExtracts) {
    std::vector<File> files;
    for (int f = 0; f < 8; ++f)
        files.push_back(File::Regular("big" + std::to_string(f), vesktest::RandomBytes(2u << 20, 90 + f), kSomeTime));
    TempDir dir;
    std::string archive = writeArchive(dir, "big.7z", copyArchive(files));
    for (const char *j : {"1", "8"}) {
        SCOPED_TRACE(j);
        std::string out = dir / (std::string("out") + j);
        RunResult r = runTool({"extract", archive, "-o", out, "-j", j, "--memory-limit", "6M"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (int f = 0; f < 8; ++f)
            EXPECT_EQ(vesktest::readFile(out + "/big" + std::to_string(f)), files[f].data);
    }
}

// Files of 4 MiB and more are written by a thread of their own beside the
// decoding: sizes around that boundary and around the writer's blocks, one
// whose stored CRC does not match (reported, no file left), an LZMA one;
// and a file size limit that stops the writes (the same failures and
// messages for the files written behind as for one thread).
TEST(Threads, LargeFilesWrittenBehindComeOutAsFromOneThread) {
    VESK_REQUIRE_ENTRY_DETAILS();
    const size_t sizes[] = {(4u << 20) - 1, 4u << 20, (4u << 20) + 700001};
    std::vector<File> files;
    for (size_t k = 0; k < 3; ++k)
        files.push_back(File::Regular("big" + std::to_string(k), vesktest::RandomBytes(sizes[k], 40 + k), kSomeTime));
    File damaged = File::Regular("damaged", vesktest::RandomBytes(5u << 20, 47), kSomeTime);
    vesktest::ArchiveBuilder b;
    for (const File &f : files)
        b.Add(f);
    b.Add(damaged);
#if VESKRD_HAVE_ORACLES
    Bytes text;
    for (int i = 0; text.size() < (5u << 20); ++i) {
        std::string line = "line " + std::to_string(i % 9973) + " of a large compressed file\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    files.push_back(File::Regular("packed.txt", text, kSomeTime));
    b.AddSolid(Folder::Lzma(), {files.back()});
#endif
    Bytes archive = b.Build();
    const Bytes mark(damaged.data.begin() + (3u << 20), damaged.data.begin() + (3u << 20) + 32);
    auto at = std::search(archive.begin(), archive.end(), mark.begin(), mark.end());
    ASSERT_NE(at, archive.end());
    *at ^= 0x01;
    TempDir dir;
    const std::string path = writeArchive(dir, "large.7z", archive);
    const std::string out = dir / "out";
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "file size limit" : "no limit");
        RunResult results[2];
        Tree trees[2];
        for (int j = 0; j < 2; ++j) {
            if (limited) {
                // 3 MiB at most per file, and no signal for passing it: the
                // writes beyond fail with EFBIG.
                std::string command = "bash -c \"ulimit -f 3072; trap '' XFSZ; exec '" + std::string(VESK7Z_PATH) +
                                      "' x '" + path + "' -o '" + out + "' -j " + (j ? "4" : "1") + "\" 2> '" +
                                      (dir / "err") + "'";
                results[j].exitCode = WEXITSTATUS(std::system(command.c_str()));
                results[j].err = fileText(dir / "err");
            } else {
                results[j] = runTool({"extract", path, "-o", out, "-j", j ? "4" : "1"});
            }
            trees[j] = Snapshot(out);
            ASSERT_EQ(::system(("rm -rf '" + out + "'").c_str()), 0);
        }
        EXPECT_EQ(results[0].exitCode, 1);
        EXPECT_EQ(results[1].exitCode, results[0].exitCode);
        EXPECT_EQ(results[1].err, results[0].err);
        EXPECT_EQ(trees[1].paths, trees[0].paths);
        EXPECT_EQ(trees[1].facts, trees[0].facts);
        EXPECT_NE(results[1].err.find("damaged: not extracted"), std::string::npos) << results[1].err;
        if (limited) {
            EXPECT_NE(results[1].err.find("big2: not extracted: cannot write the file: File too large"),
                      std::string::npos)
                << results[1].err;
            EXPECT_EQ(trees[1].paths, std::vector<std::string>{});
        } else {
            std::vector<std::string> expected;
            for (const File &f : files)
                expected.push_back(f.name);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(trees[1].paths, expected);
        }
    }
    // The intact files, byte for byte.
    runTool({"extract", path, "-o", out, "-j", "4"});
    for (const File &f : files)
        EXPECT_EQ(vesktest::readFile(out + "/" + f.name), f.data) << f.name;
}

TEST(Threads, ThreadCountIsChecked) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z", copyArchive({File::Regular("a", std::string("x"))}));
    for (const char *bad : {"0", "-1", "x", "65", "2x", ""}) {
        RunResult r = runTool({"extract", archive, "-o", dir / "out", "-j", bad});
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.err.find("-j needs a thread count from 1 to 64"), std::string::npos) << r.err;
    }
    RunResult r = runTool({"extract", archive, "-o", dir / "out", "--threads", "64"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileText(dir / "out/a"), "x");
}

}  // namespace
}  // namespace vesktool
