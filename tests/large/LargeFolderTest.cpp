// LargeFolderTest.cpp -- a real folder of more than 0x7FFFFFFF bytes: one
// LZMA folder holding a file of more than 4 GiB and a small file after it,
// extracted through spill mode into a checking sink.
//
// The data are text generated from a seed: a pseudo-random text pattern of
// 64 KiB + 17 characters repeated, cut into 4 KiB chunks that each start with
// a numbered line. LZMA turns that into long matches at two alternating
// distances broken by literals and short matches every 4 KiB, so the packed
// stream is well under 1 % of the folder while the decoder still switches
// between all kinds of symbols. The packed stream is written with liblzma's
// raw LZMA1 encoder at preset 0, fed in pieces straight to a file; the
// expected CRCs are computed on the same pieces. The archive is a few
// megabytes; the spill stream the reader asks for is a temporary file of the
// whole folder (about 4.3 GB). Most of the run time is liblzma's encoder.
#define _FILE_OFFSET_BITS 64
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "HeaderBytes.h"
#include "TestHost.h"

#if VESKRD_HAVE_ORACLES
#include <lzma.h>
#include <zlib.h>
#endif

namespace {

#if VESKRD_HAVE_ORACLES

using vesktest::Bytes;

constexpr uint64_t kBigSize = (uint64_t{1} << 32) + 0x2F4D3;  // the first file, past 4 GiB
constexpr uint64_t kTailSize = 0x1E2F1;                        // the file after it
constexpr uint64_t kFolderSize = kBigSize + kTailSize;
constexpr size_t kChunk = 4096;
constexpr size_t kPatternSize = (1 << 16) + 17;
constexpr uint32_t kDictionary = 1 << 20;

// The folder's bytes, produced piece by piece.
class Generator {
public:
    Generator() : pattern_(kPatternSize) {
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,\n";
        std::mt19937 gen(20240611);
        for (uint8_t &c : pattern_) c = uint8_t(alphabet[gen() % (sizeof alphabet - 1)]);
    }
    // Writes the next n bytes of the folder to out.
    void Next(uint8_t *out, size_t n) {
        while (n != 0) {
            if (offset_ == 0) Fill();
            size_t take = std::min(n, kChunk - offset_);
            std::memcpy(out, chunk_ + offset_, take);
            out += take;
            n -= take;
            offset_ = (offset_ + take) % kChunk;
        }
    }

private:
    void Fill() {
        std::snprintf(reinterpret_cast<char *>(chunk_), 17, "%015llx\n", static_cast<unsigned long long>(index_));
        size_t from = size_t(index_ * (kChunk - 16) % kPatternSize);
        size_t first = std::min(kChunk - 16, kPatternSize - from);
        std::memcpy(chunk_ + 16, pattern_.data() + from, first);
        std::memcpy(chunk_ + 16 + first, pattern_.data(), kChunk - 16 - first);
        ++index_;
    }
    Bytes pattern_;
    uint8_t chunk_[kChunk];
    size_t offset_ = 0;
    uint64_t index_ = 0;
};

struct BuiltArchive {
    std::string path;
    uint64_t packedSize = 0;
    uint32_t bigCrc = 0, tailCrc = 0, folderCrc = 0;
    Bytes tail;
};

void PutLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The plain header: one LZMA folder with two substreams, and two named files.
Bytes Header(const BuiltArchive &a, const Bytes &lzmaProps) {
    using namespace vesktest::hdr;
    Bytes h{kHeader, kMainStreamsInfo, kPackInfo};
    AppendNumber(h, 0);
    AppendNumber(h, 1);
    h.push_back(kSize);
    AppendNumber(h, a.packedSize);
    h.push_back(kEnd);
    h.push_back(kUnPackInfo);
    h.push_back(kFolder);
    AppendNumber(h, 1);
    h.push_back(0);
    AppendNumber(h, 1);
    Bytes id = MethodIdBytes(kMethodLzma);
    h.push_back(uint8_t(id.size() | 0x20));
    h.insert(h.end(), id.begin(), id.end());
    AppendNumber(h, lzmaProps.size());
    h.insert(h.end(), lzmaProps.begin(), lzmaProps.end());
    h.push_back(kCodersUnPackSize);
    AppendNumber(h, kFolderSize);
    h.push_back(kCRC);
    h.push_back(1);
    AppendLe32(h, a.folderCrc);
    h.push_back(kEnd);
    h.push_back(kSubStreamsInfo);
    h.push_back(kNumUnPackStream);
    AppendNumber(h, 2);
    h.push_back(kSize);
    AppendNumber(h, kBigSize);
    h.push_back(kCRC);
    h.push_back(1);
    AppendLe32(h, a.bigCrc);
    AppendLe32(h, a.tailCrc);
    h.push_back(kEnd);
    h.push_back(kEnd);
    h.push_back(kFilesInfo);
    AppendNumber(h, 2);
    const Bytes names = vesktest::hand::NameRecord({"big.txt", "tail.txt"});
    h.insert(h.end(), names.begin(), names.end());
    h.push_back(kEnd);
    h.push_back(kEnd);
    return h;
}

// Writes the archive: signature header, packed stream (encoded while it is
// generated), next header.
BuiltArchive Build(const std::string &path) {
    BuiltArchive a;
    a.path = path;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + path);
    uint8_t signature[32] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    std::fwrite(signature, 1, 32, f);

    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = kDictionary;
    opt.ext_flags = 0;  // no end marker: the size is in the header
    opt.ext_size_low = UINT32_MAX;
    opt.ext_size_high = UINT32_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder failed");

