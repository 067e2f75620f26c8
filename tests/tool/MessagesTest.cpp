// MessagesTest.cpp -- how vesk7z tells about failures that repeat: a folder
// it cannot decode is told once with the count of its entries.
#include <gtest/gtest.h>

#include <string>

#include "ToolRunner.h"

namespace vesktool {
namespace {

using vesktest::File;

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A folder of four files under a method no reader knows, and a good folder.
vesktest::Bytes UnknownMethodArchive() {
    vesktest::Folder unknown = vesktest::Folder::Copy();
    unknown.chain[0].methodIdBytes = vesktest::Bytes{0x7F, 0x3A};
    vesktest::ArchiveBuilder builder;
    builder.AddSolid(unknown, {File::Regular("odd/a.txt", std::string("a")), File::Regular("odd/b.txt", std::string("b")),
                               File::Regular("odd/c.txt", std::string("c")), File::Regular("odd/d.txt", std::string("d"))});
    builder.AddSolid(vesktest::Folder::Copy(), {File::Regular("good.txt", std::string("good"))});
    return builder.Build();
}

TEST(Messages, AFolderThatCannotBeDecodedIsToldOnceWithItsEntryCount) {
    vesktest::TempDir dir;
    std::string archive = writeArchive(dir, "unknown.7z", UnknownMethodArchive());
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"test", {"t", archive}},
        {"extract", {"x", archive, "-o", dir / "one", "-j", "1"}},
        {"extract on threads", {"x", archive, "-o", dir / "four", "-j", "4"}},
        {"extract to stdout", {"x", archive, "-so"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(Count(r.err, "7F3A"), 1u) << r.err;
        EXPECT_NE(r.err.find("odd/a.txt"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("so do the 3 other entries of its folder"), std::string::npos) << r.err;
        for (const char *quiet : {"odd/b.txt", "odd/c.txt", "odd/d.txt"})
            EXPECT_EQ(r.err.find(quiet), std::string::npos) << r.err;
        EXPECT_NE(r.all().find("4 of 5 entries"), std::string::npos) << r.all();
    }
    EXPECT_EQ(fileText(dir / "four/good.txt"), "good");
}

}  // namespace
}  // namespace vesktool
