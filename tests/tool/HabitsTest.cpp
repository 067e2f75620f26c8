// HabitsTest.cpp -- what archive users expect of vesk7z: archives made from
// ".", standard output, flat extraction, exclusions, lists of names, odd
// names shown safely, entries without names, and what is left after failures.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "TestBytes.h"
#include "ToolRunner.h"

namespace vesktool {
namespace {

using nlohmann::json;
using vesktest::Bytes;
using vesktest::File;
using vesktest::TempDir;

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Takes the File by value and returns the changed copy, so it can wrap a factory call inside an
// initializer list.
File WithAttributes(File f, uint32_t attributes) {
    f.attributes = attributes;
    return f;
}

// As bsdtar writes an archive of ".": a "." directory entry, "./" in front
// of every name, Unix modes in the attributes.
Bytes DotArchive() {
    // The upper 16 bits of the attributes hold the Unix mode: 0x41ED is octal 040755, a directory
    // with rwxr-xr-x, and 0x81A4 is octal 0100644, a regular file with rw-r--r--.
    return copyArchive({WithAttributes(File::Directory(".", kSomeTime), 0x41ED8010),
                        WithAttributes(File::Regular("./hello.txt", "hello\n", kSomeTime), 0x81A48020),
                        WithAttributes(File::Directory("./sub", kSomeTime), 0x41ED8010),
                        WithAttributes(File::Regular("./sub/a.txt", "a\n", kSomeTime), 0x81A48020)});
}

TEST(Habits, AnArchiveOfDotExtractsWithExitZeroAndMatchesPlainPatterns) {
    TempDir dir;
    std::string archive = writeArchive(dir, "dot.7z", DotArchive());
    RunResult r = runTool({"x", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The "." entry stands for the output directory itself, so it adds nothing to the tree and
    // must not count as a failure.
    EXPECT_EQ(listTree(dir / "out"), (std::vector<std::string>{"hello.txt", "sub/", "sub/a.txt"}));
    EXPECT_EQ(fileText(dir / "out/sub/a.txt"), "a\n");

    // Patterns match with or without the "./".
    for (const std::vector<std::string> &patterns :
         {std::vector<std::string>{"hello.txt"}, {"./hello.txt"}, {".//hello.txt"}}) {
        // A fresh directory for each pattern, or a file left by the previous one would hide a
        // pattern that matched nothing.
        TempDir other;
        std::vector<std::string> args = {"x", archive, "-o", other.path()};
        args.insert(args.end(), patterns.begin(), patterns.end());
        r = runTool(args);
        EXPECT_EQ(r.exitCode, 0) << patterns[0] << ": " << r.err;
        EXPECT_EQ(listTree(other.path()), std::vector<std::string>{"hello.txt"}) << patterns[0];
    }
    // The other way round: the pattern has the "./" and the stored name does not. An unmatched
    // pattern would give status 1.
    std::string plain = writeArchive(dir, "plain.7z", copyArchive({File::Regular("hello.txt", "hi")}));
    r = runTool({"t", "-q", plain, "./hello.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(Habits, StandardOutputGetsTheSelectedBytesAndNothingElse) {
    // Two different seeds and lengths, so that swapped, missing or repeated data cannot compare
    // equal to the expected 270000 bytes.
    Bytes first = vesktest::RandomBytes(200000, 1), second = vesktest::RandomBytes(70000, 2);
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z",
                                       copyArchive({File::Directory("d"), File::Regular("d/one.bin", first),
                                                    File::Regular("d/two.bin", second),
                                                    File::Regular("d/skip.txt", "not this")}));
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    // Three ways to choose the same two files: a wildcard, both names in full, and everything
    // except *.txt. The output has to be the same each time, in archive order and with nothing
    // between the files.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"x", archive, "-so", "d/*.bin"}, {"x", "--stdout", archive, "d/one.bin", "d/two.bin"},
          {"e", archive, "-so", "-v", "--exclude", "*.txt"}}) {
        RunResult r = runTool(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // EXPECT_TRUE instead of EXPECT_EQ keeps 270000 random bytes out of the failure message.
        EXPECT_TRUE(r.out == std::string(both.begin(), both.end())) << "stdout is not the two files' bytes";
        if (std::find(args.begin(), args.end(), "-v") != args.end())
            EXPECT_EQ(r.err, "d/one.bin\nd/two.bin\n");  // names go to stderr
        else
            EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(listTree(dir.path()), std::vector<std::string>{"a.7z"});  // nothing written
    // Contradictory options are a usage error, status 2, unlike the 1 of a run in which entries
    // failed.
    RunResult r = runTool({"x", archive, "-so", "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("-o and --stdout exclude each other"), std::string::npos) << r.err;
}

TEST(Habits, FlatExtractionRefusesNameClashesUnlessOverwriting) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z",
                                       copyArchive({File::Directory("a"), File::Regular("a/x.txt", "x"),
                                                    File::Regular("a/same.txt", "first"),
                                                    File::Regular("b/deep/same.txt", "second")}));
    // Without directories a/same.txt and b/deep/same.txt both become same.txt. The first one
    // written stays, and the later one is reported under its full stored name.
    RunResult r = runTool({"e", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("b/deep/same.txt: not extracted: another entry of that name was written here"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listTree(dir / "out"), (std::vector<std::string>{"same.txt", "x.txt"}));
    EXPECT_EQ(fileText(dir / "out/same.txt"), "first");

    // Here the clash is no error: entries are written in archive order, so the later "second" ends
    // up in same.txt.
    for (const char *yes : {"-y", "--overwrite"}) {
        TempDir other;
        r = runTool({"e", archive, "-o", other.path(), yes});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(listTree(other.path()), (std::vector<std::string>{"same.txt", "x.txt"}));
        EXPECT_EQ(fileText(other / "same.txt"), "second");
    }
    // -y replaces what is on disk, for x as well.
    ASSERT_TRUE(vesktest::writeFile(dir / "out/x.txt", Bytes{'o', 'l', 'd'}));
    r = runTool({"x", archive, "-o", dir / "out", "-y", "a/x.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileText(dir / "out/a/x.txt"), "x");
}

TEST(Habits, ExclusionsAndListsOfNamesSelectTogether) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z",
                                       copyArchive({File::Regular("keep.txt", "k"), File::Regular("data/a.bin", "a"),
                                                    File::Regular("data/b.bin", "b"), File::Regular("docs/r.txt", "r"),
                                                    File::Regular("docs/s.txt", "s")}));
    // args are added after the archive and output directory. args[1] labels failures, so a case
    // needs at least two of them. tree is the complete expected listing, in the order listTree
    // gives.
    struct Case {
        std::vector<std::string> args;
        std::string stdinText;
        std::vector<std::string> tree;
    };
    // The list mixes a CRLF line end, an empty line, a leading "./" and a directory name. The
    // empty line must select nothing, and "data" must bring in everything below data/.
    ASSERT_TRUE(vesktest::writeFile(dir / "names.txt", Text("keep.txt\r\n\n./docs/r.txt\ndata\n")));
    // Exclusions win over selections: the list picks both data files through "data", and --exclude
    // then takes data/b.bin away. In the last case the list comes from standard input and adds to
    // the pattern on the command line.
    const Case cases[] = {
        {{"--exclude", "*.bin"}, "", {"docs/", "docs/r.txt", "docs/s.txt", "keep.txt"}},
        {{"--exclude", "docs", "--exclude", "data/a*"}, "", {"data/", "data/b.bin", "keep.txt"}},
        {{"--files-from", dir / "names.txt"}, "", {"data/", "data/a.bin", "data/b.bin", "docs/", "docs/r.txt", "keep.txt"}},
        {{"--files-from", dir / "names.txt", "--exclude", "data/b.bin"}, "",
         {"data/", "data/a.bin", "docs/", "docs/r.txt", "keep.txt"}},
        {{"--files-from", "-", "docs/s.txt"}, "keep.txt\n", {"docs/", "docs/s.txt", "keep.txt"}},
    };
    for (const Case &c : cases) {
        TempDir out;
        std::vector<std::string> args = {"x", archive, "-o", out.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = runToolWith(args, {}, static_cast<mode_t>(-1), c.stdinText);
        EXPECT_EQ(r.exitCode, 0) << c.args[1] << ": " << r.err;
        EXPECT_EQ(listTree(out.path()), c.tree) << c.args[1];
    }
    // An unreadable list stops the run with status 2 instead of being taken for an empty one.
    RunResult r = runTool({"x", archive, "--files-from", dir / "missing.txt"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot read the list of names"), std::string::npos) << r.err;
}

TEST(Habits, ANameTheReaderCouldNotConvertCostsOnlyItsOwnEntry) {
    // A lone UTF-16 surrogate in one name: the reader gives U+FFFD for it,
    // the tool shows that escaped and writes it; everything else is as usual.
    File bad = File::Regular("", "bad name, good data");
    // 0xD800 is a high surrogate and needs a low one after it. A full stop follows, so the pair is
    // never completed. rawName gives the UTF-16 units directly, which a UTF-8 name could not
    // express.
    bad.rawName = std::vector<uint16_t>{'b', 'a', 'd', 0xD800, '.', 't', 'x', 't'};
    TempDir dir;
    std::string archive =
        writeArchive(dir, "bad.7z", copyArchive({File::Regular("a.txt", "a"), bad, File::Regular("z.txt", "z")}));
    RunResult listing = runTool({"l", archive});
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_NE(listing.out.find("  bad\\u{FFFD}.txt\n"), std::string::npos) << listing.out;
    // EF BF BD is U+FFFD in UTF-8: the listing must show the escape and not the character, while
    // the file on disk gets the character itself.
    EXPECT_EQ(listing.out.find("\xEF\xBF\xBD"), std::string::npos) << listing.out;
    RunResult r = runTool({"x", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listTree(dir / "out"), (std::vector<std::string>{"a.txt", "bad\xEF\xBF\xBD.txt", "z.txt"}));
    EXPECT_EQ(fileText(dir / "out/bad\xEF\xBF\xBD.txt"), "bad name, good data");
}

TEST(Habits, NamesWithControlAndFormattingCharactersAreWrittenAsTheyAreAndShownEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"tab\there.txt", "tab\\x09here.txt"},
        {"new\nline.txt", "new\\x0Aline.txt"},
        {"esc\x1b[2J.txt", "esc\\x1B[2J.txt"},
        {"c1\xc2\x9b.txt", "c1\\u{9B}.txt"},
        {"rlo\xe2\x80\xaegnp.txt", "rlo\\u{202E}gnp.txt"},      // right-to-left override
        {"zw\xe2\x80\x8bsp.txt", "zw\\u{200B}sp.txt"},          // zero-width space
        {"iso\xe2\x81\xa6late.txt", "iso\\u{2066}late.txt"},    // left-to-right isolate
        {"nb\xc2\xa0sp.txt", "nb\\u{A0}sp.txt"},                // no-break space
        {"ideo\xe3\x80\x80sp.txt", "ideo\\u{3000}sp.txt"},     // ideographic space
        {"thin\xe2\x80\x89sp.txt", "thin\\u{2009}sp.txt"},     // thin space
        {"fill\xe3\x85\xa4" "er.txt", "fill\\u{3164}er.txt"},     // Hangul filler
        {"cho\xe1\x85\x9f.txt", "cho\\u{115F}.txt"},          // Hangul choseong filler
        {"jung\xe1\x85\xa0.txt", "jung\\u{1160}.txt"},        // Hangul jungseong filler
        {"half\xef\xbe\xa0.txt", "half\\u{FFA0}.txt"},        // halfwidth Hangul filler
        {"blank\xe2\xa0\x80.txt", "blank\\u{2800}.txt"},      // Braille blank
        {"fake\\x41.txt", "fake\\\\x41.txt"},                   // a backslash cannot fake an escape
    };
    std::vector<File> files;
    for (const Case &c : cases) {
        // The data repeat the shown name, so a file written under another entry's name is noticed.
        files.push_back(File::Regular(c.name, "data of " + c.shown));
        files.back().attributes = kUnixRegularFile;  // a Unix writer's names: "\\" is a character
    }
    TempDir dir;
    std::string archive = writeArchive(dir, "odd.7z", copyArchive(files));
    RunResult r = runTool({"x", "-v", archive, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    RunResult listing = runTool({"l", archive});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        // The path uses the raw name: escaping belongs to the display and must not reach the file
        // system.
        EXPECT_EQ(fileText(dir / ("out/" + c.name)), "data of " + c.shown);
        EXPECT_NE(r.out.find(c.shown + "\n"), std::string::npos) << r.out;
        EXPECT_NE(listing.out.find("  " + c.shown + "\n"), std::string::npos) << listing.out;
    }
    // Finding the escaped form does not prove that the raw one is absent, so both outputs are
    // searched for raw characters too. A newline cannot be checked this way, since it ends every
    // line.
    for (const std::string &text : {r.out + r.err, listing.out}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\t'), std::string::npos);
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    }
    // JSON gives the names exactly (as escapes where a terminal would act).
    RunResult j = runTool({"l", "--json", archive});
    // Stop here on failure, because json::parse throws on text that is not JSON.
    ASSERT_EQ(j.exitCode, 0) << j.err;
    EXPECT_EQ(j.out.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_EQ(j.out.find("\xc2\x9b"), std::string::npos);
    // Parsing undoes the JSON escapes, which leaves the exact stored names to compare. The size is
    // asserted first because the loop indexes by case, relying on entries keeping archive order.
    json entries = json::parse(j.out)["entries"];
    ASSERT_EQ(entries.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(entries[i]["name"], cases[i].name);
}

TEST(Habits, EntriesWithoutANameTakeTheArchivesName) {
    TempDir dir;
    // Builds an archive whose header has no names at all. The flag has to be cleared before Build
    // writes the header.
    auto unnamed = [](std::vector<File> files) {
        vesktest::ArchiveBuilder builder;
        for (File &f : files)
            builder.Add(f);
        builder.header().names = false;
        return builder.Build();
    };
    std::string one = writeArchive(dir, "stream.7z", unnamed({File::Regular("", "the stream")}));
    // A single unnamed entry takes the archive's file name without its extension: stream.7z gives
    // "stream".
    RunResult r = runTool({"x", one, "-o", dir / "one"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listTree(dir / "one"), std::vector<std::string>{"stream"});
    EXPECT_EQ(fileText(dir / "one/stream"), "the stream");

    std::string two = writeArchive(dir, "Pair.7Z", unnamed({File::Regular("", "1"), File::Regular("", "2")}));
    // With several unnamed entries a number from 1 is added after "~" to keep them apart. The
    // extension is dropped in capitals as well, and the case of "Pair" is kept.
    r = runTool({"x", two, "-o", dir / "two"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(listTree(dir / "two"), (std::vector<std::string>{"Pair~1", "Pair~2"}));
    EXPECT_EQ(fileText(dir / "two/Pair~2"), "2");
    // The listing has to show the same made-up names that extraction writes.
    r = runTool({"l", two});
    EXPECT_NE(r.out.find("  Pair~1\n"), std::string::npos) << r.out;

    // An empty stored name counts as none.
    std::string empty = writeArchive(dir, "blank.7z", copyArchive({File::Regular("", "blank")}));
    // This header does have a name, of length zero; the result is the same as with no names:
    // blank.7z gives "blank".
    r = runTool({"x", empty, "-o", dir / "blank"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileText(dir / "blank/blank"), "blank");
}

TEST(Habits, NamesUnderTheRootEntryAreCheckedAsWithoutIt) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z",
                                       copyArchive({File::Regular("C:evil.txt", "x"), File::Regular("/abs.txt", "x"),
                                                    File::Regular("../up.txt", "x"), File::Regular("ok.txt", "fine")}));
    // Both rounds expect the same warnings and the same refusal, since putting "root/" in front
    // must not hide a drive letter, a leading slash or a "..".
    for (bool root : {false, true}) {
        SCOPED_TRACE(root);
        TempDir out;
        std::vector<std::string> args = {"x", archive, "-o", out.path()};
        if (root)
            args.push_back("--root");
        RunResult r = runTool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("removing leading \"C:\" from entry names"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("removing leading \"/\" from entry names"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("climbs out of the output directory"), std::string::npos) << r.err;
        // Only ../up.txt is refused. The archive has 4 entries, and --root adds the root directory
        // as a fifth.
        EXPECT_NE(r.err.find("1 of " + std::string(root ? "5" : "4") + " entries not extracted"), std::string::npos)
            << r.err;
        // A drive letter or leading slash is stripped and the rest extracted: C:evil.txt becomes
        // evil.txt and /abs.txt becomes abs.txt.
        std::vector<std::string> want =
            root ? std::vector<std::string>{"root/", "root/abs.txt", "root/evil.txt", "root/ok.txt"}
                 : std::vector<std::string>{"abs.txt", "evil.txt", "ok.txt"};
        EXPECT_EQ(listTree(out.path()), want);
    }
}

TEST(Habits, DirectoriesMadeOnlyForFailedEntriesAreRemovedAgain) {
    vesktest::ArchiveBuilder builder;
    builder.Add(File::Regular("keep/good.txt", "fine"));
    builder.Add(File::Regular("deep/er/bad.txt", "this one will be damaged"));
    builder.Add(File::Directory("wanted/empty"));
    Bytes archive = builder.Build();
    // Stream 1 is that of deep/er/bad.txt. The directory entry has no data and comes last, so it
    // does not shift the index.
    archive[builder.layout().packStreamOffsets[1] + 3] ^= 0x20;
    TempDir dir;
    std::string path = writeArchive(dir, "a.7z", archive);
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / "out/deep").c_str(), 0777), 0);  // there before: stays
    RunResult r = runTool({"x", path, "-o", dir / "out"});
    EXPECT_EQ(r.exitCode, 1);
    // deep/er was made for the damaged file alone and goes again, while deep itself stays.
    // wanted/empty stays although nothing is in it, because it is an entry of its own.
    EXPECT_EQ(listTree(dir / "out"),
              (std::vector<std::string>{"deep/", "keep/", "keep/good.txt", "wanted/", "wanted/empty/"}));
}

TEST(Habits, TimesInYearsPastNineThousandNineHundredNinetyNinePrintWhole) {
    // 10000-01-01 00:00:00 UTC and 30000-06-15 12:00:00 UTC.
    const uint64_t year10000 = (253402300800ull + 11644473600ull) * 10000000ull;
    // About 8.96e18 steps, close below the signed 64-bit maximum of about 9.22e18, so it fits
    // either signedness.
    const uint64_t year30000 = (884555726400ull + 11644473600ull) * 10000000ull;
    TempDir dir;
    std::string archive = writeArchive(dir, "far.7z",
                                       copyArchive({File::Regular("a.txt", "a", year10000),
                                                    File::Regular("b.txt", "b", year30000)}));
    RunResult r = runTool({"l", archive});
    // The match includes the size column and the spaces around the date, so a five-digit year must
    // neither be cut nor run into the name.
    EXPECT_NE(r.out.find("    1  10000-01-01 00:00:00  a.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    1  30000-06-15 12:00:00  b.txt\n"), std::string::npos) << r.out;
    // The long forms show seven decimals, one digit for each power of ten down to the
    // 100-nanosecond step.
    r = runTool({"l", "-v", archive});
    EXPECT_NE(r.out.find("10000-01-01 00:00:00.0000000"), std::string::npos) << r.out;
    r = runTool({"l", "--json", archive});
    EXPECT_EQ(json::parse(r.out)["entries"][1]["mtime"], "30000-06-15T12:00:00.0000000Z");
}

TEST(Habits, AFifoOrDeviceIsRefusedBeforeItIsOpened) {
    TempDir dir;
    // No process ever opens the other end, so opening this pipe for reading in the usual blocking
    // way would hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe.7z").c_str(), 0600), 0);
    RunResult r = runTool({"l", dir / "pipe.7z"});  // would block for ever if it were opened
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("it is a FIFO, not an archive file"), std::string::npos) << r.err;
    r = runTool({"t", "/dev/null"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("it is a device, not an archive file"), std::string::npos) << r.err;
}

TEST(Habits, TheMemoryLimitIsNamedWhenTheReaderRunsOutOfIt) {
    TempDir dir;
    std::string archive =
        writeArchive(dir, "a.7z", copyArchive({File::Regular("big.bin", Bytes(1 << 20, 7)), File::Regular("s", "s")}));
    // Too little even for the pieces a folder is copied out in.
    RunResult r = runTool({"t", archive, "--memory-limit", "48K"});
    // The archive opens under this limit and only decoding the entry fails, hence status 1. Under
    // 100 bytes, further down, it cannot even be opened, which gives 2.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("big.bin: not enough memory within the memory limit of 48.0 KiB (--memory-limit SIZE sets "
                         "another) (StatusOutOfMemory 2)"),
              std::string::npos)
        << r.err;
    r = runTool({"l", archive, "--memory-limit", "100"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot open " + archive + ": not enough memory within the memory limit of 100 bytes"),
              std::string::npos)
        << r.err;
    // The same archive passes with 8 MiB, so the failures above come from the limit and not from
    // the data.
    EXPECT_EQ(runTool({"t", "-q", archive, "--memory-limit", "8M"}).exitCode, 0);

    // A small header that declares many entries: the tool's own list of
    // them counts against the limit as well (no abort, no runaway memory).
    const uint64_t many = 400000;
    // The header is written by hand: a files section with 400000 entries and no names, sizes or
    // streams.
    Bytes header = {vesktest::hdr::kHeader, vesktest::hdr::kFilesInfo};
    vesktest::hdr::AppendNumber(header, many);
    // Both properties are bit fields with one bit per entry, all set: 400000 / 8 = 50000 bytes
    // each. The count has to be a multiple of 8 for this. The empty-file field covers only entries
    // without a stream, which here means all of them, so it has the same length.
    for (uint8_t property : {vesktest::hdr::kEmptyStream, vesktest::hdr::kEmptyFile}) {
        header.push_back(property);
        vesktest::hdr::AppendNumber(header, many / 8);
        header.insert(header.end(), many / 8, 0xFF);
    }
    // The first end mark closes the files section, the second the header.
    header.push_back(vesktest::hdr::kEnd);
    header.push_back(vesktest::hdr::kEnd);
    std::string crowded = writeArchive(dir, "crowded.7z", vesktest::WrapHeader({}, header));
    // Some 100 KB of header is far below 16 MiB; what exceeds the limit is the memory needed for
    // the entries it declares.
    r = runTool({"l", crowded, "--memory-limit", "16M"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("the memory limit of 16.0 MiB (--memory-limit SIZE sets another)"), std::string::npos)
        << r.err;
    // With room enough the same header is accepted, so it is well formed and only the limit
    // refused it.
    r = runTool({"l", "-q", crowded, "--memory-limit", "1G"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    r = runTool({"t", archive, "--memory-limit", "lots"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--memory-limit needs a size such as 512M or 4G"), std::string::npos) << r.err;
}

TEST(Habits, TemporaryStreamsGoWhereTmpdirSays) {
    // A missing TMPDIR: the reader's temporary stream cannot be made, and
    // the message says where it was to go.
    // (Two stored files in one folder: a stored file alone in its folder
    // is streamed and needs no temporary stream.)
    vesktest::ArchiveBuilder builder;
    // The folder unpacks to 3 MiB and one byte, which lies between the two limits tried below.
    builder.AddSolid(vesktest::Folder::Copy(), {File::Regular("big.bin", Bytes(3 << 20, 1)), File::Regular("b", "x")});
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z", builder.Build());
    // A limit below the folder's size (2 MiB, for a reader that reads large
    // packed streams in pieces), or below the folder's size and the packed
    // stream's together (4 MiB, for one that reads them whole), sends the
    // folder through a temporary stream.
    bool spilled = false;
    for (const char *limit : {"2M", "4M"}) {
        RunResult r = runToolWith({"t", archive, "--memory-limit", limit}, {"TMPDIR=" + (dir / "missing")});
        // Running out of memory means this limit was too tight for the reader to get as far as a
        // temporary stream, so the next one is tried.
        if (r.err.find("StatusOutOfMemory") != std::string::npos)
            continue;
        spilled = true;
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("a temporary file in " + (dir / "missing") +
                             " could not be made or written: No such file or directory"),
                  std::string::npos)
            << r.err;
        // Same archive, same limit, but a directory that exists: success here shows that the
        // missing directory was the sole cause of the failure.
        r = runToolWith({"t", archive, "--memory-limit", limit}, {"TMPDIR=" + dir.path()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        break;
    }
    // Without this the test would pass with nothing checked if both limits ended in
    // StatusOutOfMemory.
    EXPECT_TRUE(spilled);
}

TEST(Habits, WriteFailuresCarryTheSystemsReason) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z", copyArchive({File::Regular("f.bin", Bytes(100000, 1))}));
    // On Linux every write to /dev/full fails with ENOSPC. The shell is needed for the
    // redirections, and standard error goes to a file so that the message can be read afterwards.
    // The single quotes hold as long as the temporary path contains none.
    std::string command = std::string(VESK7Z_PATH) + " x '" + archive + "' -so > /dev/full 2> '" + (dir / "err") + "'";
    int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(fileText(dir / "err").find("f.bin: cannot write to standard output: No space left on device"),
              std::string::npos)
        << fileText(dir / "err");
}

TEST(Habits, TemporaryNamesOfRunsThatDiedAreRemovedOnTheNextRun) {
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z", copyArchive({File::Regular("sub/f.txt", "f")}));
    // The number of a process that has ended, and of one that runs (this one).
    pid_t child = ::fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program. The parent then waits for the child, since an unreaped process still occupies its
    // number and would look alive.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    std::string out = dir / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((out + "/sub").c_str(), 0777), 0);
    // The names carry the process number: a child numbered 1234 gives .vesk7z-1234-7.part.
    const std::string dead = ".vesk7z-" + std::to_string(child) + "-7.part";
    const std::string alive = ".vesk7z-" + std::to_string(::getpid()) + "-7.part";
    // The third name has the prefix and suffix but no process number, so it may be a user's own
    // file and has to stay. All three lie in sub, a directory this run writes to.
    for (const std::string &name : {dead, alive, std::string(".vesk7z-notes.part")})
        ASSERT_TRUE(vesktest::writeFile(out + "/sub/" + name, Text("left")));
    RunResult r = runTool({"x", archive, "-o", out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Only the dead run's file is gone. The one with this test's own number stays, because that
    // process is still running.
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"sub/", "sub/" + alive, "sub/.vesk7z-notes.part",
                                                        "sub/f.txt"}));
}

TEST(Habits, DeepTreesExtractWithFewDescriptors) {
    // 300 directories deep, with files at every tenth level and a second
    // branch: more directories than the 64 descriptors the run may open, so
    // directories are closed and reopened from their parents as it goes.
    std::vector<File> files;
    std::string path;
    for (int level = 0; level < 300; ++level) {
        // The path grows by one component per round: "d0", then "d0/d1", up to "d0/d1/.../d299".
        path += (level ? "/d" : "d") + std::to_string(level);
        // True for levels 9, 19, ... 299, which makes 30 rounds. Alternating between the deep
        // branch and "other" makes the run leave the deep directories and come back to them.
        if (level % 10 == 9) {
            files.push_back(File::Regular(path + "/f.txt", std::to_string(level)));
            files.push_back(File::Regular("other/" + std::to_string(level) + "/g.txt", "g"));
        }
    }
    files.push_back(File::Directory(path + "/last", kSomeTime));
    TempDir dir;
    std::string archive = writeArchive(dir, "deep.7z", copyArchive(files));
    // ulimit applies to the shell that std::system starts and to the tool it runs; the test
    // program keeps its own limit.
    std::string command = "ulimit -n 64 && " + std::string(VESK7Z_PATH) + " x '" + archive + "' -o '" + (dir / "out") +
                          "' 2> '" + (dir / "err") + "'";
    int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << fileText(dir / "err");
    // The first "/d20" is level 20, ahead of /d200, so the path is cut after d19, whose file holds
    // "19".
    EXPECT_EQ(fileText(dir / ("out/" + path.substr(0, path.find("/d20")) + "/f.txt")), "19");
    // There is no level 300, so find returns npos and substr keeps the whole path, down to d299.
    EXPECT_EQ(fileText(dir / ("out/" + path.substr(0, path.find("/d300")) + "/f.txt")), "299");
    EXPECT_EQ(fileText(dir / "out/other/149/g.txt"), "g");
    EXPECT_EQ(fileTimeOf(dir / ("out/" + path + "/last")), kSomeTime);
    // 300 nested directories, 30 f.txt, the directory "last", 30 numbered directories under other,
    // 30 g.txt and other itself: 392 in all.
    EXPECT_EQ(listTree(dir / "out").size(), 300u + 30u + 1u + 30u + 30u + 1u);
}

}  // namespace
}  // namespace vesktool
