// MakePeerArchives.cpp -- writes the archives that bench/compare-peers.sh
// extracts with vesk7z and with other tools, and the files each must give.
//
// Archives: stored, LZMA, LZMA2 in one block, LZMA2 in blocks encoded on
// their own and joined (as multi-threaded writers do), BZip2, Deflate,
// 20,000 small files stored (a Copy folder each) and in one solid LZMA
// folder, 20,000 LZMA folders, repetitive text (the lines of `seq`) in
// LZMA2, and 7zAES over LZMA (password "peers"). The files of each are
// written under DIRECTORY/src/TREE; DIRECTORY/list.txt has one line per
// archive: "NAME TREE [PASSWORD]".
//
// usage: bench_MakePeerArchives DIRECTORY [SCALE]   (SCALE 1: about 450 MB of files)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "support/BenchData.h"

using vesktest::ArchiveBuilder;
using vesktest::Bytes;
using vesktest::Coder;
using vesktest::File;
using vesktest::Folder;

namespace {

// The close runs even after a short write, since it stands left of the &&, and its result counts
// because buffered data may reach the disk only then. Empty bytes give an empty file and true.
bool Write(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Makes every directory of path's parent.
void MakeParents(const std::string &path) {
    // The search starts at index 1, so the slash of an absolute path never yields an empty name.
    // For "out/src/big/big.txt" it makes out, out/src and out/src/big. Results of mkdir are
    // ignored: a directory that exists already is no error here, and one that can't be made shows
    // up when Write fails.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

vesktest::LzmaOptions Lzma(uint32_t dictionary) {
    vesktest::LzmaOptions o;
    o.dictionarySize = dictionary;
    o.preset = 1;
    return o;
}

vesktest::Lzma2Options Lzma2(uint32_t dictionary, size_t blockSize) {
    vesktest::Lzma2Options o;
    o.dictionarySize = dictionary;
    o.preset = 1;
    o.blockSize = blockSize;
    return o;
}

// There is no bounds check: at + n must not exceed all.size().
Bytes Slice(const std::vector<uint8_t> &all, size_t at, size_t n) {
    return Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
}

struct Tree {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<File> Entries() const {
        std::vector<File> out;
        for (const auto &f : files)
            out.push_back(File::Regular(f.first, f.second));
        return out;
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY [SCALE]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    auto mib = [&](double n) { return static_cast<size_t>(n * scale * 1024 * 1024); };
    // The product is truncated and then raised to at least 2, so with SCALE 0.00001 count(20000)
    // turns 0.2 into 2.
    auto count = [&](double n) { return static_cast<size_t>(n * scale) < 2 ? 2 : static_cast<size_t>(n * scale); };

    std::vector<uint8_t> text = benchdata::Text(mib(64));
    std::vector<uint8_t> code = benchdata::X86Code(mib(16));

    Tree big{"big", {{"big.txt", Slice(text, 0, mib(64))}, {"code.bin", Slice(code, 0, mib(16))}}};
    Tree textOnly{"text", {{"big.txt", Slice(text, 0, mib(64))}}};
    Tree smaller{"smaller", {{"part.txt", Slice(text, 0, mib(24))}}};
    Tree small{"small", {}};
    // Lengths run from 512 to at most 4095 and offsets stay below text.size() - 4096, so no slice
    // passes the end of text. File 100 is small/d0/f100, 612 bytes long.
    for (size_t i = 0, n = count(20000); i < n; ++i)
        small.files.push_back({"small/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
                               Slice(text, (i * 4093) % (text.size() - 4096), 512 + (i % 3584))});
    Tree folders{"folders", {}};
    // The offset stays below text.size() - 8192 and 4096 bytes are taken, so the slice fits. The
    // remainder needs text longer than 8192 bytes, which sets a lower limit on SCALE.
    for (size_t i = 0, n = count(20000); i < n; ++i)
        folders.files.push_back(
            {"folders/f" + std::to_string(i), Slice(text, (i * 7919) % (text.size() - 8192), 4096)});
    Tree lines{"lines", {{"seq.txt", {}}}};
    // At SCALE 1 this gives 8,000,000 lines, 62,888,896 bytes with the newlines.
    for (size_t i = 1, n = count(8000000); i <= n; ++i) {
        const std::string line = std::to_string(i) + "\n";
        lines.files[0].second.insert(lines.files[0].second.end(), line.begin(), line.end());
    }

    // The tree pointer refers to one of the Tree locals above, which must outlive the list. Its
    // address also tells the write loop which trees are the same. An empty password means the
    // archive has none.
    struct Made {
        std::string name;
        const Tree *tree;
        Bytes bytes;
        std::string password;
    };
    std::vector<Made> made;
    {  // one Copy folder per file
        ArchiveBuilder b;
        for (const File &f : big.Entries())
            b.Add(f);
        made.push_back({"stored", &big, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        b.AddSolid(Folder::Lzma(Lzma(1u << 24)), textOnly.Entries());
        made.push_back({"lzma", &textOnly, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        b.AddSolid(Folder::Lzma2(Lzma2(1u << 24, 0)), textOnly.Entries());
        made.push_back({"lzma2", &textOnly, b.Build(), ""});
    }
    {  // 4 MiB blocks with a 1 MiB dictionary, as multi-threaded writers cut them
        ArchiveBuilder b;
        // The 64 MiB text at SCALE 1 makes 16 blocks.
        b.AddSolid(Folder::Lzma2(Lzma2(1u << 20, 4u << 20)), textOnly.Entries());
        made.push_back({"lzma2-blocks", &textOnly, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Bzip2(9)}), smaller.Entries());
        made.push_back({"bzip2", &smaller, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        b.AddSolid(Folder::Chain({Coder::Deflate(6)}), textOnly.Entries());
        made.push_back({"deflate", &textOnly, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        for (const File &f : small.Entries())
            b.Add(f);
        made.push_back({"small-stored", &small, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        b.AddSolid(Folder::Lzma(Lzma(1u << 22)), small.Entries());
        made.push_back({"small-lzma", &small, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        // Each file gets its own LZMA folder, and 64 KiB of dictionary more than covers its 4096
        // bytes.
        for (const File &f : folders.Entries())
            b.AddSolid(Folder::Lzma(Lzma(1u << 16)), {f});
        made.push_back({"many-folders", &folders, b.Build(), ""});
    }
    {
        ArchiveBuilder b;
        b.AddSolid(Folder::Lzma2(Lzma2(1u << 24, 0)), lines.Entries());
        made.push_back({"repetitive", &lines, b.Build(), ""});
    }
    {
        vesktest::AesOptions aes;
        aes.password = "peers";
        ArchiveBuilder b;
        b.AddSolid(Folder::AesLzma(aes, Lzma(1u << 24)), smaller.Entries());
        // This password must equal aes.password, as it is the one that goes into list.txt.
        made.push_back({"aes", &smaller, b.Build(), "peers"});
    }

    std::string list;
    std::vector<const Tree *> written;
    for (const Made &m : made) {
        std::string path = dir + "/" + m.name + ".7z";
        // DIRECTORY must exist already: the first archive is written into it before any call of
        // MakeParents.
        if (!Write(path, m.bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        // Several archives share a tree, so its files are written only for the first of them:
        // textOnly at "lzma", and not again for "lzma2", "lzma2-blocks" or "deflate".
        bool have = false;
        for (const Tree *t : written)
            have = have || t == m.tree;
        if (!have) {
            for (const auto &f : m.tree->files) {
                std::string file = dir + "/src/" + m.tree->name + "/" + f.first;
                MakeParents(file);
                if (!Write(file, f.second)) {
                    std::fprintf(stderr, "cannot write %s\n", file.c_str());
                    return 1;
                }
            }
            written.push_back(m.tree);
        }
        // Spaces separate the fields, so names and passwords must contain none. Lines read "stored
        // big" or "aes smaller peers".
        list += m.name + " " + m.tree->name + (m.password.empty() ? "" : " " + m.password) + "\n";
        std::printf("%s %zu\n", path.c_str(), m.bytes.size());
    }
    // The list is written last, so a run that fails earlier returns 1 without writing it.
    return Write(dir + "/list.txt", Bytes(list.begin(), list.end())) ? 0 : 1;
}
