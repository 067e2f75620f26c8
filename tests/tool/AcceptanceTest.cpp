// AcceptanceTest.cpp -- every kind of archive through the built vesk7z, as a
// user runs it: `list --json`, `test` and `extract` on every archive of the
// corpus, compared with its manifest (names, kinds, sizes, bytes, statuses,
// exit codes); and, without the corpus, on archives made here for the kinds
// every build must cover: self-extractors (PE32 and PE32+, plain and
// encrypted entry lists, several folders) and archives read from a pipe.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "Crc32.h"
#include "PeBuilder.h"
#include "TestBytes.h"
#include "ToolRunner.h"

#if VESKRD_HAVE_ORACLES
#include <openssl/sha.h>
#endif

namespace vesktool {
namespace {

using nlohmann::json;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;
using vesktest::TempDir;

// ---- The corpus ----

json CorpusItems() {
    std::ifstream in(vesktest::corpusPath("manifest.json"));
    if (!vesktest::corpusPresent() || !in)
        return json::array();
    return json::parse(in);
}

std::vector<std::string> PasswordArgs(const json &item) {
    if (item["password"].is_string())
        return {"-p", item["password"].get<std::string>()};
    return {};
}

// Whether the bytes are the entry's, by SHA-256 where there is an oracle
// for it, else by CRC-32 (and by size always).
void ExpectEntryBytes(const Bytes &bytes, const json &want) {
    EXPECT_EQ(bytes.size(), want["size"].get<uint64_t>());
#if VESKRD_HAVE_ORACLES
    if (want["sha256"].is_string()) {
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(bytes.data(), bytes.size(), digest);
        EXPECT_EQ(vesktest::Hex(digest, sizeof digest), want["sha256"].get<std::string>());
        return;
    }
#endif
    if (want["crc32"].is_number()) {
        EXPECT_EQ(veskhost::crc32(bytes.data(), bytes.size()), want["crc32"].get<uint32_t>());
    }
}

// The line vesk7z writes for an entry that failed.
bool FailureLine(const std::string &err, const std::string &name, std::string *line) {
    size_t at = err.find("vesk7z: " + name + ": ");
    if (at == std::string::npos)
        return false;
    *line = err.substr(at, err.find('\n', at) - at);
    return true;
}

// The failure lines of a run, and the folders whose failure one line told
// for all their entries ("...; so do the 4 other entries of its folder").
struct Failures {
    std::string err;
    std::set<int64_t> wholeFolders;
    Failures(std::string text, const json &listed) : err(std::move(text)) {
        for (const json &e : listed) {
            std::string line;
            if (e["folder"].is_number() && FailureLine(err, e["name"].get<std::string>(), &line) &&
                line.find(" of its folder") != std::string::npos)
                wholeFolders.insert(e["folder"].get<int64_t>());
        }
    }
    // Whether the entry failed, and the line that says so.
    bool failed(const json &entry, std::string *line) const {
        if (FailureLine(err, entry["name"].get<std::string>(), line))
            return true;
        if (entry["folder"].is_number() && wholeFolders.count(entry["folder"].get<int64_t>())) {
            *line = "(StatusUnsupported 43) told for its folder";
            return true;
        }
        return false;
    }
};

// An entry the manifest gives 43 for (its method is not decoded by the
// reader it was written against) either extracts now, as a method lands,
// with the manifest's bytes, or fails with the unsupported-method message
// (its own line, or its folder's). Every other entry must extract. Returns
// whether the entry failed.
bool ExpectEntryOutcome(const Failures &failures, const json &entry, const json &want) {
    std::string line;
    bool failed = failures.failed(entry, &line);
    if (want["status"].get<int>() == 43) {
        if (failed) {
            EXPECT_NE(line.find("(StatusUnsupported 43)"), std::string::npos) << line;
        }
    } else {
        EXPECT_FALSE(failed) << line;
    }
    return failed;
}

bool LongComponent(const std::string &name) {
    size_t start = 0;
    for (size_t end; (end = name.find('/', start)) != std::string::npos; start = end + 1)
        if (end - start > 255)
            return true;
    return name.size() - start > 255;
}

class CorpusThroughTool : public ::testing::TestWithParam<json> {};

TEST_P(CorpusThroughTool, ListTestAndExtractMatchTheManifest) {
    const json &item = GetParam();
    const std::string path = vesktest::corpusPath(item["file"].get<std::string>());
    std::vector<std::string> pw = PasswordArgs(item);
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), pw.begin(), pw.end());
        return runTool(args);
    };
    RunResult list = run({"list", "--json", path});
    RunResult test = run({"test", path});

    if (item["expect"] == "error") {
        // The open fails (exit 2), some entry fails (exit 1), or an archive
        // with nothing in it is found where other readers found one.
        if (test.exitCode == 0) {
            ASSERT_EQ(list.exitCode, 0) << list.err;
            EXPECT_TRUE(json::parse(list.out)["entries"].empty()) << "expected a failure";
        } else {
            EXPECT_TRUE(test.exitCode == 1 || test.exitCode == 2) << test.exitCode;
            EXPECT_NE(test.err, "");
        }
        return;
    }
    const json &entries = item["entries"];
    if (item["open_status"] != 0) {
        // The header itself needs a method the manifest's reader lacked.
        if (list.exitCode != 0) {
            EXPECT_EQ(list.exitCode, 2);
            EXPECT_NE(list.err.find("(StatusUnsupported 43)"), std::string::npos) << list.err;
        }
        return;
    }

    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.err, "");
    const json listed = json::parse(list.out)["entries"];
    ASSERT_EQ(listed.size(), entries.size());
    std::vector<std::string> names;
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const json &want = entries[i], &got = listed[i];
        if (want["name"].is_string()) {
            EXPECT_EQ(got["name"], want["name"]);
        }
        names.push_back(got["name"].get<std::string>());
        EXPECT_EQ(got["dir"], want["dir"]);
        if (!want["dir"].get<bool>()) {
            EXPECT_EQ(got["size"], want["size"]);
        }
    }

    bool anyFailed = false;
    const Failures tested(test.err, listed);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("test, entry " + names[i]);
        anyFailed |= ExpectEntryOutcome(tested, listed[i], entries[i]);
    }
    EXPECT_EQ(test.exitCode, anyFailed ? 1 : 0) << test.err;

    // Extraction: skipped for names the file system cannot hold (a
    // component above 255 bytes) and where two entries share a name.
    std::set<std::string> distinct(names.begin(), names.end());
    for (const std::string &n : names)
        if (LongComponent(n))
            return;
    if (distinct.size() != names.size())
        return;
    TempDir dir;
    RunResult extract = run({"extract", path, "-o", dir / "out"});
    anyFailed = false;
    const Failures extracted(extract.err, listed);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("extract, entry " + names[i]);
        const json &want = entries[i];
        std::string target = dir / ("out/" + names[i]);
        if (ExpectEntryOutcome(extracted, listed[i], want)) {
            anyFailed = true;
            EXPECT_FALSE(exists(target));
            continue;
        }
        struct stat st;
        ASSERT_EQ(::lstat(target.c_str(), &st), 0) << extract.err;
        if (want["dir"].get<bool>()) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else if (listed[i]["link"] == true) {
            // A symbolic link: its stored content is the target.
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            std::string link(4096, '\0');
            ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
            ASSERT_GE(n, 0);
            ExpectEntryBytes(Bytes(link.begin(), link.begin() + n), want);
        } else {
            ASSERT_TRUE(S_ISREG(st.st_mode));
            ExpectEntryBytes(vesktest::readFile(target), want);
        }
    }
    EXPECT_EQ(extract.exitCode, anyFailed ? 1 : 0) << extract.err;
}