    Generator gen;
    std::vector<uint8_t> in(4 << 20), out(4 << 20);
    uint64_t produced = 0;
    uLong bigCrc = crc32(0, nullptr, 0), tailCrc = crc32(0, nullptr, 0);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    for (;;) {
        lzma_action action = LZMA_RUN;
        if (strm.avail_in == 0) {
            size_t n = size_t(std::min<uint64_t>(in.size(), kFolderSize - produced));
            // Pieces never straddle the two files, so each CRC sees whole pieces.
            if (produced < kBigSize) n = size_t(std::min<uint64_t>(n, kBigSize - produced));
            gen.Next(in.data(), n);
            if (produced < kBigSize) {
                bigCrc = crc32_z(bigCrc, in.data(), n);
            } else {
                tailCrc = crc32_z(tailCrc, in.data(), n);
                a.tail.insert(a.tail.end(), in.begin(), in.begin() + n);
            }
            produced += n;
            strm.next_in = in.data();
            strm.avail_in = n;
        }
        if (produced == kFolderSize) action = LZMA_FINISH;
        lzma_ret ret = lzma_code(&strm, action);
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
            size_t n = out.size() - strm.avail_out;
            std::fwrite(out.data(), 1, n, f);
            a.packedSize += n;
            strm.next_out = out.data();
            strm.avail_out = out.size();
        }
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) throw std::runtime_error("lzma_code failed: " + std::to_string(ret));
    }
    lzma_end(&strm);
    a.bigCrc = uint32_t(bigCrc);
    a.tailCrc = uint32_t(tailCrc);
    a.folderCrc = uint32_t(crc32_combine64(bigCrc, tailCrc, kTailSize));

    Bytes props{uint8_t((opt.pb * 5 + opt.lp) * 9 + opt.lc)};
    vesktest::hdr::AppendLe32(props, kDictionary);
    Bytes header = Header(a, props);
    std::fwrite(header.data(), 1, header.size(), f);
    PutLe64(signature + 12, a.packedSize);
    PutLe64(signature + 20, header.size());
    PutLe32(signature + 28, vesktest::hdr::Crc32(header));
    PutLe32(signature + 8, vesktest::hdr::Crc32(signature + 12, 20));
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(signature, 1, 32, f);
    if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
    return a;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(LargeFolder, FileOfMoreThan4GiBInASpilledLzmaFolder) {
    vesktest::TempDir dir;
    auto start = std::chrono::steady_clock::now();
    BuiltArchive built = Build(dir / "large.7z");
    double buildSeconds = Seconds(start);

    veskhost::Host host;
    veskhost::FileInputStream input(built.path);
    std::string error;
    ASSERT_TRUE(input.openFile(&error)) << error;
    veskhost::Archive archive(vesktest::plugin(), host.context());
    ASSERT_EQ(archive.open(input.hostStream(), {}), StatusOk);
    ASSERT_EQ(archive.entryCount(), 2);
    veskhost::EntryDetails big, tail;
    ASSERT_EQ(archive.entry(0, &big), StatusOk);
    ASSERT_EQ(archive.entry(1, &tail), StatusOk);
    EXPECT_EQ(big.name, "big.txt");
    EXPECT_EQ(big.size, uint32_t(kBigSize));  // the low 32 bits
    EXPECT_EQ(tail.size, uint32_t(kTailSize));

    start = std::chrono::steady_clock::now();
    veskhost::CheckingSink sink;
    sink.record(true);
    ASSERT_EQ(archive.extract(0, sink.hostStream()), StatusOk);
    double extractSeconds = Seconds(start);
    EXPECT_EQ(sink.byteCount(), kBigSize);
    EXPECT_EQ(sink.crc(), built.bigCrc);
    std::vector<int64_t> writes = sink.amounts(veskhost::Slot::Write);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), 0x10000);
    EXPECT_EQ(writes.back(), int64_t(kBigSize % 0x10000));

    // Spill mode without asking for the folder's buffer; no request refused.
    EXPECT_EQ(host.tempStreams().created(), 1u);
    EXPECT_EQ(host.allocator().refusedCount(), 0u);
    EXPECT_LT(host.allocator().largestRequest(), uint64_t{0x7FFFFFFF});
    EXPECT_LE(host.allocator().largestRequest(), std::max<uint64_t>(built.packedSize, kDictionary) + 0x100000);

    // The file after it comes from the same spill stream, at an offset past 4 GiB.
    input.record(true);
    veskhost::MemorySink tailSink;
    ASSERT_EQ(archive.extract(1, tailSink.hostStream()), StatusOk);
    EXPECT_TRUE(tailSink.bytes() == built.tail);
    EXPECT_TRUE(input.calls().empty());
    EXPECT_EQ(host.tempStreams().created(), 1u);
    archive.close();
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
    EXPECT_EQ(host.tempStreams().destroyed(), 1u);

    std::printf("large folder: %.2f GB unpacked from %.1f MB packed; build %.1f s, extraction %.1f s\n",
                kFolderSize / 1e9, built.packedSize / 1e6, buildSeconds, extractSeconds);
    RecordProperty("build_seconds", std::to_string(buildSeconds));
    RecordProperty("extract_seconds", std::to_string(extractSeconds));
}

#else

TEST(LargeFolder, NeedsLiblzmaToWriteTheFolder) { GTEST_SKIP() << "built without the oracle libraries"; }

#endif

}  // namespace
