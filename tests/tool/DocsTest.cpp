// DocsTest.cpp -- the documentation matches what is shipped: every option
// vesk7z accepts is in --help and in the manual page, with every exit
// status; every example in README.md and USAGE.md runs on an archive that is
// in the repository (or that an earlier command of the example makes); the
// made samples are what their writer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "SampleArchives.h"
#include "ToolRunner.h"

namespace vesktool {
namespace {

const std::string kSource = VESKRD_SOURCE_DIR;

// The text between a man page section heading and the next one.
std::string ManSection(const std::string &page, const std::string &heading) {
    size_t at = page.find(".SH " + heading + "\n");
    if (at == std::string::npos)
        return "";
    size_t end = page.find("\n.SH ", at + 1);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Docs, EveryOptionAndExitStatusIsInTheHelpAndTheManualPage) {
    std::string main = fileText(kSource + "/host/vesk7z/Arguments.cpp");
    std::string help = runTool({"--help"}).out;
    std::string page = fileText(std::string(VESKRD_BINARY_DIR) + "/vesk7z.1");
    ASSERT_FALSE(page.empty()) << "no manual page built";
    std::string options = ManSection(page, "OPTIONS");
    std::regex longOption(R"re(\{"([a-z-]+)", (no|required)_argument)re");
    int count = 0;
    for (auto it = std::sregex_iterator(main.begin(), main.end(), longOption); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        SCOPED_TRACE(name);
        ++count;
        EXPECT_NE(help.find("--" + name), std::string::npos);
        std::string escaped;
        for (char c : "--" + name)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(options.find(escaped), std::string::npos) << options;
    }
    EXPECT_GE(count, 15);
    for (const char *shortOption : {"\\-o,", "\\-so,", "\\-y,", "\\-p,", "\\-j,", "\\-q,", "\\-v,", "\\-h,", "\\-V,"})
        EXPECT_NE(options.find(shortOption), std::string::npos) << shortOption;
    std::string statuses = ManSection(page, "\"EXIT STATUS\"");
    for (const char *status : {"\\fB0\\fR", "\\fB1\\fR", "\\fB2\\fR"})
        EXPECT_NE(statuses.find(status), std::string::npos) << statuses;
}

// The archive a "$ vesk7z ..." line of an example names: the first word
// after the command that is neither an option nor an option's value.
std::string ArchiveOf(const std::vector<std::string> &words, size_t command) {
    static const std::vector<std::string> withValue = {"-o", "-p", "-j", "--exclude", "--files-from",
                                                       "--memory-limit", "--password-file", "--plugin", "--threads",
                                                       "--output", "--password"};
    for (size_t i = command + 1; i < words.size(); ++i) {
        if (words[i] == "-" || words[i][0] != '-')
            return words[i];
        if (std::find(withValue.begin(), withValue.end(), words[i]) != withValue.end())
            ++i;
    }
    return "";
}

TEST(Docs, EveryExampleUsesAnArchiveThatIsShipped) {
    for (const char *doc : {"README.md", "host/vesk7z/USAGE.md"}) {
        SCOPED_TRACE(doc);
        std::istringstream lines(fileText(kSource + "/" + doc));
        std::vector<std::string> earlier;  // words of the commands before
        std::string line;
        int examples = 0;
        while (std::getline(lines, line)) {
            if (line.rfind("$ ", 0) != 0)
                continue;
            std::istringstream split(line.substr(2));
            std::vector<std::string> words;
            for (std::string w; split >> w;)
                words.push_back(w.size() > 1 && w.front() == '\'' && w.back() == '\'' ? w.substr(1, w.size() - 2) : w);
            for (size_t i = 0; i < words.size(); ++i) {
                if (words[i] != "vesk7z" && words[i].find("/vesk7z") == std::string::npos)
                    continue;
                // "vesk7z --help" and the like name no archive.
                if (i + 1 >= words.size() || words[i + 1][0] == '-')
                    break;
                std::string archive = ArchiveOf(words, i + 1);
                if (archive.empty() || archive == "-")
                    break;
                ++examples;
                bool made = false;
                for (const std::string &w : earlier)
                    made |= w.size() > 1 && archive.compare(0, w.size(), w) == 0;
                EXPECT_TRUE(exists(kSource + "/" + archive) || made) << line;
                break;
            }
            earlier.insert(earlier.end(), words.begin(), words.end());
        }
        EXPECT_GE(examples, 5);
    }
}

#if VESKRD_HAVE_ORACLES
TEST(Docs, ShippedSamplesAreWhatTheirWriterMakes) {
    for (const auto &[name, bytes] : vesktest::SampleArchives()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(vesktest::readFile(kSource + "/samples/" + name) == bytes)
            << "remake it: build/release/tests/make_samples samples";
    }
}
#endif

}  // namespace
}  // namespace vesktool
