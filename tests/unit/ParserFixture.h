// ParserFixture.h -- a counting host for tests that call the header parser
// and the database operations directly.
//
// Those operations take only the host context, whose allocator counts live
// blocks. Each test parses into
// db; TearDown releases it with FreeDatabase and checks that nothing is left,
// so every case doubles as a leak check of its own path.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeaderBytes.h"
#include "Host.h"
#include "archive/ArchiveDatabase.h"
#include "archive/FileListParser.h"
#include "archive/HeaderParser.h"

namespace veskrd {
// Parser results compare with the host status they become, so the tables
// of cases read in the numbers the host sees.
inline bool operator==(ArchiveResult result, int32_t status) { return ToHostStatus(result) == status; }
inline std::ostream &operator<<(std::ostream &out, ArchiveResult result) {
    return out << "result(status " << ToHostStatus(result) << ")";
}
}  // namespace veskrd

namespace vesktest {

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override { veskrd::InitDatabase(&db); }
    void TearDown() override {
        veskrd::FreeDatabase(host.context(), &db);
        veskrd::FreeSubstreamTables(host.context(), &tables);
        EXPECT_EQ(host.allocator().liveBlocks(), 0u) << "blocks left after FreeDatabase";
        EXPECT_EQ(host.allocator().badReleases(), 0u);
    }

    static veskrd::HeaderCursor Cursor(const Bytes &bytes) {
        return veskrd::HeaderCursor{bytes.data(), static_cast<uint32_t>(bytes.size())};
    }

    // A vector or table the parser allocated, as a std::vector.
    template <typename T>
    static std::vector<T> Items(const T *p, size_t n) {
        return p == nullptr ? std::vector<T>{} : std::vector<T>(p, p + n);
    }

    std::string Name(uint32_t file) const {
        const char *n = db.files[file].name;
        return n == nullptr ? std::string("<none>") : std::string(n);
    }

    veskhost::Host host;
    veskrd::ArchiveDatabase db{};
    veskrd::SubstreamTables tables{nullptr, nullptr, nullptr};
    uint32_t substreamTotal = 0;
};

}  // namespace vesktest
