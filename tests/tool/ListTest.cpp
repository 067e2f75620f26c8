// ListTest.cpp -- vesk7z list: the table, the JSON object, patterns and the root view.
#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using nlohmann::json;
using vesktest::corpusPath;
using vesktest::File;

// Entries are compared by position, so the listing has to keep the manifest's order, not just its
// set of names. For an archive with no entries the loop body never runs, and the size assertion
// alone proves the listing is empty. That assertion also stops the test before the loop could
// index past the end of the shorter list.
TEST(List, JsonMatchesTheCorpusManifestEntryForEntry) {
    VESK_REQUIRE_CORPUS();
    for (const char *file : {"made/bsdtar/store_basic.7z", "made/bsdtar/lzma1_times.7z",
                             "made/bsdtar/store_unicode.7z", "made/bsdtar/empty_archive.7z"}) {
        SCOPED_TRACE(file);
        const json &expected = manifestArchive(file);
        RunResult r = runTool({"list", "--json", corpusPath(file)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        json listing = json::parse(r.out);
        EXPECT_EQ(listing["archive"], corpusPath(file));
        const json &entries = listing["entries"];
        ASSERT_EQ(entries.size(), expected["entries"].size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const json &got = entries[i], &want = expected["entries"][i];
            EXPECT_EQ(got["index"], i);
            EXPECT_EQ(got["name"], want["name"]);
            EXPECT_EQ(got["dir"], want["dir"]);
            if (want["dir"].get<bool>())
                EXPECT_TRUE(got["size"].is_null());
            else
                EXPECT_EQ(got["size"], want["size"]);
            // The manifest's "mtime" is compared with the listing's "filetime", the number of 100
            // ns units. The listing has an "mtime" of its own, but that is the formatted text.
            EXPECT_EQ(got["filetime"], want["mtime"]);
        }
    }
}

// The dates sit where conversions tend to break: before 1970, a leap day in a century year, just
// past the signed 32-bit second limit, and beyond it. The fraction .9999999 must be printed in
// full, since rounding it would turn 29 February into 1 March.
TEST(List, JsonTimesAreUtcWithSevenFractionDigits) {
    VESK_REQUIRE_CORPUS();
    RunResult r = runTool({"list", "--json", corpusPath("made/bsdtar/lzma1_times.7z")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> times;
    json listing = json::parse(r.out);
    for (const json &e : listing["entries"])
        times[e["name"].get<std::string>()] = e["mtime"].get<std::string>();
    EXPECT_EQ(times["t1969.txt"], "1969-07-20T20:17:40.0000000Z");
    EXPECT_EQ(times["t2000_frac.txt"], "2000-02-29T23:59:59.9999999Z");
    EXPECT_EQ(times["t2038.txt"], "2038-01-20T03:14:08.0000000Z");
    EXPECT_EQ(times["t2100.txt"], "2100-12-31T12:00:00.0000000Z");
}

// The tests below index these five entries by position, so their order and contents are part of
// the expectations: sizes 13, 123456, 12 and 0, then the directory after its own files. Times
// count 100 ns units, so adding 10000000 moves an entry one second on. The untimed file is given
// no time at all, which must stay distinct from a time of zero.
vesktest::Bytes SmallArchive() {
    File noTime = File::Regular("docs/untimed.txt", "no time here");
    return copyArchive({File::Regular("hello.txt", "hello, world\n", kSomeTime),
                        File::Regular("docs/big.bin", vesktest::Bytes(123456, 7), kSomeTime + 10000000),
                        noTime, File::Empty("docs/empty.txt", kSomeTime),
                        File::Directory("docs", kSomeTime + 20000000)});
}

TEST(List, TableShowsSizeTimeMarkerAndNameWithASummary) {
    vesktest::TempDir dir;
    std::string archive = writeArchive(dir, "small.7z", SmallArchive());
    RunResult r = runTool({"list", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The size column is as wide as its widest value, 123456. Seconds are cut, not rounded, and a
    // missing time leaves blanks so the names stay aligned. The directory adds nothing to the sum:
    // 13 + 123456 + 12 + 0 = 123481 bytes, about 120.6 KiB, shown as 121.
    EXPECT_EQ(r.out,
              "  Size  Modified (UTC)       Name\n"
              "    13  2021-03-04 05:06:07  hello.txt\n"
              "123456  2021-03-04 05:06:08  docs/big.bin\n"
              "    12                       docs/untimed.txt\n"
              "     0  2021-03-04 05:06:07  docs/empty.txt\n"
              " <dir>  2021-03-04 05:06:09  docs/\n"
              "4 files, 1 directory, 123481 bytes (121 KiB)\n");

    // -v: the index, the time to 100 ns and the details columns (filled as
    // far as the reader reports them).
    RunResult verbose = runTool({"l", "-v", archive, "hello.txt"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // output begins with the header line.
    EXPECT_EQ(verbose.out.rfind("#   Size  Packed  Modified (UTC)               Attributes  CRC       Method", 0), 0u)
        << verbose.out;
    EXPECT_NE(verbose.out.find("\n0     13  "), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("  2021-03-04 05:06:07.1234567  "), std::string::npos) << verbose.out;
    // The summary counts the selected entries, not the whole archive, and a total this small gets
    // no KiB figure.
    EXPECT_NE(verbose.out.find("  hello.txt\n1 file, 0 directories, 13 bytes\n"), std::string::npos) << verbose.out;
}

TEST(List, JsonGivesNullForDirectorySizesAndMissingTimes) {
    vesktest::TempDir dir;
    RunResult r = runTool({"list", "--json", writeArchive(dir, "small.7z", SmallArchive())});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json entries = json::parse(r.out)["entries"];
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]["filetime"], kSomeTime);
    EXPECT_EQ(entries[0]["mtime"], "2021-03-04T05:06:07.1234567Z");
    EXPECT_TRUE(entries[2]["filetime"].is_null());
    EXPECT_TRUE(entries[2]["mtime"].is_null());
    // An empty file reports 0, while the directory below reports null, so a consumer can tell "no
    // bytes" from "no size".
    EXPECT_EQ(entries[3]["size"], 0);
    EXPECT_TRUE(entries[4]["dir"].get<bool>());
    EXPECT_TRUE(entries[4]["size"].is_null());
}

TEST(List, PatternsSelectByGlobAndByDirectory) {
    vesktest::TempDir dir;
    std::string archive = writeArchive(dir, "small.7z", SmallArchive());
    auto names = [&](std::vector<std::string> patterns) {
        std::vector<std::string> args = {"list", "--json", archive};
        args.insert(args.end(), patterns.begin(), patterns.end());
        RunResult r = runTool(args);
        std::vector<std::string> out;
        // The parsed document needs a name of its own: looping over a member of a temporary would
        // leave the loop reading freed memory under the language rules before C++23.
        json listing = json::parse(r.out);
        for (const json &e : listing["entries"])
            out.push_back(e["name"].get<std::string>());
        return out;
    };
    using V = std::vector<std::string>;
    // A pattern without a slash also reaches files inside docs, and results keep archive order.
    EXPECT_EQ(names({"*.txt"}), (V{"hello.txt", "docs/untimed.txt", "docs/empty.txt"}));
    // Naming a directory selects its contents and the directory itself, with or without a trailing
    // slash.
    EXPECT_EQ(names({"docs"}), (V{"docs/big.bin", "docs/untimed.txt", "docs/empty.txt", "docs"}));
    EXPECT_EQ(names({"docs/"}), (V{"docs/big.bin", "docs/untimed.txt", "docs/empty.txt", "docs"}));
    EXPECT_EQ(names({"hello.txt", "docs/b?g.*"}), (V{"hello.txt", "docs/big.bin"}));
    EXPECT_EQ(names({"hel"}), V{});  // no prefix matching of names
}

TEST(List, RootViewPutsEveryEntryUnderOneDirectory) {
    vesktest::TempDir dir;
    RunResult r = runTool({"list", "--json", "--root", writeArchive(dir, "small.7z", SmallArchive())});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json entries = json::parse(r.out)["entries"];
    // The added root takes index 0 and shifts the five archive entries up by one, so hello.txt
    // moves from 0 to 1 and docs from 4 to 5.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0]["name"], "root/");
    EXPECT_TRUE(entries[0]["dir"].get<bool>());
    EXPECT_EQ(entries[1]["name"], "root/hello.txt");
    EXPECT_EQ(entries[1]["index"], 1);
    EXPECT_EQ(entries[5]["name"], "root/docs");
}

TEST(List, ControlCharactersInNamesCannotReachTheTerminal) {
    vesktest::TempDir dir;
    std::vector<uint16_t> units = vesktest::hdr::Utf8ToUtf16("red\x1b[31mname\x07");
    units.push_back(0x9B);  // C1 control (CSI)
    File f = File::Regular("", "x", kSomeTime);
    f.rawName = units;
    RunResult r = runTool({"list", writeArchive(dir, "evil.7z", copyArchive({f}))});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    // Each control character becomes visible text, while "[31m" stays as it is because it does
    // nothing without the escape character before it.
    EXPECT_NE(r.out.find("red\\x1B[31mname\\x07\\u{9B}"), std::string::npos) << r.out;

    RunResult j = runTool({"list", "--json", dir / "evil.7z"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    EXPECT_EQ(j.out.find('\x1b'), std::string::npos);
    // JSON output loses nothing: parsing undoes the escapes and gives the original name back, with
    // the unit 0x9B as its two UTF-8 bytes C2 9B.
    EXPECT_EQ(json::parse(j.out)["entries"][0]["name"], "red\x1b[31mname\x07\xc2\x9b");
}

#if VESKRD_HAVE_ORACLES
// The tool is run without any password option, so a zero exit code and a visible name show that
// listing works from the unencrypted header alone.
TEST(List, ListingNeedsNoPasswordWhenOnlyTheDataAreEncrypted) {
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(vesktest::Folder::AesLzma(), {File::Regular("bar.txt", "foo\n", kSomeTime)});
    vesktest::TempDir dir;
    RunResult r = runTool({"list", writeArchive(dir, "data.7z", builder.Build())});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("bar.txt"), std::string::npos);
}
#endif

}  // namespace
}  // namespace vesktool
