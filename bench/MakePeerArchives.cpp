// MakePeerArchives.cpp -- writes the archives that bench/compare-peers.sh
// extracts with vesk7z and with other tools: stored, LZMA and BCJ+LZMA
// folders of real data, many small files in one solid folder, many
// independent folders, and one big solid folder whose first entry is small.
//
// usage: bench_MakePeerArchives DIRECTORY [SCALE]   (SCALE 1 = about 300 MB of output)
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

bool Write(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

vesktest::LzmaOptions Lzma(uint32_t dictionary) {
    vesktest::LzmaOptions o;
    o.dictionarySize = dictionary;
    o.preset = 1;
    return o;
}

Bytes Slice(const std::vector<uint8_t> &all, size_t at, size_t n) {
    return Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY [SCALE]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    auto mib = [&](double n) { return static_cast<size_t>(n * scale * 1024 * 1024); };

    std::vector<uint8_t> text = benchdata::Text(mib(96));
    std::vector<uint8_t> code = benchdata::X86Code(mib(32));
    struct Made { const char *name; Bytes bytes; };
    std::vector<Made> made;

    {  // stored: one large file, and a second, in one Copy folder each
        ArchiveBuilder b;
        b.Add(File::Regular("big.txt", Slice(text, 0, mib(96))));
        b.Add(File::Regular("code.bin", Slice(code, 0, mib(32))));
        made.push_back({"stored.7z", b.Build()});
    }
    {  // LZMA text
        ArchiveBuilder b;
        b.AddSolid(Folder::Lzma(Lzma(1u << 24)), {File::Regular("big.txt", Slice(text, 0, mib(96)))});
        made.push_back({"lzma.7z", b.Build()});
    }
    {  // BCJ + LZMA on machine code
        ArchiveBuilder b;
        b.AddSolid(Folder::LzmaBcj(Lzma(1u << 24)), {File::Regular("code.bin", Slice(code, 0, mib(32)))});
        made.push_back({"bcj.7z", b.Build()});
    }
    {  // many small files, one solid LZMA folder
        ArchiveBuilder b;
        std::vector<File> files;
        size_t count = static_cast<size_t>(20000 * scale);
        for (size_t i = 0; i < count; ++i)
            files.push_back(File::Regular("small/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
                                          Slice(text, (i * 4093) % (text.size() - 4096), 1024 + (i % 3072))));
        b.AddSolid(Folder::Lzma(Lzma(1u << 22)), files);
        made.push_back({"small-files.7z", b.Build()});
    }
    {  // many independent folders, LZMA each
        ArchiveBuilder b;
        size_t count = static_cast<size_t>(5000 * scale);
        for (size_t i = 0; i < count; ++i)
            b.AddSolid(Folder::Lzma(Lzma(1u << 16)),
                       {File::Regular("folders/f" + std::to_string(i), Slice(text, (i * 7919) % (text.size() - 16384), 16384))});
        made.push_back({"many-folders.7z", b.Build()});
    }
    {  // one big solid folder; the first entry is small
        ArchiveBuilder b;
        b.AddSolid(Folder::Lzma(Lzma(1u << 24)), {File::Regular("first.txt", Slice(text, 0, 4096)),
                                                   File::Regular("rest.txt", Slice(text, 4096, mib(96) - 4096))});
        made.push_back({"solid-first.7z", b.Build()});
    }
    for (const Made &m : made) {
        std::string path = dir + "/" + m.name;
        if (!Write(path, m.bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s %zu\n", path.c_str(), m.bytes.size());
    }
    return 0;
}
