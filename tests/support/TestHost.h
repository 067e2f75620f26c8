/*
 * TestHost.h -- conveniences for tests on top of libveskhost.
 *
 *   plugin()          the reader at VESKRD_PLUGIN_PATH, loaded once per
 *                     process; a failed load fails the calling test with
 *                     the loader's sentence.
 *   readFile()        a whole file as bytes (empty and a test failure when
 *                     it cannot be read); writeFile() the reverse.
 *   corpusPath()      a path under VESKRD_CORPUS_DIR.
 *   corpusPresent()   whether that corpus is there; it is optional, and
 *                     tests that read it skip with kCorpusMissing when not.
 *   TempDir           a fresh directory under TMPDIR, removed with its
 *                     contents when the object goes.
 *   OpenedArchive     a Host, a MemoryInputStream and an Archive opened on
 *                     given bytes, for the common "open these bytes" step.
 */
#ifndef VESKRD_TESTS_TEST_HOST_H
#define VESKRD_TESTS_TEST_HOST_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Archive.h"
#include "Host.h"
#include "Plugin.h"
#include "Streams.h"

namespace vesktest {

/* The loaded reader (VESKRD_PLUGIN_PATH). Aborts the process when it cannot
 * be loaded, since no test through the table can run then. */
const veskhost::Plugin &plugin();

std::vector<uint8_t> readFile(const std::string &path);
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes);
std::string corpusPath(const std::string &relative);
bool corpusPresent();
extern const char *const kCorpusMissing;

/* Skips the calling test when the optional corpus is absent. */
#define VESK_REQUIRE_CORPUS()                              \
    do {                                                   \
        if (!vesktest::corpusPresent())                    \
            GTEST_SKIP() << vesktest::kCorpusMissing;      \
    } while (0)

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    /* path() + "/" + relative */
    std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

/* Removes a file or a directory tree (no symbolic links followed). */
void removeTree(const std::string &path);

struct OpenedArchive {
    explicit OpenedArchive(std::vector<uint8_t> bytes, std::vector<std::string> passwords = {},
                           uint32_t flags = 0);
    veskhost::Host host;
    veskhost::MemoryInputStream input;
    veskhost::Archive archive;
    int32_t openStatus;
};

}  // namespace vesktest

#endif
