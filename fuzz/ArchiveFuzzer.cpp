// Feeds its input to the reader as an archive: open (with one password
// candidate), list every entry and extract every entry, through a host whose
// allocator refuses large requests and caps the total, and whose temporary
// streams refuse to grow past a limit. Whatever the bytes, the reader must
// return statuses, and every block it took must be back when it is closed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Archive.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    veskhost::Host host;
    host.allocator().setBudget(kBudget);
    host.tempStreams().setBehaviour(veskhost::TempStreamFactory::Behaviour::FailWrite, kSpillWriteLimit);
    veskhost::MemoryInputStream input(data, size);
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
    if (host.allocator().liveBlocks() != 0) {
        std::fprintf(stderr, "leak: %llu blocks still live after close\n",
                     static_cast<unsigned long long>(host.allocator().liveBlocks()));
        std::abort();
    }
    return 0;
}
