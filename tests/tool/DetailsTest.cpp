// DetailsTest.cpp -- what vesk7z does with the reader's entry details:
// permission bits and symbolic links restored (and unsafe links refused),
// deletion markers skipped, attributes, CRCs and methods listed, the method
// named when the reader cannot decode it.
#define _FILE_OFFSET_BITS 64
// glibc accepts 64-bit time_t only together with 64-bit file offsets, and both macros must be
// defined before the first system header is read, or they have no effect on struct stat.
#define _TIME_BITS 64
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Crc32.h"
#include "TestBytes.h"
#include "ToolRunner.h"

namespace vesktool {
namespace {

using nlohmann::json;
using vesktest::Bytes;
using vesktest::File;
using vesktest::TempDir;

// Attributes as bsdtar and py7zr write them: the Unix mode in the high half,
// 0x8000, and the Windows bits (0x10 directory, 0x20 archive).
uint32_t UnixAttributes(uint32_t mode) { return (mode << 16) | 0x8000u | ((mode & S_IFMT) == S_IFDIR ? 0x10 : 0x20); }

// Takes the entry by value and returns the changed copy, so calls can be nested inside an entry
// list. It replaces the attributes as a whole. For S_IFREG | 0755, which is 0x81ED, the result is
// 0x81ED8020.
File WithMode(File f, uint32_t mode) {
    f.attributes = UnixAttributes(mode);
    return f;
}

// A link is stored as an ordinary entry whose data are the target path; only the S_IFLNK type in
// the mode tells it from a regular file. The target is not checked here, so tests can also build
// links that must be refused.
File Link(const std::string &name, const std::string &target) {
    return WithMode(File::Regular(name, target, kSomeTime), S_IFLNK | 0777);
}

// lstat looks at the name itself and does not follow a link. A missing path gives 0, which matches
// none of the expected modes and so fails the check.
mode_t ModeOf(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// readlink writes no terminating zero, so the string is built from the returned length. A missing
// path and a path that is no link both give an empty string.
std::string LinkTarget(const std::string &path) {
    char buffer[4096];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

TEST(Details, PermissionBitsAreRestoredUnderTheUmaskWithoutSpecialBits) {
    VESK_REQUIRE_ENTRY_DETAILS();
    File readOnly = File::Regular("readonly.txt", "r");
    // The upper 16 bits are zero, so the tool has only the read-only bit to go by: 0444 is
    // expected under umask 022 and 0400 under 077.
    readOnly.attributes = 0x21;  // Windows read-only + archive, no Unix mode
    TempDir dir;
    // The directory locked is stored ahead of its own file and has no write permission for its
    // owner. Applying its mode as soon as it is made would stop an ordinary user from creating
    // locked/inner.txt.
    std::string archive = writeArchive(
        dir, "modes.7z",
        copyArchive({WithMode(File::Regular("exec.sh", "#!/bin/sh\n"), S_IFREG | 0755),
                     WithMode(File::Regular("private.txt", "p"), S_IFREG | 0600),
                     WithMode(File::Regular("setuid", "s"), S_IFREG | 04755),
                     WithMode(File::Regular("setgid", "g"), S_IFREG | 02775), readOnly,
                     File::Regular("plain.txt", "plain"),
                     WithMode(File::Directory("locked", kSomeTime), S_IFDIR | 0500),
                     WithMode(File::Regular("locked/inner.txt", "inside"), S_IFREG | 0644),
                     WithMode(File::Directory("shared", kSomeTime), S_IFDIR | 01777)}));
    // A umask for the tool's process and the permission bits expected for each name under it.
    struct Case {
        mode_t umask;
        std::vector<std::pair<std::string, mode_t>> modes;
    };
    // Expected bits are the stored ones less the umask and less the special bits: setgid has
    // 02775, and 0775 without 022 is 0755; shared has 01777 and also ends as 0755. For plain.txt,
    // given no mode here, the result is 0666 less the umask: 0644, then 0600. The second case
    // checks only some of the names.
    const Case cases[] = {
        {022,
         {{"exec.sh", 0755}, {"private.txt", 0600}, {"setuid", 0755}, {"setgid", 0755}, {"readonly.txt", 0444},
          {"plain.txt", 0644}, {"locked", 0500}, {"locked/inner.txt", 0644}, {"shared", 0755}}},
        {077,
         {{"exec.sh", 0700}, {"private.txt", 0600}, {"setuid", 0700}, {"readonly.txt", 0400}, {"plain.txt", 0600},
          {"shared", 0700}}},
    };
    for (const Case &c : cases) {
        // The trace prints the umask in decimal: 18 stands for 022 and 63 for 077.
        SCOPED_TRACE(c.umask);
        // A new output directory for each umask, so that files left by the first run cannot decide
        // the modes seen in the second.
        TempDir out;
        RunResult r = runToolWith({"x", archive, "-o", out.path()}, {}, c.umask);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The mask 07777 removes the file type but keeps the set-id and sticky bits, so a special
        // bit that slipped through would make the comparison fail.
        for (const auto &[name, mode] : c.modes)
            EXPECT_EQ(ModeOf(out / name) & 07777, mode) << name;
        // The directory's mode came after its contents, and its time after both.
        EXPECT_EQ(fileText(out / "locked/inner.txt"), "inside");
        // The time is read while the directory still has mode 0500. The chmod that follows gives
        // the owner write permission again, without which an ordinary user could not remove the
        // file inside.
        EXPECT_EQ(fileTimeOf(out / "locked"), kSomeTime);
        ::chmod((out / "locked").c_str(), 0700);
    }
}

TEST(Details, SymbolicLinksAreMadeOnlyWhenTheyStayInsideTheOutputDirectory) {
    VESK_REQUIRE_ENTRY_DETAILS();
    TempDir jail;
    // The output directory lies one level below the temporary one, so a link to ../outside would
    // still point into the test's own directory.
    const std::string out = jail / "out";
    // Targets count from the directory that holds the link: ../target.txt in sub stays inside,
    // while ../../outside in sub ends one level above the output directory. The entry via/evil.txt
    // must come after the link via, since it tests writing through a link that already exists.
    std::string archive = writeArchive(
        jail, "links.7z",
        copyArchive({File::Regular("target.txt", "the target"), File::Directory("sub"), Link("same", "target.txt"),
                     Link("sub/up", "../target.txt"), Link("sub/dot", "./../sub/../target.txt"),
                     Link("absolute", "/etc/passwd"), Link("climb", "../outside"), Link("sub/climb", "../../outside"),
                     Link("sub/twist", "a/../../../outside"), Link("via", "sub"), File::Regular("via/evil.txt", "x")}));
    RunResult r = runTool({"x", archive, "-o", out});
    // Refused entries give status 1, yet the good ones are still extracted, as the next checks
    // show.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(LinkTarget(out + "/same"), "target.txt");
    EXPECT_EQ(fileText(out + "/same"), "the target");
    EXPECT_EQ(LinkTarget(out + "/sub/up"), "../target.txt");
    EXPECT_EQ(fileText(out + "/sub/up"), "the target");
    EXPECT_EQ(fileTimeOf(out + "/sub/up"), kSomeTime);
    EXPECT_EQ(LinkTarget(out + "/via"), "sub");
    // sub/dot is refused although its target would end at target.txt inside the output directory.
    // Its second ".." follows a name, and such a name may itself be a link, so counting path parts
    // cannot tell where the target leads.
    for (const char *refused : {"absolute", "climb", "sub/climb", "sub/twist", "sub/dot"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(exists(out + "/" + refused));
        EXPECT_NE(r.err.find(std::string(refused) + " -> "), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("absolute -> /etc/passwd: refused, not extracted: the symbolic link points to an absolute "
                         "path"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("climb -> ../outside: refused, not extracted: the symbolic link points outside the output "
                         "directory"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("sub/twist -> a/../../../outside: refused, not extracted: the symbolic link's target climbs "
                         "with \"..\" after a name"),
              std::string::npos)
        << r.err;
    // A later entry is never written through a link the archive made.
    EXPECT_NE(r.err.find("via/evil.txt: the path passes through the symbolic link via"), std::string::npos) << r.err;
    // via points to sub, so a write through the link would have shown up under this name.
    EXPECT_FALSE(exists(out + "/sub/evil.txt"));
    // The six are the five refused links and via/evil.txt.
    EXPECT_NE(r.err.find("6 of 11 entries not extracted"), std::string::npos) << r.err;

    // As another writer stores one.
    if (vesktest::corpusPresent()) {
        TempDir peer;
        r = runTool({"x", vesktest::corpusPath("peers/libarchive/symbolic_name.7z"), "-o", peer.path()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(LinkTarget(peer / "symlinkfile"), "file1");
        EXPECT_EQ(fileText(peer / "symlinkfile"), fileText(peer / "file1"));
    }

    // An existing name is kept unless overwriting; then the link replaces it.
    std::string again = writeArchive(jail, "again.7z", copyArchive({Link("target.txt", "sub")}));
    // Without an overwrite option the entry counts as not extracted, so the status is 1 and the
    // regular file keeps its text. The run with -y then needs that file still in place to show the
    // replacement.
    r = runTool({"x", again, "-o", out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(fileText(out + "/target.txt"), "the target");
    r = runTool({"x", again, "-o", out, "-y"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LinkTarget(out + "/target.txt"), "sub");
}

TEST(Details, DeletionMarkersNeverCreateOrTouchAnything) {
    VESK_REQUIRE_ENTRY_DETAILS();
    // An entry with no data and the anti flag set asks for the name to be deleted on extraction.
    // One marker is for a file that exists in the output directory, the other for a directory that
    // does not.
    File gone = File::Empty("gone.txt");
    gone.anti = true;
    File goneDir = File::Directory("gone-dir");
    goneDir.anti = true;
    TempDir dir;
    std::string archive = writeArchive(dir, "update.7z", copyArchive({File::Regular("new.txt", "new"), gone, goneDir}));
    std::string out = dir / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    ASSERT_TRUE(vesktest::writeFile(out + "/gone.txt", Bytes{'o', 'l', 'd'}));
    // Both runs use the same output directory, so new.txt already exists in the second.
    // Overwriting is the harder case for gone.txt, as the marker bears the name of an existing
    // file.
    for (const char *overwrite : {"--skip-existing", "--overwrite"}) {
        RunResult r = runTool({"x", archive, "-o", out, overwrite});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(fileText(out + "/gone.txt"), "old");
        // Comparing the whole tree also shows that no gone-dir was made.
        EXPECT_EQ(listTree(out), (std::vector<std::string>{"gone.txt", "new.txt"}));
    }
    RunResult r = runTool({"t", archive});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = runTool({"l", "--json", archive});
    // Entries are listed in archive order: new.txt, then the two markers.
    json entries = json::parse(r.out)["entries"];
    EXPECT_FALSE(entries[0]["anti"].get<bool>());
    EXPECT_TRUE(entries[1]["anti"].get<bool>());
    EXPECT_TRUE(entries[2]["anti"].get<bool>());
}

TEST(Details, ListingShowsAttributesCrcsPackedSizesAndMethods) {
    VESK_REQUIRE_ENTRY_DETAILS();
    // Three kinds of entry: run.sh alone in its folder, a.txt and b.txt sharing one, and a
    // directory that has no data and so belongs to none.
    vesktest::ArchiveBuilder builder;
    builder.Add(WithMode(File::Regular("run.sh", "echo hi\n", kSomeTime), S_IFREG | 0755));
    builder.AddSolid(vesktest::Folder::Copy(), {File::Regular("a.txt", "aaaa"), File::Regular("b.txt", "bb")});
    builder.Add(WithMode(File::Directory("d", kSomeTime), S_IFDIR | 0750));
    TempDir dir;
    std::string archive = writeArchive(dir, "a.7z", builder.Build());
    RunResult r = runTool({"l", "--json", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json entries = json::parse(r.out)["entries"];
    ASSERT_EQ(entries.size(), 4u);
    // The mode is a string of octal digits without the file type, while attributes is the raw
    // 32-bit number.
    EXPECT_EQ(entries[0]["mode"], "0755");
    EXPECT_EQ(entries[0]["attributes"], UnixAttributes(S_IFREG | 0755));
    EXPECT_EQ(entries[0]["crc"], veskhost::crc32("echo hi\n", 8));
    EXPECT_EQ(entries[0]["packedSize"], 8);
    EXPECT_FALSE(entries[0]["solid"].get<bool>());
    EXPECT_FALSE(entries[0]["encrypted"].get<bool>());
    EXPECT_TRUE(entries[0]["method"].is_string());
    EXPECT_EQ(entries[1]["folder"], entries[2]["folder"]);
    // The packed size is that of the whole folder: Copy stores 4 bytes of a.txt and 2 of b.txt,
    // which makes 6 and not 4.
    EXPECT_EQ(entries[1]["packedSize"], 6);
    EXPECT_TRUE(entries[1]["solid"].get<bool>());
    // A directory has no packed data, so its size and method are null; a 0 could be mistaken for a
    // measured size.
    EXPECT_TRUE(entries[3]["packedSize"].is_null());
    EXPECT_TRUE(entries[3]["method"].is_null());
    EXPECT_EQ(entries[3]["mode"], "0750");

    r = runTool({"l", "-v", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string method = entries[0]["method"].get<std::string>();
    char crc[16];
    // Eight digits with leading zeros, in capitals, as the verbose listing prints a CRC. The
    // search below joins it to the mode and the method, which fixes the order of the columns and
    // the two spaces between them.
    std::snprintf(crc, sizeof crc, "%08X", veskhost::crc32("echo hi\n", 8));
    EXPECT_NE(r.out.find("-rwxr-xr-x  " + std::string(crc) + "  " + method), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("drwxr-x---"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[S]"), std::string::npos) << r.out;  // the solid folder
}

TEST(Details, AnUnsupportedMethodIsNamedInTheMessage) {
    VESK_REQUIRE_ENTRY_DETAILS();
    // Copy bytes under the method ids of LZ5 and Lizard, which this reader
    // names but does not decode.
    for (const auto &[id, name] : std::vector<std::pair<Bytes, std::string>>{{{0x04, 0xF7, 0x11, 0x05}, "LZ5"},
                                                                           {{0x04, 0xF7, 0x11, 0x06}, "Lizard"}}) {
        // The coder starts as Copy and only its id and properties are replaced, so the failure
        // comes from the method being unknown and not from damaged data.
        vesktest::Coder unsupported = vesktest::Coder::Copy();
        unsupported.methodIdBytes = id;
        unsupported.propertiesOverride = Bytes{1, 0, 3, 0, 0};
        vesktest::ArchiveBuilder builder;
        // The two files go into separate folders. The one that cannot be decoded must not keep
        // plain.txt from being extracted.
        builder.AddSolid(vesktest::Folder::Chain({unsupported}), {File::Regular("text.txt", "some text")});
        builder.Add(File::Regular("plain.txt", "plain"));
        TempDir dir;
        std::string archive = writeArchive(dir, name + ".7z", builder.Build());
        // Testing and extracting must both name the method. Only the second run writes to out, so
        // the tree checked after the loop is its result.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"t", archive}, {"x", archive, "-o", dir / "out"}}) {
            RunResult r = runTool(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("text.txt: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("the archive uses a compression method this reader does not support: " + name +
                                 " (StatusUnsupported 43)"),
                      std::string::npos)
                << r.err;
        }
        // No empty or partial text.txt may stay behind after the failure.
        EXPECT_EQ(listTree(dir / "out"), std::vector<std::string>{"plain.txt"});
    }
}

#if VESKRD_HAVE_ORACLES
// A Brotli folder (two 16-byte units) listed, tested and extracted by the
// built tool, with the method and its level in the verbose listing.
TEST(Details, BrotliArchivesListTestAndExtract) {
    const Bytes big = vesktest::RandomBytes(1000, 1);
    std::string text;
    // 7919 shares no factor with 1000, so the numbers run through all of 0 to 999 before they
    // repeat: 0, 919, 838 and so on. The text comes to about 119,000 bytes, and the largest
    // product, 3999 * 7919, still fits an int.
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the brotli sample\n";
    vesktest::ArchiveBuilder builder;
    // Both files share one folder, so bin/noise comes out right only if the whole text ahead of it
    // was decoded to the exact length.
    builder.AddSolid(vesktest::Folder::Chain({vesktest::Coder::Brotli(9, 18, 65536)}),
                     {File::Regular("docs/text.txt", text), File::Regular("bin/noise", big)});
    TempDir dir;
    const std::string archive = writeArchive(dir, "brotli.7z", builder.Build());
    RunResult r = runTool({"l", "-v", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The 9 is the level passed to Coder::Brotli above.
    EXPECT_NE(r.out.find("Brotli:9"), std::string::npos) << r.out;
    r = runTool({"t", archive});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("All 2 entries OK"), std::string::npos) << r.out;
    r = runTool({"x", archive, "-o", dir / "out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileText(dir / "out/docs/text.txt"), text);
    // The string is built from a pair of iterators, so zero bytes among the random ones do not end
    // it early.
    EXPECT_EQ(fileText(dir / "out/bin/noise"), std::string(big.begin(), big.end()));
}
#endif

}  // namespace
}  // namespace vesktool

namespace vesktool {
namespace {

TEST(Details, ListingShowsLinkTargetsAndTheArchiveAsAWhole) {
    VESK_REQUIRE_ENTRY_DETAILS();
    vesktest::ArchiveBuilder builder;
    // A link's target is entry data, so to show it the listing has to read the data of the folder.
    // Here the target comes after the four bytes of a.txt.
    builder.AddSolid(vesktest::Folder::Copy(), {File::Regular("a.txt", "aaaa", kSomeTime), Link("to-a", "a.txt")});
    builder.Add(Link("odd", "tab\there"));
    builder.Add(File::Directory("d", kSomeTime));
    // Packs the header with Copy. It still counts as packed in the listing and as headerEncoded in
    // the JSON, although no bytes are saved, and its folder is not among the two counted below.
    builder.header().encodings = {vesktest::Folder::Copy()};
    const vesktest::Bytes bytes = builder.Build();
    TempDir dir;
    std::string archive = writeArchive(dir, "links.7z", bytes);

    RunResult r = runTool({"l", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  to-a -> a.txt\n"), std::string::npos) << r.out;
    // The tab must appear as the four characters \x09, so that a target cannot disturb the layout
    // of the listing. The JSON output keeps the real tab, as the last check shows.
    EXPECT_NE(r.out.find("  odd -> tab\\x09here\n"), std::string::npos) << r.out;  // escaped like names

    r = runTool({"l", "-v", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  to-a -> a.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nArchive size: " + std::to_string(bytes.size()) + " bytes, 1 volume\n"), std::string::npos)
        << r.out;
    // The expected size and offset come from the builder's layout, which is read after Build() has
    // produced the archive.
    EXPECT_NE(r.out.find("\nHeader: " + std::to_string(builder.layout().nextHeaderSize) + " bytes at " +
                         std::to_string(builder.layout().nextHeaderOffset) + ", packed\n"),
              std::string::npos)
        << r.out;
    // The two folders are the solid one with a.txt and to-a, and the one that holds only odd; the
    // directory needs none.
    EXPECT_NE(r.out.find("\nFolders: 2, 1 solid, "), std::string::npos) << r.out;
    // Both folders use Copy, yet the method is listed once.
    EXPECT_NE(r.out.find("\nMethods: Copy\n"), std::string::npos) << r.out;

    r = runTool({"l", "--json", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    json listing = json::parse(r.out);
    // A reference into listing, which must therefore stay alive and unchanged while info is in
    // use.
    const json &info = listing["info"];
    EXPECT_EQ(info["physicalSize"], bytes.size());
    EXPECT_EQ(info["volumes"], 1);
    EXPECT_TRUE(info["sfxOffset"].is_null());
    EXPECT_EQ(info["headerSize"], builder.layout().nextHeaderSize);
    EXPECT_TRUE(info["headerEncoded"].get<bool>());
    EXPECT_FALSE(info["headerEncrypted"].get<bool>());
    EXPECT_EQ(info["folders"], 2);
    EXPECT_EQ(info["solidFolders"], 1);
    EXPECT_EQ(info["methods"], json::array({"Copy"}));
    // A regular file has null here and not an empty string, so a reader of the JSON can tell it
    // from a link.
    EXPECT_TRUE(listing["entries"][0]["linkTarget"].is_null());
    EXPECT_EQ(listing["entries"][1]["linkTarget"], "a.txt");
    EXPECT_EQ(listing["entries"][2]["linkTarget"], "tab\there");
}

}  // namespace
}  // namespace vesktool
