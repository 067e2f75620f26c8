// CryptoBench.cpp -- SHA-256, the 7zAES key derivation and AES-256-CBC
// decryption, each beside OpenSSL on the same bytes in the same run, plus the
// key derivation cost per folder with and without the handle's key cache.
//
// After the runs a table of ratios (our time / OpenSSL's time) is printed;
// below 1 means faster than OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "support/TimeReporter.h"
#include "archive/ArchiveDatabase.h"
#include "crypto/Aes.h"
#include "crypto/AesCoder.h"
#include "crypto/Sha256.h"
#include "interface/ArchiveHandle.h"
#include "support/BenchData.h"

using namespace veskrd;

namespace {

// Times the crypto routines against OpenSSL over shared input and collects the results for one
// closing table. Main registers each function under a name, runs them with a reporter that gathers
// the times, then asks that reporter for ratios between pairs of names. The SHA-256 and AES runs
// share one buffer built on first use, the derivation runs share a password and a generated salt,
// and setup such as message building stays outside the timed loops. The folder runs go through the
// real coder entry point, with a host allocator that can be told to refuse memory.
constexpr size_t kBufferSize = 1 << 20;
// As a power of two, 19 gives 524288 rounds per derived key.
constexpr uint32_t kCyclesPower = 19;
constexpr int kFolders = 200;

// The buffer is built on the first call and then shared, so a caller that wants to write to it
// must take a copy. Callers fetch it before their timed loop, which keeps generation out of the
// measurement.
const std::vector<uint8_t> &Data() {
    static const std::vector<uint8_t> data = benchdata::Random(kBufferSize, 7);
    return data;
}

// Widens each char to a little-endian 16-bit unit with a zero high byte. This is right only for
// ASCII input; the 12-character password becomes 24 bytes.
std::vector<uint8_t> Utf16(const char *s) {
    std::vector<uint8_t> v;
    for (; *s; ++s) {
        v.push_back(static_cast<uint8_t>(*s));
        v.push_back(0);
    }
    return v;
}

const std::vector<uint8_t> kPassword = Utf16("benchmark pw");  // 24 bytes

// The salt bytes follow a fixed formula, so every implementation hashes the same input: index 0
// gives 5, index 1 gives 0x36. saltSize must fit the salt array; the value-initialisation leaves
// the other fields zero.
AesCoderProperties KeyProperties(uint32_t saltSize) {
    AesCoderProperties p{};
    p.cyclesPower = kCyclesPower;
    p.saltSize = saltSize;
    for (uint32_t i = 0; i < saltSize; ++i)
        p.salt[i] = static_cast<uint8_t>(0x31 * i + 5);
    return p;
}

// Lays out all rounds back to back, each as salt, password and 8-byte counter. With no salt that
// is 32 bytes times 2^19, or 16 MiB; with 16 salt bytes it is 48 times 2^19, or 24 MiB.
std::vector<uint8_t> KeyMessage(const AesCoderProperties &p) {
    std::vector<uint8_t> m;
    for (uint64_t i = 0; i < (uint64_t{1} << p.cyclesPower); ++i) {
        m.insert(m.end(), p.salt, p.salt + p.saltSize);
        m.insert(m.end(), kPassword.begin(), kPassword.end());
        // The counter goes in lowest byte first, so round 258 appends 02 01 and six zero bytes.
        for (int b = 0; b < 8; ++b)
            m.push_back(static_cast<uint8_t>(i >> (8 * b)));
    }
    return m;
}

// ---- SHA-256 ----

void Sha256Ours(benchmark::State &state, Sha256Variant variant) {
    // The variant choice outlives this call, so it is set back to Automatic after the loop;
    // otherwise later benchmarks would run with the one forced here.
    if (!Sha256UseVariant(variant)) {
        state.SkipWithError("variant not available");
        return;
    }
    const auto &data = Data();
    uint8_t digest[32];
    for (auto _ : state) {
        Sha256Context ctx;
        Sha256Init(&ctx);
        Sha256Update(&ctx, data.data(), static_cast<uint32_t>(data.size()));
        Sha256Final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    (void)Sha256UseVariant(Sha256Variant::Automatic);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void Sha256OpenSsl(benchmark::State &state) {
    const auto &data = Data();
    uint8_t digest[32];
    for (auto _ : state) {
        SHA256(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// ---- Key derivation at 2^19 rounds ----

void KeyOurs(benchmark::State &state, uint32_t saltSize) {
    const AesCoderProperties p = KeyProperties(saltSize);
    uint8_t key[32];
    for (auto _ : state) {
        DeriveAesKeyFromPassword(kPassword.data(), static_cast<uint32_t>(kPassword.size()), &p, key);
        benchmark::DoNotOptimize(key);
    }
    // Multiplication binds tighter than the shift, so this is iterations times bytes per round,
    // times 2^19 rounds: the same byte count the whole-message run reports.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (saltSize + kPassword.size() + 8)
                                                 << kCyclesPower));
}

// OpenSSL over the whole message in memory, built before timing.
void KeyOpenSslWhole(benchmark::State &state, uint32_t saltSize) {
    const auto message = KeyMessage(KeyProperties(saltSize));
    uint8_t key[32];
    for (auto _ : state) {
        SHA256(message.data(), message.size(), key);
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// OpenSSL fed the same three pieces per round.
void KeyOpenSslPieces(benchmark::State &state, uint32_t saltSize) {
    const AesCoderProperties p = KeyProperties(saltSize);
    uint8_t key[32];
    for (auto _ : state) {
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        // Starts from zero in each iteration, since every pass derives the complete key again.
        uint8_t counter[8] = {};
        for (uint64_t i = 0; i < (uint64_t{1} << kCyclesPower); ++i) {
            SHA256_Update(&ctx, p.salt, p.saltSize);
            SHA256_Update(&ctx, kPassword.data(), kPassword.size());
            SHA256_Update(&ctx, counter, 8);
            // Adds one with carry across the little-endian bytes. The loop goes on only while a
            // byte wraps to zero: FF 00 becomes 00 01, while 05 00 stops after the first byte.
            for (int b = 0; b < 8 && ++counter[b] == 0; ++b) {
            }
        }
        SHA256_Final(key, &ctx);
        benchmark::DoNotOptimize(key);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (saltSize + kPassword.size() + 8)
                                                 << kCyclesPower));
}
#pragma GCC diagnostic pop

// ---- AES-256-CBC decryption ----

const uint8_t kAesKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kAesIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void AesDecodeOurs(benchmark::State &state, AesModeFn decode) {
    // Only the hardware decoder depends on CPU support, so the table version runs on any machine.
    if (decode == AesCbcDecodeHardware && !AesHardwareAvailable()) {
        state.SkipWithError("no AES instructions");
        return;
    }
    AesGenTables();
    // Decoding happens in place, so this works on a copy and leaves the shared data intact. Each
    // pass decrypts the previous pass's output.
    std::vector<uint8_t> buffer = Data();
    AesContext ctx;
    // The key schedule starts after the first four words, which hold the 16-byte chaining block
    // that AesCbcInit sets for each pass.
    AesSetKeyDecrypt(ctx.words + 4, kAesKey, 32);
    for (auto _ : state) {
        AesCbcInit(ctx.words, kAesIv);
        // The length is given in 16-byte blocks: 1 MiB makes 65536.
        decode(ctx.words, buffer.data(), static_cast<uint32_t>(buffer.size() / 16));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}

void AesDecodeOpenSsl(benchmark::State &state) {
    std::vector<uint8_t> buffer = Data();
    // EVP_DecryptUpdate may need room for one block more than its input, hence the extra 16 bytes.
    std::vector<uint8_t> out(buffer.size() + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, kAesKey, kAesIv);
        // The input is random rather than properly padded ciphertext. With padding off, the update
        // call also emits the last block instead of holding it back, so no final call is needed.
        EVP_CIPHER_CTX_set_padding(c, 0);
        int n = 0;
        EVP_DecryptUpdate(c, out.data(), &n, buffer.data(), static_cast<int>(buffer.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}

// ---- 200 encrypted folders with one salt, through DecodeAesCoder ----

struct MallocHost {
    // The allocator keeps a pointer to this object, so it must stay at its address while the
    // context is in use; a copy would still consult the original's refuse flag.
    HostContext context{};
    bool refuse = false;
    MallocHost() {
        context.allocator.hostWord = this;
        context.allocator.allocate = [](HostAllocator *a, uint32_t size) -> void * {
            if (static_cast<MallocHost *>(a->hostWord)->refuse || size >= 0x80000000u)
                return nullptr;
            // A zero-size request becomes one byte, because malloc(0) may return null and that
            // would look like a failure.
            return malloc(size ? size : 1);
        };
        context.allocator.release = [](HostAllocator *, void *p) { free(p); };
    }
};

void FoldersPerFolder(benchmark::State &state, bool cache) {
    MallocHost host;
    host.refuse = !cache;  // a refused cache means a derivation per folder
    std::vector<uint8_t> password = kPassword;
    ByteBuffer candidate{static_cast<uint32_t>(password.size()), password.data()};
    ByteBuffer *candidates[1] = {&candidate};

    std::vector<uint8_t> props = {static_cast<uint8_t>(0xC0 | kCyclesPower), 0xFF};
    for (int i = 0; i < 32; ++i)
        props.push_back(static_cast<uint8_t>(i * 7));
    Coder coder{};
    coder.methodId = kMethodAes;
    coder.properties.length = static_cast<uint32_t>(props.size());
    coder.properties.data = props.data();
    std::vector<uint8_t> folder(4096);

    for (auto _ : state) {
        ArchiveHandle handle{};
        handle.hostContext = &host.context;
        handle.passwords.items = candidates;
        handle.passwords.count = 1;
        for (int f = 0; f < kFolders; ++f) {
            if (DecodeAesCoder(MakeDecodeContext(&handle), &coder, static_cast<uint32_t>(folder.size()),
                               folder.data()) != AesResult::Ok)
                state.SkipWithError("decode failed");
        }
        FreeAesKeyCache(handle.hostContext, &handle.keyCache);
    }
    state.counters["time_per_folder"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFolders,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("sha256/ours", Sha256Ours, Sha256Variant::Automatic);
    benchmark::RegisterBenchmark("sha256/ours_portable", Sha256Ours, Sha256Variant::Portable);
    benchmark::RegisterBenchmark("sha256/openssl", Sha256OpenSsl);
    for (uint32_t salt : {0u, 16u}) {
        const std::string s = "/salt" + std::to_string(salt);
        benchmark::RegisterBenchmark(("derive_p19/ours" + s).c_str(), KeyOurs, salt)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("derive_p19/openssl_whole" + s).c_str(), KeyOpenSslWhole, salt)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("derive_p19/openssl_pieces" + s).c_str(), KeyOpenSslPieces, salt)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("aes256cbc_decrypt/ours", AesDecodeOurs, AesCbcDecodeHardware);
    benchmark::RegisterBenchmark("aes256cbc_decrypt/ours_table", AesDecodeOurs, AesCbcDecode);
    benchmark::RegisterBenchmark("aes256cbc_decrypt/openssl", AesDecodeOpenSsl);
    // The iteration counts are fixed because a pass is long: without the cache, a single one
    // performs 200 full derivations.
    benchmark::RegisterBenchmark("folders200_p19/with_cache", FoldersPerFolder, true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("folders200_p19/without_cache", FoldersPerFolder, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);

    benchmark::Initialize(&argc, argv);
    benchdata::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // This must come after the run, since the reporter has no times before it. The names repeat
    // the registered ones, so renaming a benchmark means changing its pairs here too.
    reporter.PrintRatios({
        {"sha256/ours", "sha256/openssl"},
        {"sha256/ours_portable", "sha256/openssl"},
        {"derive_p19/ours/salt0", "derive_p19/openssl_whole/salt0"},
        {"derive_p19/ours/salt0", "derive_p19/openssl_pieces/salt0"},
        {"derive_p19/ours/salt16", "derive_p19/openssl_whole/salt16"},
        {"derive_p19/ours/salt16", "derive_p19/openssl_pieces/salt16"},
        {"aes256cbc_decrypt/ours", "aes256cbc_decrypt/openssl"},
        {"aes256cbc_decrypt/ours_table", "aes256cbc_decrypt/openssl"},
        {"folders200_p19/with_cache", "folders200_p19/without_cache"},
    });
    benchmark::Shutdown();
    return 0;
}
