// CoderHarness.h -- what the coder tests share: a host allocator that counts
// its blocks and can refuse one, one driver that runs a coder over its input
// in pieces, liblzma's raw coders and zlib's raw Deflate encoder over whole
// buffers as the oracles, and word-and-repeat sample data.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "decode/StreamCoder.h"
#include "ground/FolderModel.h"
#include "ground/HostServices.h"

namespace vesktest {

// A host context whose allocator takes blocks from malloc and keeps count:
// requests made, blocks live, the largest and the total granted, and every
// size asked for. Request number refuseAt (1-based; 0: none) is refused, as
// is any size of 2 GiB or more.
struct CountingHost {
    HostContext context{};
    int live = 0;
    int requests = 0;
    int refuseAt = 0;
    uint32_t largest = 0;
    uint32_t total = 0;
    std::vector<uint32_t> sizes;

    CountingHost() {
        context.allocator.hostWord = this;
        context.allocator.allocate = &Allocate;
        context.allocator.release = &Release;
    }
    CountingHost(const CountingHost &) = delete;
    CountingHost &operator=(const CountingHost &) = delete;

    static void *Allocate(HostAllocator *a, uint32_t n) {
        CountingHost *h = static_cast<CountingHost *>(a->hostWord);
        ++h->requests;
        h->sizes.push_back(n);
        if (n >= 0x80000000u || h->requests == h->refuseAt)
            return nullptr;
        ++h->live;
        h->largest = std::max(h->largest, n);
        h->total += n;
        return malloc(n == 0 ? 1 : n);
    }
    static void Release(HostAllocator *a, void *p) {
        if (p == nullptr)
            return;
        --static_cast<CountingHost *>(a->hostWord)->live;
        free(p);
    }
};

// ---- Driving a coder ----
//
// The driver hands the coder its input in pieces copied into buffers of
// exactly that size and, with output in pieces, fresh output buffers each
// call, so a read or write past any buffer shows under the address
// sanitizer.

constexpr size_t kWholePiece = ~size_t{0};
constexpr size_t kDrawnPiece = 0;  // each call's piece drawn from 1 to 64 bytes (the same draws every run)

// How a run hands out input and output room.
struct CoderWay {
    bool linear;      // linear output: one buffer of exactly the output size
    size_t inPiece;   // input bytes per call (kWholePiece: all; kDrawnPiece)
    size_t outPiece;  // room per call: in pieces the size of each fresh buffer (kWholePiece: the output size
                      // plus 1); linear, how far the room reaches past what was made (kWholePiece: to the end)
    const char *name;
};

// How a run ended: the last result, every byte made and how much input was
// taken, and the host's counts.
struct DriveOutcome {
    veskrd::CoderResult status;
    std::vector<uint8_t> out;
    size_t inputUsed;
    bool stalled;        // Ok without progress although it had input (or the input's end) and room
    int liveAfter;       // host blocks still live after destroy
    uint32_t allocated;  // bytes the coder held after it was made
    uint32_t largest;    // the largest block it asked for in the run
    uint32_t total;      // all the bytes it was given in the run
};

// Makes a coder with create (a StreamCoderCreateFn or anything called the
// same way) on host and runs it over packed until it stops with anything
// but Ok, or stalls.
template <typename Create>
DriveOutcome DriveCoder(Create create, const std::vector<uint8_t> &packed, uint64_t outputSize,
                        const CoderWay &way, CountingHost *host, const std::vector<uint8_t> &properties = {});

// data through liblzma's raw encoder with chain, in one call with room for
// capacity bytes; the encoder not ending the stream fails the calling test.
inline std::vector<uint8_t> LiblzmaRawEncode(const lzma_filter *chain, const std::vector<uint8_t> &data,
                                             size_t capacity) {
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, chain), LZMA_OK);
    std::vector<uint8_t> out(capacity);
    s.next_in = data.data();
    s.avail_in = data.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// packed through liblzma's raw decoder with chain, with room for room bytes;
// anything but exactly size bytes out fails the calling test.
inline std::vector<uint8_t> LiblzmaRawDecode(const lzma_filter *chain, const std::vector<uint8_t> &packed,
                                             size_t size, size_t room) {
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_decoder(&s, chain), LZMA_OK);
    std::vector<uint8_t> out(room);
    s.next_in = packed.data();
    s.avail_in = packed.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    EXPECT_TRUE(r == LZMA_STREAM_END || r == LZMA_OK) << r;
    EXPECT_EQ(s.total_out, size);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// filter applied by liblzma's encoder to data: [filter, second] encoded,
