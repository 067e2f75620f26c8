// FolderPipelineTest.cpp -- the folder pipeline on hand-made Folder records:
// the graph check, each coder's size rules, chains that hand one coder's
// output to the next (also the shapes where a careless decoder would deliver
// bytes no coder wrote), BCJ2 folders in memory and spill mode, packed
// streams read from an input in pieces.
//
// Expected bytes come from the oracles: liblzma encodes LZMA and x86-filtered
// data, OpenSSL encrypts, and the test BCJ2 encoder splits x86 code.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestBytes.h"
#include "ArchiveBuilder.h"
#include "Bcj2Encoder.h"
#include "Host.h"
#include "Streams.h"
#include "X86Samples.h"
#include "archive/ArchiveDatabase.h"
#include "crypto/AesCoder.h"
#include "decode/FolderPipeline.h"
#include "decode/MethodRegistry.h"
#include "decode/X86Converter.h"
#include "interface/ArchiveHandle.h"

namespace {

using vesktest::RandomBytes;

using vesktest::Bytes;

constexpr uint64_t kCopy = veskrd::kMethodCopy;
constexpr uint64_t kLzma = veskrd::kMethodLzma;
constexpr uint64_t kBcj = veskrd::kMethodBcj;
constexpr uint64_t kBcj2 = veskrd::kMethodBcj2;
constexpr uint64_t kAes = veskrd::kMethodAes;

// The default for both AesProps and Decoder, so data encrypted with AesWith(kPassword) decrypts
// without a test naming the password again. A test that wants the wrong key passes another string
// to Decoder.
const std::string kPassword = "folder pw";

// Text-like bytes that LZMA compresses well but not trivially.
Bytes Text(size_t n, uint32_t seed) {
    // Eight words, matching the gen() % 8 below; adding a word means changing both. The fixed seed
    // makes the sequence the same on every run, so a test can call this twice with the same
    // arguments and compare the results.
    static const char *words[] = {"folder ", "coder ", "stream ", "packed ", "output ", "bind ", "pair\n", "size "};
    std::mt19937 gen(seed);
    Bytes v;
    while (v.size() < n) {
        const char *w = words[gen() % 8];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    // The loop stops after the word that reaches or passes n, so the last word is cut to give
    // exactly n bytes. For n = 10, "folder " followed by "coder " makes 13 bytes, of which the
    // first 10 stay.
    v.resize(n);
    return v;
}

// Code for the x86 filter and BCJ2 tests. These tests need bytes the filter really changes, so a
// machine without enough executables gets made-up data in place of a skipped test.
Bytes X86(size_t n) {
    Bytes code = vesktest::MachineX86Code(n);
    if (code.size() < n) {
        // No executables found: random bytes with plenty of E8/E9 still exercise the converter.
        code = RandomBytes(n, 99);
        // The step of 37 is odd, so i alternates between even and odd and both opcodes appear: E9
        // at 0, E8 at 37, E9 at 74. The bound i + 5 < n leaves room for the four operand bytes
        // after each opcode; without them the last one could not be converted.
        for (size_t i = 0; i + 5 < n; i += 37) code[i] = (i & 1) ? 0xE8 : 0xE9;
    }
    return code;
}

vesktest::AesOptions AesWith(const std::string &password) {
    vesktest::AesOptions o;
    o.password = password;
    return o;
}

// Takes the property bytes from the archive builder's own coder, so they follow the options handed
// to LzmaEncodeRaw. A test that encodes with special options must pass the same ones here, or the
// decoder reads the stream with the wrong parameters.
Bytes LzmaProps(const vesktest::LzmaOptions &o = {}) {
    vesktest::Coder c;
    c.kind = vesktest::Coder::Kind::Lzma;
    c.lzma = o;
    return c.Properties();
}

// The properties tell the decoder how to derive the key, but do not hold the password. The same
// options have to go to AesEncrypt, and the password reaches the decoder separately through its
// context.
Bytes AesProps(const vesktest::AesOptions &o = AesWith(kPassword)) {
    vesktest::Coder c;
    c.kind = vesktest::Coder::Kind::Aes;
    c.aes = o;
    return c.Properties();
}

// Widens each byte to a little-endian 16-bit unit, without a terminator: "pw" becomes 70 00 77 00.
// This is right for ASCII; a multi-byte UTF-8 character would come out as several units instead of
// one.
Bytes Utf16(const std::string &s) {
    Bytes v;
    for (unsigned char c : s) {
        v.push_back(c);
        v.push_back(0);
    }
    return v;
}

// A Folder record with storage for its arrays.
struct FolderRecord {
    // What a test states about one coder. Stream counts default to one in and one out, which suits
    // every method here but BCJ2; the shape tests set other counts to build graphs that must be
    // refused.
    struct CoderSpec {
        uint64_t method;
        Bytes properties;
        uint32_t inStreams = 1, outStreams = 1;
    };
    std::vector<CoderSpec> coderList;
    std::vector<veskrd::Coder> coders;
    std::vector<veskrd::BindPair> pairs;
    std::vector<uint32_t> packedStreams;
    std::vector<uint64_t> unpackSizes;
    // Points into the vectors above, so it is valid only after get() and until one of them
    // changes. Copying the record copies these pointers too, and they then still refer to the old
    // record's storage; call get() on the copy before using it.
    veskrd::Folder folder{};

    // Builds the folder anew from the lists at each call, so a test may edit coderList, pairs or
    // unpackSizes between runs and the next run sees the change. The result borrows from this
    // record, which must outlive the decode.
    const veskrd::Folder *get() {
        coders.clear();
        for (CoderSpec &s : coderList) {
            veskrd::Coder c{};
            c.inStreamCount = s.inStreams;
            c.outStreamCount = s.outStreams;
            c.methodId = s.method;
            c.properties.length = static_cast<uint32_t>(s.properties.size());
            c.properties.data = s.properties.empty() ? nullptr : s.properties.data();
            coders.push_back(c);
        }
        folder.coderCount = static_cast<uint32_t>(coders.size());
        folder.coders = coders.empty() ? nullptr : coders.data();
        folder.bindPairCount = static_cast<uint32_t>(pairs.size());
        folder.bindPairs = pairs.empty() ? nullptr : pairs.data();
        folder.packedStreamCount = static_cast<uint32_t>(packedStreams.size());
        folder.packedStreams = packedStreams.empty() ? nullptr : packedStreams.data();
        // The folder record carries no count for this array: a reader expects one size per output
        // stream, in stream order across the coders. A test that adds an output must add a size as
        // well, as the case of LZMA with two outputs does with {1, 1}.
        folder.unpackSizes = unpackSizes.empty() ? nullptr : unpackSizes.data();
        return &folder;
    }
};

// Coders in a chain: coder i reads coder i-1's output; packed stream 0 feeds coder 0.
FolderRecord Chain(std::vector<FolderRecord::CoderSpec> coderList, std::vector<uint64_t> unpackSizes) {
    FolderRecord r;
    r.coderList = std::move(coderList);
    // Each coder here has one input and one output, so stream numbers equal coder numbers. Three
    // coders give the pairs {1, 0} and {2, 1}, which leaves output 2 unbound as the folder's
    // output. The size is read from r.coderList because the parameter has been moved from.
    for (uint32_t i = 1; i < r.coderList.size(); ++i) r.pairs.push_back({i, i - 1});
    r.packedStreams = {0};
    r.unpackSizes = std::move(unpackSizes);
    return r;
}

// The four-coder BCJ2 folder: coders 0, 1, 2 give the jump, call and main streams.
FolderRecord Bcj2Folder(FolderRecord::CoderSpec jump, FolderRecord::CoderSpec call, FolderRecord::CoderSpec main,
                        std::vector<uint64_t> unpackSizes) {
    FolderRecord r;
    r.coderList = {jump, call, main, {kBcj2, {}, 4, 1}};
    // A pair is {input, output}. Coders 0 to 2 own inputs 0 to 2, so BCJ2's four inputs are 3
    // (main), 4 (call), 5 (jump) and 6 (range coder). Input 5 reads output 0, the jump coder, and
    // so on; input 6 is left without a pair.
    r.pairs = {{5, 0}, {4, 1}, {3, 2}};
    // Packed stream i feeds the input named at place i: main goes to input 2, the range-coded
    // bytes straight to BCJ2's input 6, call to input 1 and jump to input 0. Tests must pass their
    // packed streams in this order: main, range, call, jump.
    r.packedStreams = {2, 6, 1, 0};
    r.unpackSizes = std::move(unpackSizes);
    return r;
}

// Folder functions return a FolderResult; the tests compare the status it maps to, since that is
// where a password error and a data error part ways.
int32_t Status(veskrd::FolderResult r) { return veskrd::FolderStatus(r); }

// A decode context on a counting host, with one password.
struct Decoder {
    // Declared first and so destroyed last: the key cache is given back to this host in the
    // destructor body, and the context keeps a pointer obtained from it.
    veskhost::Host host;
    veskrd::AesKeyCache *keyCache = nullptr;
    Bytes passwordBytes;
    veskrd::DecodeContext context{};

    // The context stores the addresses of passwordBytes and keyCache, both members of this object.
    // A Decoder must therefore stay where it was built; a copy would still point into the first
    // one.
    explicit Decoder(const std::string &password = kPassword) : passwordBytes(Utf16(password)) {
        context.host = host.context();
        context.password = passwordBytes.data();
        context.passwordLength = static_cast<uint32_t>(passwordBytes.size());
        context.keyCache = &keyCache;
    }
    ~Decoder() { veskrd::FreeAesKeyCache(host.context(), &keyCache); }

    // What a run leaves behind. The output is filled in after a failure too, so a test can check
    // which bytes were written before the run stopped.
    struct Result {
        int32_t status;
        Bytes output;
    };

    // Blocks still held once the cache of derived keys (which outlives a run
    // on purpose) is given back.
    uint64_t Live() {
        // Frees the cache before counting, because a key kept there would look like a leaked
        // block. A further run on the same Decoder starts without the cached key and derives it
        // again.
        veskrd::FreeAesKeyCache(host.context(), &keyCache);
        return host.allocator().liveBlocks();
    }

    // A run whose packed streams are read from an input stream in pieces
    // (after a prefix of junk, as packed data sits inside an archive). Memory
    // mode unless spill is given.
    Result FromStream(FolderRecord &record, const std::vector<Bytes> &streams, uint64_t outputSize,
                      veskhost::MemorySink *spill = nullptr, uint64_t *reads = nullptr) {
        // The packed data starts at offset 777, not 0, so a reader that forgets the start position
        // picks up 0x5A bytes and the comparison fails. The same 777 goes into the source below;
        // the two have to agree.
        Bytes file(777, 0x5A);
        std::vector<uint64_t> packSizes;
        for (const Bytes &b : streams) {
            file.insert(file.end(), b.begin(), b.end());
            packSizes.push_back(b.size());
        }
        veskhost::MemoryInputStream input(file);
        input.record(true);
        // With the memory pointer null, the pipeline takes the packed bytes from the stream. Run
        // and Spill do the opposite: they give the pointer and leave the stream null.
        veskrd::PackedSource source = {packSizes.data(), nullptr, input.hostStream(), 777};
        Result r;
        if (spill == nullptr) {
            // The 0xCC fill makes bytes the decoder never wrote stand out against the expected
            // output, where a zero fill could pass unnoticed.
            r.output.assign(outputSize, 0xCC);
            r.status = Status(veskrd::DecodeFolderIntoMemory(context, record.get(), source, r.output.data(),
                                                             outputSize));
        } else {
            context.spillStream = spill->hostStream();
            std::unique_ptr<uint8_t[]> transfer(new uint8_t[veskrd::kTransferBufferSize]);
            veskrd::SpillResult result{};
            r.status = Status(veskrd::DecodeFolderIntoSpill(context, record.get(), source, outputSize,
                                                            transfer.get(), veskrd::kTransferBufferSize, &result));
            r.output = spill->bytes();
        }
        if (reads != nullptr) *reads = input.callCount(veskhost::Slot::Read);
        return r;
    }

    // A spill-mode run over packed streams in memory.
    int32_t Spill(FolderRecord &record, Bytes &packed, const std::vector<uint64_t> &packSizes, uint64_t folderSize,
                  veskhost::MemorySink &spill, veskrd::SpillResult *result = nullptr) {
        context.spillStream = spill.hostStream();
        std::unique_ptr<uint8_t[]> transfer(new uint8_t[veskrd::kTransferBufferSize]);
        veskrd::PackedSource source = {packSizes.data(), packed.data(), nullptr, 0};
        // Stands in when the caller does not want the CRC and length, so the pipeline is handed a
        // real result record in either case.
        veskrd::SpillResult local{};
        return Status(veskrd::DecodeFolderIntoSpill(context, record.get(), source, folderSize, transfer.get(),
                                                    veskrd::kTransferBufferSize, result ? result : &local));
    }

    // Runs DecodeFolder over the packed streams (packSizes from their sizes
    // unless given). The packed block and the output are exact-sized heap
    // blocks so that the sanitizers see any access outside them; the output
    // starts filled with 0xCC.
    Result Run(FolderRecord &record, const std::vector<Bytes> &streams, uint64_t outputSize,
               std::vector<uint64_t> packSizes = {}) {
        Bytes joined;
        for (const Bytes &s : streams) joined.insert(joined.end(), s.begin(), s.end());
        if (packSizes.empty())
            for (const Bytes &s : streams) packSizes.push_back(s.size());
        // An empty packed stream still gets a one-byte block, while its size in packSizes stays 0.
        // For other inputs the block is exactly as long as the data, so reading one byte too far
        // leaves it.
        std::unique_ptr<uint8_t[]> packed(new uint8_t[joined.size() + (joined.empty() ? 1 : 0)]);
        // The test for empty is needed because data() of an empty vector may be null, and memcpy
        // must not be given a null pointer even for a length of 0. The memset below is guarded for
        // the same reason: output is null when outputSize is 0.
        if (!joined.empty()) std::memcpy(packed.get(), joined.data(), joined.size());
        std::unique_ptr<uint8_t[]> output(outputSize == 0 ? nullptr : new uint8_t[outputSize]);
        if (outputSize != 0) std::memset(output.get(), 0xCC, outputSize);
        const veskrd::Folder *folder = record.get();
        Result r;
        r.status = Status(veskrd::DecodeFolderBlock(context, folder, packSizes.data(), packed.get(), output.get(),
                                                    outputSize));
        if (outputSize != 0) r.output.assign(output.get(), output.get() + outputSize);
        return r;
    }
};

// ---- The shape check ----

// The BCJ2 folder as current writers lay it out: BCJ2 is coder 0 and reads
// the outputs of coders 1 (main), 2 (call) and 3 (jump); the range-coded
// stream and the three sub-coders' inputs are packed streams.
FolderRecord Bcj2First(FolderRecord::CoderSpec main, FolderRecord::CoderSpec call, FolderRecord::CoderSpec jump,
                       std::vector<uint64_t> unpackSizes) {
    FolderRecord r;
    r.coderList = {{kBcj2, {}, 4, 1}, main, call, jump};
    // BCJ2 comes first, so it owns inputs 0 to 3 and output 0, and the sub-coders own inputs 4 to
    // 6 and outputs 1 to 3. Output 0 has no pair and is the folder's output. Sizes are therefore
    // given as whole, main, call, jump, unlike in Bcj2Folder.
    r.pairs = {{0, 1}, {1, 2}, {2, 3}};
    r.packedStreams = {4, 5, 6, 3};  // main, call, jump packed; then the range coder
    r.unpackSizes = std::move(unpackSizes);
    return r;
}

// Only the graph is judged here: nothing is decoded, the unpack sizes are small fillers, and
// several accepted cases give LZMA or 7zAES no properties at all. An expected value of 0 means the
// shape is accepted.
TEST(FolderShape, AcceptsEveryWellFormedGraphOfKnownCodersAndRefusesTheRest) {
    struct Case {
        const char *what;
        FolderRecord record;
        int32_t expected;
    };
    auto bcj2 = [] { return Bcj2Folder({kCopy, {}}, {kLzma, LzmaProps()}, {kAes, AesProps()}, {1, 1, 1, 3}); };
    std::vector<Case> cases;
    cases.push_back({"Copy alone", Chain({{kCopy, {}}}, {1}), 0});
    cases.push_back({"LZMA alone", Chain({{kLzma, LzmaProps()}}, {1}), 0});
    cases.push_back({"7zAES alone", Chain({{kAes, AesProps()}}, {1}), 0});
    cases.push_back({"LZMA then BCJ", Chain({{kLzma, {}}, {kBcj, {}}}, {1, 1}), 0});
    cases.push_back({"7zAES then LZMA", Chain({{kAes, {}}, {kLzma, {}}}, {1, 1}), 0});
    cases.push_back({"BCJ2 folder", bcj2(), 0});
    cases.push_back({"BCJ2 as coder 0", Bcj2First({kLzma, {}}, {kLzma, {}}, {kLzma, {}}, {3, 1, 1, 1}), 0});
    cases.push_back({"three coders", Chain({{kAes, {}}, {kLzma, {}}, {kBcj, {}}}, {1, 1, 1}), 0});
    cases.push_back({"four coders", Chain({{kAes, {}}, {kLzma, {}}, {kLzma, {}}, {kBcj, {}}}, {1, 1, 1, 1}), 0});
    cases.push_back({"coder 0 BCJ", Chain({{kBcj, {}}}, {1}), 0});
    cases.push_back({"7zAES as second coder", Chain({{kLzma, {}}, {kAes, {}}}, {1, 1}), 0});
    cases.push_back({"no coder", Chain({}, {}), StatusUnsupported});
    // One coder more than the largest accepted chain, the four coders above. Each method in it is
    // known and the links are sound, so the number of coders is the reason for the refusal.
    cases.push_back({"five coders", Chain({{kCopy, {}}, {kCopy, {}}, {kCopy, {}}, {kCopy, {}}, {kCopy, {}}},
                                          {1, 1, 1, 1, 1}),
                     StatusUnsupported});
    cases.push_back({"LZMA2 then ARM64", Chain({{veskrd::kMethodLzma2, {}}, {veskrd::kMethodArm64, {}}}, {1, 1}), 0});
    cases.push_back({"an unknown method", Chain({{veskrd::kMethodLz5, {}}}, {1}), StatusUnsupported});
    cases.push_back({"an unknown method after LZMA", Chain({{kLzma, {}}, {veskrd::kMethodLz5, {}}}, {1, 1}),
                     StatusUnsupported});
    // Only 7zAES itself, with other stream counts, is a password matter.
    cases.push_back({"coder 0 of the 0x06 family", Chain({{0x06F10303, {}}}, {1}), StatusUnsupported});
    // The method id alone decides between the two statuses: 7zAES with an odd stream count gives a
    // password error, while LZMA or BCJ2 with a wrong count is merely unsupported.
    cases.push_back({"7zAES with two inputs", Chain({{kAes, AesProps(), 2, 1}}, {1}), StatusPasswordError});
    cases.push_back({"LZMA with two outputs", Chain({{kLzma, LzmaProps(), 1, 2}}, {1, 1}), StatusUnsupported});
    cases.push_back({"BCJ2 with one input", Chain({{kLzma, {}}, {kBcj2, {}}}, {1, 1}), StatusUnsupported});
    {
        FolderRecord r = Chain({{kCopy, {}}}, {1});
        // The single coder has one input, number 0, so index 1 is the first one out of range.
        r.packedStreams = {1};
        cases.push_back({"packed stream past the inputs", std::move(r), StatusUnsupported});
    }
    {
        FolderRecord r = Chain({{kLzma, {}}, {kBcj, {}}}, {1, 1});
        // Chain's pair {1, 0} is replaced by its reverse, so coder 0 would read coder 1's output.
        // Input 0 is also packed stream 0, which gives it two sources, while input 1 has none.
        r.pairs = {{0, 1}};
        cases.push_back({"bound input that is also packed", std::move(r), StatusUnsupported});
    }
    {
        FolderRecord r = Chain({{kCopy, {}}}, {1});
        // The coder would read its own output. That also binds the one output there is and leaves
        // none for the folder to deliver.
        r.pairs = {{0, 0}};
        cases.push_back({"one coder with a bind pair", std::move(r), StatusUnsupported});
    }
    {
        FolderRecord r = Chain({{kCopy, {}}, {kCopy, {}}, {kCopy, {}}}, {1, 1, 1});
        // Counting streams does not reveal this one: inputs 0, 1 and 2 each have exactly one
        // source, and output 0 is the single unbound output. Coder 0 is thus a complete root, but
        // coders 1 and 2 cannot be reached from it and wait for each other.
        r.pairs = {{1, 2}, {2, 1}};  // coders 1 and 2 feed each other; nothing feeds coder 0's output
        r.packedStreams = {0};
        cases.push_back({"a cycle beside the root", std::move(r), StatusUnsupported});
    }
    {
        FolderRecord r = Chain({{kCopy, {}}, {kCopy, {}}}, {1, 1});
        r.packedStreams = {0, 0};
        cases.push_back({"one input packed twice", std::move(r), StatusUnsupported});
    }
    {
        FolderRecord r = bcj2();
        // The same three links as before in another order. Pairs are found by stream number, so
        // their place in the list must not matter.
        r.pairs = {{4, 1}, {5, 0}, {3, 2}};
        cases.push_back({"BCJ2 bind pairs in another order", std::move(r), 0});
    }
    {
        FolderRecord r = bcj2();
        // The last two entries are swapped: packed stream 2 now feeds the jump coder and packed
        // stream 3 the call coder. Each input still has one source, so the shape holds; a decode
        // would need its packed streams swapped to match.
        r.packedStreams = {2, 6, 0, 1};
        cases.push_back({"BCJ2 packed streams in another order", std::move(r), 0});
    }
    {
        FolderRecord r = bcj2();
        r.coderList[1].method = kBcj;
        cases.push_back({"BCJ inside a BCJ2 folder", std::move(r), 0});
    }
    {
        FolderRecord r = bcj2();
        // Three inputs on BCJ2 leave the folder with inputs 0 to 5, so the packed stream entry 6
        // also points past the end.
        r.coderList[3].inStreams = 3;
        cases.push_back({"BCJ2 with three inputs", std::move(r), StatusUnsupported});
    }
    for (Case &c : cases) EXPECT_EQ(Status(veskrd::CheckFolderSupported(c.record.get())), c.expected) << c.what;
}

// Checks that a refusal comes out of the decode call itself and not just out of the shape check.
// The output must still hold its 0xCC fill and no block may be left, which shows that the refusal
// came before any decoding.
TEST(FolderPipeline, RefusedShapesReachTheCallerBeforeAnyCoderRuns) {
    struct Case {
        FolderRecord record;
        int32_t expected;
    };
    std::vector<Case> cases;
    cases.push_back({Chain({{kCopy, {}}, {kCopy, {}}, {kCopy, {}}, {kCopy, {}}, {kCopy, {}}}, {4, 4, 4, 4, 4}),
                     StatusUnsupported});
    cases.push_back({Chain({{veskrd::kMethodLz5, {}}}, {4}), StatusUnsupported});
    cases.push_back({Chain({{0x06F10303, {}}}, {4}), StatusUnsupported});
    cases.push_back({Chain({{kAes, AesProps(), 2, 1}}, {4}), StatusPasswordError});
    for (Case &c : cases) {
        Decoder d;
        Decoder::Result r = d.Run(c.record, {{1, 2, 3, 4}}, 4);
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.output, Bytes(4, 0xCC));
        EXPECT_EQ(d.Live(), 0u);
    }
}

// ---- Copy ----

TEST(FolderPipeline, CopyNeedsAtLeastItsOutputSizeAndIgnoresTheRest) {
    // Copy ends at its unpack size; bytes after it in the packed stream are
    // left, as every coder leaves the bytes after its end.
    Bytes data = RandomBytes(1001, 1);
    // The packed sizes tried are 1000, 1001 and 999 for an output of 1000. The first two deliver
    // the same 1000 bytes; the last runs out one byte early and must fail instead of leaving a
    // byte unwritten.
    for (int64_t delta : {0, 1, -1}) {
        Decoder d;
        FolderRecord f = Chain({{kCopy, {}}}, {1000});
        Bytes packed(data.begin(), data.begin() + 1000 + delta);
        Decoder::Result r = d.Run(f, {packed}, 1000);
        if (delta >= 0) {
            EXPECT_EQ(r.status, StatusOk) << delta;
            EXPECT_TRUE(r.output == Bytes(data.begin(), data.begin() + 1000));
        } else {
            EXPECT_EQ(r.status, StatusDataError) << "packed size 999";
        }
    }
}

// Both sides at zero: one packed stream of size 0, and a null output pointer from Run. It has to
// count as a finished folder, not as a stream that ended early.
TEST(FolderPipeline, EmptyCopyStreamIntoNoOutput) {
    Decoder d;
    FolderRecord f = Chain({{kCopy, {}}}, {0});
    EXPECT_EQ(d.Run(f, {Bytes{}}, 0).status, StatusOk);
    EXPECT_EQ(d.Live(), 0u);
}

// ---- Chains ----

TEST(FolderPipeline, LzmaThenBcjGivesTheLzmaOutputConverted) {
    Bytes code = X86(200000);
    Bytes filtered = vesktest::X86Filter(code);
    // If the filter left the code unchanged, a pipeline that skipped BCJ would pass as well. The
    // assertion keeps the test meaningful on whatever code the machine supplied.
    ASSERT_NE(filtered, code);
    Bytes packed = vesktest::LzmaEncodeRaw(filtered, {});
    Decoder d;
    FolderRecord f = Chain({{kLzma, LzmaProps()}, {kBcj, {}}}, {code.size(), code.size()});
    Decoder::Result r = d.Run(f, {packed}, code.size());
    EXPECT_EQ(r.status, StatusOk);
    EXPECT_TRUE(r.output == code);

    // The same with Copy under BCJ.
    FolderRecord copy = Chain({{kCopy, {}}, {kBcj, {}}}, {code.size(), code.size()});
    r = d.Run(copy, {filtered}, code.size());
    EXPECT_EQ(r.status, StatusOk);
    EXPECT_TRUE(r.output == code);
    EXPECT_EQ(d.Live(), 0u);
}

// A chain ending in LZMA decodes the first coder's output, not packed stream 0 again.
TEST(FolderPipeline, ChainsEndingInLzmaDecodeTheFirstCodersOutput) {
    Bytes data = Text(150000, 2);
    vesktest::LzmaOptions inner;
    inner.lc = 0;  // another property byte for coder 1, so each coder must use its own
    Bytes once = vesktest::LzmaEncodeRaw(data, inner);
    // The data is wrapped from the inside out, so decoding goes the other way: coder 0 turns twice
    // into once with the default properties, then coder 1 turns once into the text with lc = 0.
    // The first unpack size is therefore once.size(), the length handed between the coders.
    Bytes twice = vesktest::LzmaEncodeRaw(once, {});
    vesktest::AesOptions aes = AesWith(kPassword);

    struct Case {
        const char *what;
        FolderRecord record;
        Bytes packed;
    };
    std::vector<Case> cases;
    cases.push_back({"Copy then LZMA", Chain({{kCopy, {}}, {kLzma, LzmaProps(inner)}}, {once.size(), data.size()}),
                     once});
    cases.push_back({"LZMA then LZMA",
                     Chain({{kLzma, LzmaProps()}, {kLzma, LzmaProps(inner)}}, {once.size(), data.size()}), twice});
    cases.push_back({"7zAES then LZMA",
                     Chain({{kAes, AesProps(aes)}, {kLzma, LzmaProps(inner)}}, {once.size(), data.size()}),
                     vesktest::AesEncrypt(once, aes)});
    for (Case &c : cases) {
        Decoder d;
        Decoder::Result r = d.Run(c.record, {c.packed}, data.size());
        EXPECT_EQ(r.status, StatusOk) << c.what;
        EXPECT_TRUE(r.output == data) << c.what;
        EXPECT_EQ(d.Live(), 0u) << c.what;
    }
}

TEST(FolderPipeline, AesThenBcjConvertsTheDecryptedBytes) {
    Bytes code = X86(50000);
    vesktest::AesOptions aes = AesWith(kPassword);
    Bytes packed = vesktest::AesEncrypt(vesktest::X86Filter(code), aes);
    Decoder d;
    FolderRecord f = Chain({{kAes, AesProps(aes)}, {kBcj, {}}}, {code.size(), code.size()});
    Decoder::Result r = d.Run(f, {packed}, code.size());
    EXPECT_EQ(r.status, StatusOk);
    EXPECT_TRUE(r.output == code);
}

TEST(FolderPipeline, LzmaAfterAesThatFailsIsAPasswordError) {
    Bytes data = Text(20000, 3);
    vesktest::AesOptions aes = AesWith(kPassword);
    Bytes lzma = vesktest::LzmaEncodeRaw(data, {});
    Bytes packed = vesktest::AesEncrypt(lzma, aes);
    FolderRecord f = Chain({{kAes, AesProps(aes)}, {kLzma, LzmaProps()}}, {lzma.size(), data.size()});
    {
        Decoder wrong("not the password");
        EXPECT_EQ(wrong.Run(f, {packed}, data.size()).status, StatusPasswordError);
        EXPECT_EQ(wrong.Live(), 0u);
    }
    {
        // Right password, LZMA stream cut short: still reported as the password's fault.
        Decoder right;
        // The LZMA bytes are cut before encryption, so the 7zAES layer is whole and decrypts
        // correctly. The failure then comes from LZMA behind it, which is the case the status rule
        // is about.
        Bytes cut = vesktest::AesEncrypt(Bytes(lzma.begin(), lzma.begin() + lzma.size() / 2), aes);
        // The first coder's size has to follow the cut. With the old size, 7zAES would be asked
        // for more bytes than its packed stream holds and would fail before LZMA did.
        f.unpackSizes[0] = lzma.size() / 2;
        EXPECT_EQ(right.Run(f, {cut}, data.size()).status, StatusPasswordError);
    }
    {
        // Without 7zAES in front, a failing LZMA coder is a data error.
        Decoder d;
        FolderRecord plain = Chain({{kLzma, LzmaProps()}}, {data.size()});
        EXPECT_EQ(d.Run(plain, {Bytes(lzma.begin(), lzma.begin() + lzma.size() / 2)}, data.size()).status,
                  StatusDataError);
    }
}

// ---- 7zAES alone ----

TEST(FolderPipeline, AesAloneDeliversThePrefixOfTheDecryptedBlock) {
    vesktest::AesOptions aes = AesWith(kPassword);
    Bytes data = RandomBytes(40, 4);
    Bytes packed = vesktest::AesEncrypt(data, aes);
    ASSERT_EQ(packed.size(), 48u);
    struct Case {
        size_t packedSize;
        uint64_t outputSize;
        int32_t expected;
    };
    // AES works in blocks of 16 bytes, so 40 bytes of data are padded to 48. Any output size up to
    // 48 can be served, and at 48 the eight padding bytes show. A packed size of 47 is no multiple
    // of 16; 32 is, but holds fewer than the 40 bytes wanted.
    const Case cases[] = {
        {48, 40, StatusOk},
        {48, 48, StatusOk},
        {47, 40, StatusDataError},  // not whole blocks
        {32, 40, StatusDataError},  // output larger than the packed stream
        {48, 49, StatusDataError},
    };
    for (const Case &c : cases) {
        Decoder d;
        FolderRecord f = Chain({{kAes, AesProps(aes)}}, {c.outputSize});
        Decoder::Result r = d.Run(f, {Bytes(packed.begin(), packed.begin() + c.packedSize)}, c.outputSize);
        EXPECT_EQ(r.status, c.expected) << c.packedSize << " packed, " << c.outputSize << " out";
        if (c.expected == StatusOk) {
            Bytes expected = data;
            expected.resize(c.outputSize, 0);  // the zero padding of the last block
            EXPECT_EQ(r.output, expected);
        }
    }
}

TEST(FolderPipeline, AesWithPropertiesItDoesNotAcceptIsADataError) {
    Decoder d;
    Bytes props = AesProps();
    // The low six bits of the first property byte hold the round count as a power of two; the mask
    // keeps the two flag bits above them. The status is a data error although the coder is 7zAES:
    // refused properties do not count as a wrong password.
    props[0] = (props[0] & 0xC0) | 25;  // more rounds than accepted
    FolderRecord f = Chain({{kAes, props}}, {16});
    EXPECT_EQ(d.Run(f, {Bytes(16, 0)}, 16).status, StatusDataError);
}

// ---- BCJ2 ----

struct Bcj2Case {
    // Must stay declared before streams. Members are initialised in declaration order, and streams
    // is made from code.
    Bytes code;
    vesktest::Bcj2Streams streams;
    explicit Bcj2Case(size_t n = 60000) : code(X86(n)), streams(vesktest::Bcj2Encode(code.data(), code.size())) {}
    std::vector<uint64_t> Sizes() const {
        // In the output order of Bcj2Folder: jump, call, main, then the whole code. These are
        // decoded sizes, so they hold whatever coder sits in front of BCJ2. A Bcj2First folder
        // needs them rearranged.
        return {streams.jump.size(), streams.call.size(), streams.main.size(), code.size()};
    }
};

TEST(FolderPipeline, Bcj2OfCopyStreamsAndOfLzmaStreams) {
    Bcj2Case c;
    // With no calls or jumps split off, BCJ2 would only copy its main stream and the test would
    // prove little, so both side streams must hold something.
    ASSERT_FALSE(c.streams.call.empty());
    ASSERT_FALSE(c.streams.jump.empty());
    {
        Decoder d;
        FolderRecord f = Bcj2Folder({kCopy, {}}, {kCopy, {}}, {kCopy, {}}, c.Sizes());
        Decoder::Result r = d.Run(f, {c.streams.main, c.streams.rangeCoded, c.streams.call, c.streams.jump},
                                  c.code.size());
        EXPECT_EQ(r.status, StatusOk);
        EXPECT_TRUE(r.output == c.code);
        EXPECT_EQ(d.Live(), 0u);
    }
    {
        Decoder d;
        FolderRecord f = Bcj2Folder({kLzma, LzmaProps()}, {kLzma, LzmaProps()}, {kLzma, LzmaProps()}, c.Sizes());
        Decoder::Result r = d.Run(f,
                                  {vesktest::LzmaEncodeRaw(c.streams.main, {}), c.streams.rangeCoded,
                                   vesktest::LzmaEncodeRaw(c.streams.call, {}),
                                   vesktest::LzmaEncodeRaw(c.streams.jump, {})},
                                  c.code.size());
        EXPECT_EQ(r.status, StatusOk);
        EXPECT_TRUE(r.output == c.code);
        EXPECT_EQ(d.Live(), 0u);
    }
}

// 7zAES may stand at any of the first three places; it decrypts its own
// packed stream and hands that to BCJ2.
TEST(FolderPipeline, Bcj2WithAesAtEachSubCoderDecryptsItsOwnStream) {
    Bcj2Case c;
    vesktest::AesOptions aes = AesWith(kPassword);
    for (int position = 0; position < 3; ++position) {
        std::vector<FolderRecord::CoderSpec> coderList = {{kCopy, {}}, {kCopy, {}}, {kCopy, {}}};
        coderList[position] = {kAes, AesProps(aes)};
        // packed order: main (coder 2), range coder, call (coder 1), jump (coder 0)
        std::vector<Bytes> packed = {c.streams.main, c.streams.rangeCoded, c.streams.call, c.streams.jump};
        // Maps a coder to the packed stream that feeds it: coder 0 (jump) to 3, coder 1 (call) to
        // 2, coder 2 (main) to 0. Index 1 is missing because the range-coded stream goes to BCJ2
        // directly, with no sub-coder to decrypt it.
        const int packedIndex[3] = {3, 2, 0};
        packed[packedIndex[position]] = vesktest::AesEncrypt(packed[packedIndex[position]], aes);
        Decoder d;
        FolderRecord f = Bcj2Folder(coderList[0], coderList[1], coderList[2], c.Sizes());
        Decoder::Result r = d.Run(f, packed, c.code.size());
        EXPECT_EQ(r.status, StatusOk) << "7zAES as coder " << position;
        EXPECT_TRUE(r.output == c.code) << "7zAES as coder " << position;
        EXPECT_EQ(d.Live(), 0u);
    }
}

TEST(FolderPipeline, Bcj2MainStreamLargerThanTheOutputIsRefused) {
    Bcj2Case c(4000);
    std::vector<uint64_t> sizes = c.Sizes();
    Bytes main = c.streams.main;
    // Grows the main stream to one byte more than the folder delivers, 4001 for 4000 bytes of
    // code. The size recorded for coder 2 is raised with it, so Copy has all its bytes and the
    // mismatch lies between main stream and folder. The expected status is StatusOutOfMemory, not
    // a data error.
    main.resize(c.code.size() + 1, 0x90);
    sizes[2] = main.size();
    Decoder d;
    FolderRecord f = Bcj2Folder({kCopy, {}}, {kCopy, {}}, {kCopy, {}}, sizes);
    EXPECT_EQ(d.Run(f, {main, c.streams.rangeCoded, c.streams.call, c.streams.jump}, c.code.size()).status,
              StatusOutOfMemory);
    EXPECT_EQ(d.Live(), 0u);
}

TEST(FolderPipeline, Bcj2ReleasesItsBuffersWhenItFails) {
    Bcj2Case c;
    ASSERT_GE(c.streams.call.size(), 8u);
    // A call stream four bytes short: BCJ2 runs out of call targets.
    Bytes call(c.streams.call.begin(), c.streams.call.end() - 4);
    std::vector<uint64_t> sizes = c.Sizes();
    sizes[1] = call.size();
    Decoder d;
    FolderRecord f = Bcj2Folder({kCopy, {}}, {kCopy, {}}, {kCopy, {}}, sizes);
    uint64_t requestsBefore = d.host.allocator().requestCount();
    EXPECT_EQ(d.Run(f, {c.streams.main, c.streams.rangeCoded, call, c.streams.jump}, c.code.size()).status,
              StatusDataError);
    EXPECT_GE(d.host.allocator().requestCount() - requestsBefore, 1u);  // the BCJ2 state
    EXPECT_EQ(d.Live(), 0u);
    EXPECT_EQ(d.host.allocator().badReleases(), 0u);

    // A damaged range-coded stream fails the same way.
    Bytes range = c.streams.rangeCoded;
    range[0] ^= 0xFF;
    EXPECT_EQ(d.Run(f, {c.streams.main, range, c.streams.call, c.streams.jump}, c.code.size()).status,
              StatusDataError);
    EXPECT_EQ(d.Live(), 0u);
}

// Every request the decoder makes may be refused: a failure, and nothing left behind.
TEST(FolderPipeline, EveryRefusedAllocationFailsTheRunAndLeavesNothing) {
    Bcj2Case c(20000);
    Bytes text = Text(30000, 5);
    Bytes once = vesktest::LzmaEncodeRaw(text, {});
    Bytes twice = vesktest::LzmaEncodeRaw(once, {});
    struct Case {
        const char *what;
        FolderRecord record;
        std::vector<Bytes> packed;
        Bytes expected;
    };
    std::vector<Case> cases;
    cases.push_back({"BCJ2 of LZMA streams",
                     Bcj2Folder({kLzma, LzmaProps()}, {kLzma, LzmaProps()}, {kLzma, LzmaProps()}, c.Sizes()),
                     {vesktest::LzmaEncodeRaw(c.streams.main, {}), c.streams.rangeCoded,
                      vesktest::LzmaEncodeRaw(c.streams.call, {}), vesktest::LzmaEncodeRaw(c.streams.jump, {})},
                     c.code});
    cases.push_back({"LZMA then LZMA", Chain({{kLzma, LzmaProps()}, {kLzma, LzmaProps()}}, {once.size(), text.size()}),
                     {twice}, text});
    for (Case &cs : cases) {
        bool succeeded = false;
        // Each round refuses the k-th request, with k counting up from 1, on a fresh Decoder. Once
        // k passes the number of requests a run makes, nothing is refused and the run must
        // succeed, which ends the loop. The limit of 50 stops a case that never gets there; the
        // check after the loop then fails.
        for (uint64_t k = 1; k < 50 && !succeeded; ++k) {
            Decoder d;
            // Starts the count at the run itself, so that k = 1 means the first request the
            // decoder makes and not one made while the Decoder was set up.
            d.host.allocator().resetRequestCount();
            d.host.allocator().failRequest(k);
            Decoder::Result r = d.Run(cs.record, cs.packed, cs.expected.size());
            if (d.host.allocator().refusedCount() == 0) {
                EXPECT_EQ(r.status, StatusOk) << cs.what;
                EXPECT_TRUE(r.output == cs.expected) << cs.what;
                succeeded = true;
            } else {
                // The decoder's own buffers give 2; a refusal inside the LZMA coder is
                // one of its failures, which the folder reports as 4.
                EXPECT_TRUE(r.status == StatusOutOfMemory || r.status == StatusDataError)
                    << cs.what << ", request " << k << " refused: " << r.status;
            }
            EXPECT_EQ(d.Live(), 0u) << cs.what << ", request " << k << " refused";
        }
        EXPECT_TRUE(succeeded) << cs.what;
    }
}

// ---- Spill mode ----

// A BCJ2 folder spills like any other: its four inputs are read in pieces.
TEST(FolderPipelineSpill, Bcj2FoldersDeliverTheWholeOutputToTheSpillStream) {
    Bcj2Case c(300000);
    for (bool first : {false, true}) {
        Decoder d;
        veskhost::MemorySink spill;
        std::vector<uint64_t> sizes = c.Sizes();
        // The two layouts number their outputs differently, so the sizes are rearranged: Bcj2First
        // wants whole, main, call, jump, and c.Sizes() holds these at places 3, 2, 1 and 0. In
        // both layouts jump goes through Copy while main and call go through LZMA.
        FolderRecord f = first ? Bcj2First({kLzma, LzmaProps()}, {kLzma, LzmaProps()}, {kCopy, {}},
                                           {c.code.size(), sizes[2], sizes[1], sizes[0]})
                               : Bcj2Folder({kCopy, {}}, {kLzma, LzmaProps()}, {kLzma, LzmaProps()}, sizes);
        Bytes main = vesktest::LzmaEncodeRaw(c.streams.main, {});
        Bytes call = vesktest::LzmaEncodeRaw(c.streams.call, {});
        // Packed order: the old layout main, range, call, jump; the new one main, call, jump, range.
        std::vector<Bytes> streams = first ? std::vector<Bytes>{main, call, c.streams.jump, c.streams.rangeCoded}
                                           : std::vector<Bytes>{main, c.streams.rangeCoded, call, c.streams.jump};
        Bytes packed;
        std::vector<uint64_t> packSizes;
        for (const Bytes &b : streams) {
            packed.insert(packed.end(), b.begin(), b.end());
            packSizes.push_back(b.size());
        }
        veskrd::SpillResult result{};
        EXPECT_EQ(d.Spill(f, packed, packSizes, c.code.size(), spill, &result), StatusOk) << first;
        EXPECT_TRUE(spill.bytes() == c.code) << first;
        EXPECT_EQ(result.written, c.code.size());
        EXPECT_EQ(result.crc, vesktest::hdr::Crc32(c.code));
        EXPECT_EQ(d.Live(), 0u);
    }
}

// Packed streams read from the input in pieces give the bytes of the block
// form, for every kind of coder behind them; BCJ2 reads its four streams in
// turns, seeking between them.
TEST(FolderPipelinePieces, PackedStreamsFromTheInputGiveTheBytesOfTheBlock) {
    Bytes text = Text(300000, 9);
    Bcj2Case c(200000);
    vesktest::AesOptions aes = AesWith(kPassword);
    Bytes lzmaText = vesktest::LzmaEncodeRaw(text, {});
    struct Case {
        const char *what;
        FolderRecord record;
        std::vector<Bytes> packed;
        Bytes expected;
    };
    std::vector<Case> cases;
    cases.push_back({"Copy", Chain({{kCopy, {}}}, {text.size()}), {text}, text});
    // The output stops three bytes short of the decrypted data, inside the last AES block. The
    // coder must hand over part of a block and drop the rest, in memory and in spill mode alike.
    cases.push_back({"7zAES", Chain({{kAes, AesProps(aes)}}, {text.size() - 3}), {vesktest::AesEncrypt(text, aes)},
                     Bytes(text.begin(), text.end() - 3)});
    cases.push_back({"7zAES then LZMA",
                     Chain({{kAes, AesProps(aes)}, {kLzma, LzmaProps()}}, {lzmaText.size(), text.size()}),
                     {vesktest::AesEncrypt(lzmaText, aes)},
                     text});
    cases.push_back({"BCJ2 of LZMA and Copy streams",
                     Bcj2Folder({kCopy, {}}, {kLzma, LzmaProps()}, {kLzma, LzmaProps()}, c.Sizes()),
                     {vesktest::LzmaEncodeRaw(c.streams.main, {}), c.streams.rangeCoded,
                      vesktest::LzmaEncodeRaw(c.streams.call, {}), c.streams.jump},
                     c.code});
    for (Case &cs : cases) {
        for (bool spill : {false, true}) {
            Decoder d;
            veskhost::MemorySink sink;
            uint64_t reads = 0;
            Decoder::Result r = d.FromStream(cs.record, cs.packed, cs.expected.size(), spill ? &sink : nullptr, &reads);
            EXPECT_EQ(r.status, StatusOk) << cs.what << (spill ? ", spill" : ", memory");
            EXPECT_TRUE(r.output == cs.expected) << cs.what << (spill ? ", spill" : ", memory");
            size_t packedTotal = 0;
            for (const Bytes &b : cs.packed) packedTotal += b.size();
            // Allows at most 64 KiB per read on average. The Copy case has 300000 packed bytes,
            // and 300000 / 65536 rounds down to 4, so it needs at least four reads. A well
            // compressed case may round down to a bound of 0 or 1, which proves little.
            EXPECT_GE(reads, packedTotal / 0x10000) << cs.what;  // never one read for a large stream
            EXPECT_EQ(d.Live(), 0u) << cs.what;
        }
    }
}

TEST(FolderPipelinePieces, AnInputThatEndsInsideAPackedStreamIsADataError) {
    Bytes text = Text(200000, 10);
    // The header claims ten bytes more than the input holds.
    std::vector<uint64_t> packSizes = {text.size() + 10};
    // The folder asks for the same ten extra bytes as the packed size. Copy therefore still wants
    // input when the stream ends at 200000; with a folder size of 200000 it would stop there and
    // never notice.
    FolderRecord f = Chain({{kCopy, {}}}, {text.size() + 10});
    veskhost::MemoryInputStream input(text);
    veskrd::PackedSource source = {packSizes.data(), nullptr, input.hostStream(), 0};
    for (bool spill : {false, true}) {
        Decoder d;
        veskhost::MemorySink sink;
        Bytes out(text.size() + 10);
        std::unique_ptr<uint8_t[]> transfer(new uint8_t[veskrd::kTransferBufferSize]);
        veskrd::SpillResult result{};
        d.context.spillStream = sink.hostStream();
        veskrd::FolderResult r =
            spill ? veskrd::DecodeFolderIntoSpill(d.context, f.get(), source, out.size(), transfer.get(),
                                                  veskrd::kTransferBufferSize, &result)
                  : veskrd::DecodeFolderIntoMemory(d.context, f.get(), source, out.data(), out.size());
        EXPECT_EQ(Status(r), StatusDataError) << spill;
        EXPECT_EQ(d.Live(), 0u);
    }
}

// Chains that only their shape kept from being read before: more than two
// coders, a filter over a packed stream, 7zAES after another coder.
TEST(FolderPipeline, LongerChainsAndFiltersOverPackedStreamsDecode) {
    Bytes code = X86(150000);
    vesktest::AesOptions aes = AesWith(kPassword);
    Bytes filtered = vesktest::X86Filter(code);
    Bytes lzmaFiltered = vesktest::LzmaEncodeRaw(filtered, {});
    Bytes twice = vesktest::LzmaEncodeRaw(lzmaFiltered, {});
    struct Case {
        const char *what;
        FolderRecord record;
        Bytes packed;
    };
    std::vector<Case> cases;
    cases.push_back({"BCJ over the packed stream", Chain({{kBcj, {}}}, {code.size()}), filtered});
    cases.push_back({"7zAES, LZMA, BCJ",
                     Chain({{kAes, AesProps(aes)}, {kLzma, LzmaProps()}, {kBcj, {}}},
                           {lzmaFiltered.size(), code.size(), code.size()}),
                     vesktest::AesEncrypt(lzmaFiltered, aes)});
    cases.push_back({"7zAES, LZMA, LZMA, BCJ",
                     Chain({{kAes, AesProps(aes)}, {kLzma, LzmaProps()}, {kLzma, LzmaProps()}, {kBcj, {}}},
                           {twice.size(), lzmaFiltered.size(), code.size(), code.size()}),
                     vesktest::AesEncrypt(twice, aes)});
    // The size and packed bytes are filled in just below, because the first coder's output size is
    // the length of the encrypted data, known only once it has been made. The code is encrypted
    // first and compressed afterwards, since the chain undoes LZMA before 7zAES.
    cases.push_back({"LZMA, then 7zAES",
                     Chain({{kLzma, LzmaProps()}, {kAes, AesProps(aes)}},
                           {0, code.size()}),
                     {}});
    {
        Bytes encrypted = vesktest::AesEncrypt(code, aes);
        cases.back().record.unpackSizes[0] = encrypted.size();
        cases.back().packed = vesktest::LzmaEncodeRaw(encrypted, {});
    }
    for (Case &c : cases) {
        for (bool spill : {false, true}) {
            Decoder d;
            // A copy for each run, because Spill takes its packed bytes by non-const reference.
            // Each run thus starts from the same input, whatever the run before did to it.
            Bytes packed = c.packed;
            if (!spill) {
                Decoder::Result r = d.Run(c.record, {packed}, code.size());
                EXPECT_EQ(r.status, StatusOk) << c.what;
                EXPECT_TRUE(r.output == code) << c.what;
            } else {
                veskhost::MemorySink sink;
                EXPECT_EQ(d.Spill(c.record, packed, {packed.size()}, code.size(), sink), StatusOk) << c.what;
                EXPECT_TRUE(sink.bytes() == code) << c.what << ", spill";
            }
            EXPECT_EQ(d.Live(), 0u) << c.what;
        }
    }
}

// A spill-mode run hands every chain's whole output to the spill stream and
// reports its CRC and length.
TEST(FolderPipelineSpill, ChainsDeliverTheWholeOutputToTheSpillStream) {
    Bytes text = Text(200000, 6);
    Bytes code = X86(200000);
    vesktest::AesOptions aes = AesWith(kPassword);
    Bytes lzmaText = vesktest::LzmaEncodeRaw(text, {});
    struct Case {
        const char *what;
        FolderRecord record;
        Bytes packed;
        Bytes expected;
    };
    std::vector<Case> cases;
    cases.push_back({"Copy", Chain({{kCopy, {}}}, {text.size()}), text, text});
    cases.push_back({"LZMA", Chain({{kLzma, LzmaProps()}}, {text.size()}), lzmaText, text});
    cases.push_back({"LZMA then BCJ", Chain({{kLzma, LzmaProps()}, {kBcj, {}}}, {code.size(), code.size()}),
                     vesktest::LzmaEncodeRaw(vesktest::X86Filter(code), {}), code});
    cases.push_back({"Copy then BCJ", Chain({{kCopy, {}}, {kBcj, {}}}, {code.size(), code.size()}),
                     vesktest::X86Filter(code), code});
    // 7zAES is asked for five bytes fewer than it can decrypt. The spill stream must end at the
    // folder's size, and the CRC must cover those bytes alone, not the rest of the last block.
    cases.push_back({"7zAES", Chain({{kAes, AesProps(aes)}}, {text.size() - 5}), vesktest::AesEncrypt(text, aes),
                     Bytes(text.begin(), text.end() - 5)});
    cases.push_back({"7zAES then LZMA",
                     Chain({{kAes, AesProps(aes)}, {kLzma, LzmaProps()}}, {lzmaText.size(), text.size()}),
                     vesktest::AesEncrypt(lzmaText, aes), text});
    cases.push_back({"LZMA then LZMA",
                     Chain({{kLzma, LzmaProps()}, {kLzma, LzmaProps()}}, {lzmaText.size(), text.size()}),
                     vesktest::LzmaEncodeRaw(lzmaText, {}), text});
    for (Case &c : cases) {
        Decoder d;
        veskhost::MemorySink spill;
        spill.record(true);
        Bytes packed = c.packed;
        veskrd::SpillResult result{};
        int32_t status = d.Spill(c.record, packed, {packed.size()}, c.expected.size(), spill, &result);
        EXPECT_EQ(status, StatusOk) << c.what;
        EXPECT_TRUE(spill.bytes() == c.expected) << c.what;
        EXPECT_EQ(result.written, c.expected.size()) << c.what;
        EXPECT_EQ(result.crc, vesktest::hdr::Crc32(c.expected)) << c.what;
        // Output may reach the spill stream in pieces no larger than the transfer buffer the
        // caller supplied. A larger write would mean that the data went through some other buffer.
        for (int64_t piece : spill.amounts(veskhost::Slot::Write))
            EXPECT_LE(piece, int64_t{veskrd::kTransferBufferSize}) << c.what;
        EXPECT_EQ(d.Live(), 0u) << c.what;
    }
}

// A run whose coders deliver fewer bytes than the folder's size must fail,
// also when no coder notices: Copy under BCJ with a first coder shorter
// than the folder.
TEST(FolderPipelineSpill, AFolderShorterThanItsSizeIsNotReportedAsDone) {
    Bytes text = Text(100000, 7);
    Bytes code = X86(100000);
    struct Case {
        const char *what;
        FolderRecord record;
        Bytes packed;
        uint64_t folderSize;
    };
    std::vector<Case> cases;
    // The LZMA stream (no end marker) runs out before the folder size.
    cases.push_back({"LZMA", Chain({{kLzma, LzmaProps()}}, {text.size() + 1000}), vesktest::LzmaEncodeRaw(text, {}),
                     text.size() + 1000});
    // The filtered code is complete and coder 0 delivers all of it; only BCJ claims 1000 bytes
    // more. A filter coder whose input ends early finishes normally, as it has nothing to check
    // the length against, so the pipeline has to compare the delivered total with the folder size
    // itself.
    cases.push_back({"Copy then BCJ", Chain({{kCopy, {}}, {kBcj, {}}}, {code.size(), code.size() + 1000}),
                     vesktest::X86Filter(code), code.size() + 1000});
    for (Case &c : cases) {
        Decoder d;
        veskhost::MemorySink spill;
        // Any failure will do, because the two cases may be noticed at different places. What must
        // not happen is StatusOk for a folder whose last 1000 bytes were never produced.
        EXPECT_NE(d.Spill(c.record, c.packed, {c.packed.size()}, c.folderSize, spill), StatusOk) << c.what;
        EXPECT_EQ(d.Live(), 0u) << c.what;
    }
}

TEST(FolderPipelineSpill, RefusedSpillWriteIsATempStreamError) {
    Bytes text = Text(200000, 8);
    Bytes lzma = vesktest::LzmaEncodeRaw(text, {});
    // Fails the first write, the second and a later one, so that the error is met both at the
    // start and in mid-stream. The text must be long enough for a fourth write to take place: with
    // a transfer buffer of 100000 bytes, 200000 bytes would need only two, and the run would
    // succeed.
    for (uint64_t failAt : {1, 2, 4}) {
        for (bool copy : {false, true}) {
            Decoder d;
            veskhost::MemorySink spill;
            spill.faults().failWriteAt = failAt;
            FolderRecord f = copy ? Chain({{kCopy, {}}}, {text.size()}) : Chain({{kLzma, LzmaProps()}}, {text.size()});
            Bytes packed = copy ? text : lzma;
            EXPECT_EQ(d.Spill(f, packed, {packed.size()}, text.size(), spill), StatusTempStreamError)
                << (copy ? "Copy" : "LZMA") << ", write " << failAt;
            EXPECT_EQ(d.Live(), 0u);
        }
    }
}

}  // namespace
