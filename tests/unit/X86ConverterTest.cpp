// X86ConverterTest.cpp -- the x86 branch converter (BCJ).
//
// ReferenceConvert below is the conversion written the plain way, one byte
// at a time; the fast searches must agree with it byte for byte and in the
// returned position and state.
#include <gtest/gtest.h>

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "CoderHarness.h"
#include "X86Samples.h"
#include "decode/X86Converter.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t ReferenceConvert(uint8_t *buf, uint64_t size, uint32_t startPosition, uint32_t *state) {
    static const uint8_t allowed[8] = {1, 1, 1, 0, 1, 0, 0, 0};
    static const uint8_t bitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
    auto near = [](uint8_t b) { return b == 0x00 || b == 0xFF; };
    if (size < 5)
        return 0;
    uint32_t prevMask = *state & 7;
    int64_t pos = 0, prevPos = -1;
    const int64_t end = static_cast<int64_t>(size) - 4;
    const uint32_t base = startPosition + 5;
    for (;;) {
        while (pos < end && (buf[pos] & 0xFE) != 0xE8)
            ++pos;
        if (pos >= end)
            break;
        const int64_t d = pos - prevPos;
        if (d > 3) {
            prevMask = 0;
        } else {
            prevMask = (prevMask << (d - 1)) & 7;
            if (prevMask != 0) {
                const uint8_t t = buf[pos + 4 - bitNumber[prevMask]];
                if (!allowed[prevMask] || near(t)) {
                    prevPos = pos;
                    prevMask = ((prevMask << 1) & 7) | 1;
                    ++pos;
                    continue;
                }
            }
        }
        prevPos = pos;
        if (near(buf[pos + 4])) {
            uint32_t src = buf[pos + 1] | buf[pos + 2] << 8 | buf[pos + 3] << 16 | static_cast<uint32_t>(buf[pos + 4]) << 24;
            uint32_t dest;
            for (;;) {
                dest = src - (base + static_cast<uint32_t>(pos));
                if (prevMask == 0)
                    break;
                const uint32_t i = bitNumber[prevMask] * 8u;
                if (!near(static_cast<uint8_t>(dest >> (24 - i))))
                    break;
                src = dest ^ ((1u << (32 - i)) - 1);
            }
            buf[pos + 1] = static_cast<uint8_t>(dest);
            buf[pos + 2] = static_cast<uint8_t>(dest >> 8);
            buf[pos + 3] = static_cast<uint8_t>(dest >> 16);
            buf[pos + 4] = (dest >> 24) & 1 ? 0xFF : 0x00;
            pos += 5;
        } else {
            prevMask = ((prevMask << 1) & 7) | 1;
            ++pos;
        }
    }
    const int64_t d = pos - prevPos;
    *state = d > 3 ? 0 : (prevMask << (d - 1)) & 7;
    return static_cast<uint64_t>(pos);
}

using ConvertFn = uint64_t (*)(uint8_t *, uint64_t, uint32_t, uint32_t *);

struct Variant {
    const char *name;
    ConvertFn convert;
};
const Variant kVariants[] = {{"Default", veskrd::ConvertX86Branches}, {"Portable", veskrd::ConvertX86BranchesPortable}};

// Synthetic bytes dense in E8/E9 with many 00/FF bytes, so close opcodes,
// conversions and the prevMask rules all occur often.
Bytes DenseBranches(size_t n, uint32_t seed) {
    static const uint8_t alphabet[] = {0xE8, 0xE9, 0xE8, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x12, 0x90, 0x0B, 0xFE};
    Bytes b(n);
    uint32_t x = seed;
    for (uint8_t &c : b) {
        x = x * 1664525u + 1013904223u;
        c = alphabet[(x >> 16) % sizeof(alphabet)];
    }
    return b;
}

struct Case {
    const char *what;
    Bytes in;
    uint32_t startPosition;
    uint32_t stateIn;
    Bytes out;
    uint64_t result;
    uint32_t stateOut;
};

