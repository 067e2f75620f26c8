// Runs vesk7z's extraction in process on an archive made from the input, into
// an output directory that already holds what the input says, and checks
// that nothing appeared outside the output directory: not beside it, not in
// the directory a planted link points to, and no link the tool made leads
// out of it.
//
// Input: byte 0 holds the options (bit 0 --overwrite, bit 1 --skip-existing,
// bit 2 the command e instead of x, bits 3..4 -j 1, 2, 3 or 4, bit 5 --root);
// then records, each a kind byte, a mode byte, a name and a payload (a
// length byte and that many bytes each). Kinds (modulo 8): 0 file, 1
// directory, 2 symbolic link (payload: its target), 3 empty file, 4 deletion
// marker, then things made in the output directory before the run: 5 a
// file, 6 a directory, 7 a symbolic link. In names and payloads a few bytes
// stand for pieces worth trying: 1 "/", 2 "..", 3 ".", 4 "a", 5 "b",
// 6 "\", 7 "link", 8 the absolute path of the directory beside the output,
// 9 "/". Entries are stored in Copy folders with their Unix modes.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"

int Vesk7zMain(int argc, char **argv);

namespace {

using vesktest::Bytes;

std::string gBase;  // one directory per process; each run works in gBase/run

std::string Expand(const uint8_t *p, size_t n, const std::string &outside) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        switch (p[i]) {
        case 1: s += "/"; break;
        case 2: s += ".."; break;
        case 3: s += "."; break;
        case 4: s += "a"; break;
        case 5: s += "b"; break;
        case 6: s += "\\"; break;
        case 7: s += "link"; break;
        case 8: s += outside; break;
        case 9: s += "/"; break;
        default: s += static_cast<char>(p[i]);
        }
    }
    return s;
}

