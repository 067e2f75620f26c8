// Every archive of the shared corpus, written by other tools, opens, lists
// and extracts as its manifest says: names, directory flags, sizes, times,
// and the exact bytes (SHA-256, or CRC-32 where no SHA-256 is at hand), or
// the failure the manifest expects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "TestBytes.h"
#include "Crc32.h"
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
        EXPECT_EQ(status, want["status"].get<int>());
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
        EXPECT_EQ(Hex(digest, sizeof digest), want["sha256"].get<std::string>());
#endif
    }
    archive.close();
    EXPECT_EQ(opened.host.allocator().liveBlocks(), 0u);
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
