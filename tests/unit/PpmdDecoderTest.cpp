// PpmdDecoderTest.cpp -- the PPMd coder against the tests' PPMd encoder:
// every order, small memories (model restarts), inputs of every kind, input
// and output in pieces, refused blocks, property checks and damaged streams.
// The encoder shares the decoder's model, so these tests pin the range coder,
// the stream handling and the model's restarts; bsdtar judges the model from
// outside (PpmdBsdtarTest.cpp).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CoderHarness.h"
#include "PpmdEncoder.h"
#include "TestBytes.h"
#include "TestHost.h"
#include "decode/PpmdDecoder.h"
#include "decode/PpmdModel.h"

using namespace veskrd;

namespace {

using Bytes = std::vector<uint8_t>;
using vesktest::CountingHost;

// ---- Inputs ----

Bytes Text(size_t size, uint32_t seed) {
    static const char *const kWords[] = {"the ",    "model ",  "context ", "of ",     "symbols ", "and ",
                                         "escape ", "order\n", "memory, ", "a ",      "range ",   "coder ",
                                         "is ",     "built ",  "again. ",  "Suffix ", "tables "};
    return vesktest::WordSample(size, seed, kWords, sizeof(kWords) / sizeof(kWords[0]), 2000, 60000);
}

Bytes Code() {
    Bytes code = vesktest::readFile(std::string(VESKRD_SOURCE_DIR) + "/Core/src/Readers/veskrd/decode/PpmdModel.cpp");
    const Bytes more =
        vesktest::readFile(std::string(VESKRD_SOURCE_DIR) + "/Core/src/Readers/veskrd/decode/FolderPipeline.cpp");
    code.insert(code.end(), more.begin(), more.end());
    return code;
}

Bytes Runs(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < size) {
        const uint32_t kind = rng() % 3;
        if (kind == 0)
            b.insert(b.end(), 1 + rng() % 3000, static_cast<uint8_t>(rng()));
        else if (kind == 1)
            for (uint32_t i = 0, n = 1 + rng() % 500, period = 2 + rng() % 7; i < n; ++i)
                b.push_back(static_cast<uint8_t>('a' + i % period));
        else
            b.insert(b.end(), 1 + rng() % 40, 0);
    }
    b.resize(size);
    return b;
}

Bytes Mixed(size_t size, uint32_t seed) {
    Bytes b = Text(size / 4, seed);
    const Bytes code = Code();
    b.insert(b.end(), code.begin(), code.begin() + static_cast<long>(std::min(code.size(), size / 4)));
    const Bytes r = vesktest::RandomBytes(size / 4, seed + 1), u = Runs(size / 4, seed + 2);
    b.insert(b.end(), r.begin(), r.end());
    b.insert(b.end(), u.begin(), u.end());
    return b;
}

// ---- Driving the coder ----

struct Outcome {
    CoderResult result = CoderResult::Ok;
    Bytes out;
    size_t consumed = 0;
    uint32_t restarts = 0;
    bool stalled = false;  // Ok without progress with all input given and room left
};

