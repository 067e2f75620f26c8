// BenchData.cpp -- gathers benchmark input from files on the machine.
#include "BenchData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

namespace benchdata {
namespace {

namespace fs = std::filesystem;

// Regular files (not symlinks, so no file is taken twice) below root, sorted
// by path. Unreadable directories are skipped.
std::vector<fs::path> FilesBelow(const fs::path &root, bool recursive) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A root that does not exist on this machine yields an empty list through the error code
    // instead of an exception, so the caller just moves on to its next root.
    if (!fs::is_directory(root, ec))
        return files;
    auto visit = [&](const fs::directory_entry &entry) {
        std::error_code fileEc;
        // The link test must come first, because is_regular_file follows links and would accept
        // one that points at a file.
        if (entry.is_symlink(fileEc))
            return;
        if (entry.is_regular_file(fileEc))
            files.push_back(entry.path());
    };
    const auto options = fs::directory_options::skip_permission_denied;
    if (recursive) {
        // A default-constructed iterator is the end marker. An error while opening or advancing
        // stops the walk, and the files found up to then are kept.
        fs::recursive_directory_iterator it(root, options, ec), end;
        for (; !ec && it != end; it.increment(ec))
            visit(*it);
    } else {
        fs::directory_iterator it(root, options, ec), end;
        for (; !ec && it != end; it.increment(ec))
            visit(*it);
    }
    // Directory iteration has no specified order; sorting makes the input repeatable from run to
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

bool ReadFile(const fs::path &path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Replaces whatever the buffer held, so Gather can pass the same vector for each file.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The length test runs first and so guards the fixed offsets read after it.
bool IsX86ElfObject(const std::vector<uint8_t> &b) {
    // ELF magic, 64-bit class, little-endian, e_machine 62 (x86-64).
    return b.size() > 64 && std::memcmp(b.data(), "\x7F" "ELF", 4) == 0 && b[4] == 2 && b[5] == 1 &&
           b[18] == 62 && b[19] == 0;
}

// Any zero byte rejects the file at once. Other control bytes outside 9..13 may make up at most
// 1%: in 1000 bytes, 10 pass and 11 do not. Bytes from 128 up are not counted, so UTF-8 text
// passes.
bool IsPlainText(const std::vector<uint8_t> &b) {
    if (b.empty())
        return false;
    size_t odd = 0;
    for (uint8_t c : b) {
        if (c == 0)
            return false;
        if (c < 9 || (c > 13 && c < 32))
            ++odd;
    }
    return odd * 100 <= b.size();
}

// Concatenates files from the roots that pass keep until minBytes are
// gathered, then repeats what was gathered when that is still too little.
std::vector<uint8_t> Gather(size_t minBytes, const std::vector<std::pair<fs::path, bool>> &roots,
                            const std::function<bool(const std::vector<uint8_t> &)> &keep) {
    std::vector<uint8_t> out;
    out.reserve(minBytes);
    std::vector<uint8_t> bytes;
    for (const auto &[root, recursive] : roots) {
        for (const fs::path &path : FilesBelow(root, recursive)) {
            // Tested before each read, while files are appended whole, so the result can run past
            // minBytes. Callers that need an exact length must cut it.
            if (out.size() >= minBytes)
                return out;
            if (!ReadFile(path, &bytes) || !keep(bytes))
                continue;
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    if (out.empty())
        out = Random(std::max<size_t>(minBytes, 1), 1);  // nothing found: never return empty
    const size_t gathered = out.size();
    while (out.size() < minBytes)
        out.insert(out.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(gathered));
    return out;
}

}  // namespace

// The second root is walked only when the first one leaves the total short.
std::vector<uint8_t> X86Code(size_t minBytes) {
    return Gather(minBytes, {{"/usr/bin", false}, {"/usr/lib/x86_64-linux-gnu", true}}, IsX86ElfObject);
}

std::vector<uint8_t> Text(size_t minBytes) {
    return Gather(minBytes,
                  {{"/usr/share/common-licenses", true}, {"/usr/share/doc", true}, {"/usr/include", true}},
                  [](const std::vector<uint8_t> &b) {
                      // 1F 8B is the gzip signature; testing it first spares the full scan, and
                      // the size test makes both reads valid.
                      return b.size() >= 2 && !(b[0] == 0x1F && b[1] == 0x8B) && IsPlainText(b);
                  });
}

std::vector<uint8_t> Random(size_t bytes, uint32_t seed) {
    // splitmix64: fast, and every seed gives a full-quality sequence.
    std::vector<uint8_t> out(bytes);
    uint64_t s = seed;
    size_t i = 0;
    while (i < bytes) {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Bytes leave each word lowest first, whatever the machine's byte order. A length of 13
        // takes 8 bytes from the first word and 5 from the second.
        for (int k = 0; k < 8 && i < bytes; ++k, ++i)
            out[i] = static_cast<uint8_t>(z >> (8 * k));
    }
    return out;
}

// Sizes run from 1024 to 1024 + 31743 = 32767 bytes. Text and code each supply 1024 files, at most
// 33,553,408 bytes, just under 32 MiB; the copy relies on both inputs being that long.
std::vector<uint8_t> SmallFiles(const std::vector<uint8_t> &text, const std::vector<uint8_t> &code,
                                std::vector<FileSpan> *files) {
    std::vector<uint8_t> plain;
    files->clear();
    // Sizes from a fixed generator, text and code in turn.
    uint32_t seed = 12345;
    size_t textPos = 0, codePos = 0;
    for (int i = 0; i < kSmallFileCount; ++i) {
        // Unsigned arithmetic wraps at 32 bits. The first step gives 3554416254; shifted right by
        // 8 that is 13884438, whose remainder by 31744 is 12310, so the first file has 13334
        // bytes.
        seed = seed * 1103515245u + 12345u;
        const size_t size = 1024 + (seed >> 8) % (31 * 1024);
        const std::vector<uint8_t> &from = (i & 1) ? code : text;
        // A reference, so the advance at the end of the loop moves the cursor of the source just
        // used and no stretch is taken twice.
        size_t &pos = (i & 1) ? codePos : textPos;
        // Recorded before the append, while plain.size() is still this file's start.
        files->push_back({plain.size(), size});
        plain.insert(plain.end(), from.begin() + static_cast<ptrdiff_t>(pos),
                     from.begin() + static_cast<ptrdiff_t>(pos + size));
        pos += size;
    }
    return plain;
}

std::vector<StreamSet> TextCodeAndSmallFiles(size_t size) {
    std::vector<StreamSet> s;
    std::vector<uint8_t> text = Text(size);
    std::vector<uint8_t> code = X86Code(size);
    // Cuts off the surplus from whole-file gathering. The small files are then taken from these
    // shortened buffers, so size has to satisfy SmallFiles too.
    text.resize(size);
    code.resize(size);
    s.push_back({"text", text, {{0, size, {}}}});
    s.push_back({"x86", code, {{0, size, {}}}});
    StreamSet small{"small-files", {}, {}};
    std::vector<FileSpan> files;
    small.plain = SmallFiles(text, code, &files);
    for (const FileSpan &file : files)
        small.streams.push_back({file.offset, file.size, {}});
    s.push_back(small);
    return s;
}

void CompressStreams(std::vector<StreamSet> *sets, std::vector<uint8_t> (*compress)(const uint8_t *, size_t)) {
    for (StreamSet &d : *sets) {
        size_t packed = 0;
        for (Stream &st : d.streams) {
            // Each stream is compressed independently from its own span, which must lie inside
            // plain. The result replaces any earlier packed bytes.
            st.packed = compress(d.plain.data() + st.plainOffset, st.plainSize);
            packed += st.packed.size();
        }
        std::fprintf(stderr, "%-12s %zu -> %zu bytes in %zu streams\n", d.name, d.plain.size(), packed,
                     d.streams.size());
    }
}

}  // namespace benchdata
