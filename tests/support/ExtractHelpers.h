// ExtractHelpers.h -- what the extraction suites share: deterministic data,
// folders of each coder chain, archives of a few files per folder, damage to
// stored CRCs, and extraction into memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "TestBytes.h"
#include "TestHost.h"
#include "X86Samples.h"

namespace extracttest {

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::File;
using vesktest::Folder;

using vesktest::RandomBytes;

// Word salad: compressible, but not a repetition LZMA could shrink to nothing.
inline Bytes Text(size_t n, uint32_t seed) {
    static const char *words[] = {"archive ", "entry ",  "folder ", "spill ", "stream ",
                                  "cache ",   "window ", "sink ",   "piece\n", "crc "};
    std::mt19937 gen(seed);
    Bytes v;
    v.reserve(n + 16);
    while (v.size() < n) {
        const char *w = words[gen() % 10];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

// x86 code, with call candidates (E8) just before every 64 KiB boundary so
// that instructions straddle the spill pieces.
inline Bytes X86(size_t n) {
    Bytes code = vesktest::MachineX86Code(n);
    if (code.size() < n) {
        code = RandomBytes(n, 77);
        for (size_t i = 0; i + 5 < n; i += 29) code[i] = 0xE8;
    }
    for (size_t at = 0x10000; at + 8 < n; at += 0x10000)
        for (size_t back = 1; back <= 5; ++back) code[at - back] = 0xE8;
    return code;
}

// The coder chains of the tests.
enum class Chain { Copy, Lzma, LzmaBcj, CopyBcj, LzmaLzma, AesAlone, AesLzma, Bcj2, Bcj2Lzma, Ppmd, Lz4, AesLz4RiscV };

inline const char *ChainName(Chain c) {
    switch (c) {
    case Chain::Copy: return "Copy";
    case Chain::Lzma: return "LZMA";
    case Chain::LzmaBcj: return "LZMA+BCJ";
    case Chain::CopyBcj: return "Copy+BCJ";
    case Chain::LzmaLzma: return "LZMA+LZMA";
    case Chain::AesAlone: return "7zAES";
    case Chain::AesLzma: return "7zAES+LZMA";
    case Chain::Bcj2: return "BCJ2";
    case Chain::Bcj2Lzma: return "BCJ2 of LZMA streams";
    case Chain::Ppmd: return "PPMd";
    case Chain::Lz4: return "LZ4";
    case Chain::AesLz4RiscV: return "7zAES+LZ4+RISCV";
    }
    return "?";
}

inline const char *kPassword = "extract pw";

inline bool ChainAvailable(Chain c) {
#if VESKRD_HAVE_ORACLES
    (void)c;
    return true;
#else
    return c == Chain::Copy || c == Chain::Bcj2 || c == Chain::Ppmd;
#endif
}

// Chains that hold x86 code rather than text.
inline bool ChainWantsCode(Chain c) {
    return c == Chain::LzmaBcj || c == Chain::CopyBcj || c == Chain::Bcj2 || c == Chain::Bcj2Lzma;
}

inline Folder MakeFolder(Chain c) {
    switch (c) {
    case Chain::Copy: return Folder::Copy();
    case Chain::Bcj2: return Folder::Bcj2();
    // The tests' own encoder; 64 KiB of model memory restart the model.
    case Chain::Ppmd: return Folder::Chain({vesktest::Coder::Ppmd(6, 1 << 16)});
#if VESKRD_HAVE_ORACLES
    case Chain::Lzma: return Folder::Lzma();
    case Chain::LzmaBcj: return Folder::LzmaBcj();
    case Chain::CopyBcj: return Folder::CopyBcj();
    case Chain::LzmaLzma: return Folder::Chain({vesktest::Coder::Lzma(), vesktest::Coder::Lzma()});
    case Chain::AesAlone: {
        vesktest::AesOptions o;
        o.password = kPassword;
        return Folder::AesAlone(o);
    }
    case Chain::AesLzma: {
        vesktest::AesOptions o;
        o.password = kPassword;
        return Folder::AesLzma(o);
    }
    case Chain::Bcj2Lzma:
        return Folder::Bcj2(vesktest::Coder::Lzma(), vesktest::Coder::Lzma(), vesktest::Coder::Lzma());
    case Chain::Lz4: return Folder::Chain({vesktest::Coder::Lz4()});
    case Chain::AesLz4RiscV: {
        vesktest::AesOptions o;
        o.password = kPassword;
        vesktest::Lz4Options linked;
        linked.linked = true;
        return Folder::Chain({vesktest::Coder::Aes(o), vesktest::Coder::Lz4(linked), vesktest::Coder::RiscV()});
    }
#endif
    default: throw std::logic_error("this chain needs the oracle libraries");
    }
}

inline std::vector<std::string> PasswordsFor(Chain c) {
    if (c == Chain::AesAlone || c == Chain::AesLzma || c == Chain::AesLz4RiscV) return {kPassword};
    return {};
}

// The files of one folder, with sizes that cut across the 64 KiB pieces.
inline std::vector<File> FolderFiles(Chain c, const std::vector<size_t> &sizes, uint32_t seed) {
    size_t total = 0;
    for (size_t s : sizes) total += s;
    Bytes all = ChainWantsCode(c) ? X86(total) : Text(total, seed);
    std::vector<File> files;
    size_t at = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
        Bytes part(all.begin() + at, all.begin() + at + sizes[k]);
        std::string name = "f";
        name += std::to_string(seed);
        name += '_';
        name += std::to_string(k);
        files.push_back(File::Regular(name, part));
        at += sizes[k];
    }
    return files;
}

// Replaces the only occurrence of a stored CRC in the archive's plain next
// header and mends the header CRCs, so the archive opens but the data no
// longer match.
inline void ReplaceStoredCrc(Bytes &archive, const vesktest::Layout &layout, uint32_t from, uint32_t to) {
    uint8_t pattern[4], replacement[4];
    for (int i = 0; i < 4; ++i) {
        pattern[i] = uint8_t(from >> (8 * i));
        replacement[i] = uint8_t(to >> (8 * i));
    }
    size_t start = size_t(layout.nextHeaderOffset), end = start + size_t(layout.nextHeaderSize);
    size_t found = SIZE_MAX;
    for (size_t i = start; i + 4 <= end; ++i)
        if (std::memcmp(&archive[i], pattern, 4) == 0) {
            if (found != SIZE_MAX) throw std::logic_error("the CRC occurs more than once in the header");
            found = i;
        }
    if (found == SIZE_MAX) throw std::logic_error("the CRC is not in the header");
    std::memcpy(&archive[found], replacement, 4);
    vesktest::FixNextHeaderCrc(archive);
}

inline Bytes Concat(const std::vector<File> &files) {
    Bytes out;
    for (const File &f : files) out.insert(out.end(), f.data.begin(), f.data.end());
    return out;
}

// 300 small stored files in two folders of 150, an empty file between them
// (entry 150): many files to place inside their folders.
struct ManySmallFiles {
    std::vector<File> files;
    Bytes archive;
    ManySmallFiles() {
        std::vector<size_t> sizes;
        for (size_t k = 0; k < 300; ++k) sizes.push_back(1 + (k * 37) % 500);
        files = FolderFiles(Chain::Copy, sizes, 6);
        ArchiveBuilder b;
        b.AddSolid(Folder::Copy(), {files.begin(), files.begin() + 150});
        b.Add(File::Empty("between"));
        b.AddSolid(Folder::Copy(), {files.begin() + 150, files.end()});
        archive = b.Build();
    }
};

// One file in a folder whose method is of the 0x06 family but not 7zAES.
inline Bytes OtherCryptoMethodArchive() {
    ArchiveBuilder b;
    Folder f = Folder::Copy();
    f.chain[0].methodIdBytes = Bytes{0x06, 0xF1, 0x03, 0x03};
    b.AddSolid(f, {File::Regular("x", std::string(100, 'x'))});
    return b.Build();
}

// Extracts one entry into memory.
struct Extracted {
    int32_t status;
    Bytes bytes;
};
inline Extracted Extract(veskhost::Archive &archive, int32_t index) {
    veskhost::MemorySink sink;
    Extracted e;
    e.status = archive.extract(index, sink.hostStream());
    e.bytes = sink.bytes();
    return e;
}

// Spill mode for every folder of at least minimum bytes: the host's budget
// leaves room for the packed block and the decoders' working memory, but
// not for a folder buffer of that size as well. Call after open.
inline void RefuseFolderBuffersFrom(veskhost::Host &host, uint64_t largestPacked, uint64_t minimum) {
    host.allocator().setBudget(host.allocator().liveBytes() + largestPacked + minimum - 1);
}

}  // namespace extracttest