// Input in pieces of 1..inPiece bytes (the unused rest presented again in
// front of the next piece, in a fresh buffer each call) and output in pieces
// of 1..outPiece bytes, each call into a fresh buffer. A piece size of 0
// gives everything at once: with linear output, the one-call form.
Outcome Decode(const Bytes &properties, const Bytes &stream, uint64_t outputSize, size_t inPiece, size_t outPiece,
               bool linear, CountingHost *host, uint32_t seed = 1) {
    CoderSetup setup{&host->context, properties.data(), static_cast<uint32_t>(properties.size()), outputSize, linear};
    StreamCoder *coder = nullptr;
    Outcome o;
    o.result = CreatePpmdCoder(setup, &coder);
    if (o.result != CoderResult::Ok) {
        EXPECT_EQ(coder, nullptr);
        return o;
    }
    std::mt19937 rng(seed);
    Bytes whole(linear ? outputSize : 0);
    Bytes pending;
    size_t given = 0;
    for (;;) {
        const size_t n = std::min<size_t>(inPiece == 0 ? stream.size() : 1 + rng() % inPiece, stream.size() - given);
        Bytes in(pending);
        in.insert(in.end(), stream.begin() + static_cast<long>(given), stream.begin() + static_cast<long>(given + n));
        given += n;
        const bool end = given == stream.size();
        uint8_t none[1];
        Bytes piece;
        CoderIo io{in.empty() ? none : in.data(), in.size(), 0, end, nullptr, 0, 0};
        if (linear) {
            io.output = whole.empty() ? none : whole.data();
            io.outputPos = o.out.size();
            io.outputSize = static_cast<size_t>(
                outPiece == 0 ? outputSize : std::min<uint64_t>(o.out.size() + 1 + rng() % outPiece, outputSize));
        } else {
            piece.resize(std::min<size_t>(outPiece == 0 ? SIZE_MAX : 1 + rng() % outPiece,
                                         static_cast<size_t>(outputSize - o.out.size())));
            io.output = piece.empty() ? none : piece.data();
            io.outputSize = piece.size();
        }
        const size_t before = io.outputPos;
        o.result = RunCoder(coder, &io);
        o.out.insert(o.out.end(), io.output + before, io.output + io.outputPos);
        o.consumed += io.inputPos;
        pending.assign(in.begin() + static_cast<long>(io.inputPos), in.end());
        if (o.result != CoderResult::Ok)
            break;
        if (end && io.inputPos == 0 && io.outputPos == before) {
            o.stalled = true;
            break;
        }
    }
    o.restarts = PpmdCoderRestarts(coder);
    DestroyCoder(coder);
    return o;
}

Outcome DecodeWhole(const Bytes &properties, const Bytes &stream, uint64_t outputSize) {
    CountingHost host;
    Outcome o = Decode(properties, stream, outputSize, 0, 0, true, &host);
    EXPECT_EQ(host.live, 0);
    return o;
}

// Decodes the encoder's stream in one call and in pieces; both must give
// data back exactly, use the whole stream and see the encoder's restarts.
void ExpectRoundTrip(const Bytes &data, uint32_t order, uint32_t memory, size_t inPiece, size_t outPiece,
                     uint32_t *restarts = nullptr) {
    const vesktest::PpmdEncoded encoded = vesktest::PpmdEncode(data, order, memory);
    const Bytes properties = vesktest::PpmdProperties(order, memory);
    const Outcome whole = DecodeWhole(properties, encoded.stream, data.size());
    EXPECT_EQ(whole.result, CoderResult::StreamEnd);
    EXPECT_TRUE(whole.out == data);
    EXPECT_EQ(whole.consumed, data.empty() ? 0u : encoded.stream.size());
    EXPECT_EQ(whole.restarts, encoded.restarts);
    CountingHost host;
    const Outcome pieces = Decode(properties, encoded.stream, data.size(), inPiece, outPiece, false, &host, order);
    EXPECT_EQ(host.live, 0);
    EXPECT_EQ(pieces.result, CoderResult::StreamEnd);
    EXPECT_FALSE(pieces.stalled);
    EXPECT_TRUE(pieces.out == data);
    if (restarts != nullptr)
        *restarts = encoded.restarts;
}

// ---- Round trips ----

TEST(PpmdRoundTrip, EveryOrderFromTwoToSixtyFour) {
    const Bytes data = Mixed(24000, 7);
    const uint32_t kMemories[] = {2048, 4096, 12345, 65536, 1u << 20};
    uint32_t restartedOrders = 0;
    for (uint32_t order = kPpmdMinOrder; order <= kPpmdMaxOrder; ++order) {
        SCOPED_TRACE("order " + std::to_string(order));
        const uint32_t memory = kMemories[order % 5];
        uint32_t restarts = 0;
        ExpectRoundTrip(data, order, memory, 300, 700, &restarts);
        if (memory <= 4096) {
            EXPECT_GT(restarts, 0u);
        }
        restartedOrders += restarts != 0;
    }
    EXPECT_GT(restartedOrders, 30u);
}

