// DetailsArchive.h -- an archive opened through the reader's raw table with
// the entry-details option, for tests that look at the EntryDetails record
// exactly as the plug-in wrote it.
//
// Each entry() call hands the reader a details record of the size asked for
// at the start of a larger buffer filled with 0xCC, so bytes the reader must
// not write are seen as such. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "Host.h"
#include "Streams.h"
#include "TestHost.h"

namespace vesktest {

class DetailsArchive {
public:
    static constexpr size_t kBufferSize = 128;
    static constexpr uint8_t kFill = 0xCC;

    // version null opens without the option; passwords go into the same list.
    explicit DetailsArchive(std::vector<uint8_t> bytes, const char *version = "1",
                            std::vector<std::string> passwords = {}, uint32_t flags = 0)
        : input_(std::move(bytes)), passwords_(std::move(passwords)) {
        options_.push_back({OpenOptionEntryDetails, version});
        for (const std::string &p : passwords_)
            options_.push_back({OpenOptionPassword, p.c_str()});
        for (OpenOption &o : options_)
            if (o.type != OpenOptionEntryDetails || version != nullptr)
                pointers_.push_back(&o);
        OpenOptionList list{static_cast<int32_t>(pointers_.size()), pointers_.data()};
        const ReaderInterface &t = plugin().table();
        handle_ = t.openArchive(input_.hostStream(), host_.context(), flags, nullptr,
                                pointers_.empty() ? nullptr : &list, &status_);
        if (handle_ != nullptr) {
            status_ = StatusOk;
            ArchiveInfo info;
            EXPECT_EQ(t.getArchiveInfo(handle_, &info, nullptr), StatusOk);
            count_ = info.entryCount;
        }
    }
    ~DetailsArchive() { close(); }
    void close() {
        if (handle_ != nullptr)
            plugin().table().closeArchive(handle_);
        handle_ = nullptr;
    }

    int32_t status() const { return status_; }
    int32_t count() const { return count_; }
    ArchiveHandle *handle() const { return handle_; }
    veskhost::Host &host() { return host_; }
    veskhost::OutputBlocks &output() { return out_; }

    // Describes entry index; the record declares recordSize bytes.
    int32_t entry(int32_t index, uint32_t recordSize = sizeof(EntryDetails)) {
        memset(&info, 0xCC, sizeof info);
        memset(buffer, kFill, sizeof buffer);
        memcpy(buffer, &recordSize, sizeof recordSize);
        out_.request()->details = reinterpret_cast<EntryDetails *>(buffer);
        int32_t r = plugin().table().getEntryInfo(handle_, index, &info, out_.request());
        memcpy(&details, buffer, sizeof details);
        return r;
    }
    // The method text, or "<null>" / "<unwritten>".
    std::string method() const {
        EntryDetails unwritten;
        memset(&unwritten, kFill, sizeof unwritten);
        if (memcmp(&details.method, &unwritten.method, sizeof details.method) == 0)
            return "<unwritten>";
        return details.method == nullptr ? "<null>" : std::string(details.method);
    }
    bool untouchedFrom(size_t offset) const {
        for (size_t i = offset; i < sizeof buffer; ++i)
            if (buffer[i] != kFill)
                return false;
        return true;
    }

    EntryInfo info;
    EntryDetails details;
    alignas(8) uint8_t buffer[kBufferSize];

private:
    veskhost::Host host_;
    veskhost::MemoryInputStream input_;
    veskhost::OutputBlocks out_;
    std::vector<std::string> passwords_;
    std::vector<OpenOption> options_;
    std::vector<OpenOption *> pointers_;
    ArchiveHandle *handle_ = nullptr;
    int32_t status_ = -1;
    int32_t count_ = 0;
};

}  // namespace vesktest
