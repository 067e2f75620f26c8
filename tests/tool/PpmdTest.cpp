// PpmdTest.cpp -- vesk7z on PPMd archives: list (with the method text),
// test and extract, on archives of the tests' encoder and on the corpus's
// PPMd archives from other writers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::Bytes;
using vesktest::Coder;
using vesktest::File;
using vesktest::Folder;
using vesktest::TempDir;

// Repeatable text of exactly size bytes: a linear congruential generator steps x, and its top
// three bits pick one of the eight words. With seed 1 the first x is 1015568748, whose top bits
// are 1, so the text starts with "test ". The final resize cuts the last word where it runs over.
Bytes Words(size_t size, uint32_t seed) {
    static const char *const words[] = {"list ", "test ", "extract ", "the ", "model ", "order\n", "of ", "PPMd "};
    Bytes b;
    uint32_t x = seed;
    while (b.size() < size) {
        x = x * 1664525u + 1013904223u;
        const char *w = words[x >> 29];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(size);
    return b;
}

TEST(Ppmd, ListTestAndExtract) {
    const std::vector<File> files = {File::Regular("docs/a.txt", Words(70000, 1), kSomeTime),
                                     File::Regular("docs/b.txt", Words(3000, 2), kSomeTime),
                                     File::Regular("one.bin", Bytes{'A'}, kSomeTime),
                                     File::Regular("small-model.txt", Words(40000, 3), kSomeTime)};
    vesktest::ArchiveBuilder builder;
    // Three files in one folder, so b.txt and one.bin are decoded behind a.txt in the same PPMd
    // stream. Order 8 and 1u << 20 bytes of memory are what the listing shows as PPMd:o8:1m.
    builder.AddSolid(Folder::Chain({Coder::Ppmd(8, 1u << 20)}), {files[0], files[1], files[2]});
    // Only 4096 bytes of model memory for a text of 40000 bytes, listed as PPMd:o3:4k.
    builder.AddSolid(Folder::Chain({Coder::Ppmd(3, 4096)}), {files[3]});
    // The header is PPMd as well, so even the plain listing has to decode PPMd first.
    builder.header().encodings = {Folder::Chain({Coder::Ppmd(6, 1u << 16)})};
    TempDir dir;
    const std::string archive = writeArchive(dir, "ppmd.7z", builder.Build());

    RunResult list = runTool({"l", "-v", archive});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (const File &f : files)
        EXPECT_NE(list.out.find(f.name), std::string::npos) << list.out;
    // The method text is checked only where the reader can supply it; the names above are required
    // either way.
    if (readerReportsDetails()) {
        EXPECT_NE(list.out.find("PPMd:o8:1m"), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("PPMd:o3:4k"), std::string::npos) << list.out;
    }

    RunResult test = runTool({"t", archive});
    EXPECT_EQ(test.exitCode, 0) << test.err;
    EXPECT_NE(test.out.find("All 4 entries OK"), std::string::npos) << test.out;

    RunResult extract = runTool({"x", archive, "-o", dir / "out"});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    for (const File &f : files)
        EXPECT_TRUE(vesktest::readFile(dir / ("out/" + f.name)) == f.data) << f.name;
}

TEST(Ppmd, TheCorpusArchivesExtract) {
    VESK_REQUIRE_CORPUS();
    for (const char *file : {"made/bsdtar/ppmd_basic.7z", "peers/libarchive/ppmd.7z",
                             "peers/libarchive/ppmd_small_block.7z", "peers/sevenz-rust2/ppmd.7z"}) {
        SCOPED_TRACE(file);
        const nlohmann::json &item = manifestArchive(file);
        RunResult test = runTool({"t", vesktest::corpusPath(file)});
        EXPECT_EQ(test.exitCode, 0) << test.err;
        // A fresh directory for each archive, so files of an earlier one cannot satisfy the
        // checks.
        TempDir dir;
        RunResult extract = runTool({"x", vesktest::corpusPath(file), "-o", dir / "out"});
        ASSERT_EQ(extract.exitCode, 0) << extract.err;
        for (const nlohmann::json &entry : item["entries"]) {
            if (entry["dir"].get<bool>())
                continue;
            // Sizes are what the manifest is compared on here; directories have no bytes to read
            // and are skipped above.
            const Bytes bytes = vesktest::readFile(dir / ("out/" + entry["name"].get<std::string>()));
            EXPECT_EQ(bytes.size(), entry["size"].get<size_t>()) << entry["name"];
        }
    }
}

}  // namespace
}  // namespace vesktool