void RemoveTree(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR *d = ::opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent *e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            ::closedir(d);
            for (const std::string &n : names)
                RemoveTree(path + "/" + n);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Every path below root (relative), not following links.
void Walk(const std::string &root, const std::string &rel, std::set<std::string> *out) {
    DIR *d = ::opendir((root + rel).c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(d);
    for (const std::string &n : names) {
        const std::string path = rel + "/" + n;
        out->insert(path);
        struct stat st;
        if (::lstat((root + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            Walk(root, path, out);
    }
}

[[noreturn]] void Escaped(const std::string &what) {
    std::fprintf(stderr, "written outside the output directory: %s\n", what.c_str());
    std::abort();
}

// Whether a link at out/rel with this target stays inside out, by its text.
bool TargetStaysInside(const std::string &out, const std::string &rel, const std::string &target) {
    std::vector<std::string> parts;
    std::string path = target;
    if (!target.empty() && target[0] == '/') {
        if (target.compare(0, out.size() + 1, out + "/") != 0)
            return false;
        path = target.substr(out.size() + 1);
    } else {
        // Start from the link's directory.
        std::string dir = rel.substr(1, rel.rfind('/') == 0 ? 0 : rel.rfind('/') - 1);
        size_t at = 0;
        while (!dir.empty() && at <= dir.size()) {
            size_t slash = dir.find('/', at);
            parts.push_back(dir.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
            if (slash == std::string::npos)
                break;
            at = slash + 1;
        }
    }
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    return true;
}

void Setup() {
    if (!gBase.empty())
        return;
    const char *tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/veskrd-tree-fuzz.XXXXXX";
    if (::mkdtemp(base.data()) == nullptr)
        std::abort();
    gBase = base;
    // The reader stays loaded, so the tool's own load of it is cheap.
    if (::dlopen(VESKRD_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr)
        std::abort();
    std::atexit([] { RemoveTree(gBase); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup();
    if (size < 1)
        return 0;
    const std::string run = gBase + "/run", out = run + "/out", outside = run + "/beside";
    RemoveTree(run);
    if (::mkdir(run.c_str(), 0700) != 0 || ::mkdir(out.c_str(), 0700) != 0 || ::mkdir(outside.c_str(), 0700) != 0)
        std::abort();

    const uint8_t options = data[0];
    vesktest::ArchiveBuilder b;
    size_t pos = 1;
    int entries = 0;
    while (pos + 3 <= size && entries < 32) {
        const uint8_t kind = data[pos] % 8, modeByte = data[pos + 1];
        size_t n = data[pos + 2] % 48;
        pos += 3;
        if (n > size - pos)
            n = size - pos;
        const std::string name = Expand(data + pos, n, outside);
        pos += n;
        size_t m = pos < size ? data[pos++] % 48 : 0;
        if (m > size - pos)
            m = size - pos;
        const std::string payload = Expand(data + pos, m, outside);
        pos += m;
        const uint32_t mode = (static_cast<uint32_t>(modeByte) * 0x49u) & 07777u;
        ++entries;
        if (kind >= 5) {
            // Made in the output directory before the run, as a shell would;
            // names that would leave it are not made (the harness writes
            // nothing outside either).
            if (name.find("..") != std::string::npos || name.find(outside) != std::string::npos)
                continue;
            const std::string path = out + "/" + name;
            if (kind == 5) {
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
                if (fd >= 0)
                    ::close(fd);
            } else if (kind == 6) {
                (void)::mkdir(path.c_str(), 0755);
            } else {
                (void)::symlink(payload.empty() ? outside.c_str() : payload.c_str(), path.c_str());
            }
            continue;
        }
        vesktest::File f;
        if (kind == 0) {
            f = vesktest::File::Regular(name, payload);
            f.attributes = 0x8000u | ((0100000u | mode) << 16);
        } else if (kind == 1) {
            f = vesktest::File::Directory(name);
            f.attributes = 0x8010u | ((0040000u | mode) << 16);
        } else if (kind == 2) {
            f = vesktest::File::Regular(name, payload);
            f.attributes = 0x8000u | ((0120000u | 0777u) << 16);
        } else if (kind == 3) {
            f = vesktest::File::Empty(name);
            f.attributes = 0x8000u | ((0100000u | mode) << 16);
        } else {
            f = vesktest::File::Empty(name);
            f.anti = true;
        }
        if ((modeByte & 0x40) != 0 && !f.anti)
            f.mtime = 132593079671234567ull + modeByte;  // a time to set (2021)
        b.Add(f);
    }
    Bytes archive;
    try {
        archive = b.Build();
    } catch (...) {
        return 0;  // the test writer refused the shape (files after directories of the same folder, ...)
    }
    const std::string archivePath = gBase + "/archive.7z";
    FILE *file = std::fopen(archivePath.c_str(), "wb");
    if (file == nullptr || std::fwrite(archive.data(), 1, archive.size(), file) != archive.size())
        std::abort();
    std::fclose(file);

    std::set<std::string> besideBefore, outBefore;
    Walk(outside, "", &besideBefore);
    Walk(out, "", &outBefore);

    std::vector<std::string> args = {"vesk7z", (options & 4) != 0 ? "e" : "x", archivePath, "-o", out, "-q",
                                     "--plugin", VESKRD_PLUGIN_PATH, "-j", std::to_string(1 + ((options >> 3) & 3))};
    if ((options & 1) != 0)
        args.push_back("--overwrite");
    else if ((options & 2) != 0)
        args.push_back("--skip-existing");
    if ((options & 32) != 0)
        args.push_back("--root");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The tool's messages go nowhere; the fuzzer's own output stays.
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(1), savedErr = ::dup(2), null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    optind = 0;
    (void)Vesk7zMain(static_cast<int>(argv.size() - 1), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    ::close(null);

    // Beside the output: the run directory holds out, beside and nothing
    // new; the base holds the run and the archive.
    std::set<std::string> base, inRun, beside;
    Walk(gBase, "", &base);
    for (const std::string &p : base)
        if (p != "/archive.7z" && p.compare(0, 4, "/run") != 0)
            Escaped(gBase + p);
    Walk(run, "", &inRun);
    for (const std::string &p : inRun)
        if (p.compare(0, 4, "/out") != 0 && p.compare(0, 7, "/beside") != 0)
            Escaped(run + p);
    Walk(outside, "", &beside);
    if (beside != besideBefore)
        Escaped("the directory a planted link points to");
    // Links the tool made lead nowhere outside.
    std::set<std::string> inOut;
    Walk(out, "", &inOut);
    for (const std::string &p : inOut) {
        if (outBefore.count(p) != 0)
            continue;
        struct stat st;
        if (::lstat((out + p).c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        char target[4096];
        ssize_t n = ::readlink((out + p).c_str(), target, sizeof target - 1);
        if (n < 0)
            continue;
        target[n] = 0;
        if (!TargetStaysInside(out, p, target))
            Escaped("a link " + p + " -> " + target);
    }
    return 0;
}
