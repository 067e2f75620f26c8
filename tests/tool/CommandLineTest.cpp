// CommandLineTest.cpp -- exit statuses, usage errors and open failures of vesk7z.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <set>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::corpusPath;

// Adjacent string literals are joined at compile time, so the macro must expand to a quoted path.
// The tests use this sample as an archive that opens without error, which leaves the command line
// as the only possible cause of a failure.
const std::string kBasic = VESKRD_SOURCE_DIR "/samples/hello.7z";

// One wrong command line: args holds the arguments that go to runTool, and message is a part of
// the text expected on stderr, not the whole of it.
struct UsageCase {
    std::vector<std::string> args;
    std::string message;
};

TEST(CommandLine, WrongCommandLinesExitWithTwoAndSayWhy) {
    // The rows that name kBasic pair a good archive with one mistake, so the message can only come
    // from the argument check. The first row passes no arguments at all and expects the usage
    // text.
    const UsageCase cases[] = {
        {{}, "Usage: vesk7z"},
        {{"frobnicate", kBasic}, "unknown command frobnicate"},
        {{"list"}, "the list command needs an archive"},
        {{"list", kBasic, "--bogus"}, "unknown option --bogus"},
        {{"list", kBasic, "-Z"}, "unknown option -Z"},
        {{"list", kBasic, "-o", "somewhere"}, "-o applies only to extract"},
        {{"test", kBasic, "--overwrite"}, "apply only to extract"},
        {{"test", kBasic, "--json"}, "--json applies only to list"},
        {{"x", kBasic, "--overwrite", "--skip-existing"}, "exclude each other"},
        {{"x", kBasic, "-o"}, "option -o needs a value"},
        {{"l", kBasic, "--root=yes"}, "option --root takes no value"},
        {{"l", kBasic, "--password-file", "/nonexistent/passwords"}, "cannot read the password file"},
    };
    for (const UsageCase &c : cases) {
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A usage error must leave stdout empty, so that a script reading a listing never takes an
        // error message for data.
        EXPECT_EQ(r.out, "") << c.message;
    }
}