std::string ItemName(const ::testing::TestParamInfo<json> &info) {
    std::string name = info.param["file"].get<std::string>();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, CorpusThroughTool, ::testing::ValuesIn(CorpusItems()), ItemName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusThroughTool);

// ---- Self-extractors, made here ----

// Text and noise of a few sizes, spread over several folders.
std::vector<File> SampleFiles() {
    Bytes noise(70000);
    uint32_t x = 99;
    for (uint8_t &b : noise) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "line " + std::to_string(i) + " of the readme\n";
    return {File::Regular("readme.txt", text, kSomeTime), File::Directory("bin", kSomeTime),
            File::Regular("bin/noise.bin", noise, kSomeTime), File::Regular("bin/small.txt", "small\n", kSomeTime),
            File::Empty("empty.txt", kSomeTime)};
}

struct Variant {
    std::string what;
    Bytes archive;
    std::vector<std::string> passwords;  // for -p, in order
};

// Several folders (Copy everywhere; LZMA, BCJ and 7zAES where the oracles
// are), plain and encrypted entry lists.
std::vector<Variant> SfxVariants() {
    std::vector<File> files = SampleFiles();
    std::vector<Variant> out;
    {
        vesktest::ArchiveBuilder b;
        for (const File &f : files)
            b.Add(f);
        out.push_back({"Copy folders, plain header", b.Build(), {}});
    }
#if VESKRD_HAVE_ORACLES
    {
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::Lzma(), {files[0], files[3]});
        b.Add(files[1]);
        b.AddSolid(Folder::LzmaBcj(), {files[2]});
        b.Add(files[4]);
        b.header().encodings = {Folder::Lzma()};
        out.push_back({"LZMA and BCJ folders, LZMA header", b.Build(), {}});
    }
    for (bool headerCrc : {true, false}) {
        vesktest::AesOptions aes;
        aes.password = "sfx secret";
        vesktest::ArchiveBuilder b;
        b.AddSolid(Folder::AesLzma(aes), {files[0], files[3]});
        b.Add(files[1]);
        b.AddSolid(Folder::AesLzma(aes), {files[2]});
        b.Add(files[4]);
        Folder header = Folder::AesLzma(aes);
        header.storeUnpackCrc = headerCrc;
        b.header().encodings = {header};
        out.push_back({std::string("encrypted header ") + (headerCrc ? "with" : "without") + " its CRC", b.Build(),
                       {"not it", "sfx secret"}});
    }
