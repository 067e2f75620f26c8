// ProgressTest.cpp -- the progress line on a terminal keeps moving while the
// reader unpacks a folder into the tool's temporary stream.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "TestBytes.h"
#include "ToolRunner.h"

namespace vesktool {
namespace {

#if VESKRD_HAVE_ORACLES

using vesktest::File;

// Each frame of the progress line, as drawn: "\r<line>\033[K".
std::vector<std::string> Frames(const std::string &terminal) {
    std::vector<std::string> frames;
    size_t at = 0;
    while ((at = terminal.find('\r', at)) != std::string::npos) {
        size_t end = terminal.find("\033[K", at);
        if (end == std::string::npos)
            break;
        if (end > at + 1)
            frames.push_back(terminal.substr(at + 1, end - at - 1));
        at = end;
    }
    return frames;
}

TEST(Progress, MovesWhileALargeFolderIsDecodedAsItsEntryIsWritten) {
    // 96 MiB that LZMA cannot shrink decode slowly enough to be watched over
    // several redraws even by a fast decoder (the line first shows after
    // half a second, then every 200 ms); a
    // memory limit that holds the packed stream but not the unpacked folder
    // as well: the reader decodes the folder as the entry is written (no
    // temporary stream), and the bytes done move through the file's size.
    const size_t size = 96u << 20;
    vesktest::LzmaOptions fast;
    fast.preset = 0;
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(vesktest::Folder::Lzma(fast), {File::Regular("noise.bin", vesktest::RandomBytes(size, 7))});
    vesktest::TempDir dir;
    std::string archive = writeArchive(dir, "noise.7z", builder.Build());

    auto started = std::chrono::steady_clock::now();
    RunResult r = runToolOnTerminal({"t", archive, "--memory-limit", "160M"}, {});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("All 1 entry OK"), std::string::npos) << r.out;
    std::set<std::string> moving;
    for (const std::string &frame : Frames(r.out)) {
        size_t of = frame.find(" of 96.0 MiB");
        if (frame.rfind("testing 0/1 entries, ", 0) != 0 || of == std::string::npos)
            continue;
        std::string done = frame.substr(21, of - 21);
        if (done.find("MiB") != std::string::npos && std::stod(done) > 0 && std::stod(done) < 96)
            moving.insert(done);
    }
    EXPECT_GE(moving.size(), 2u) << "frames while the folder was decoded (run took " << seconds << " s):\n" << r.out;
}

#endif

}  // namespace
}  // namespace vesktool
