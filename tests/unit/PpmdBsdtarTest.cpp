// PpmdBsdtarTest.cpp -- bsdtar, a PPMd implementation of its own, as the
// judge from outside: it extracts archives whose PPMd folders the tests'
// encoder wrote (orders and memory sizes bsdtar itself never writes, with
// model restarts), and it writes PPMd archives the reader must extract.
// Skipped where bsdtar is not installed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "PpmdEncoder.h"
#include "TestBytes.h"
#include "TestHost.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool HaveBsdtar() { return system("bsdtar --version > /dev/null 2>&1") == 0; }

#define REQUIRE_BSDTAR()                                   \
    do {                                                   \
        if (!HaveBsdtar())                                 \
            GTEST_SKIP() << "bsdtar is not installed";    \
    } while (0)

int Shell(const std::string &command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes Text(size_t size, uint32_t seed) {
    static const char *const words[] = {"bsdtar ", "reads ", "what ", "the ", "encoder ", "wrote\n", "and ", "model "};
    Bytes b;
    uint32_t x = seed;
    while (b.size() < size) {
        x = x * 1103515245u + 12345u;
        const char *w = words[(x >> 16) % 8];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(size);
    return b;
}

// C-like lines from a fixed seed: a fixture that stays the same when the
// sources change (the model's own source, used before, changed the streams
// with every edit).
Bytes Code(size_t size) {
    static const char *const types[] = {"uint32_t ", "const uint8_t *", "size_t ", "bool "};
    static const char *const names[] = {"stats", "suffix", "freq", "count", "ctx", "next", "sum", "i"};
    static const char *const ops[] = {" + ", " - ", " * 6 + ", " >> 1 + ", " & "};
    Bytes b;
    uint32_t x = 7;
    auto pick = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % n;
    };
    auto put = [&b](const char *t) { b.insert(b.end(), t, t + strlen(t)); };
    while (b.size() < size) {
        put(pick(3) == 0 ? "    if (" : "    ");
        put(types[pick(4)]);
        put(names[pick(8)]);
        put(" = ");
        put(names[pick(8)]);
        put(ops[pick(5)]);
        put(names[pick(8)]);
        put(";\n");
        if (pick(6) == 0)
            put("    }\n");
    }
    b.resize(size);
    return b;
}

Bytes Runs(size_t size) {
    Bytes b;
    for (uint32_t i = 0; b.size() < size; ++i)
        b.insert(b.end(), 1 + (i * 37) % 900, static_cast<uint8_t>(i % 3 == 0 ? 0 : 'a' + i % 5));
    b.resize(size);
    return b;
}

// The files the test encoder's archives hold: 112 001 bytes in all. With
// fill, 131 072: a whole number of 64 KiB blocks (see below).
std::vector<vesktest::File> JudgedFiles(bool fill) {
    std::vector<vesktest::File> files = {
        vesktest::File::Regular("text.txt", Text(40000, 1)),
        vesktest::File::Regular("code.cpp", Code(22000)),
        vesktest::File::Regular("random.bin", vesktest::RandomBytes(30000, 2)),
        vesktest::File::Regular("runs.bin", Runs(20000)),
        vesktest::File::Regular("one.bin", Bytes{'A'}),
    };
    if (fill)
        files.push_back(vesktest::File::Regular("fill.txt", Text(131072 - 112001, 9)));
    return files;
}

// The test encoder's archive of files at an order and memory size, extracted
// by bsdtar; each file must come back unchanged.
void ExpectBsdtarExtracts(uint32_t order, uint32_t memory, const std::vector<vesktest::File> &files) {
    SCOPED_TRACE("order " + std::to_string(order) + ", memory " + std::to_string(memory));
    vesktest::TempDir dir;
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(vesktest::Folder::Chain({vesktest::Coder::Ppmd(order, memory)}), files);
    ASSERT_TRUE(vesktest::writeFile(dir / "a.7z", builder.Build()));
    ASSERT_EQ(Shell("cd '" + dir.path() + "' && mkdir out && bsdtar -xf a.7z -C out"), 0);
    for (const vesktest::File &f : files)
        EXPECT_TRUE(vesktest::readFile(dir / ("out/" + f.name)) == f.data) << f.name;
}

// Orders and memory sizes bsdtar never writes (it writes order 6 with
// 16 MiB), the small ones restarting the model many times over. The folder
// holds whole 64 KiB blocks of output, which keeps clear of a fault of
// bsdtar's own reader (next test).
TEST(PpmdBsdtar, ExtractsTheTestEncodersArchives) {
    REQUIRE_BSDTAR();
    const uint32_t kCases[][2] = {{2, 2048},  {3, 4096},      {4, 12345},     {6, 65536},     {8, 1000003},
                                  {16, 2048}, {32, 1u << 20}, {64, 1u << 18}, {12, 64u << 20}};
    for (const auto &c : kCases)
        ExpectBsdtarExtracts(c[0], c[1], JudgedFiles(true));
}

// bsdtar 3.6.2 refuses this archive ("Truncated 7z file data") though the
// stream is sound. Measured with the stream unchanged: bsdtar reads a
// folder's packed stream in 64 KiB blocks and decodes 64 KiB of output at a
// time, and it fails exactly when, in the folder's last and partial 64 KiB
// of output, one symbol's range-decoder normalisation reads the last byte
// of one input block and the first byte of the next. Here that is symbol
// 84 887 (packed bytes 65 535 and 65 536; the folder is 112 001 bytes).
// * The same stream one byte further into the file (a 1-byte stored file
//   ahead of it, both extracted) extracts; extracting the PPMd file alone,
//   so that bsdtar seeks to the stream, fails again.
// * A folder of the first 84 887 bytes extracts. Folders of more of the
//   same bytes followed by random ones (streams identical up to far past
//   that symbol) fail up to 131 071 bytes and extract from 131 072 on,
//   where the symbol's block of output is no longer the last.
// * bsdtar fails the same way on archives it writes itself (order 6,
//   16 MiB) when such a symbol falls in the last partial block, and the
//   reader here extracts those exactly; with whole 64 KiB blocks of output
//   (as in the test above) it has never failed.
// Run with --gtest_also_run_disabled_tests to see it.
TEST(PpmdBsdtar, DISABLED_ExtractsTheTestEncodersArchiveAtOrderTwoIn2KiB) {
    REQUIRE_BSDTAR();
    ExpectBsdtarExtracts(2, 2048, JudgedFiles(false));
}

// bsdtar's own PPMd archives through the loaded reader, including one large
// enough to make its model restart.
TEST(PpmdBsdtar, ItsArchivesExtract) {
    REQUIRE_BSDTAR();
    struct Input {
        const char *name;
        Bytes data;
    };
    const std::vector<Input> inputs = {
        {"text.txt", Text(200000, 3)},
        {"code.cpp", Code(22000)},
        {"random.bin", vesktest::RandomBytes(65536, 4)},
        {"runs.bin", Runs(30000)},
        {"one.bin", Bytes{'A'}},
        {"empty.txt", Bytes{}},
        {"restart.bin", vesktest::RandomBytes(3u << 20, 5)},
    };
    vesktest::TempDir dir;
    ASSERT_EQ(Shell("mkdir '" + dir.path() + "/in'"), 0);
    for (const Input &in : inputs)
        ASSERT_TRUE(vesktest::writeFile(dir / ("in/" + std::string(in.name)), in.data));
    ASSERT_EQ(Shell("cd '" + dir.path() + "/in' && bsdtar -a --options compression=ppmd -cf ../a.7z *"),
              0);
    vesktest::OpenedArchive opened(vesktest::readFile(dir / "a.7z"));
    ASSERT_EQ(opened.openStatus, 0);
    ASSERT_EQ(opened.archive.entryCount(), static_cast<int32_t>(inputs.size()));
    for (int32_t i = 0; i < opened.archive.entryCount(); ++i) {
        veskhost::EntryDetails entry;
        ASSERT_EQ(opened.archive.entry(i, &entry), 0);
        SCOPED_TRACE(entry.name);
        const Input *want = nullptr;
        for (const Input &in : inputs)
            if (entry.name == in.name)
                want = &in;
        ASSERT_NE(want, nullptr);
        veskhost::MemorySink sink;
        ASSERT_EQ(opened.archive.extract(i, sink.hostStream()), 0);
        EXPECT_TRUE(sink.bytes() == want->data);
    }
}

}  // namespace
