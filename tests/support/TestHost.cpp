// TestHost.cpp -- shared conveniences of the test suites.
#define _FILE_OFFSET_BITS 64
#include "TestHost.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesktest {

const veskhost::Plugin &plugin() {
    // The static is initialised on the first call and the object is not deleted, so the reader
    // stays loaded while other static objects are destroyed at exit.
    static veskhost::Plugin *loaded = [] {
        auto *p = new veskhost::Plugin;
        if (!p->load(VESKRD_PLUGIN_PATH)) {
            std::fprintf(stderr, "%s\n", p->error().c_str());
            std::abort();
        }
        return p;
    }();
    return *loaded;
}

// A file that cannot be opened gives the same empty vector as an empty file, so a caller that must
// tell them apart has to check separately.
std::vector<uint8_t> readFile(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so the file is closed even after a short write. It also
    // flushes the buffer, so a full disk may show up only here.
    return std::fclose(f) == 0 && ok;
}

std::string corpusPath(const std::string &relative) { return std::string(VESKRD_CORPUS_DIR) + "/" + relative; }

// Only the manifest's readability is tested; single corpus files may still be absent.
bool corpusPresent() { return access(corpusPath("manifest.json").c_str(), R_OK) == 0; }

const char *const kCorpusMissing =
    "the archive corpus is not at " VESKRD_CORPUS_DIR " (optional: put the shared corpus with its "
    "manifest.json there, or configure with -DVESKRD_CORPUS_DIR=..., to run these tests)";

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset; otherwise the directory would be made at the
    // root.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vesktest.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its
    // terminating zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = name.data();
}

TempDir::~TempDir() { removeTree(path_); }

void removeTree(const std::string &path) {
    struct stat st;
    // lstat looks at a link itself, so a link to a directory is unlinked and its target left
    // alone. A path that does not exist is silently accepted.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    // Without write and search permission on the directory, its entries could not be removed.
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);  // tests may leave read-only directories behind
        if (DIR *d = ::opendir(path.c_str())) {
            while (struct dirent *e = ::readdir(d)) {
                // Following these two would recurse without end or climb into the parent
                // directory.
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                removeTree(path + "/" + e->d_name);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Members are built in the order the struct declares them: host, then input, then archive, so the
// context exists before archive takes it. They are destroyed in reverse.
OpenedArchive::OpenedArchive(std::vector<uint8_t> bytes, std::vector<std::string> passwords, uint32_t flags)
    : input(std::move(bytes)), archive(plugin(), host.context()) {
    // The status is stored and not asserted, so tests can also open bytes that are meant to fail.
    openStatus = archive.open(input.hostStream(), passwords, flags);
}

}  // namespace vesktest
