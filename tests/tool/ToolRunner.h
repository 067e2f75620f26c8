// ToolRunner.h -- runs the built vesk7z as a process for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ArchiveBuilder.h"
#include "TestHost.h"

namespace vesktool {

struct RunResult {
    int exitCode = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
    std::string all() const { return out + err; }
};

// Runs vesk7z with args; stdinText is fed to stdin (empty: /dev/null).
RunResult runTool(const std::vector<std::string> &args, const std::string &stdinText = "");

// Runs vesk7z on a pseudo-terminal (stdin, stdout and stderr all on it);
// each time the output shows "Password", the next line of typed is sent.
// Returns everything the terminal showed in out.
RunResult runToolOnTerminal(const std::vector<std::string> &args, const std::vector<std::string> &typed);

// Writes bytes to dir/name and returns the path.
std::string writeArchive(const vesktest::TempDir &dir, const std::string &name, const vesktest::Bytes &bytes);

// Every path below root (relative, '/'-separated, sorted), directories with a trailing '/'.
std::vector<std::string> listTree(const std::string &root);

// The text of a file ("" when missing).
std::string fileText(const std::string &path);

// Modification time of path (not following links) in FILETIME units, or 0.
uint64_t fileTimeOf(const std::string &path);

bool exists(const std::string &path);  // lstat succeeds

// The manifest record of a corpus archive (its "file" field), e.g.
// "made/bsdtar/lzma1_basic.7z". Fails the test when it is not listed.
const nlohmann::json &manifestArchive(const std::string &file);

// An archive of Copy folders with these files (no oracles needed).
vesktest::Bytes copyArchive(const std::vector<vesktest::File> &files);

// Whether the loaded reader fills the EntryDetails record (full sizes,
// attributes, methods); tests of what the tool does with them skip without.
bool readerReportsDetails();
#define VESK_REQUIRE_ENTRY_DETAILS()                                                       \
    do {                                                                                   \
        if (!vesktool::readerReportsDetails())                                             \
            GTEST_SKIP() << "the loaded reader does not report entry details (attributes, " \
                            "methods, full sizes)";                                        \
    } while (0)

// Runs vesk7z with extra environment variables (NAME=value) and, unless -1,
// the given umask; otherwise as runTool.
RunResult runToolWith(const std::vector<std::string> &args, const std::vector<std::string> &environment,
                      mode_t umaskValue = static_cast<mode_t>(-1), const std::string &stdinText = "");

// Attributes a Unix writer stores for a regular file of mode 0644 (the mode
// in the high half, flagged by 0x8000).
constexpr uint32_t kUnixRegularFile = 0x8000u | (0100644u << 16);

// 2021-03-04 05:06:07.1234567 UTC as a FILETIME, for archives built in tests.
constexpr uint64_t kSomeTime = 132593079671234567ull;

}  // namespace vesktool
