// ExtractBench.cpp -- whole-archive extraction through the reader's table.
//
// extract_all/<data>: open an archive held in memory, extract every entry
// into a checking sink, close; MB/s of entry bytes. The archives hold 16 MiB
// of real text (an LZMA folder) and 16 MiB of real x86-64 code (an LZMA+BCJ
// folder), 16 files of 1 MiB each. Beside each, liblzma decodes the same
// packed stream (raw LZMA1, with its x86 filter for the code) and zlib
// computes one CRC-32 over the result: the decoding work without the
// reader's bookkeeping, two CRC passes (folder and file) and the copy to
// the sink.
//
// folders200_p19/<salts>: an archive of 200 files of 4 KiB, each in its own
// 7zAES+LZMA folder with the same password and 2^19 key-derivation rounds.
// With one salt for all folders the handle's key cache derives the key once;
// with a different salt per folder every folder pays the derivation, which
// is what every folder cost before the cache. The counter "per_file" is the
// time per extracted file.
//
// A table of ratios follows the runs.
#define VESKRD_HAVE_ORACLES 1
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "support/TimeReporter.h"
#include "ArchiveBuilder.h"
#include "Bcj2Encoder.h"
#include "HeaderBytes.h"
#include "Host.h"
#include "Streams.h"
#include "support/BenchData.h"

extern "C" ReaderInterface *veskGetContainerReaderInterfaceEx(ReaderInterface *table);

namespace {

using vesktest::Bytes;

constexpr size_t kFileSize = 1 << 20;
constexpr int kFiles = 16;
constexpr int kEncryptedFiles = 200;
constexpr uint32_t kCyclesPower = 19;
const char *const kPassword = "benchmark pw";

const ReaderInterface &Table() {
    static ReaderInterface table = [] {
        ReaderInterface t{};
        veskGetContainerReaderInterfaceEx(&t);
        return t;
    }();
    return table;
}

struct BenchArchive {
    Bytes bytes;
    uint64_t entryBytes = 0;
    int entries = 0;
    // For the liblzma reference: the packed stream and how it was made.
    Bytes packed;
    bool x86 = false;
};

BenchArchive PlainArchive(bool code) {
    Bytes data = code ? benchdata::X86Code(kFileSize * kFiles) : benchdata::Text(kFileSize * kFiles);
    data.resize(kFileSize * kFiles);
    vesktest::LzmaOptions lzma;
    lzma.dictionarySize = 1 << 24;
    vesktest::ArchiveBuilder b;
    std::vector<vesktest::File> files;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        files.push_back(vesktest::File::Regular(
            name, Bytes(data.begin() + i * kFileSize, data.begin() + (i + 1) * kFileSize)));
    }
    b.AddSolid(code ? vesktest::Folder::LzmaBcj(lzma) : vesktest::Folder::Lzma(lzma), files);
    BenchArchive a;
    a.bytes = b.Build();
    a.entryBytes = data.size();
    a.entries = kFiles;
    const vesktest::Layout &l = b.layout();
    a.packed.assign(a.bytes.begin() + l.packStreamOffsets[0],
                    a.bytes.begin() + l.packStreamOffsets[0] + l.packStreamSizes[0]);
    a.x86 = code;
    return a;
}

// The 7zAES key: SHA-256 over 2^p copies of salt, password, counter.
Bytes DeriveKey(const Bytes &salt, const Bytes &password) {
    Bytes message;
    message.reserve((salt.size() + password.size() + 8) << kCyclesPower);
    for (uint64_t i = 0; i < (uint64_t{1} << kCyclesPower); ++i) {
        message.insert(message.end(), salt.begin(), salt.end());
        message.insert(message.end(), password.begin(), password.end());
        for (int k = 0; k < 8; ++k) message.push_back(uint8_t(i >> (8 * k)));
    }
    Bytes key(32);
    SHA256(message.data(), message.size(), key.data());
    return key;
}

Bytes AesCbcEncrypt(const Bytes &plain, const Bytes &key, const Bytes &iv) {
    Bytes padded = plain;
    padded.resize((plain.size() + 15) / 16 * 16, 0);
    Bytes out(padded.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n1, padded.data(), int(padded.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) != 1)
        abort();
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n1 + n2));
    return out;
}

