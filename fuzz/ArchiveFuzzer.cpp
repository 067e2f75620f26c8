// Feeds its input to the reader as an archive: open (with one password
// candidate), list every entry and extract every entry, then open again with
// the entry-details option and list the full records, through a host whose
// allocator refuses large requests and caps the total, and whose temporary
// streams refuse to grow past a limit. Whatever the bytes, the reader must
// return statuses, and every block it took must be back when it is closed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Archive.h"
#include "Crc32.h"
#include "Host.h"
#include "ReaderInterface.h"
#include "Streams.h"

namespace {

constexpr uint64_t kBudget = 256u << 20;          // bytes live at once
constexpr uint64_t kSpillWriteLimit = 512;        // 64 KiB pieces per temp stream (32 MiB)

// The reader under test: the built libveskrd.so.
const veskhost::Plugin &LoadedPlugin() {
    static veskhost::Plugin plugin;
    if (!plugin.loaded() && !plugin.load(VESKRD_PLUGIN_PATH)) {
        std::fprintf(stderr, "cannot load the reader: %s\n", plugin.error().c_str());
        std::abort();
    }
    return plugin;
}

// Mutated header bytes almost never keep their CRCs, which would stop every
// input at the first check. A 7z input therefore gets its next-header CRC
// and start-header CRC recomputed before the reader sees it, so the parser
// and the decoders behind it are what the fuzzer explores. (The checks
// themselves are covered by the test suites.)
std::vector<uint8_t> WithHeaderCrcsFixed(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    static const uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
    if (size < 32 || std::memcmp(data, kSignature, 6) != 0)
        return bytes;
    uint64_t offset = 0, length = 0;
    for (int i = 7; i >= 0; --i) {
        offset = (offset << 8) | bytes[12 + i];
        length = (length << 8) | bytes[20 + i];
    }
    if (offset <= size - 32 && length <= size - 32 - offset) {
        uint32_t crc = veskhost::crc32(bytes.data() + 32 + offset, static_cast<size_t>(length));
        for (int i = 0; i < 4; ++i)
            bytes[28 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    uint32_t start = veskhost::crc32(bytes.data() + 12, 20);
    for (int i = 0; i < 4; ++i)
        bytes[8 + i] = static_cast<uint8_t>(start >> (8 * i));
    return bytes;
}

// Opens again with the entry-details option (which also reads the time,
// attribute and anti records) and asks for every entry's full record.
void ListWithDetails(const veskhost::Plugin &plugin, HostContext *context, veskhost::MemoryInputStream *input) {
    const ReaderInterface &table = plugin.table();
    OpenOption details{OpenOptionEntryDetails, "1"}, password{OpenOptionPassword, "password"};
    OpenOption *options[] = {&details, &password};
    OpenOptionList list{2, options};
    int32_t status = 0;
    ArchiveHandle *handle = table.openArchive(input->hostStream(), context, 0, nullptr, &list, &status);
    if (handle == nullptr)
        return;
    ArchiveInfo info;
    if (table.getArchiveInfo(handle, &info, nullptr) == StatusOk) {
        veskhost::OutputBlocks out;
        for (int32_t i = 0; i < info.entryCount; ++i) {
            EntryInfo entry;
            std::memset(&entry, 0, sizeof entry);
            EntryDetails record;
            std::memset(&record, 0, sizeof record);
            record.recordSize = sizeof record;
            out.request()->details = &record;
            (void)table.getEntryInfo(handle, i, &entry, out.request());
        }
    }
    table.closeArchive(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes = WithHeaderCrcsFixed(data, size);
    veskhost::Host host;
    host.allocator().setBudget(kBudget);
    host.tempStreams().setBehaviour(veskhost::TempStreamFactory::Behaviour::FailWrite, kSpillWriteLimit);
    veskhost::MemoryInputStream input(bytes.data(), bytes.size());
    {
        veskhost::Archive archive(LoadedPlugin(), host.context());
        if (archive.open(input.hostStream(), {"password"}) == StatusOk) {
            std::vector<veskhost::EntryDetails> entries;
            (void)archive.entries(&entries);
            for (int32_t i = 0; i < archive.entryCount(); ++i) {
                veskhost::CheckingSink sink;
                (void)archive.extract(i, sink.hostStream());
            }
            // Out-of-range requests are refused, not followed.
            veskhost::CheckingSink sink;
            (void)archive.extract(archive.entryCount(), sink.hostStream());
            (void)archive.extract(-1, sink.hostStream());
        }
    }
    ListWithDetails(LoadedPlugin(), host.context(), &input);
    if (host.allocator().liveBlocks() != 0) {
        std::fprintf(stderr, "leak: %llu blocks still live after close\n",
                     static_cast<unsigned long long>(host.allocator().liveBlocks()));
        std::abort();
    }
    return 0;
}
