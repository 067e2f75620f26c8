// ParserFixture.h -- an archive handle on a counting host, for tests that call
// the header parser and the database operations directly.
//
// The handle is only what those operations touch: its hostContext leads to
// a veskhost::Host, whose allocator counts live blocks. Each test parses into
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
#include "interface/ArchiveHandle.h"

namespace vesktest {

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle.hostContext = host.context();
        veskrd::InitDatabase(&db);
    }
    void TearDown() override {
        veskrd::FreeDatabase(&handle, &db);
        veskrd::FreeSubstreamTables(&handle, &tables);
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
    ArchiveHandle handle{};
    veskrd::ArchiveDatabase db{};
    veskrd::SubstreamTables tables{nullptr, nullptr, nullptr};
    uint32_t substreamTotal = 0;
};

}  // namespace vesktest
