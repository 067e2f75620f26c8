// DeflateInputEndTest.cpp -- the Deflate and Deflate64 coders never read
// past the end of the input they are given, in any build.
//
// Each call's input is copied so that it ends exactly where an inaccessible
// page begins: a read beyond it faults at once, with or without the address
// sanitizer. The word-at-a-time refills of the fast loop are what this
// watches; a stream that enters the fast loop with few bits in the buffer
// and a match right away once read up to 6 bytes past the input.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "Deflate64Encoder.h"
#include "Host.h"
#include "decode/DeflateDecoder.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;

// Two pages, the second inaccessible. Place(bytes) puts bytes so that they
// end at the second page.
class GuardedInput {
public:
    GuardedInput() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        if (base_ != nullptr)
            mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedInput() {
        if (base_ != nullptr)
            munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != nullptr; }
    size_t capacity() const { return page_; }
    const uint8_t *Place(const Bytes &bytes) {
        uint8_t *at = base_ + page_ - bytes.size();
        if (!bytes.empty())
            memcpy(at, bytes.data(), bytes.size());
        return at;
    }

private:
    size_t page_ = 0;
    uint8_t *base_ = nullptr;
};

struct Outcome {
    CoderResult result;
    Bytes out;
};

// Decodes stream with input pieces of inPiece bytes (the unused rest of
// each call presented again in front of the next) and output pieces of
// outPiece bytes, or linear output when outPiece is 0.
Outcome Decode(bool deflate64, const Bytes &stream, size_t outputSize, size_t inPiece, size_t outPiece,
               GuardedInput &guard) {
    veskhost::Host host;
    CoderSetup setup{host.context(), nullptr, 0, outputSize, outPiece == 0};
    StreamCoder *coder = nullptr;
    CoderResult r = deflate64 ? CreateDeflate64Coder(setup, &coder) : CreateDeflateCoder(setup, &coder);
    Outcome o{r, {}};
    if (r != CoderResult::Ok)
        return o;
    Bytes linear(outputSize + 1);
    Bytes pending;
    size_t given = 0;
    for (int calls = 0; calls < 1000000; ++calls) {
        const size_t n = std::min(inPiece, stream.size() - given);
        pending.insert(pending.end(), stream.begin() + static_cast<long>(given),
                       stream.begin() + static_cast<long>(given + n));
        given += n;
        if (pending.size() > guard.capacity())
            break;
        Bytes piece(outPiece == 0 ? 0 : std::min(outPiece, outputSize - o.out.size()) + 1);
        CoderIo io{guard.Place(pending), pending.size(), 0, given == stream.size(),
                   outPiece == 0 ? linear.data() : piece.data(),
                   outPiece == 0 ? outputSize : piece.size() - 1,
                   outPiece == 0 ? o.out.size() : 0};
        const size_t before = io.outputPos;
        r = RunCoder(coder, &io);
        const uint8_t *from = outPiece == 0 ? linear.data() : piece.data();
        o.out.insert(o.out.end(), from + before, from + io.outputPos);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(io.inputPos));
        if (r != CoderResult::Ok)
            break;
        if (given == stream.size() && io.inputPos == 0 && io.outputPos == before)
            break;
    }
    o.result = r;
    DestroyCoder(coder);
    EXPECT_EQ(host.allocator().liveBlocks(), 0u);
    return o;
}

Bytes Text(size_t size) {
    static const char *const kWords[] = {"coder ", "window ", "match ", "literal ", "block ", "\n"};
    Bytes out;
    uint32_t x = 12345;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        for (const char *w = kWords[(x >> 16) % 6]; *w != 0 && out.size() < size; ++w)
            out.push_back(static_cast<uint8_t>(*w));
    }
    return out;
}

struct Case {
    std::string name;
    bool deflate64;
    Bytes stream;
    size_t outputSize;
    Bytes expected;  // empty: a damaged stream, only the reads are checked
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // Found by the decoder fuzzer: a final fixed-code Deflate64 block of
    // long matches whose distances reach before the start; the fast loop is
    // entered with 4 bits in the buffer and 42 bytes of input.
    const Bytes found = {0x93, 0xFF, 0xFF, 0xFF, 0xFF, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46, 0x46,
                         0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38,
                         0x38, 0x38, 0x38, 0x38, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    cases.push_back({"fuzzer-found Deflate64 block", true, found, 20480, {}});
    cases.push_back({"the same bytes as Deflate", false, found, 20480, {}});
    const Bytes text = Text(3000);
    for (int level : {1, 9})
        cases.push_back({"zlib level " + std::to_string(level), false,
                         vesktest::ZlibRawDeflate(text, level, Z_DEFAULT_STRATEGY), text.size(), text});
    cases.push_back({"zlib fixed codes", false, vesktest::ZlibRawDeflate(text, 6, Z_FIXED), text.size(), text});
    for (auto kind : {vesktest::DeflateBlockKind::Fixed, vesktest::DeflateBlockKind::Dynamic}) {
        vesktest::DeflateWriter writer(true);
        writer.Block(vesktest::TokenizeForDeflate(text, true), kind, true);
        cases.push_back({kind == vesktest::DeflateBlockKind::Fixed ? "Deflate64 fixed" : "Deflate64 dynamic", true,
                         writer.Finish(), text.size(), text});
    }
    return cases;
}

TEST(DeflateInputEnd, NoReadPastTheInputInAnyPieceSize) {
    GuardedInput guard;
    ASSERT_TRUE(guard.ok());
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome whole = Decode(c.deflate64, c.stream, c.outputSize, c.stream.size(), 0, guard);
        if (!c.expected.empty()) {
            EXPECT_EQ(whole.result, CoderResult::StreamEnd);
            EXPECT_EQ(whole.out, c.expected);
        }
        for (size_t inPiece = 1; inPiece <= 48; ++inPiece) {
            for (size_t outPiece : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{100000}}) {
                SCOPED_TRACE(testing::Message() << "input pieces of " << inPiece << ", output pieces of " << outPiece);
                const Outcome o = Decode(c.deflate64, c.stream, c.outputSize, inPiece, outPiece, guard);
                EXPECT_EQ(o.result, whole.result);
                if (!c.expected.empty()) {
                    EXPECT_EQ(o.out, c.expected);
                }
            }
        }
    }
}

}  // namespace