// 200 folders of 7zAES+LZMA, written here rather than by the test builder,
// which would derive the key afresh for every folder.
BenchArchive EncryptedArchive(bool saltPerFolder) {
    using namespace vesktest::hdr;
    Bytes text = benchdata::Text(size_t(kEncryptedFiles) * 4096);
    Bytes password = Utf16Le(Utf8ToUtf16(kPassword), false);
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::map<int, Bytes> keys;  // by salt number
    std::vector<Bytes> packed, props, plain, lzma;
    for (int i = 0; i < kEncryptedFiles; ++i) {
        plain.emplace_back(text.begin() + i * 4096, text.begin() + (i + 1) * 4096);
        lzma.push_back(vesktest::LzmaEncodeRaw(plain.back(), {}));
        int saltNumber = saltPerFolder ? i : 0;
        Bytes salt = {0x5A, 0x17, 0xC3, uint8_t(saltNumber), uint8_t(saltNumber >> 8)};
        auto found = keys.find(saltNumber);
        if (found == keys.end()) found = keys.emplace(saltNumber, DeriveKey(salt, password)).first;
        packed.push_back(AesCbcEncrypt(lzma.back(), found->second, iv));
        vesktest::Coder aes;
        aes.kind = vesktest::Coder::Kind::Aes;
        aes.aes.cyclesPower = kCyclesPower;
        aes.aes.salt = salt;
        aes.aes.iv = iv;
        props.push_back(aes.Properties());
    }
    Bytes lzmaProps = vesktest::Coder::Lzma().Properties();
    Bytes h{kHeader, kMainStreamsInfo, kPackInfo};
    AppendNumber(h, 0);
    AppendNumber(h, kEncryptedFiles);
    h.push_back(kSize);
    for (const Bytes &p : packed) AppendNumber(h, p.size());
    h.push_back(kEnd);
    h.push_back(kUnPackInfo);
    h.push_back(kFolder);
    AppendNumber(h, kEncryptedFiles);
    h.push_back(0);
    for (int i = 0; i < kEncryptedFiles; ++i) {
        AppendNumber(h, 2);
        for (const auto &[method, p] : {std::pair{kMethodAes, &props[i]}, std::pair{kMethodLzma, &lzmaProps}}) {
            Bytes id = MethodIdBytes(method);
            h.push_back(uint8_t(id.size() | 0x20));
            h.insert(h.end(), id.begin(), id.end());
            AppendNumber(h, p->size());
            h.insert(h.end(), p->begin(), p->end());
        }
        AppendNumber(h, 1);  // bind pair: coder 1 reads coder 0's output
        AppendNumber(h, 0);
    }
    h.push_back(kCodersUnPackSize);
    for (int i = 0; i < kEncryptedFiles; ++i) {
        AppendNumber(h, lzma[i].size());
        AppendNumber(h, plain[i].size());
    }
    h.push_back(kCRC);
    h.push_back(1);
    for (const Bytes &p : plain) AppendLe32(h, Crc32(p));
    h.push_back(kEnd);
    h.push_back(kSubStreamsInfo);
    h.push_back(kEnd);
    h.push_back(kEnd);
    h.push_back(kFilesInfo);
    AppendNumber(h, kEncryptedFiles);
    std::vector<std::string> names;
    for (int i = 0; i < kEncryptedFiles; ++i)
        names.push_back("file" + std::to_string(i));
    const Bytes nameRecord = vesktest::hand::NameRecord(names);
    h.insert(h.end(), nameRecord.begin(), nameRecord.end());
    h.push_back(kEnd);
    h.push_back(kEnd);
    Bytes data;
    for (const Bytes &p : packed) data.insert(data.end(), p.begin(), p.end());
    BenchArchive a;
    a.bytes = vesktest::WrapHeader(data, h);
    a.entries = kEncryptedFiles;
    a.entryBytes = uint64_t(kEncryptedFiles) * 4096;
    return a;
}

