// MethodsTest.cpp -- every coder method through the loaded reader, alone and
// in the chains real archives use, in memory and spill mode: LZMA2, the
// branch converters for other processors, RISC-V, SWAP2/SWAP4, Delta,
// Deflate, BZip2, PPMd, ZSTD, Brotli, LZ4, and these behind 7zAES, before the
// converters and as BCJ2's streams.
#include <gtest/gtest.h>

#include "ExtractHelpers.h"

namespace {

using namespace extracttest;
using vesktest::Coder;
namespace hdr = vesktest::hdr;

#if VESKRD_HAVE_ORACLES

// Text with instructions of every kind the converters look for planted in
// it, so each converter has something to convert (RISC-V: JAL ra words).
Bytes Planted(size_t n, uint32_t seed) {
    Bytes b = Text(n, seed);
    for (size_t i = 64; i + 16 < n; i += 131) {
        b[i] = 0xE8;                       // x86 call
        b[i + 3] = 0xEB;                   // ARM BL
        b[i + 4] = 0x48; b[i + 7] = 0x01;  // PowerPC bl
        b[i + 8] = 0x40;                   // SPARC call
        b[i + 12] = 0x94;                  // ARM64 BL (little-endian top byte at +15)
        b[i + 15] = 0x94;
    }
    for (size_t i = 32; i + 4 < n; i += 100) {  // ARM-Thumb BL pairs
        b[i + 1] = 0xF3;
        b[i + 3] = 0xF9;
    }
    for (size_t i = 0; i + 16 < n; i += 512) b[i] = 0x10;  // IA-64 bundle templates with branch slots
    for (size_t i = 90; i + 8 < n; i += 146) {  // RISC-V JAL ra
        b[i] = 0xEF;
        b[i + 1] &= 0xF0;
    }
    return b;
}

struct MethodCase {
    const char *name;
    std::vector<Coder> chain;  // chain[0] reads the packed stream
    bool code = false;         // x86 code instead of planted text
    bool encrypted = false;
    // Also in spill mode, where the host has no block as large as the folder.
    // Not for BZip2's 900k blocks, which outgrow the sample folder, nor for
    // streams stored at their full size, whose packed block is as large.
    bool spill = true;
};

vesktest::AesOptions Aes() {
    vesktest::AesOptions o;
    o.password = kPassword;
    return o;
}

vesktest::Lz4Options Lz4(int blockSizeId, bool linked, bool checksums, bool sizeHint, size_t frameSize = 0) {
    vesktest::Lz4Options o;
    o.blockSizeId = blockSizeId;
    o.linked = linked;
    o.blockChecksum = o.contentChecksum = checksums;
    o.sizeHint = sizeHint;
    o.frameSize = frameSize;
    return o;
}

vesktest::Lzma2Options Dict(uint32_t size) {
    vesktest::Lzma2Options o;
    o.dictionarySize = size;
    o.preset = 1;
    return o;
}

std::vector<MethodCase> Cases() {
    return {
        {"LZMA2", {Coder::Lzma2(Dict(1 << 16))}},
        {"LZMA2 4 KiB window", {Coder::Lzma2(Dict(4096))}},
        {"BCJ LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Bcj()}, true},
        {"x86 short id LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodBcjShort)}, true},
        {"PPC LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodPowerPc)}},
        {"IA64 LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodIa64Short, 0x2000)}},
        {"ARM LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodArm, 0x100)}},
        {"ARMT LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodArmThumbShort)}},
        {"SPARC LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodSparc)}},
        {"ARM64 LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodArm64, 0x40000)}},
        {"ARM64 Copy", {Coder::Copy(), Coder::Branch(hdr::kMethodArm64)}, false, false, false},
        {"Delta:4 LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Delta(4)}},
        {"Delta:1 Copy", {Coder::Copy(), Coder::Delta(1)}, false, false, false},
        {"7zAES LZMA2", {Coder::Aes(Aes()), Coder::Lzma2(Dict(1 << 16))}, false, true},
        {"7zAES LZMA2 ARM", {Coder::Aes(Aes()), Coder::Lzma2(Dict(1 << 16)), Coder::Branch(hdr::kMethodArm)}, false, true},
        {"Deflate", {Coder::Deflate(6)}},
        {"Deflate stored", {Coder::Deflate(0)}, false, false, false},
        {"BCJ Deflate", {Coder::Deflate(9), Coder::Bcj()}, true},
        {"7zAES Deflate", {Coder::Aes(Aes()), Coder::Deflate(1)}, false, true},
        {"BZip2", {Coder::Bzip2(9)}, false, false, false},
        {"BZip2 100k blocks", {Coder::Bzip2(1)}},
        {"7zAES BZip2", {Coder::Aes(Aes()), Coder::Bzip2(1)}, false, true},
        {"ARM BZip2", {Coder::Bzip2(1), Coder::Branch(hdr::kMethodArm)}},
        {"PPMd", {Coder::Ppmd(6, 1 << 21)}},  // a model smaller than the folder, for spill mode
        {"PPMd order 16, 64 KiB (restarts)", {Coder::Ppmd(16, 1 << 16)}},
        {"BCJ PPMd", {Coder::Ppmd(8, 1 << 20), Coder::Bcj()}, true},
        {"7zAES PPMd", {Coder::Aes(Aes()), Coder::Ppmd(4, 1 << 18)}, false, true},
        {"ZSTD", {Coder::Zstd(3)}},
        {"ZSTD with checksums, framed as multi-threaded writers do", {Coder::Zstd(1, true, true)}},
        {"BCJ ZSTD", {Coder::Zstd(3), Coder::Bcj()}, true},
        {"ARM ZSTD", {Coder::Zstd(3), Coder::Branch(hdr::kMethodArm)}},
        {"SPARC ZSTD", {Coder::Zstd(5, false, true), Coder::Branch(hdr::kMethodSparc)}},
        {"7zAES ZSTD", {Coder::Aes(Aes()), Coder::Zstd(3, true)}, false, true},
        {"Brotli", {Coder::Brotli(5, 20)}},
        {"Brotli window beyond the folder", {Coder::Brotli(3, 24)}, false, false, false},
        {"Brotli 64 KiB window, 1 MiB units", {Coder::Brotli(9, 16, 1 << 20)}},
        {"BCJ Brotli", {Coder::Brotli(1, 18), Coder::Bcj()}, true},
        {"7zAES Brotli", {Coder::Aes(Aes()), Coder::Brotli(6, 20)}, false, true},
        {"LZ4", {Coder::Lz4()}},
        {"LZ4 linked 1 MiB blocks with checksums", {Coder::Lz4(Lz4(6, true, true, false))}},
        // A block's window outgrows the sample folder.
        {"LZ4 4 MiB blocks", {Coder::Lz4(Lz4(7, false, false, false))}, false, false, false},
        {"LZ4 frames of 100 kB", {Coder::Lz4(Lz4(5, true, false, true, 100000))}},
        {"BCJ LZ4", {Coder::Lz4(), Coder::Bcj()}, true},
        {"7zAES LZ4", {Coder::Aes(Aes()), Coder::Lz4(Lz4(4, true, true, true))}, false, true},
        {"RISCV LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::RiscV()}},
        {"RISCV LZ4 at 0x10000", {Coder::Lz4(), Coder::RiscV(0x10000)}},
        {"SWAP2 LZMA2", {Coder::Lzma2(Dict(1 << 16)), Coder::Swap(2)}},
        {"SWAP4 Copy", {Coder::Copy(), Coder::Swap(4)}, false, false, false},
    };
}

// One solid folder of four files (one empty) cutting across 64 KiB pieces.
struct MethodSample {
    std::vector<File> files;
    Bytes archive;
    uint64_t packedSize = 0, folderSize = 0;

    MethodSample(const MethodCase &c, const Folder &folder) {
        // Large enough that the pipeline's fixed buffers are small beside it.
        const std::vector<size_t> sizes = {0x9000, 0x231000, 0, 0x17123};
        size_t total = 0;
        for (size_t s : sizes) total += s;
        Bytes all = c.code ? X86(total) : Planted(total, 5);
        size_t at = 0;
        for (size_t k = 0; k < sizes.size(); ++k) {
            files.push_back(File::Regular("m" + std::to_string(k), Bytes(all.begin() + at, all.begin() + at + sizes[k])));
            at += sizes[k];
        }
        ArchiveBuilder b;
        b.AddSolid(folder, files);
        archive = b.Build();
        for (uint64_t s : b.layout().packStreamSizes) packedSize += s;
        folderSize = total;
    }
};

void ExpectAllFiles(const MethodSample &s, const std::vector<std::string> &passwords, bool spill,
                    const std::string &what) {
    SCOPED_TRACE(what + (spill ? " (spill mode)" : " (memory mode)"));
    vesktest::OpenedArchive opened(s.archive, passwords);
    ASSERT_EQ(opened.openStatus, 0);
    // Spill mode: the host has no block as large as the folder.
    if (spill) opened.host.allocator().refuseRequestsFrom(s.folderSize);
    for (int32_t i = 0; i < int32_t(s.files.size()); ++i) {
        Extracted e = Extract(opened.archive, i);
        EXPECT_EQ(e.status, 0) << "entry " << i;
        EXPECT_TRUE(e.bytes == s.files[size_t(i)].data) << "entry " << i;
    }
    if (spill) {
        EXPECT_GE(opened.host.tempStreams().created(), 1u) << "the folder never went to a temporary stream";
    }
    opened.archive.close();
    EXPECT_EQ(opened.host.allocator().liveBlocks(), 0u);
}

TEST(Methods, EveryChainGivesItsFilesInMemoryAndSpillMode) {
    for (const MethodCase &c : Cases()) {
        MethodSample s(c, Folder::Chain(c.chain));
        std::vector<std::string> passwords;
        if (c.encrypted) passwords = {"not it", kPassword};
        ExpectAllFiles(s, passwords, false, c.name);
        if (c.spill) ExpectAllFiles(s, passwords, true, c.name);
    }
}

TEST(Methods, Bcj2TakesItsStreamsFromLzma2AndDeflate) {
    MethodCase c{"BCJ2", {}, true};
    for (const Folder &f : {Folder::Bcj2(Coder::Lzma2(Dict(1 << 16)), Coder::Lzma2(Dict(1 << 16)), Coder::Lzma2(Dict(1 << 16))),
                            Folder::Bcj2(Coder::Lzma2(Dict(1 << 16)), Coder::Deflate(6), Coder::Copy())}) {
        MethodSample s(c, f);
        ExpectAllFiles(s, {}, false, "BCJ2");
        ExpectAllFiles(s, {}, true, "BCJ2");
    }
}

// Headers packed with PPMd (a memory small enough to restart its model),
// alone and behind 7zAES, and a damaged PPMd header refused as damaged.
TEST(Methods, PpmdPacksTheHeaderToo) {
    std::vector<File> files;
    for (int i = 0; i < 300; ++i)
        files.push_back(File::Regular("dir/entry-" + std::to_string(i) + ".txt", Text(200 + i, uint32_t(i))));
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "7zAES PPMd header" : "PPMd header");
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Ppmd(6, 1 << 20)}), files);
        if (encrypted)
            b.header().encodings = {Folder::Chain({Coder::Aes(Aes()), Coder::Ppmd(5, 2048)})};
        else
            b.header().encodings = {Folder::Chain({Coder::Ppmd(5, 2048)})};
        const Bytes archive = b.Build();
        vesktest::OpenedArchive opened(archive, encrypted ? std::vector<std::string>{kPassword} : std::vector<std::string>{});
        ASSERT_EQ(opened.openStatus, 0);
        ASSERT_EQ(opened.archive.entryCount(), int32_t(files.size()));
        for (int32_t i : {0, 150, 299}) {
            veskhost::EntryDetails entry;
            ASSERT_EQ(opened.archive.entry(i, &entry), 0);
            EXPECT_EQ(entry.name, files[size_t(i)].name);
            Extracted e = Extract(opened.archive, i);
            EXPECT_EQ(e.status, 0);
            EXPECT_TRUE(e.bytes == files[size_t(i)].data);
        }
        if (!encrypted) {
            Bytes damaged = archive;
            damaged[size_t(b.layout().headerStreamOffsets[0] + b.layout().headerStreamSizes[0] / 2)] ^= 0x20;
            vesktest::OpenedArchive bad(damaged);
            EXPECT_NE(bad.openStatus, 0);
        }
    }
}

// A header packed with LZ4 (behind 7zAES too), and one with RISC-V and
// SWAP4 after LZMA2, open and give their files.
TEST(Methods, HeadersPackedWithTheNewMethodsOpen) {
    const std::vector<File> files = {File::Regular("a.txt", Text(3000, 7)), File::Regular("b.bin", Planted(5000, 8))};
    const std::vector<std::vector<Coder>> chains = {
        {Coder::Lz4()},
        {Coder::Aes(Aes()), Coder::Lz4(Lz4(4, true, true, false))},
        {Coder::Lzma2(Dict(1 << 16)), Coder::RiscV(), Coder::Swap(4)},
    };
    for (const std::vector<Coder> &chain : chains) {
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Lz4()}), files);
        b.header().encodings = {Folder::Chain(chain)};
        vesktest::OpenedArchive opened(b.Build(), {kPassword});
        ASSERT_EQ(opened.openStatus, 0) << chain.size();
        ASSERT_EQ(opened.archive.entryCount(), 2);
        for (int32_t i = 0; i < 2; ++i) {
            Extracted e = Extract(opened.archive, i);
            EXPECT_EQ(e.status, 0);
            EXPECT_TRUE(e.bytes == files[size_t(i)].data);
        }
    }
}

TEST(Methods, MethodsTheReaderLacksStayUnsupported) {
    for (uint64_t id : {hdr::kMethodLz5, hdr::kMethodLizard, uint64_t(0x040303)}) {
        Coder unknown = Coder::Copy();
        unknown.methodIdBytes = vesktest::hdr::MethodIdBytes(id);
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain({unknown}), {File::Regular("a", Text(1000, 1))});
        vesktest::OpenedArchive opened(b.Build());
        ASSERT_EQ(opened.openStatus, 0);
        EXPECT_EQ(Extract(opened.archive, 0).status, StatusUnsupported) << std::hex << id;
    }
}

TEST(Methods, FilterPropertiesOfOtherLengthsAreUnsupported) {
    struct Case { Coder coder; Bytes properties; };
    const Case cases[] = {
        {Coder::Branch(hdr::kMethodArm), Bytes{1, 2}},
        {Coder::Branch(hdr::kMethodArm64), Bytes{0, 0, 0, 0, 0}},
        {Coder::Delta(2), Bytes{}},
        {Coder::Delta(2), Bytes{1, 0}},
        {Coder::RiscV(), Bytes{2, 0}},
        {Coder::RiscV(), Bytes{1, 0, 0, 0}},  // an odd start
        {Coder::Swap(2), Bytes{0}},
        {Coder::Lzma2(Dict(1 << 16)), Bytes{41}},
    };
    for (const Case &c : cases) {
        Coder coder = c.coder;
        coder.propertiesOverride = c.properties;
        std::vector<Coder> chain = coder.kind == Coder::Kind::Lzma2 ? std::vector<Coder>{coder}
                                                                    : std::vector<Coder>{Coder::Copy(), coder};
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain(chain), {File::Regular("a", Text(5000, 2))});
        vesktest::OpenedArchive opened(b.Build());
        ASSERT_EQ(opened.openStatus, 0);
        EXPECT_EQ(Extract(opened.archive, 0).status, StatusUnsupported) << coder.MethodId();
    }
}

#endif

}  // namespace
