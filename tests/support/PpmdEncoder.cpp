// PpmdEncoder.cpp -- the tests' PPMd encoder.
#include "PpmdEncoder.h"

#include <memory>

#include "decode/PpmdModel.h"

namespace vesktest {
namespace {

using namespace veskrd;

// The low 32 bits of low are still being worked on, and bit 32 is a carry into bytes already held
// back. Those are cache and, behind it, cacheSize - 1 bytes of 0xFF, which a carry would turn to
// 0x00.
struct PpmdRangeEncoder {
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFFu;
    uint8_t cache = 0;
    uint64_t cacheSize = 1;
    std::vector<uint8_t> *out;

    void ShiftLow() {
        // A top byte of 0xFF without a carry stays pending, since a later carry could still change
        // it. With cache 0x12, cacheSize 3 and low 0x105000000, this writes 13 00 00 and caches
        // 05.
        if (low < 0xFF000000u || low >= (1ull << 32)) {
            const uint8_t carry = static_cast<uint8_t>(low >> 32);
            out->push_back(static_cast<uint8_t>(cache + carry));
            for (; cacheSize > 1; --cacheSize)
                out->push_back(static_cast<uint8_t>(0xFF + carry));
            cacheSize = 0;
            cache = static_cast<uint8_t>((low >> 24) & 0xFF);
        }
        ++cacheSize;
        low = (low & 0x00FFFFFFu) << 8;
    }
    void Normalize() {
        while (range < (1u << 24)) {
            range <<= 8;
            ShiftLow();
        }
    }
    // Takes the slice [start, start + size) of total. size must not be 0: range would become 0 and
    // Normalize would loop forever. low needs the divided range, so it moves before range is
    // multiplied by size.
    void Encode(uint32_t start, uint32_t size, uint32_t total) {
        range /= total;
        low += static_cast<uint64_t>(start) * range;
        range *= size;
        Normalize();
    }
    void EncodeBit(uint32_t p0, bool one) {
        // p0 is the share of a 0 bit in 1/16384ths; 0 takes the lower part of the range.
        const uint32_t bound = (range >> 14) * p0;
        if (!one) {
            range = bound;
        } else {
            low += bound;
            range -= bound;
        }
        Normalize();
    }
    void Flush() {
        // One step for the cached byte and four for the bytes of low. By the fifth, low is 0, so a
        // pending run of 0xFF goes out too.
        for (int i = 0; i < 5; ++i)
            ShiftLow();
    }
};

void EncodeSymbol(PpmdModel *m, PpmdRangeEncoder &rc, uint32_t symbol) {
    const uint32_t ctx = m->minContext;
    if (PpmdNumStats(m->arena, ctx) != 1) {
        const uint32_t total = PpmdSummFreq(m->arena, ctx);
        const uint32_t stats = PpmdStats(m->arena, ctx);
        const uint32_t n = PpmdNumStats(m->arena, ctx);
        uint32_t low = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t s = stats + 6 * i;
            const uint32_t f = PpmdFreq(m->arena, s);
            if (PpmdSymbol(m->arena, s) == symbol) {
                rc.Encode(low, f, total);
                if (i == 0)
                    PpmdFirstSymbol(m, total);
                else
                    PpmdLaterSymbol(m, s);
                return;
            }
            low += f;
        }
        // The escape owns what the frequencies leave of total: with 3 and 2 out of 7, it gets [5,
        // 7).
        rc.Encode(low, total - low, total);
        PpmdFirstEscape(m);
    } else {
        uint16_t *probability = PpmdBinaryProbability(m);
        const bool hit = PpmdSymbol(m->arena, PpmdOneState(ctx)) == symbol;
        // A 0 bit means the context's single symbol matched, a 1 bit is the escape.
        rc.EncodeBit(*probability, !hit);
        if (hit) {
            PpmdBinarySymbol(m, probability);
            return;
        }
        PpmdBinaryEscape(m, probability);
    }
    // Each escape moves on to another context, where symbols with an open frequency of 0 take no
    // share of the range.
    for (;;) {
        if (!PpmdNextContext(m))
            return;  // cannot happen: the root holds every symbol
        uint32_t escFreq, hi;
        PpmdSee *see = PpmdMaskedContext(m, &escFreq, &hi);
        const uint32_t total = hi + escFreq;
        uint32_t low = 0;
        const uint32_t stats = PpmdStats(m->arena, m->minContext);
        const uint32_t n = PpmdNumStats(m->arena, m->minContext);
        for (uint32_t s = stats; s != stats + 6 * n; s += 6) {
            const uint32_t f = PpmdOpenFreq(m->charMask, static_cast<uint8_t>(m->escCount), m->arena + s);
            if (f != 0 && PpmdSymbol(m->arena, s) == symbol) {
                rc.Encode(low, f, total);
                PpmdMaskedSymbol(m, see, s);
                return;
            }
            low += f;
        }
        rc.Encode(hi, total - hi, total);
        PpmdMaskedEscape(m, see, total);
    }
}

}  // namespace

// The order byte, then memorySize in little-endian: 0x01000000 gives 00 00 00 01.
std::vector<uint8_t> PpmdProperties(uint32_t order, uint32_t memorySize) {
    return {static_cast<uint8_t>(order), static_cast<uint8_t>(memorySize), static_cast<uint8_t>(memorySize >> 8),
            static_cast<uint8_t>(memorySize >> 16), static_cast<uint8_t>(memorySize >> 24)};
}

PpmdEncoded PpmdEncode(const std::vector<uint8_t> &data, uint32_t order, uint32_t memorySize) {
    PpmdEncoded result;
    std::unique_ptr<uint8_t[]> arena(new uint8_t[memorySize]);
    auto model = std::make_unique<PpmdModel>();
    PpmdStart(model.get(), arena.get(), memorySize, order);
    PpmdRangeEncoder rc;
    rc.out = &result.stream;
    for (size_t i = 0; i < data.size(); ++i) {
        EncodeSymbol(model.get(), rc, data[i]);
        // No step after the last byte, as no symbol follows that would need a context.
        if (i + 1 < data.size() && !PpmdNextSymbol(model.get()))
            break;  // cannot happen: the model keeps its invariants
    }
    rc.Flush();
    result.restarts = model->restarts;
    return result;
}

}  // namespace vesktest
