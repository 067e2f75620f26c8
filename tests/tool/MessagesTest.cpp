// MessagesTest.cpp -- how vesk7z tells about failures that repeat: a folder
// it cannot decode is told once with the count of its entries, and -so into
// a pipe nobody reads stops at once with one message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::File;

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A folder of four files under a method no reader knows, and a good folder.
vesktest::Bytes UnknownMethodArchive() {
    vesktest::Folder unknown = vesktest::Folder::Copy();
    unknown.chain[0].methodIdBytes = vesktest::Bytes{0x7F, 0x3A};
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(unknown, {File::Regular("odd/a.txt", std::string("a")), File::Regular("odd/b.txt", std::string("b")),
                               File::Regular("odd/c.txt", std::string("c")), File::Regular("odd/d.txt", std::string("d"))});
    builder.AddSolid(vesktest::Folder::Copy(), {File::Regular("good.txt", std::string("good"))});
    return builder.Build();
}

TEST(Messages, AFolderThatCannotBeDecodedIsToldOnceWithItsEntryCount) {
    vesktest::TempDir dir;
    std::string archive = writeArchive(dir, "unknown.7z", UnknownMethodArchive());
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"test", {"t", archive}},
        {"extract", {"x", archive, "-o", dir / "one", "-j", "1"}},
        {"extract on threads", {"x", archive, "-o", dir / "four", "-j", "4"}},
        {"extract to stdout", {"x", archive, "-so"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(Count(r.err, "7F3A"), 1u) << r.err;
        EXPECT_NE(r.err.find("odd/a.txt"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("so do the 3 other entries of its folder"), std::string::npos) << r.err;
        for (const char *quiet : {"odd/b.txt", "odd/c.txt", "odd/d.txt"})
            EXPECT_EQ(r.err.find(quiet), std::string::npos) << r.err;
        EXPECT_NE(r.all().find("4 of 5 entries"), std::string::npos) << r.all();
    }
    EXPECT_EQ(fileText(dir / "four/good.txt"), "good");
}

// Runs vesk7z with SIGPIPE ignored and standard output a pipe whose reading
// end is closed; returns the exit code and what it wrote to stderr.
RunResult RunIntoClosedPipe(const std::vector<std::string> &args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return {};
    ::close(out[0]);
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);  // kept across exec
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(err[0]);
        std::vector<char *> argv = {const_cast<char *>(VESK7Z_PATH)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VESK7Z_PATH, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    RunResult r;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) r.err.append(buffer, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Messages, StandardOutputClosedByItsReaderEndsExtractionAtOnceWithOneMessage) {
    std::vector<File> files;
    for (int i = 0; i < 200; ++i)
        files.push_back(File::Regular("f" + std::to_string(i) + ".txt", std::string(5000, 'x')));
    vesktest::TempDir dir;
    std::string archive = writeArchive(dir, "many.7z", copyArchive(files));
    RunResult r = RunIntoClosedPipe({"x", archive, "-so"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find("cannot write to standard output: Broken pipe; stopped"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vesktool
