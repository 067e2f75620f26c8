// Every archive of the shared corpus, written by other tools, opens, lists
// and extracts as its manifest says: names, directory flags, sizes, times,
// and the exact bytes (SHA-256, or CRC-32 where no SHA-256 is at hand), or
// the failure the manifest expects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Crc32.h"
#include "DetailsArchive.h"
#include "TestBytes.h"
#include "TestHost.h"

#if VESKRD_HAVE_ORACLES
#include <openssl/sha.h>
#endif

namespace {

using vesktest::Hex;

using nlohmann::json;

json LoadManifest() {
    std::ifstream in(std::string(VESKRD_CORPUS_DIR) + "/manifest.json");
    if (!in)
        return json::array();
    return json::parse(in);
}

// The methods the reader decodes, as the manifest writes them. An entry
// the manifest expects to be refused with 43 is expected to extract when
// every coder of its folder is one of these (the manifest's 43 stands for
// the reader it was written against).
const std::set<std::string> kReaderMethods = {"00",       "03",       "04",       "05",       "06",       "07",
                                              "08",       "09",       "0A",       "21",       "030101",   "03030103",
                                              "0303011B", "03030205", "03030401", "03030501", "03030701", "03030805",
                                              "030401",   "0B",       "020302",   "020304",   "040108",   "040109",
                                              "040202",   "04F71101", "04F71102", "04F71104", "06F10701"};

bool ReaderHasMethods(const json &folder) {
    for (const json &m : folder["methods"])
        if (!kReaderMethods.count(m.get<std::string>()))
            return false;
    return true;
}

int32_t ExpectedStatus(const json &item, const json &want) {
    int32_t status = want["status"].get<int>();
    if (status != 43 || !want["folder"].is_number())
        return status;
    return ReaderHasMethods(item["folders"][want["folder"].get<size_t>()]) ? 0 : status;
}

// An archive the manifest could not open for its header's method opens when
// the reader has the methods; the manifest then lists no entries to compare.
bool OpensNowWithoutListedEntries(const json &item) {
    if (item["open_status"].get<int>() != 43 || !item["entries"].empty())
        return false;
    for (const json &f : item["folders"])
        if (!ReaderHasMethods(f))
            return false;
    return true;
}

class Corpus : public ::testing::TestWithParam<json> {};

TEST_P(Corpus, MatchesManifest) {
    const json &item = GetParam();
    std::vector<uint8_t> bytes = vesktest::readFile(vesktest::corpusPath(item["file"]));
    ASSERT_FALSE(bytes.empty());
    std::vector<std::string> passwords;
    if (item["password"].is_string())
        passwords.push_back(item["password"]);
    vesktest::OpenedArchive opened(bytes, passwords);
    veskhost::Archive &archive = opened.archive;

    const std::string expect = item["expect"];
    if (expect == "error") {
        // The open fails, or some entry does not extract.
        if (opened.openStatus != 0)
            return;
        bool anyFailed = false;
        for (int32_t i = 0; i < archive.entryCount(); ++i) {
            veskhost::CheckingSink sink;
            anyFailed |= archive.extract(i, sink.hostStream()) != 0;
        }
        // An archive with nothing in it may still be the manifest's "error"
        // when other readers find an archive elsewhere in the file.
        if (!anyFailed) {
            EXPECT_EQ(archive.entryCount(), 0) << "expected a failure";
        }
        return;
    }
    if (OpensNowWithoutListedEntries(item)) {
        EXPECT_EQ(opened.openStatus, 0);
        return;
    }
    ASSERT_EQ(opened.openStatus, item["open_status"].get<int>());
    if (opened.openStatus != 0)
        return;
    const json &entries = item["entries"];
    ASSERT_EQ(archive.entryCount(), static_cast<int32_t>(entries.size()));
    for (int32_t i = 0; i < archive.entryCount(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const json &want = entries[i];
        veskhost::EntryDetails entry;
        ASSERT_EQ(archive.entry(i, &entry), 0);
        if (want["name"].is_string()) {
            EXPECT_EQ(entry.name, want["name"].get<std::string>());
        }
        EXPECT_EQ(entry.isDirectory, want["dir"].get<bool>());
        if (!entry.isDirectory) {
            EXPECT_EQ(entry.size, static_cast<uint32_t>(want["size"].get<uint64_t>()));
        }
        if (want["mtime"].is_null()) {
            EXPECT_FALSE(entry.hasTime);
        } else {
            EXPECT_EQ(entry.filetime, want["mtime"].get<uint64_t>());
        }

        veskhost::MemorySink sink;
        int32_t status = archive.extract(i, sink.hostStream());
        EXPECT_EQ(status, ExpectedStatus(item, want));
        if (status != 0 || entry.isDirectory)
            continue;
        const std::vector<uint8_t> &data = sink.bytes();
        EXPECT_EQ(data.size(), want["size"].get<uint64_t>());
        if (want["crc32"].is_number()) {
            EXPECT_EQ(veskhost::crc32(data.data(), data.size()), want["crc32"].get<uint32_t>());
        }
#if VESKRD_HAVE_ORACLES
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(data.data(), data.size(), digest);
        if (want["sha256"].is_string()) {
            EXPECT_EQ(Hex(digest, sizeof digest), want["sha256"].get<std::string>());
        }
#endif
    }
    archive.close();
    EXPECT_EQ(opened.host.allocator().liveBlocks(), 0u);
}

// The name the details text gives a method id as the manifest writes it.
std::string MethodName(const std::string &id) {
    static const std::map<std::string, std::string> names = {
        {"00", "Copy"},          {"030101", "LZMA"},     {"21", "LZMA2"},      {"030401", "PPMd"},
        {"03030103", "BCJ"},     {"04", "BCJ"},          {"0303011B", "BCJ2"}, {"03030205", "PPC"},
        {"05", "PPC"},           {"03030401", "IA64"},   {"06", "IA64"},       {"03030501", "ARM"},
        {"07", "ARM"},           {"03030701", "ARMT"},   {"08", "ARMT"},       {"03030805", "SPARC"},
        {"09", "SPARC"},         {"0A", "ARM64"},        {"0B", "RISCV"},      {"03", "Delta"},
        {"040108", "Deflate"},   {"040109", "Deflate64"}, {"040202", "BZip2"}, {"06F10701", "7zAES"},
        {"020302", "SWAP2"},     {"020304", "SWAP4"},    {"04F71104", "LZ4"},  {"04F71105", "LZ5"},
        {"04F71106", "Lizard"},
    };
    auto it = names.find(id);
    return it == names.end() ? id : it->second;
}

// The method names of a details text, without their settings.
std::vector<std::string> MethodWords(const std::string &text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(start, end - start);
        words.push_back(word.substr(0, word.find(':')));
        start = end + 1;
    }
    return words;
}

// With the entry-details option, every readable archive's records agree with
// the manifest: full sizes, folders, CRCs, times, and the folders' methods in
// the manifest's order (decode order from the packed side).
TEST_P(Corpus, EntryDetailsMatchManifest) {
    const json &item = GetParam();
    if (item["expect"] != "ok" || item["open_status"].get<int>() != 0)
        return;
    std::vector<std::string> passwords;
    if (item["password"].is_string())
        passwords.push_back(item["password"]);
    vesktest::DetailsArchive archive(vesktest::readFile(vesktest::corpusPath(item["file"])), "1", passwords);
    ASSERT_EQ(archive.status(), StatusOk);
    const json &entries = item["entries"];
    ASSERT_EQ(archive.count(), static_cast<int32_t>(entries.size()));
    std::map<uint32_t, int> filesPerFolder;
    for (const json &want : entries)
        if (want["folder"].is_number() && want["has_stream"].get<bool>())
            ++filesPerFolder[want["folder"].get<uint32_t>()];
    for (int32_t i = 0; i < archive.count(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const json &want = entries[i];
        ASSERT_EQ(archive.entry(i), StatusOk);
        const EntryDetails &d = archive.details;
        EXPECT_EQ(d.size, want["dir"].get<bool>() ? 0 : want["size"].get<uint64_t>());
        if (want["mtime"].is_null()) {
            EXPECT_EQ(d.flags & EntryDetailModifiedTime, 0u);
        } else {
            EXPECT_NE(d.flags & EntryDetailModifiedTime, 0u);
            EXPECT_EQ(d.modifiedTime, want["mtime"].get<uint64_t>());
        }
        if ((d.flags & EntryDetailCrc) != 0) {
            ASSERT_TRUE(want["crc32"].is_number());
            EXPECT_EQ(d.crc, want["crc32"].get<uint32_t>());
        }
        if (!want["folder"].is_number()) {
            EXPECT_EQ(d.folderIndex, EntryDetailNoFolder);
            EXPECT_EQ(archive.method(), "<null>");
            continue;
        }
        uint32_t f = want["folder"].get<uint32_t>();
        EXPECT_EQ(d.folderIndex, f);
        const json &methods = item["folders"][f]["methods"];
        std::vector<std::string> expected;
        bool encrypted = false;
        for (const json &id : methods) {
            expected.push_back(MethodName(id.get<std::string>()));
            encrypted = encrypted || id == "06F10701";
        }
        EXPECT_EQ(MethodWords(archive.method()), expected) << archive.method();
        EXPECT_EQ((d.flags & EntryDetailEncrypted) != 0, encrypted);
        EXPECT_EQ((d.flags & EntryDetailSolid) != 0, filesPerFolder[f] > 1);
        EXPECT_GT(d.packedSize, 0u);
    }
    archive.close();
    EXPECT_EQ(archive.host().allocator().liveBlocks(), 0u);
}

// Attributes where the writer stored them: a symbolic link made by bsdtar
// carries its Unix mode in the high half.
TEST(CorpusAttributes, SymbolicLinkModeIsStored) {
    VESK_REQUIRE_CORPUS();
    vesktest::DetailsArchive archive(vesktest::readFile(vesktest::corpusPath("peers/libarchive/symbolic_name.7z")));
    ASSERT_EQ(archive.status(), StatusOk);
    bool sawLink = false;
    for (int32_t i = 0; i < archive.count(); ++i) {
        ASSERT_EQ(archive.entry(i), StatusOk);
        if (std::string(archive.info.entryName) != "symlinkfile")
            continue;
        sawLink = true;
        ASSERT_NE(archive.details.flags & EntryDetailAttributes, 0u);
        EXPECT_NE(archive.details.attributes & 0x8000u, 0u);
        EXPECT_EQ((archive.details.attributes >> 16) & 0xF000u, 0xA000u) << std::hex << archive.details.attributes;
    }
    EXPECT_TRUE(sawLink);
}

std::string NameOf(const ::testing::TestParamInfo<json> &info) {
    std::string name = info.param["file"];
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Manifest, Corpus, ::testing::ValuesIn(LoadManifest().get<std::vector<json>>()), NameOf);
// Without the corpus there is nothing to instantiate; say so once instead.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);

TEST(CorpusPresence, ArchivesFromOtherToolsAreAtHand) {
    VESK_REQUIRE_CORPUS();
    EXPECT_FALSE(LoadManifest().empty());
}

}  // namespace