// One pass: open, extract every entry, close. Returns "" or what failed.
std::string ExtractAll(veskhost::Host &host, const BenchArchive &a, const std::vector<OpenOption *> &options) {
    const ReaderInterface &t = Table();
    veskhost::MemoryInputStream input(a.bytes.data(), a.bytes.size());
    veskhost::CheckingSink sink;
    OpenOptionList list{int32_t(options.size()), const_cast<OpenOption **>(options.data())};
    int32_t status = 0;
    ArchiveHandle *handle =
        t.openArchive(input.hostStream(), host.context(), 0, nullptr, options.empty() ? nullptr : &list, &status);
    if (handle == nullptr) return "open gave status " + std::to_string(status);
    ArchiveInfo info{};
    std::string failure;
    if (t.getArchiveInfo(handle, &info, nullptr) != StatusOk || info.entryCount != a.entries)
        failure = "wrong entry count";
    for (int32_t i = 0; failure.empty() && i < info.entryCount; ++i)
        if (int32_t r = t.extractEntry(handle, i, sink.hostStream(), nullptr, nullptr, nullptr); r != StatusOk)
            failure = "entry " + std::to_string(i) + " gave status " + std::to_string(r);
    t.closeArchive(handle);
    if (failure.empty() && sink.byteCount() != a.entryBytes) failure = "wrong byte count";
    return failure;
}

const BenchArchive &Archive(int which) {
    static std::map<int, BenchArchive> archives;
    auto it = archives.find(which);
    if (it != archives.end()) return it->second;
    BenchArchive a = which == 0 ? PlainArchive(false)
                     : which == 1 ? PlainArchive(true)
                     : EncryptedArchive(which == 3);
    return archives.emplace(which, std::move(a)).first->second;
}

void ExtractOurs(benchmark::State &state, int which) {
    const BenchArchive &a = Archive(which);
    veskhost::Host host;
    OpenOption password{2, kPassword};
    std::vector<OpenOption *> options;
    if (which >= 2) options.push_back(&password);
    for (auto _ : state)
        if (std::string failure = ExtractAll(host, a, options); !failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
    state.SetBytesProcessed(int64_t(state.iterations() * a.entryBytes));
    if (which >= 2)
        state.counters["per_file"] = benchmark::Counter(double(state.iterations()) * a.entries,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ExtractLiblzma(benchmark::State &state, int which) {
    const BenchArchive &a = Archive(which);
    Bytes out(a.entryBytes);
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1 << 24;
    opt.ext_flags = 0;
    opt.ext_size_low = uint32_t(a.entryBytes);
    opt.ext_size_high = uint32_t(uint64_t(a.entryBytes) >> 32);
    for (auto _ : state) {
        lzma_filter lzmaOnly[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_filter withX86[3] = {{LZMA_FILTER_X86, nullptr},
                                  {LZMA_FILTER_LZMA1EXT, &opt},
                                  {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream strm = LZMA_STREAM_INIT;
        if (lzma_raw_decoder(&strm, a.x86 ? withX86 : lzmaOnly) != LZMA_OK) abort();
        strm.next_in = a.packed.data();
        strm.avail_in = a.packed.size();
        strm.next_out = out.data();
        strm.avail_out = out.size();
        lzma_ret r = lzma_code(&strm, LZMA_FINISH);
        if ((r != LZMA_STREAM_END && r != LZMA_OK) || strm.total_out != a.entryBytes) abort();
        lzma_end(&strm);
        benchmark::DoNotOptimize(crc32_z(0, out.data(), out.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * a.entryBytes));
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("extract_all/text/ours", ExtractOurs, 0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("extract_all/text/liblzma", ExtractLiblzma, 0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("extract_all/x86/ours", ExtractOurs, 1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("extract_all/x86/liblzma", ExtractLiblzma, 1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("folders200_p19/one_salt", ExtractOurs, 2)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("folders200_p19/salt_per_folder", ExtractOurs, 3)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);

    benchmark::Initialize(&argc, argv);
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    reporter.PrintRatios({
        {"extract_all/text/ours", "extract_all/text/liblzma"},
        {"extract_all/x86/ours", "extract_all/x86/liblzma"},
        {"folders200_p19/one_salt", "folders200_p19/salt_per_folder"},
    });
    benchmark::Shutdown();
    return 0;
}
