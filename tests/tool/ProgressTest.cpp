// ProgressTest.cpp -- the progress line on a terminal counts the bytes the
// reader decodes, so it keeps moving while a folder is decoded, also in
// front of the one entry asked for.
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

// The frames of a run that show done bytes strictly between 0 and the total.
std::set<std::string> MovingFrames(const std::string &terminal, const std::string &prefix) {
    std::set<std::string> moving;
    for (const std::string &frame : Frames(terminal)) {
        size_t of = frame.find(" of 96.0 MiB");
        if (frame.rfind(prefix, 0) != 0 || of == std::string::npos)
            continue;
        std::string done = frame.substr(prefix.size(), of - prefix.size());
        if (done.find("MiB") != std::string::npos && std::stod(done) > 0 && std::stod(done) < 96)
            moving.insert(done);
    }
    return moving;
}

TEST(Progress, MovesWhileALargeFolderIsDecodedAsItsEntryIsWritten) {
    // 96 MiB that LZMA cannot shrink decode slowly enough to be watched over
    // several redraws even by a fast decoder (the line first shows after
    // half a second, then every 200 ms); a
    // memory limit that holds the packed stream but not the unpacked folder
    // as well: the reader decodes the folder as the entry is written (no
    // temporary stream), and the bytes done move through the file's size.
    // A 6-byte file stands behind it in the same folder: extracting it alone
    // decodes the 96 MiB in front of it, and the line moves through those.
    const size_t size = 96u << 20;
    vesktest::LzmaOptions fast;
    fast.preset = 0;
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(vesktest::Folder::Lzma(fast), {File::Regular("noise.bin", vesktest::RandomBytes(size, 7)),
                                                    File::Regular("tail.txt", vesktest::Bytes{'t', 'a', 'i', 'l', '!', '\n'})});
    vesktest::TempDir dir;
    std::string archive = writeArchive(dir, "noise.7z", builder.Build());

    auto started = std::chrono::steady_clock::now();
    RunResult r = runToolOnTerminal({"t", archive, "--memory-limit", "160M", "noise.bin"}, {});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("All 1 entry OK"), std::string::npos) << r.out;
    EXPECT_GE(MovingFrames(r.out, "testing 0/1 entries, ").size(), 2u)
        << "frames while the folder was decoded (run took " << seconds << " s):\n" << r.out;

    started = std::chrono::steady_clock::now();
    r = runToolOnTerminal({"x", archive, "--memory-limit", "160M", "-o", dir / "out", "tail.txt"}, {});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(fileText(dir / "out/tail.txt"), "tail!\n");
    EXPECT_GE(MovingFrames(r.out, "extracting 0/1 entries, ").size(), 2u)
        << "frames while the data in front of the entry was decoded (run took " << seconds << " s):\n" << r.out;
}

#endif

}  // namespace
}  // namespace vesktool
