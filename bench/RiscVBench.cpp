// RiscVBench.cpp -- the RISC-V branch converter's speed in GB/s (Debian's
// liblzma has no RISC-V filter to compare with).
//
// Input: 32 MiB shaped like RISC-V code: 16-bit compressed instructions
// (about 40%), other 32-bit instructions, JAL ra (3%), AUIPC + JALR pairs
// (3%) and lone AUIPC words (2%), so the converter meets a candidate about
// every 20 bytes. Timed:
//   ours           the converter in place over the whole buffer, one call
//                  (the buffer is refreshed outside the timing)
//   ours-portable  the same without the vector search
//   ours-coder     the filter coder in memory mode, the input in 64 KiB pieces
//   memcpy         the same 64 KiB pieces copied alone
// The summary prints GB/s from the medians of the interleaved runs.
//
//   cmake --preset release && cmake --build --preset release -j6 --target bench_RiscVBench
//   build/release/bench/bench_RiscVBench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode/BranchConverters.h"
#include "decode/FilterCoder.h"
#include "decode/MethodRegistry.h"
#include "support/TimeReporter.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kSize = 32u << 20;
constexpr size_t kPiece = 64u << 10;

const Bytes &Code() {
    static const Bytes code = [] {
        std::mt19937 rng(11);
        Bytes b;
        b.reserve(kSize + 8);
        auto word = [&](uint32_t w) {
            for (int k = 0; k < 4; ++k)
                b.push_back(static_cast<uint8_t>(w >> (8 * k)));
        };
        static const uint32_t kOpcodes[] = {0x13, 0x93, 0x03, 0x83, 0x23, 0xA3, 0x33, 0xB3, 0x63, 0xE3, 0x1B, 0x3B};
        while (b.size() < kSize) {
            const uint32_t r = rng(), pick = rng() % 100, reg = 1 + rng() % 31;
            if (pick < 40) {
                const uint16_t h = static_cast<uint16_t>((r & 0xFFFC) | (rng() % 3));  // low bits 00, 01 or 10
                b.push_back(static_cast<uint8_t>(h));
                b.push_back(static_cast<uint8_t>(h >> 8));
            } else if (pick < 43) {
                word(0xEF | (r & 0xFFFFF000u) | 0x80u);  // jal ra
            } else if (pick < 46) {
                word(0x17 | reg << 7 | (r & 0xFFFFF000u));  // auipc + jalr
                word(0x67 | reg << 15 | 0x80u | (rng() & 0xFFF00000u));
            } else if (pick < 48) {
                word(0x17 | reg << 7 | (r & 0xFFFFF000u));
            } else {
                word(kOpcodes[r % 12] | (rng() & 0xFFFFFF00u));
            }
        }
        b.resize(kSize);
        return b;
    }();
    return code;
}

void *Allocate(HostAllocator *, uint32_t n) { return std::malloc(n == 0 ? 1 : n); }
void Release(HostAllocator *, void *p) { std::free(p); }

Bytes Expected() {
    Bytes b = Code();
    veskrd::ConvertRiscVBranchesPortable(b.data(), b.size(), 0);
    return b;
}

void BM_Convert(benchmark::State &st, bool portable) {
    Bytes work = Code();
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(work.data(), Code().data(), work.size());
        st.ResumeTiming();
        benchmark::DoNotOptimize((portable ? veskrd::ConvertRiscVBranchesPortable : veskrd::ConvertRiscVBranches)(
            work.data(), work.size(), 0));
        benchmark::ClobberMemory();
    }
    if (work != Expected())
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Coder(benchmark::State &st) {
    Bytes out(kSize);
    HostContext host{};
    host.allocator.allocate = Allocate;
    host.allocator.release = Release;
    for (auto _ : st) {
        veskrd::CoderSetup setup{&host, nullptr, 0, kSize, true};
        veskrd::StreamCoder *coder = nullptr;
        if (veskrd::CreateFilterCoder(veskrd::kMethodRiscV, setup, &coder) != veskrd::CoderResult::Ok) {
            st.SkipWithError("create");
            break;
        }
        veskrd::CoderIo io{Code().data(), 0, 0, false, out.data(), out.size(), 0};
        veskrd::CoderResult r = veskrd::CoderResult::Ok;
        while (r == veskrd::CoderResult::Ok) {
            if (io.inputPos == io.inputSize) {
                io.inputSize = std::min(kSize, io.inputSize + kPiece);
                io.inputEnd = io.inputSize == kSize;
            }
            r = veskrd::RunCoder(coder, &io);
        }
        veskrd::DestroyCoder(coder);
        benchmark::ClobberMemory();
    }
    if (out != Expected())
        st.SkipWithError("wrong output");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

void BM_Memcpy(benchmark::State &st) {
    Bytes out(kSize);
    for (auto _ : st) {
        for (size_t pos = 0; pos < kSize; pos += kPiece)
            std::memcpy(out.data() + pos, Code().data() + pos, std::min(kPiece, kSize - pos));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kSize));
}

}  // namespace

int main(int argc, char **argv) {
    benchdata::InitializeInterleaved(&argc, &argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Code();
    auto add = [](const char *name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2)
            ->Repetitions(7)
            ->UseRealTime();
    };
    add("RiscV/ours", [](benchmark::State &st) { BM_Convert(st, false); });
    add("RiscV/ours-portable", [](benchmark::State &st) { BM_Convert(st, true); });
    add("RiscV/ours-coder", [](benchmark::State &st) { BM_Coder(st); });
    add("RiscV/memcpy", [](benchmark::State &st) { BM_Memcpy(st); });
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nRISC-V converter, 32 MiB per run, GB/s from the medians\n");
    for (const char *name : {"RiscV/ours", "RiscV/ours-portable", "RiscV/ours-coder", "RiscV/memcpy"}) {
        const double t = reporter.Median(name);
        if (t > 0)
            std::printf("%-22s %6.2f\n", name, static_cast<double>(kSize) / t / 1e9);
    }
    return 0;
}
