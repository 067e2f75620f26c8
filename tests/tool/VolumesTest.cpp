// VolumesTest.cpp -- split archives (name.7z.001, .002, ...) read as one input.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::Bytes;
using vesktest::File;
using vesktest::TempDir;

// An archive of some 48 KiB (Copy folders, so every build has it) that the
// volume tests cut into pieces.
const Bytes &Whole() {
    // Built once on the first call and kept for the whole run, so the returned reference stays
    // valid and every test cuts up the same bytes.
    static const Bytes whole = [] {
        Bytes noise(48000);
        uint32_t x = 12345;
        for (uint8_t &b : noise) {
            // The fixed seed makes the noise the same on every run; the unsigned product wraps
            // modulo 2^32, and the top byte is taken because the low bits of such a generator
            // repeat quickly.
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return copyArchive({File::Regular("hello.txt", "Hello, world!\n", kSomeTime),
                            File::Regular("data/noise.bin", noise, kSomeTime), File::Directory("data", kSomeTime)});
    }();
    return whole;
}

// Splits the archive into volumes of the given sizes (the last takes the rest).
std::string Split(const TempDir &dir, const std::vector<size_t> &sizes, size_t digits = 3) {
    const Bytes &whole = Whole();
    size_t at = 0;
    // One pass more than there are sizes, for the rest. It stops early once the archive is used
    // up, so no empty volume is written: {65535, 1} gives just .001, as the first size is clamped
    // to the whole archive.
    for (size_t i = 0; i <= sizes.size() && at < whole.size(); ++i) {
        size_t n = i < sizes.size() ? std::min(sizes[i], whole.size() - at) : whole.size() - at;
        std::string number = std::to_string(i + 1);
        // Pads with zeros, so 2 becomes "002" for three digits. The number must not be longer than
        // digits, or the unsigned subtraction wraps.
        number.insert(0, digits - number.size(), '0');
        EXPECT_TRUE(vesktest::writeFile(dir / ("basic.7z." + number),
                                        Bytes(whole.begin() + static_cast<long>(at),
                                              whole.begin() + static_cast<long>(at + n))));
        at += n;
    }
    return dir / ("basic.7z." + std::string(digits - 1, '0') + "1");
}

TEST(Volumes, SplitAtOddSizesReadsLikeTheWholeArchive) {
    TempDir here;
    RunResult reference = runTool({"list", writeArchive(here, "basic.7z", Whole())});
    ASSERT_EQ(reference.exitCode, 0);
    // {1, 31, ...} and {32} put a volume boundary at byte 32, where the 7z start header ends; the
    // sevens spread that header over five volumes.
    const std::vector<std::vector<size_t>> splits = {{1, 31, 4093, 30000}, {32}, {65535, 1}, {7, 7, 7, 7, 7}};
    for (const auto &sizes : splits) {
        // A new directory for each split, so that volumes left by a longer one are not taken as
        // part of this archive.
        TempDir dir;
        std::string first = Split(dir, sizes);
        RunResult list = runTool({"list", first});
        EXPECT_EQ(list.exitCode, 0) << list.err;
        // The two runs are given different paths, so this also requires a listing that does not
        // depend on the archive's name.
        EXPECT_EQ(list.out, reference.out);
        RunResult test = runTool({"test", first});
        EXPECT_EQ(test.exitCode, 0) << test.err;
        RunResult extract = runTool({"x", first, "-o", dir / "out", "hello.txt"});
        EXPECT_EQ(extract.exitCode, 0) << extract.err;
        EXPECT_EQ(fileText(dir / "out/hello.txt").size(), 14u);
    }
    TempDir wide;  // more digits work the same
    EXPECT_EQ(runTool({"test", Split(wide, {100, 200}, 4)}).exitCode, 0);
}

TEST(Volumes, MissingVolumesAreNamed) {
    TempDir dir;
    // Four sizes and the rest make five volumes, so 004 and 005 still show that 003 is a gap.
    std::string first = Split(dir, {10000, 10000, 10000, 10000});
    ASSERT_EQ(::unlink((dir / "basic.7z.003").c_str()), 0);
    RunResult gap = runTool({"list", first});
    EXPECT_EQ(gap.exitCode, 2);
    EXPECT_NE(gap.err.find("volume " + (dir / "basic.7z.003") + " is missing (found volumes up to " +
                           (dir / "basic.7z.005") + ")"),
              std::string::npos)
        << gap.err;

    TempDir dir2;
    first = Split(dir2, {10000, 10000, 10000});
    // With the last volume gone no later one reveals a gap; only the archive's missing end does,
    // hence "probably" in the message.
    ASSERT_EQ(::unlink((dir2 / "basic.7z.004").c_str()), 0);
    RunResult last = runTool({"test", first});
    EXPECT_EQ(last.exitCode, 2);
    EXPECT_NE(last.err.find("the archive is cut short"), std::string::npos) << last.err;
    EXPECT_NE(last.err.find("volume " + (dir2 / "basic.7z.004") + " is probably missing"), std::string::npos)
        << last.err;
}

// A volume cut short (an interrupted copy) moves every byte after it: the
// archive does not open, and the message says how many bytes are missing.
TEST(Volumes, ATruncatedVolumeIsNamedAsCutShort) {
    // Of the three volumes, one cut falls in the middle and one at the end.
    for (const char *cut : {"basic.7z.002", "basic.7z.003"}) {
        SCOPED_TRACE(cut);
        TempDir dir;
        std::string first = Split(dir, {20000, 20000});
        struct stat st;
        ASSERT_EQ(::stat((dir / cut).c_str(), &st), 0);
        ASSERT_EQ(::truncate((dir / cut).c_str(), st.st_size - 100), 0);
        RunResult r = runTool({"test", first});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("cannot open " + first), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the archive is cut short: it needs "), std::string::npos) << r.err;
        RunResult x = runTool({"x", first, "-o", dir / "out"});
        EXPECT_EQ(x.exitCode, 2);
        EXPECT_FALSE(exists(dir / "out/hello.txt"));
    }
}

TEST(Volumes, ALaterVolumeIsNotAStartingPoint) {
    TempDir dir;
    Split(dir, {30000});
    RunResult r = runTool({"list", dir / "basic.7z.002"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("this is volume 2; start from the first one, " + (dir / "basic.7z.001")), std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace vesktool