TEST(PpmdRoundTrip, InputsOfEveryKindInOneCallAndInOneBytePieces) {
    struct Case {
        const char *name;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {'A'}},
        {"text", Text(60000, 3)},
        {"code", Code()},
        {"random", vesktest::RandomBytes(40000, 4)},
        {"runs", Runs(50000, 5)},
        {"zeros", Bytes(40000, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRoundTrip(c.data, 6, 16u << 20, 1, 1);
        ExpectRoundTrip(c.data, 8, 1u << 16, 5000, 3);
    }
}

// Memory sizes from the smallest the model accepts up, including sizes that
// are no multiple of a unit; the smallest restart at nearly every symbol of
// random data.
TEST(PpmdRoundTrip, SmallAndOddMemorySizesRestartManyTimes) {
    const Bytes data = Mixed(60000, 11);
    const uint32_t kCases[][2] = {{2, kPpmdMinMemory}, {6, 2048},    {16, 2048},   {3, 4096},
                                  {6, 8192},           {5, 12345},   {64, 20000},  {6, 1000003}};
    for (const auto &c : kCases) {
        SCOPED_TRACE("order " + std::to_string(c[0]) + ", memory " + std::to_string(c[1]));
        uint32_t restarts = 0;
        ExpectRoundTrip(data, c[0], c[1], 64, 4096, &restarts);
        if (c[1] <= 20000) {
            EXPECT_GT(restarts, 20u);
        }
    }
}

// ---- Memory and properties ----

TEST(PpmdDecoder, ModelMemoryIsOneBlockOfThePropertiesSize) {
    const Bytes data = Text(5000, 1);
    const vesktest::PpmdEncoded encoded = vesktest::PpmdEncode(data, 6, 12345);
    CountingHost host;
    const Outcome o = Decode(vesktest::PpmdProperties(6, 12345), encoded.stream, data.size(), 0, 0, true, &host);
    EXPECT_TRUE(o.out == data);
    ASSERT_EQ(host.sizes.size(), 2u);
    EXPECT_EQ(host.sizes[0], 12345u);
    // An empty output needs no model: nothing read, no arena.
    CountingHost none;
    const Outcome empty = Decode(vesktest::PpmdProperties(6, 0xFFFFFF00u), {}, 0, 1, 1, true, &none);
    EXPECT_EQ(empty.result, CoderResult::StreamEnd);
    EXPECT_LT(none.largest, 0x10000u);
}

TEST(PpmdDecoder, RefusedBlocksAreOutOfMemoryAndLeaveNothing) {
    const Bytes data = Text(3000, 2);
    const vesktest::PpmdEncoded encoded = vesktest::PpmdEncode(data, 6, 1u << 20);
    for (int refuse = 1; refuse <= 2; ++refuse) {
        CountingHost host;
        host.refuseAt = refuse;
        const Outcome o =
            Decode(vesktest::PpmdProperties(6, 1u << 20), encoded.stream, data.size(), 1000, 1000, true, &host);
        EXPECT_EQ(o.result, CoderResult::OutOfMemory) << refuse;
        EXPECT_EQ(host.live, 0);
    }
    // A memory size the host cannot give fails the same way.
    CountingHost host;
    EXPECT_EQ(Decode(vesktest::PpmdProperties(6, kPpmdMaxMemory), encoded.stream, data.size(), 1000, 1000, true, &host)
                  .result,
              CoderResult::OutOfMemory);
    EXPECT_EQ(host.live, 0);
}

TEST(PpmdDecoder, PropertiesOutsideTheLimitsAreDataErrors) {
    const Bytes stream = vesktest::PpmdEncode({'x'}, 2, kPpmdMinMemory).stream;
    const Bytes kBad[] = {
        {},
        {6, 0, 0, 0},
        {6, 0, 0, 0, 1, 0},
        vesktest::PpmdProperties(0, 1u << 20),
        vesktest::PpmdProperties(1, 1u << 20),
        vesktest::PpmdProperties(kPpmdMaxOrder + 1, 1u << 20),
        vesktest::PpmdProperties(255, 1u << 20),
        vesktest::PpmdProperties(6, 0),
        vesktest::PpmdProperties(6, kPpmdMinMemory - 1),
        vesktest::PpmdProperties(6, kPpmdMaxMemory + 1),
        vesktest::PpmdProperties(6, 0xFFFFFFFFu),
    };
    for (const Bytes &properties : kBad) {
        CountingHost host;
        EXPECT_EQ(Decode(properties, stream, 1, 10, 10, true, &host).result, CoderResult::DataError);
        EXPECT_EQ(host.requests, 0);
    }
    EXPECT_EQ(DecodeWhole(vesktest::PpmdProperties(2, kPpmdMinMemory), stream, 1).out, Bytes{'x'});
}

// ---- Damaged streams ----

TEST(PpmdDecoder, StreamsCutShortOrTooShortForTheOutputAreDataErrors) {
    const Bytes data = Text(4000, 9);
    const Bytes properties = vesktest::PpmdProperties(6, 1u << 16);
    const Bytes stream = vesktest::PpmdEncode(data, 6, 1u << 16).stream;
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 16) {
        const Outcome o = DecodeWhole(properties, Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)),
                                      data.size());
        EXPECT_EQ(o.result, CoderResult::DataError) << cut;
    }
    // More output than the stream holds needs input past its end.
    EXPECT_EQ(DecodeWhole(properties, stream, data.size() + 100).result, CoderResult::DataError);
    // In pieces the same: no stall, a data error once the input has ended.
    CountingHost host;
    const Outcome pieces = Decode(properties, Bytes(stream.begin(), stream.end() - 1), data.size(), 7, 50, false, &host);
    EXPECT_EQ(pieces.result, CoderResult::DataError);
    EXPECT_FALSE(pieces.stalled);
}