TEST(X86Converter, WorkedCases) {
    const Case cases[] = {
        {"shorter than 5: unchanged, state kept", {0xE8, 0x0B, 0x00, 0x00}, 0, 5, {0xE8, 0x0B, 0x00, 0x00}, 0, 5},
        {"empty", {}, 0, 2, {}, 0, 2},
        {"call at 0", {0xE8, 0x0B, 0x00, 0x00, 0x00}, 0, 0, {0xE8, 0x06, 0x00, 0x00, 0x00}, 5, 0},
        {"call at 0x1000 goes negative", {0xE8, 0x00, 0x10, 0x00, 0x00}, 0x1000, 0,
         {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 5, 0},
        {"jmp, negative address", {0xE9, 0xF0, 0xFF, 0xFF, 0xFF, 0x90}, 0, 0, {0xE9, 0xEB, 0xFF, 0xFF, 0xFF, 0x90}, 5,
         0},
        {"fourth address byte not near", {0xE8, 0x00, 0x00, 0x00, 0x12, 0x90}, 0, 0,
         {0xE8, 0x00, 0x00, 0x00, 0x12, 0x90}, 2, 2},
        {"opcode in the last four bytes", {0x90, 0xE8, 0x0B, 0x00, 0x00}, 0, 0, {0x90, 0xE8, 0x0B, 0x00, 0x00}, 1, 0},
        {"unconverted opcode at the end carries into the state",
         {0x90, 0x90, 0x90, 0xE8, 0x11, 0x22, 0x33, 0x44}, 0, 0, {0x90, 0x90, 0x90, 0xE8, 0x11, 0x22, 0x33, 0x44}, 4, 1},
        // Close opcodes: E8 E8 E8 with the second's fourth byte not near
        // makes prevMask 3 at the third, which is never converted.
        {"third close opcode refused by its mask",
         {0xE8, 0xE8, 0xE8, 0x0B, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00}, 0, 0,
         {0xE8, 0xE8, 0xE8, 0x0B, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00}, 6, 0},
        // One close opcode before (mask 1): converted, third byte tested.
        {"second close opcode converted",
         {0x90, 0xE8, 0xE8, 0x0B, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00}, 0, 0,
         {0x90, 0xE8, 0xE8, 0x04, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00}, 7, 0},
        // The state from a previous piece: an unconverted opcode just before.
        {"state 1: tested byte 3 is near, left alone", {0xE8, 0x0B, 0x00, 0x00, 0x00}, 0, 1,
         {0xE8, 0x0B, 0x00, 0x00, 0x00}, 1, 3},
        {"state 2: tested byte 2 is near, left alone", {0xE8, 0x0B, 0x00, 0x00, 0x00}, 0, 2,
         {0xE8, 0x0B, 0x00, 0x00, 0x00}, 1, 5},
        {"state 3: not allowed", {0xE8, 0x0B, 0x00, 0x00, 0x00, 0x00}, 0, 3, {0xE8, 0x0B, 0x00, 0x00, 0x00, 0x00}, 2,
         6},
        {"state 4: tested byte 1 is 0B, converted", {0xE8, 0x0B, 0x00, 0x00, 0x00}, 0, 4,
         {0xE8, 0x06, 0x00, 0x00, 0x00}, 5, 0},
        // dest 0 has a near low byte under mask 4, so the value is folded
        // once more: src = 0 ^ 0xFF, dest = 0xFF - 5.
        {"state 4: near result byte is folded again", {0xE8, 0x05, 0x00, 0x00, 0x00}, 0, 4,
         {0xE8, 0xFA, 0x00, 0x00, 0x00}, 5, 0},
    };
    for (const Variant &v : kVariants) {
        for (const Case &c : cases) {
            Bytes buf = c.in;
            uint32_t state = c.stateIn;
            const uint64_t r = v.convert(buf.data(), buf.size(), c.startPosition, &state);
            EXPECT_EQ(buf, c.out) << v.name << ": " << c.what;
            EXPECT_EQ(r, c.result) << v.name << ": " << c.what;
            EXPECT_EQ(state, c.stateOut) << v.name << ": " << c.what;

            Bytes ref = c.in;
            uint32_t refState = c.stateIn;
            EXPECT_EQ(ReferenceConvert(ref.data(), ref.size(), c.startPosition, &refState), c.result) << c.what;
            EXPECT_EQ(ref, c.out) << "reference: " << c.what;
        }
    }
}

void ExpectSameAsReference(ConvertFn convert, const Bytes &data, uint32_t startPosition, uint32_t stateIn,
                           const char *what) {
    Bytes a = data, b = data;
    uint32_t sa = stateIn, sb = stateIn;
    const uint64_t ra = convert(a.data(), a.size(), startPosition, &sa);
    const uint64_t rb = ReferenceConvert(b.data(), b.size(), startPosition, &sb);
    ASSERT_EQ(ra, rb) << what << " size " << data.size() << " start " << startPosition << " state " << stateIn;
    ASSERT_EQ(sa, sb) << what << " size " << data.size() << " start " << startPosition << " state " << stateIn;
    ASSERT_TRUE(a == b) << what << " size " << data.size() << " start " << startPosition << " state " << stateIn;
}

TEST(X86Converter, FastSearchMatchesByteByByteConversion) {
    const Bytes dense = DenseBranches(1 << 16, 11);
    const Bytes code = vesktest::MachineX86Code(1 << 20);
    for (const Variant &v : kVariants) {
        // Every short length and offset around the search's 8-byte steps and
        // 64-byte windows.
        for (size_t off = 0; off < 40; ++off) {
            for (size_t len = 0; len <= 140; ++len) {
                const Bytes piece(dense.begin() + off * 97, dense.begin() + off * 97 + len);
                ExpectSameAsReference(v.convert, piece, static_cast<uint32_t>(off * 12345), off & 7, v.name);
            }
        }
        ExpectSameAsReference(v.convert, dense, 0, 0, v.name);
        ExpectSameAsReference(v.convert, code, 0, 0, v.name);
        ExpectSameAsReference(v.convert, code, 0xFFFFFF00u, 4, v.name);  // positions wrap modulo 2^32
    }
}

// Feeds data through convert in pieces the way the spill path does: the
// unconverted tail of each call is presented again at the start of the next
// buffer, with the stream position of its first byte and the carried state;
// the final tail is passed on unconverted.
Bytes ConvertInPieces(ConvertFn convert, const Bytes &data, const std::vector<size_t> &pieceSizes) {
    Bytes out, buf;
    uint32_t state = 0;
    uint32_t streamPos = 0;
    size_t taken = 0;
    for (size_t k = 0; taken < data.size(); ++k) {
        const size_t n = std::min(pieceSizes[k % pieceSizes.size()], data.size() - taken);
        buf.insert(buf.end(), data.begin() + taken, data.begin() + taken + n);
        taken += n;
        const uint64_t done = convert(buf.data(), buf.size(), streamPos, &state);
        EXPECT_LE(buf.size() - done, 4u + (buf.size() < 5 ? buf.size() : 0));
        out.insert(out.end(), buf.begin(), buf.begin() + done);
        buf.erase(buf.begin(), buf.begin() + done);
        streamPos += static_cast<uint32_t>(done);
    }
    out.insert(out.end(), buf.begin(), buf.end());
    return out;
}

TEST(X86Converter, PiecewiseConversionEqualsOneCall) {
    const std::vector<std::vector<size_t>> schedules = {
        {1}, {2, 3}, {4}, {5}, {7, 1, 3}, {13, 2, 1, 4, 31}, {4093, 3, 65535, 1}, {65536}};
    const Bytes code = vesktest::MachineX86Code(1 << 20);
    ASSERT_GT(code.size(), 100000u);
    for (const Variant &v : kVariants) {
        for (const Bytes &data : {DenseBranches(20000, 5), code}) {
            Bytes whole = data;
            uint32_t state = 0;
            v.convert(whole.data(), whole.size(), 0, &state);
            for (const auto &schedule : schedules) {
                if (data.size() > 100000 && schedule[0] < 7)
                    continue;  // byte-sized pieces over megabytes add time, not coverage
                ASSERT_TRUE(ConvertInPieces(v.convert, data, schedule) == whole)
                    << v.name << " first piece size " << schedule[0] << " over " << data.size() << " bytes";
            }
        }
    }
}

// The x86 filter of liblzma applied to data: encode with [x86, LZMA1], then
// decode with LZMA1 alone, which leaves the filtered bytes.
Bytes LiblzmaX86Filter(const Bytes &data) {
    return vesktest::LiblzmaFilteredThrough(LZMA_FILTER_X86, nullptr, LZMA_FILTER_LZMA1, data, 4096, data.size());
}

TEST(X86Converter, UndoesTheX86FilterOfLiblzma) {
    const Bytes code = vesktest::MachineX86Code(4 << 20);
    ASSERT_GT(code.size(), 1u << 20) << "no x86-64 executables found";
    for (const Bytes &data : {code, DenseBranches(300000, 9)}) {
        const Bytes filtered = LiblzmaX86Filter(data);
        ASSERT_FALSE(filtered == data);  // the filter did change something
        for (const Variant &v : kVariants) {
            Bytes back = filtered;
            uint32_t state = 0;
            v.convert(back.data(), back.size(), 0, &state);
            ASSERT_TRUE(back == data) << v.name;
            ASSERT_TRUE(ConvertInPieces(v.convert, filtered, {65535, 7, 4, 1, 12289}) == data) << v.name;
        }
    }
}

}  // namespace
