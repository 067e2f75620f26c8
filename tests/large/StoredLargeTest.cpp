// StoredLargeTest.cpp -- stored (Copy) folders whose packed stream is 2 GiB
// or more: too large for one block, so the reader takes the packed stream
// from the input in pieces while it spills the folder.
//
// The archives are sparse files: the packed stream is a hole of zeros with a
// few marked bytes at the start and straddling the 2 GiB and 4 GiB offsets,
// followed by a small file of random bytes. They take a few kilobytes of
// disk; the spill stream the reader asks for is a temporary file of the
// whole folder.
#define _FILE_OFFSET_BITS 64
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Crc32.h"
#include "HeaderBytes.h"
#include "TestHost.h"

namespace {

using vesktest::Bytes;

constexpr uint64_t kTailSize = 0x3001;

struct Mark {
    uint64_t offset;
    const char *text;
};
constexpr Mark kMarks[] = {{0, "start of the big file"},
                           {0x7FFFFFFDull, "across 2 GiB"},
                           {0xFFFFFFFEull, "across 4 GiB"}};

// The big file's bytes at [offset, offset + n): zeros and the marks.
void BigContent(uint64_t bigSize, uint64_t offset, uint8_t *out, size_t n) {
    std::memset(out, 0, n);
    for (const Mark &m : kMarks) {
        const uint64_t len = std::strlen(m.text);
        if (m.offset + len > bigSize)
            continue;
        for (uint64_t k = 0; k < len; ++k) {
            uint64_t at = m.offset + k;
            if (at >= offset && at < offset + n)
                out[at - offset] = uint8_t(m.text[k]);
        }
    }
}

struct StoredArchive {
    std::string path;
    uint64_t bigSize = 0;
    uint32_t bigCrc = 0;
    Bytes tail;
};

// Signature header, the packed stream (the big file, then the tail), the
// plain header: one Copy folder with two substreams.
StoredArchive Build(const std::string &path, uint64_t bigSize) {
    using namespace vesktest::hdr;
    StoredArchive a;
    a.path = path;
    a.bigSize = bigSize;
    std::mt19937 gen(77);
    a.tail.resize(kTailSize);
    for (uint8_t &b : a.tail) b = uint8_t(gen());

    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    for (const Mark &m : kMarks) {
        fseeko(f, off_t(32 + m.offset), SEEK_SET);
        std::fwrite(m.text, 1, std::strlen(m.text), f);
    }
    fseeko(f, off_t(32 + bigSize), SEEK_SET);
    std::fwrite(a.tail.data(), 1, a.tail.size(), f);

    std::vector<uint8_t> piece(1 << 20);
    uint32_t crc = 0;
    for (uint64_t at = 0; at < bigSize; at += piece.size()) {
        size_t n = size_t(std::min<uint64_t>(piece.size(), bigSize - at));
        BigContent(bigSize, at, piece.data(), n);
        crc = veskhost::crc32Update(crc, piece.data(), n);
    }
    a.bigCrc = crc;

    const uint64_t packedSize = bigSize + kTailSize;
    Bytes h{kHeader, kMainStreamsInfo, kPackInfo};
    AppendNumber(h, 0);
    AppendNumber(h, 1);
    h.push_back(kSize);
    AppendNumber(h, packedSize);
    h.push_back(kEnd);
    h.push_back(kUnPackInfo);
    h.push_back(kFolder);
    AppendNumber(h, 1);
    h.push_back(0);
    AppendNumber(h, 1);
    Bytes id = MethodIdBytes(kMethodCopy);
    h.push_back(uint8_t(id.size()));
    h.insert(h.end(), id.begin(), id.end());
    h.push_back(kCodersUnPackSize);
    AppendNumber(h, packedSize);
    h.push_back(kEnd);
    h.push_back(kSubStreamsInfo);
    h.push_back(kNumUnPackStream);
    AppendNumber(h, 2);
    h.push_back(kSize);
    AppendNumber(h, bigSize);
    h.push_back(kCRC);
    h.push_back(1);
    AppendLe32(h, a.bigCrc);
    AppendLe32(h, veskhost::crc32(a.tail.data(), a.tail.size()));
    h.push_back(kEnd);
    h.push_back(kEnd);
    h.push_back(kFilesInfo);
    AppendNumber(h, 2);
    const Bytes names = vesktest::hand::NameRecord({"big.bin", "tail.bin"});
    h.insert(h.end(), names.begin(), names.end());
    h.push_back(kEnd);
    h.push_back(kEnd);
    std::fwrite(h.data(), 1, h.size(), f);

    uint8_t signature[32] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    for (int i = 0; i < 8; ++i) signature[12 + i] = uint8_t(packedSize >> (8 * i));
    for (int i = 0; i < 8; ++i) signature[20 + i] = uint8_t(uint64_t(h.size()) >> (8 * i));
    uint32_t headerCrc = Crc32(h);
    for (int i = 0; i < 4; ++i) signature[28 + i] = uint8_t(headerCrc >> (8 * i));
    uint32_t startCrc = Crc32(signature + 12, 20);
    for (int i = 0; i < 4; ++i) signature[8 + i] = uint8_t(startCrc >> (8 * i));
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(signature, 1, 32, f);
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
    return a;
}

// 2.25 GiB and 4.39 GiB of packed data.
class StoredLarge : public ::testing::TestWithParam<uint64_t> {};

TEST_P(StoredLarge, PackedStreamOfMoreThan2GiBIsReadInPieces) {
    vesktest::TempDir dir;
    StoredArchive built = Build(dir / "stored.7z", GetParam());

    veskhost::Host host;
    veskhost::FileInputStream input(built.path);
    std::string error;
    ASSERT_TRUE(input.openFile(&error)) << error;
    veskhost::Archive archive(vesktest::plugin(), host.context());
    ASSERT_EQ(archive.open(input.hostStream(), {}), StatusOk);
    ASSERT_EQ(archive.entryCount(), 2);

    input.record(true);
    veskhost::CheckingSink sink;
    ASSERT_EQ(archive.extract(0, sink.hostStream()), StatusOk);
    EXPECT_EQ(sink.byteCount(), built.bigSize);
    EXPECT_EQ(sink.crc(), built.bigCrc);
    // No block anywhere near the packed size; the input read piece by piece.
    EXPECT_EQ(host.allocator().refusedCount(), 0u);
    EXPECT_LE(host.allocator().largestRequest(), uint64_t{1} << 20);
    EXPECT_GT(input.callCount(veskhost::Slot::Read), built.bigSize / 0x10000);
    EXPECT_EQ(host.tempStreams().created(), 1u);

    // The tail lies past the big file in the same spill stream.
    veskhost::MemorySink tail;
    ASSERT_EQ(archive.extract(1, tail.hostStream()), StatusOk);
    EXPECT_TRUE(tail.bytes() == built.tail);
    EXPECT_EQ(host.tempStreams().created(), 1u);
    archive.close();
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
    EXPECT_EQ(host.tempStreams().destroyed(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoredLarge, ::testing::Values(uint64_t{0x90000000}, uint64_t{0x119000000}));

}  // namespace