// A changed byte never gives the original bytes with success: the decoder
// either fails or its output differs (the final range-coder state catches
// changes that keep every symbol).
TEST(PpmdDecoder, EveryChangedByteIsCaught) {
    const Bytes data = Text(1500, 4);
    const Bytes properties = vesktest::PpmdProperties(4, 1u << 16);
    const Bytes stream = vesktest::PpmdEncode(data, 4, 1u << 16).stream;
    for (size_t i = 0; i < stream.size(); ++i) {
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
            Bytes damaged = stream;
            damaged[i] ^= flip;
            const Outcome o = DecodeWhole(properties, damaged, data.size());
            EXPECT_TRUE(o.result == CoderResult::DataError || o.out != data) << "byte " << i;
            if (i == 0) {
                EXPECT_EQ(o.result, CoderResult::DataError);
            }
        }
    }
}

// Arbitrary bytes behind a valid first byte: decoded to the end or refused,
// never beyond the input, in one call and in pieces alike.
TEST(PpmdDecoder, GarbageEndsOrFailsTheSameInEveryForm) {
    std::mt19937 rng(5);
    for (int round = 0; round < 60; ++round) {
        Bytes stream = vesktest::RandomBytes(50 + rng() % 3000, static_cast<uint32_t>(round));
        stream[0] = 0;
        const uint32_t order = 2 + rng() % 63, memory = kPpmdMinMemory + rng() % 100000;
        const Bytes properties = vesktest::PpmdProperties(order, memory);
        const uint64_t size = rng() % 20000;
        const Outcome whole = DecodeWhole(properties, stream, size);
        CountingHost host;
        const Outcome pieces = Decode(properties, stream, size, 9, 33, false, &host, round);
        EXPECT_EQ(host.live, 0);
        EXPECT_TRUE(whole.result == CoderResult::DataError || whole.result == CoderResult::StreamEnd);
        EXPECT_EQ(pieces.result, whole.result) << round;
        const size_t n = std::min(whole.out.size(), pieces.out.size());
        EXPECT_TRUE(std::equal(whole.out.begin(), whole.out.begin() + static_cast<long>(n), pieces.out.begin()));
        if (whole.result == CoderResult::StreamEnd) {
            EXPECT_TRUE(whole.out == pieces.out);
            EXPECT_EQ(whole.consumed, pieces.consumed);
        }
    }
}

}  // namespace