#endif
    return out;
}

vesktest::PeImage Image(bool pe64) {
    vesktest::PeImage image;
    image.pe64 = pe64;
    image.sections = {{".text", 0x1200}, {".rdata", 0x600}, {".rsrc", 0x400}};
    return image;
}

void ExpectSampleTree(const std::string &out) {
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"bin/", "bin/noise.bin", "bin/small.txt", "empty.txt",
                                                       "readme.txt"}));
    std::vector<File> files = SampleFiles();
    EXPECT_TRUE(vesktest::readFile(out + "/bin/noise.bin") == files[2].data);
    EXPECT_EQ(fileText(out + "/readme.txt"), std::string(files[0].data.begin(), files[0].data.end()));
    EXPECT_EQ(fileTimeOf(out + "/readme.txt"), kSomeTime);
}

TEST(Acceptance, SelfExtractorsListTestAndExtractLikeThePlainArchive) {
    for (const Variant &v : SfxVariants()) {
        std::vector<std::string> pw;
        for (const std::string &p : v.passwords) {
            pw.push_back("-p");
            pw.push_back(p);
        }
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), pw.begin(), pw.end());
            return args;
        };
        TempDir dir;
        RunResult plainList = runTool(with({"list", writeArchive(dir, "plain.7z", v.archive)}));
        ASSERT_EQ(plainList.exitCode, 0) << v.what << ": " << plainList.err;
        for (bool pe64 : {false, true}) {
            SCOPED_TRACE(v.what + (pe64 ? ", PE32+" : ", PE32"));
            std::string exe = writeArchive(dir, pe64 ? "setup64.exe" : "setup32.exe", vesktest::BuildPe(Image(pe64), v.archive));
            RunResult list = runTool(with({"list", exe}));
            EXPECT_EQ(list.exitCode, 0) << list.err;
            EXPECT_EQ(list.out, plainList.out);
            RunResult test = runTool(with({"test", exe}));
            EXPECT_EQ(test.exitCode, 0) << test.err;
            EXPECT_EQ(test.out, "All 5 entries OK: 4 files, 1 directory, 79096 bytes (77.2 KiB)\n");
            RunResult x = runTool(with({"x", exe, "-o", dir / (pe64 ? "out64" : "out32")}));
            EXPECT_EQ(x.exitCode, 0) << x.err;
            ExpectSampleTree(dir / (pe64 ? "out64" : "out32"));
            if (!v.passwords.empty()) {
                // Without the right one among the candidates: exit 2, named.
                RunResult wrong = runTool({"list", exe, "-p", "not it"});
                EXPECT_EQ(wrong.exitCode, 2);
                EXPECT_NE(wrong.err.find("(StatusPasswordError 8); 1 password tried"), std::string::npos)
                    << wrong.err;
                // On a terminal: asked for, wrong first, then right.
                RunResult typed = runToolOnTerminal({"t", exe}, {"not it", v.passwords.back()});
                EXPECT_EQ(typed.exitCode, 0) << typed.out;
                EXPECT_NE(typed.out.find("wrong password"), std::string::npos) << typed.out;
            }
        }
    }
}