TEST(CommandLine, HelpAndVersionGoToStdoutAndSucceed) {
    RunResult help = runTool({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: vesk7z COMMAND ARCHIVE"), std::string::npos);
    // Searched as one string, so the line breaks and the two-space columns of the status table are
    // part of what is checked.
    EXPECT_NE(help.out.find("Exit status:\n  0  success\n  1  some entries failed"), std::string::npos);
    RunResult version = runTool({"-V"});
    EXPECT_EQ(version.exitCode, 0);
    // rfind with position 0 can match only at the start of the text, which makes this a prefix
    // test that does not depend on the version number.
    EXPECT_EQ(version.out.rfind("vesk7z ", 0), 0u) << version.out;
}

TEST(CommandLine, OptionsMayComeBeforeOrAfterTheCommand) {
    RunResult before = runTool({"-q", "list", kBasic});
    RunResult after = runTool({"list", kBasic, "-q"});
    EXPECT_EQ(before.exitCode, 0);
    EXPECT_EQ(before.out, after.out);
    // "--" ends the options: a pattern that starts with a dash.
    RunResult dashed = runTool({"list", kBasic, "--", "-nothing"});
    // Status 1 shows that -nothing was taken as a pattern that matched no entry. Read as an option
    // it would have given status 2, as -Z does in the table of wrong command lines.
    EXPECT_EQ(dashed.exitCode, 1);
    EXPECT_NE(dashed.err.find("no entry matches -nothing"), std::string::npos) << dashed.err;
}

TEST(CommandLine, ArchivesThatCannotBeOpenedExitWithTwoNamingTheStatus) {
    vesktest::TempDir dir;
    // Six bytes of plain text under a .7z name: the tool has to judge by content and not by the
    // extension.
    std::string text = writeArchive(dir, "notes.7z", vesktest::Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    RunResult r = runTool({"list", text});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("this is not a 7z archive, or its header is damaged (StatusArchiveError 6)"),
              std::string::npos)
        << r.err;

    // A header packed with a method the reader does not have (written as
    // stored, named LZ5).
    vesktest::ArchiveBuilder builder;
    builder.Add(vesktest::File::Regular("a.txt", std::string("a")));
    // Only the method id of the header's coder is changed and the bytes stay as Copy stores them.
    // Because the header itself cannot be unpacked, the archive fails to open and the status is 2;
    // an unsupported method on an entry's data gives 1 instead.
    vesktest::Folder header = vesktest::Folder::Copy();
    header.chain[0].methodIdBytes = vesktest::Bytes{0x04, 0xF7, 0x11, 0x05};
    builder.header().encodings = {header};
    std::string unknown = writeArchive(dir, "unknown.7z", builder.Build());
    r = runTool({"test", unknown});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("the archive uses a compression method this reader does not support (StatusUnsupported 43)"),
              std::string::npos)
        << r.err;

    r = runTool({"list", dir / "missing.7z"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("missing.7z: No such file or directory"), std::string::npos) << r.err;

    // The temporary directory itself is passed as the archive. It exists, so this takes another
    // path than the missing file above.
    r = runTool({"list", dir.path()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

TEST(CommandLine, CutShortArchiveIsNamedAsSuch) {
    vesktest::TempDir dir;
    vesktest::Bytes whole = vesktest::readFile(kBasic);
    // Keeps the first half, which includes the start header that says where the end header lies.
    // That is how the tool can still name the full size. The sample must end exactly where its
    // archive ends, or whole.size() would not be the number in the message.
    vesktest::Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    RunResult r = runTool({"list", writeArchive(dir, "cut.7z", cut)});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("the file is cut short: the archive needs " + std::to_string(whole.size()) + " bytes"),
              std::string::npos)
        << r.err;
}

TEST(CommandLine, ReaderLibraryProblemsAreExplained) {
    RunResult r = runTool({"list", kBasic, "--plugin", "/nonexistent/libveskrd.so"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("cannot load the reader library /nonexistent/libveskrd.so"), std::string::npos) << r.err;

    // A real shared library of this architecture that is not a reader.
    Dl_info info;
    // dladdr, asked about its own address, fills info with the path of the loaded library that
    // holds it. It returns 0 on failure and info is then not usable, hence ASSERT and not EXPECT.
    ASSERT_NE(::dladdr(reinterpret_cast<void *>(&::dladdr), &info), 0);
    r = runTool({"list", kBasic, "--plugin", info.dli_fname});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("is not a veskrd reader: it does not export veskGetContainerReaderInterfaceEx"),
              std::string::npos)
        << r.err;

    // The same option with the real reader succeeds, so the two failures above come from the
    // libraries named and not from --plugin itself.
    r = runTool({"list", kBasic, "--plugin", VESKRD_PLUGIN_PATH});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(CommandLine, EveryReaderStatusHasItsNameAndAPlainSentence) {
    const std::pair<int32_t, const char *> statuses[] = {
        {0, "StatusOk"}, {2, "StatusOutOfMemory"}, {4, "StatusDataError"}, {6, "StatusArchiveError"},
        {8, "StatusPasswordError"}, {12, "StatusStreamError"}, {14, "StatusWriteError"},
        {15, "StatusTempStreamError"}, {34, "StatusBadIndex"}, {43, "StatusUnsupported"}};
    // A set drops duplicates: if two of the ten statuses shared a sentence, its size would be 9
    // and the comparison after the loop would fail.
    std::set<std::string> sentences;
    for (auto [status, name] : statuses) {
        EXPECT_EQ(veskhost::statusName(status), name);
        sentences.insert(veskhost::statusMessage(status));
    }
    EXPECT_EQ(sentences.size(), std::size(statuses)) << "two statuses share a sentence";
    // An unknown status needs a sentence of its own; borrowing that of a known status would
    // mislead the user. Its name is built from the number, as Status99 below.
    EXPECT_EQ(sentences.count(veskhost::statusMessage(99)), 0u);
    EXPECT_EQ(veskhost::statusMessage(8), "wrong password, or the encrypted data are damaged");
    EXPECT_EQ(veskhost::statusMessage(43), "the archive uses a compression method this reader does not support");
    EXPECT_EQ(veskhost::statusName(99), "Status99");
}

}  // namespace
}  // namespace vesktool
