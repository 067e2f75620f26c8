// ReaderCalls.h -- calling the loaded reader's table directly, for tests that
// look at exactly what one call wrote (status out-parameter, lastError,
// entry fields) rather than through the Archive wrapper.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <utility>
#include <vector>

#include "ArchiveBuilder.h"
#include "Host.h"
#include "Streams.h"
#include "TestHost.h"

namespace vesktest {

inline const ReaderInterface &Table() { return plugin().table(); }

// Written into the status and lastError before a call, so a test sees
// whether the reader wrote them.
constexpr int32_t kUntouched = -7777;

// The statuses an open or a query may give for any input.
inline bool IsReaderStatus(int32_t status) {
    static const std::set<int32_t> known = {StatusOk,           StatusOutOfMemory, StatusDataError, StatusArchiveError,
                                            StatusPasswordError, StatusBadIndex,    StatusUnsupported};
    return known.count(status) != 0;
}

// One archive in memory opened through the raw table.
struct RawOpen {
    explicit RawOpen(Bytes bytes) : input(std::move(bytes)) { host.setLastError(kUntouched); }
    ~RawOpen() { close(); }

    ArchiveHandle *open(uint32_t flags = 0, OpenOptionList *options = nullptr) {
        close();
        status = kUntouched;
        handle = Table().openArchive(input.hostStream(), host.context(), flags, nullptr, options, &status);
        return handle;
    }
    void close() {
        if (handle != nullptr)
            Table().closeArchive(handle);
        handle = nullptr;
    }
    uint64_t liveBlocks() { return host.allocator().liveBlocks(); }

    veskhost::Host host;
    veskhost::MemoryInputStream input;
    ArchiveHandle *handle = nullptr;
    int32_t status = kUntouched;
};

// An EntryInfo whose every byte is 0xCC, so fields the reader does not
// write are seen as such.
inline EntryInfo Untouched() {
    EntryInfo info;
    memset(&info, 0xCC, sizeof info);
    return info;
}
inline const EntryInfo &UntouchedPattern() {
    static const EntryInfo pattern = Untouched();
    return pattern;
}
template <typename T>
bool Unwritten(const T &field, size_t offset) {
    return memcmp(&field, reinterpret_cast<const char *>(&UntouchedPattern()) + offset, sizeof field) == 0;
}
#define VESK_UNWRITTEN(info, field) ::vesktest::Unwritten((info).field, offsetof(EntryInfo, field))

}  // namespace vesktest