// ---- Standard input ----

// The archive given as "-" is read from standard input: the same output,
// messages and exit status as from the file, for every command, also for
// archives that need a seek far back (a self-extractor, an archive whose
// header sits at its end).
TEST(Acceptance, AnArchiveFromStandardInputActsAsFromAFile) {
    std::vector<Variant> variants = SfxVariants();
    TempDir dir;
    struct Input {
        std::string what;
        Bytes bytes;
        std::vector<std::string> passwords;
    };
    std::vector<Input> inputs = {{"plain", variants[0].archive, {}},
                                 {"self-extractor", vesktest::BuildPe(Image(true), variants.back().archive),
                                  variants.back().passwords},
                                 {"damaged", Bytes(variants[0].archive.begin(), variants[0].archive.end() - 7), {}},
                                 {"not an archive", Bytes(100, 'x'), {}}};
    for (const Input &in : inputs) {
        SCOPED_TRACE(in.what);
        std::string file = writeArchive(dir, "in.7z", in.bytes);
        std::string piped(in.bytes.begin(), in.bytes.end());
        std::vector<std::vector<std::string>> commands = {
            {"l"}, {"l", "--json"}, {"l", "-v"}, {"t"}, {"x", "-o", dir / "x"}, {"e", "-o", dir / "e"},
            {"x", "-so", "readme.txt"}};
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command[1] : ""));
            auto args = [&](const std::string &archive) {
                std::vector<std::string> a = {command[0], archive};
                a.insert(a.end(), command.begin() + 1, command.end());
                for (const std::string &p : in.passwords) {
                    a.push_back("-p");
                    a.push_back(p);
                }
                if (command[0] != "l" && command[0] != "t" && std::find(command.begin(), command.end(), "-so") == command.end())
                    a.push_back("-y");
                return a;
            };
            RunResult fromFile = runTool(args(file));
            RunResult fromPipe = runTool(args("-"), piped);
            EXPECT_EQ(fromPipe.exitCode, fromFile.exitCode) << fromPipe.err;
            auto renamed = [&](std::string text) {
                for (size_t at; (at = text.find(file)) != std::string::npos;)
                    text.replace(at, file.size(), "-");
                return text;
            };
            EXPECT_EQ(fromPipe.out, renamed(fromFile.out));
            EXPECT_EQ(fromPipe.err, renamed(fromFile.err));
        }
        if (in.what == "plain") {
            TempDir out;
            EXPECT_EQ(runTool({"x", "-", "-o", out.path()}, piped).exitCode, 0);
            ExpectSampleTree(out.path());
        }
    }
    // A terminal is no archive: said at once rather than waiting for input.
    RunResult terminal = runToolOnTerminal({"l", "-"}, {});
    EXPECT_EQ(terminal.exitCode, 2);
    EXPECT_NE(terminal.out.find("standard input: it is a terminal"), std::string::npos) << terminal.out;
    // Standard input cannot be both the archive and a list.
    RunResult both = runTool({"t", "-", "--password-file", "-"}, "x\n");
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_NE(both.err.find("--password-file - reads already"), std::string::npos) << both.err;
}

}  // namespace
}  // namespace vesktool
