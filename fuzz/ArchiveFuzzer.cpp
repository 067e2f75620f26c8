// Feeds its input to the reader as an archive: open (with one password
// candidate), list every entry and extract every entry (sequentially for
// inputs of odd length), then open again with the entry-details option and
// list the full records, through a host whose allocator refuses large
// requests and caps the total, and whose temporary streams refuse to grow
// past a limit. Whatever the bytes, the reader must
// return statuses, and every block it took must be back when it is closed.
//
// Two bytes of a 7z input that the harness rewrites anyway (the first two of
// the start-header CRC, offsets 8 and 9) steer the host first:
//   byte 8, low 2 bits 0: spill mode. The entries are listed with their
//           details, and the allocator then refuses every request of exactly
//           a folder's unpacked size (the sum of its entries' sizes), so the
//           reader takes the spill path (temporary stream and copy-out loop)
//           for folders of any size.
//   byte 9, low 3 bits 0: a small budget, 4 KiB << (bits 3..6), so that
//           refusals reach every allocation of open and extraction.
//   byte 9, bit 7: entry details are asked for at open.
//   byte 8, bit 4: decode threads at open (OpenOptionThreads), 4 with bit 5
//           set, else 2; bit 6: sequential extraction of folders above 64
//           KiB (of every folder for inputs of odd length). Any combination of the two with spill mode and a
//           budget can occur.
//   byte 8, bit 7: a second handle opened on the first one's header
//           (OpenOptionShareDatabase) extracts every entry again, last
//           first; with bit 2 the first handle is closed before that.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Archive.h"
#include "Crc32.h"
#include "Host.h"
#include "veskrd/ReaderInterface.h"
#include "Streams.h"

namespace {

constexpr uint64_t kBudget = 256u << 20;          // bytes live at once (unless byte 9 says otherwise)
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

struct Controls {
    bool spill = false;
    bool details = false;
    bool sequential = false;
    bool share = false;
    bool closeNamedFirst = false;
    unsigned threads = 0;
    uint64_t budget = kBudget;
};

Controls ControlsOf(const uint8_t *data, size_t size) {
    Controls controls;
    if (size < 32)
        return controls;
    controls.spill = (data[8] & 3) == 0;
    controls.details = controls.spill || (data[9] & 0x80) != 0;
    controls.sequential = (data[8] & 0x40) != 0;
    controls.share = (data[8] & 0x80) != 0;
    controls.closeNamedFirst = (data[8] & 0x04) != 0;
    if ((data[8] & 0x10) != 0)
        controls.threads = (data[8] & 0x20) != 0 ? 4 : 2;
    if ((data[9] & 7) == 0)
        controls.budget = 4096ull << ((data[9] >> 3) & 15);
    return controls;
}

// The allocate slot in spill mode: requests of exactly one of these sizes
// are refused, everything else goes to the host's allocator.
std::vector<uint64_t> gRefusedSizes;
HostAllocateFn gHostAllocate = nullptr;

void *RefuseFolderBuffers(HostAllocator *record, uint32_t byteCount) {
    for (uint64_t refused : gRefusedSizes)
        if (byteCount == refused)
            return nullptr;
    return gHostAllocate(record, byteCount);
}

// Every folder's unpacked size as the listing gives it: the sum of the
// sizes of the entries it holds.
std::vector<uint64_t> FolderSizes(const std::vector<veskhost::EntryDetails> &entries) {
    std::vector<uint64_t> sizes;
    for (const veskhost::EntryDetails &e : entries) {
        if (!e.hasDetails || e.folderIndex < 0 || e.folderIndex > 4096)
            continue;
        const size_t f = static_cast<size_t>(e.folderIndex);
        if (sizes.size() <= f)
            sizes.resize(f + 1, 0);
        sizes[f] += e.size;
    }
    std::vector<uint64_t> refused;
    for (uint64_t s : sizes)
        if (s != 0)
            refused.push_back(s);
    return refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> bytes = WithHeaderCrcsFixed(data, size);
    const Controls controls = ControlsOf(data, size);
    veskhost::Host host;
    host.allocator().setBudget(controls.budget);
    host.tempStreams().setBehaviour(veskhost::TempStreamFactory::Behaviour::FailWrite, kSpillWriteLimit);
    veskhost::MemoryInputStream input(bytes.data(), bytes.size());
    HostAllocator &slots = host.context()->allocator;
    const HostAllocateFn hostAllocate = slots.allocate;
    {
        veskhost::Archive archive(LoadedPlugin(), host.context());
        archive.setEntryDetails(controls.details);
        // Inputs of odd length go through sequential extraction, which also
        // decodes the first entry again at the end (a folder restarted).
        // Byte 8 bit 6 streams only folders above 64 KiB, so that smaller
        // ones are still decoded whole (and on threads) beside them.
        const bool sequential = (size & 1) != 0 || controls.sequential;
        if (sequential)
            archive.setSequential((size & 1) != 0 ? 0 : 65536);
        archive.setThreads(controls.threads);
        if (archive.open(input.hostStream(), {"password"}) == StatusOk) {
            std::vector<veskhost::EntryDetails> entries;
            (void)archive.entries(&entries);
            if (controls.spill) {
                gRefusedSizes = FolderSizes(entries);
                gHostAllocate = hostAllocate;
                slots.allocate = &RefuseFolderBuffers;
            }
            for (int32_t i = 0; i < archive.entryCount(); ++i) {
                veskhost::CheckingSink sink;
                (void)archive.extract(i, sink.hostStream());
            }
            if (sequential && archive.entryCount() > 1) {
                veskhost::CheckingSink sink;
                (void)archive.extract(0, sink.hostStream());
            }
            // Out-of-range requests are refused, not followed.
            veskhost::CheckingSink sink;
            (void)archive.extract(archive.entryCount(), sink.hostStream());
            (void)archive.extract(-1, sink.hostStream());
        }
        if (controls.share && archive.isOpen()) {
            veskhost::MemoryInputStream again(bytes.data(), bytes.size());
            veskhost::Archive second(LoadedPlugin(), host.context());
            second.setEntryDetails(controls.details);
            second.setThreads(controls.threads);
            second.setShareWith(&archive);
            if (second.open(again.hostStream(), {"password"}) == StatusOk) {
                if (controls.closeNamedFirst)
                    archive.close();
                for (int32_t i = second.entryCount() - 1; i >= 0; --i) {
                    veskhost::CheckingSink sink;
                    (void)second.extract(i, sink.hostStream());
                }
            }
        }
    }
    slots.allocate = hostAllocate;
    ListWithDetails(LoadedPlugin(), host.context(), &input);
    if (host.allocator().liveBlocks() != 0) {
        std::fprintf(stderr, "leak: %llu blocks still live after close\n",
                     static_cast<unsigned long long>(host.allocator().liveBlocks()));
        std::abort();
    }
    return 0;
}