// then second decoded alone, which leaves exactly what the filter wrote
// (liblzma applies a filter only in a chain that ends in LZMA1 or LZMA2).
// options as lzma_filter takes them (null for the defaults).
inline std::vector<uint8_t> LiblzmaFilteredThrough(lzma_vli filter, void *options, lzma_vli second,
                                                   const std::vector<uint8_t> &data, size_t slack, size_t room) {
    lzma_options_lzma lz;
    EXPECT_FALSE(lzma_lzma_preset(&lz, 0));
    lzma_filter chain[3] = {{filter, options}, {second, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    const std::vector<uint8_t> packed = LiblzmaRawEncode(chain, data, data.size() + data.size() / 2 + slack);
    lzma_filter last[2] = {{second, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    return LiblzmaRawDecode(last, packed, data.size(), room);
}

// data through zlib's raw Deflate encoder (no zlib header) at level with
// strategy, in one call.
inline std::vector<uint8_t> ZlibRawDeflate(const std::vector<uint8_t> &data, int level, int strategy) {
    z_stream z = {};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Sample bytes of about every kind of symbol: runs of the given words,
// repeats (two kinds in three from up to nearBack bytes back, one from up
// to farBack), random stretches and runs of one byte. The same arguments
// give the same bytes.
inline std::vector<uint8_t> WordSample(size_t size, uint32_t seed, const char *const *words, size_t wordCount,
                                       size_t nearBack, size_t farBack) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    out.reserve(size + 1024);
    while (out.size() < size) {
        const uint32_t kind = rng() % 16;
        if (kind < 9) {
            for (int i = 0, n = 1 + rng() % 12; i < n; ++i) {
                const char *w = words[rng() % wordCount];
                out.insert(out.end(), w, w + strlen(w));
            }
        } else if (kind < 12 && out.size() > 64) {
            const size_t back = 1 + rng() % std::min<size_t>(out.size(), kind == 11 ? farBack : nearBack);
            const size_t len = 2 + rng() % 300;
            const size_t from = out.size() - back;
            for (size_t i = 0; i < len; ++i)
                out.push_back(out[from + i]);
        } else if (kind < 15) {
            for (int i = 0, n = 1 + rng() % 64; i < n; ++i)
                out.push_back(static_cast<uint8_t>(rng()));
        } else {
            out.insert(out.end(), 1 + rng() % 700, static_cast<uint8_t>(rng()));
        }
    }
    out.resize(size);
    return out;
}

// A folder of one coder (method, with one property byte or none) reading
// one packed stream and giving size bytes.
struct OneCoderFolder {
    uint8_t property;
    veskrd::Coder coder{};
    uint32_t packedStreams[1] = {0};
    uint64_t unpackSizes[1] = {0};
    veskrd::Folder folder{};
    OneCoderFolder(uint64_t method, uint64_t size, uint8_t propertyByte, bool hasProperty) : property(propertyByte) {
        coder = {1, 1, method, {hasProperty ? 1u : 0u, &property}};
        unpackSizes[0] = size;
        folder.coderCount = 1;
        folder.coders = &coder;
        folder.packedStreamCount = 1;
        folder.packedStreams = packedStreams;
        folder.unpackSizes = unpackSizes;
    }
    OneCoderFolder(const OneCoderFolder &) = delete;
    OneCoderFolder &operator=(const OneCoderFolder &) = delete;
};

template <typename Create>
DriveOutcome DriveCoder(Create create, const std::vector<uint8_t> &packed, uint64_t outputSize,
                        const CoderWay &way, CountingHost *host, const std::vector<uint8_t> &properties) {
    using veskrd::CoderResult;
    using Bytes = std::vector<uint8_t>;
    veskrd::CoderSetup setup{&host->context, properties.empty() ? nullptr : properties.data(),
                             static_cast<uint32_t>(properties.size()), outputSize, way.linear};
    veskrd::StreamCoder *coder = nullptr;
    DriveOutcome o{};
    o.status = create(setup, &coder);
    if (o.status != CoderResult::Ok) {
        EXPECT_EQ(coder, nullptr);
        o.liveAfter = host->live;
        return o;
    }
    o.allocated = host->total;
    std::mt19937 rng(7);
    auto piece = [&](size_t size, size_t whole) {
        return size == kDrawnPiece ? 1 + rng() % 64 : size == kWholePiece ? whole : size;
    };
    Bytes linear(way.linear ? static_cast<size_t>(outputSize) : 0);
    size_t produced = 0;
    for (;;) {
        const size_t n = std::min(piece(way.inPiece, packed.size()), packed.size() - o.inputUsed);
        Bytes in(packed.begin() + static_cast<ptrdiff_t>(o.inputUsed),
                 packed.begin() + static_cast<ptrdiff_t>(o.inputUsed + n));
        Bytes room(way.linear ? 0 : piece(way.outPiece, static_cast<size_t>(outputSize) + 1));
        veskrd::CoderIo io{in.data(), n, 0, o.inputUsed + n == packed.size(), nullptr, 0, 0};
        if (way.linear) {
            io.output = linear.data();
            io.outputPos = produced;
            io.outputSize = produced + std::min(piece(way.outPiece, linear.size()), linear.size() - produced);
        } else {
            io.output = room.data();
            io.outputSize = room.size();
        }
        o.status = veskrd::RunCoder(coder, &io);
        EXPECT_LE(io.inputPos, n);
        const size_t made = way.linear ? io.outputPos - produced : io.outputPos;
        if (!way.linear)
            o.out.insert(o.out.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(made));
        produced += made;
        o.inputUsed += io.inputPos;
        if (o.status != CoderResult::Ok)
            break;
        // Nothing taken and nothing made although there was input (or its
        // end) and room: the coder will never move. Linear output full with
        // the input's end given is the same: the stream should have ended.
        const bool idle = io.inputPos == 0 && made == 0 && (n != 0 || io.inputEnd);
        if (idle && (io.outputPos < io.outputSize || (way.linear && produced == linear.size()))) {
            o.stalled = true;
            break;
        }
    }
    if (way.linear) {
        linear.resize(produced);
        o.out = linear;
    }
    EXPECT_LE(produced, outputSize);
    veskrd::DestroyCoder(coder);
    o.liveAfter = host->live;
    o.largest = host->largest;
    o.total = host->total;
    return o;
}

}  // namespace vesktest
