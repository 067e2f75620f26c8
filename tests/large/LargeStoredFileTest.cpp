// LargeStoredFileTest.cpp -- vesk7z on a stored (Copy) file of more than
// 4 GiB: listed with its full size, tested, and extracted whole.
//
// The archive's packed stream is a hole in a sparse file (zeros that take no
// disk); only the 32-byte signature header and the header after the data are
// written. The extracted file is real: about 4.3 GB of disk for the length of
// the test.
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "ArchiveBuilder.h"
#include "Crc32.h"
#include "HeaderBytes.h"
#include "TestHost.h"

namespace {

using vesktest::Bytes;
namespace hand = vesktest::hand;

constexpr uint64_t kSize = (uint64_t{1} << 32) + 0x12345;

uint32_t CrcOfZeros(uint64_t n) {
    std::vector<uint8_t> zeros(1 << 20, 0);
    uint32_t crc = 0;
    for (uint64_t left = n; left > 0;) {
        size_t piece = left < zeros.size() ? static_cast<size_t>(left) : zeros.size();
        crc = veskhost::crc32Update(crc, zeros.data(), piece);
        left -= piece;
    }
    return crc;
}

// The file's CRC as the tool wrote it, read back in pieces.
uint32_t CrcOfFile(const std::string &path, uint64_t *size) {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(1 << 22);
    uint32_t crc = 0;
    *size = 0;
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        crc = veskhost::crc32Update(crc, buffer.data(), static_cast<size_t>(n));
        *size += static_cast<uint64_t>(n);
    }
    if (fd >= 0)
        ::close(fd);
    return crc;
}

// Runs the tool with its stdout and stderr in files; returns the exit status.
int RunTool(const std::string &args, const vesktest::TempDir &dir, std::string *out, std::string *err) {
    std::string command = std::string(VESK7Z_PATH) + " " + args + " > '" + (dir / "out.txt") + "' 2> '" +
                          (dir / "err.txt") + "'";
    int status = std::system(command.c_str());
    Bytes o = vesktest::readFile(dir / "out.txt"), e = vesktest::readFile(dir / "err.txt");
    *out = std::string(o.begin(), o.end());
    *err = std::string(e.begin(), e.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ReaderReportsDetails() {
    veskhost::Host host;
    vesktest::ArchiveBuilder builder;
    builder.Add(vesktest::File::Regular("probe", "probe"));
    veskhost::MemoryInputStream input(builder.Build());
    veskhost::Archive archive(vesktest::plugin(), host.context());
    archive.setEntryDetails(true);
    veskhost::EntryDetails entry;
    return archive.open(input.hostStream(), {}) == StatusOk && archive.entry(0, &entry) == StatusOk &&
           entry.hasDetails;
}

TEST(LargeStoredFile, ListedTestedAndExtractedWholeByTheTool) {
    if (!ReaderReportsDetails())
        GTEST_SKIP() << "the loaded reader does not report entry details (full sizes)";
    vesktest::TempDir dir;
    const std::string archive = dir / "big.7z";
    uint32_t crc = CrcOfZeros(kSize);
    Bytes header = hand::Join({{vesktest::hdr::kHeader, vesktest::hdr::kMainStreamsInfo},
                               hand::PackInfo(0, {kSize}), hand::CopyUnpackInfo({kSize}, {crc}),
                               hand::SubStreams({kSize}), {vesktest::hdr::kEnd},
                               {vesktest::hdr::kFilesInfo, 1}, hand::NameRecord({"big.bin"}),
                               {vesktest::hdr::kEnd, vesktest::hdr::kEnd}});
    // The signature header of the header alone, then moved past the data:
    // next-header offset kSize (size and CRC stay).
    Bytes front = vesktest::WrapHeader({}, header);
    Bytes signature(front.begin(), front.begin() + 32);
    for (int i = 0; i < 8; ++i)
        signature[12 + i] = static_cast<uint8_t>(kSize >> (8 * i));
    vesktest::FixStartHeaderCrc(signature);
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, signature.data(), 32, 0), 32);
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), static_cast<off_t>(32 + kSize)),
              static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::close(fd), 0);

    std::string out, err;
    ASSERT_EQ(RunTool("l --json '" + archive + "'", dir, &out, &err), 0) << err;
    nlohmann::json listing = nlohmann::json::parse(out);
    EXPECT_EQ(listing["entries"][0]["size"], kSize);
    EXPECT_EQ(RunTool("l '" + archive + "'", dir, &out, &err), 0) << err;
    EXPECT_NE(out.find(std::to_string(kSize) + "                       big.bin\n"), std::string::npos) << out;

    ASSERT_EQ(RunTool("t '" + archive + "'", dir, &out, &err), 0) << err;
    EXPECT_EQ(out, "All 1 entry OK: 1 file, 0 directories, " + std::to_string(kSize) + " bytes (4.00 GiB)\n");

    ASSERT_EQ(RunTool("x '" + archive + "' -o '" + (dir / "x") + "'", dir, &out, &err), 0) << err;
    uint64_t size = 0;
    EXPECT_EQ(CrcOfFile(dir / "x/big.bin", &size), crc);
    EXPECT_EQ(size, kSize);
}

}  // namespace
