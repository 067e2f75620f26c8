// ThirdPartyMethodsTest.cpp -- vesk7z on archives of the methods other 7z
// writers add: LZ4 and the RISC-V converter are listed with their names,
// tested and extracted (LZ5 and Lizard, named as unsupported, are in
// DetailsTest.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestBytes.h"
#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::Bytes;
using vesktest::Coder;
using vesktest::File;
using vesktest::Folder;
using vesktest::TempDir;

// Something for the RISC-V converter to convert: a JAL ra every 30 bytes.
Bytes Code(size_t n) {
    Bytes b = vesktest::RandomBytes(n, 3);
    for (size_t i = 10; i + 8 <= n; i += 30) {
        b[i] = 0xEF;
        b[i + 1] &= 0xF0;
    }
    return b;
}

// Words picked at random: text LZ4 finds matches in.
Bytes Words(size_t n, uint32_t seed) {
    static const char *const kWords[] = {"frame ", "block ", "token ", "match ", "offset ", "literal\n"};
    const Bytes pick = vesktest::RandomBytes(n, seed);
    Bytes b;
    for (size_t i = 0; b.size() < n; ++i)
        for (const char *w = kWords[pick[i] % 6]; *w != 0; ++w) b.push_back(uint8_t(*w));
    b.resize(n);
    return b;
}

void ExpectListsTestsAndExtracts(const TempDir &dir, const std::string &archive, const std::vector<File> &files,
                                 const std::string &method) {
    RunResult r = runTool({"l", "-v", archive});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (readerReportsDetails()) {
        EXPECT_NE(r.out.find("  " + method + " "), std::string::npos) << r.out;
    }
    r = runTool({"t", archive});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("All " + std::to_string(files.size()) + " entries OK"), std::string::npos) << r.out;
    const std::string out = dir / ("out-" + method.substr(0, 3));
    r = runTool({"x", archive, "-o", out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const File &f : files)
        EXPECT_TRUE(vesktest::readFile(out + "/" + f.name) == f.data) << f.name;
}

TEST(ThirdPartyMethods, RiscVArchivesListTestAndExtract) {
    TempDir dir;
    const std::vector<File> files = {File::Regular("hello", Code(70001)), File::Regular("lib.so", Code(4099))};
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(Folder::Chain({Coder::Copy(), Coder::RiscV()}), files);
    ExpectListsTestsAndExtracts(dir, writeArchive(dir, "riscv.7z", builder.Build()), files, "Copy RISCV");
}

#if VESKRD_HAVE_ORACLES
TEST(ThirdPartyMethods, Lz4ArchivesListTestAndExtract) {
    TempDir dir;
    const std::vector<File> files = {File::Regular("a.txt", Words(300000, 4)),
                                     File::Regular("b.txt", Words(1000, 5))};
    vesktest::ArchiveBuilder builder;
    vesktest::Lz4Options o;
    o.level = 3;
    builder.AddSolid(Folder::Chain({Coder::Lz4(o)}), files);
    ExpectListsTestsAndExtracts(dir, writeArchive(dir, "lz4.7z", builder.Build()), files, "LZ4:3");
}
#endif

}  // namespace
}  // namespace vesktool
