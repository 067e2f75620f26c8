// StreamDecode.h -- one compressed stream through one of our stream coders,
// the way the stream-coder benchmarks time it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchData.h"
#include "decode/StreamCoder.h"

namespace benchdata {

inline void CheckOrAbort(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "%s failed\n", what);
        abort();
    }
}

// A host whose allocator is malloc, refusing 2 GiB and more as hosts do.
inline HostContext MallocHost() {
    HostContext host{};
    host.allocator.allocate = [](HostAllocator *, uint32_t n) -> void * {
        return n >= 0x80000000u ? nullptr : malloc(n == 0 ? 1 : n);
    };
    host.allocator.release = [](HostAllocator *, void *p) { free(p); };
    return host;
}

using CoderFactory = veskrd::CoderResult (*)(const veskrd::CoderSetup &, veskrd::StreamCoder **);

// Decodes st with a fresh coder from Create into out (st.plainSize bytes):
// linear output with the whole input in one call, or with pieces set, input
// in pieceSize pieces and output into piece (pieceSize bytes) each call,
// copied on to out as a spill write would. Aborts on any failure.
template <CoderFactory Create>
void DecodeStream(HostContext *host, const Stream &st, uint8_t *out, bool pieces, uint8_t *piece, size_t pieceSize) {
    veskrd::CoderSetup setup{host, nullptr, 0, st.plainSize, !pieces};
    veskrd::StreamCoder *coder = nullptr;
    CheckOrAbort(Create(setup, &coder) == veskrd::CoderResult::Ok, "create");
    veskrd::CoderResult r;
    if (!pieces) {
        veskrd::CoderIo io{st.packed.data(), st.packed.size(), 0, true, out, st.plainSize, 0};
        r = veskrd::RunCoder(coder, &io);
        CheckOrAbort(io.outputPos == st.plainSize, "output size");
    } else {
        size_t in = 0, produced = 0;
        do {
            const size_t k = std::min(pieceSize, st.packed.size() - in);
            veskrd::CoderIo io{st.packed.data() + in, k, 0, in + k == st.packed.size(), piece, pieceSize, 0};
            r = veskrd::RunCoder(coder, &io);
            in += io.inputPos;
            memcpy(out + produced, piece, io.outputPos);  // stands in for the spill write
            produced += io.outputPos;
        } while (r == veskrd::CoderResult::Ok);
        CheckOrAbort(produced == st.plainSize, "output size");
    }
    CheckOrAbort(r == veskrd::CoderResult::StreamEnd, "decode");
    veskrd::DestroyCoder(coder);
}

// Runs once (which decodes every stream of a set into out), checks that out
// then holds plain, and times once for each iteration of state, counting
// out's bytes as processed.
template <typename Once>
void TimeDecodes(benchmark::State &state, Once once, const std::vector<uint8_t> &out,
                 const std::vector<uint8_t> &plain) {
    once();
    CheckOrAbort(out.size() == plain.size() && memcmp(out.data(), plain.data(), out.size()) == 0, "output check");
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

}  // namespace benchdata
