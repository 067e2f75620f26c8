// X86Samples.cpp -- see X86Samples.h.
#include "X86Samples.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vesktest {
namespace {

namespace fs = std::filesystem;

// Lists regular files above 4096 bytes in one directory, without descending. An error ends the
// walk and keeps what was found, so a missing directory gives an empty list.
std::vector<fs::path> ElfCandidates(const fs::path &dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code fileEc;
        // is_regular_file follows links, so links are ruled out first; otherwise one library could
        // be taken several times under its aliases.
        if (!it->is_symlink(fileEc) && it->is_regular_file(fileEc) && it->file_size(fileEc) > 4096)
            files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result repeatable on one machine.
    std::sort(files.begin(), files.end());
    return files;
}

// Fills bytes before judging them, so after a false return they may hold a file that was rejected.
// The size test comes first and keeps the indexes up to 19 in range.
bool ReadX86Elf(const fs::path &path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> &b = *bytes;
    // ELF magic, 64-bit, little-endian, machine 62 (x86-64).
    return b.size() > 64 && std::memcmp(b.data(), "\x7F" "ELF", 4) == 0 && b[4] == 2 && b[5] == 1 && b[18] == 62 &&
           b[19] == 0;
}

}  // namespace

std::vector<uint8_t> MachineX86Code(size_t bytes) {
    const std::vector<fs::path> lists[2] = {ElfCandidates("/usr/bin"), ElfCandidates("/usr/lib/x86_64-linux-gnu")};
    std::vector<uint8_t> out, file;
    size_t next[2] = {0, 0};
    // turn flips between 0 and 1. Once one list is used up its turns add nothing and the other
    // carries on, until enough bytes are gathered or both lists end, which can leave the result
    // short.
    for (int turn = 0; out.size() < bytes && (next[0] < lists[0].size() || next[1] < lists[1].size()); turn ^= 1) {
        const std::vector<fs::path> &list = lists[turn];
        while (next[turn] < list.size()) {
            // The index advances before the file is judged, so a rejected file is passed over and
            // not tried again.
            if (ReadX86Elf(list[next[turn]++], &file)) {
                // Cuts the last file to what is still needed: with 100 bytes wanted and 70 held,
                // it adds at most 30.
                out.insert(out.end(), file.begin(), file.begin() + std::min(file.size(), bytes - out.size()));
                break;
            }
        }
    }
    return out;
}

}  // namespace vesktest
