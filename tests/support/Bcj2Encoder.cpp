// Bcj2Encoder.cpp -- see Bcj2Encoder.h.
#include "Bcj2Encoder.h"

namespace vesktest {
namespace {

// LZMA-style range encoder: low carries into the bytes already held back in
// cache (+ cacheSize - 1 bytes of 0xFF).
class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<uint8_t> &out) : out_(out) {}

    // prob is the chance of a 0 bit in units of 1/2048. From 1024 a 0 moves it to 1056 and a 1 to
    // 992; the shift by 5 keeps it within 31..2017, so neither half of the range becomes empty.
    void EncodeBit(uint16_t &prob, bool bit) {
        const uint32_t bound = (range_ >> 11) * prob;
        if (!bit) {
            range_ = bound;
            prob = static_cast<uint16_t>(prob + ((2048 - prob) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            prob = static_cast<uint16_t>(prob - (prob >> 5));
        }
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            ShiftLow();
        }
    }

    void Flush() {
        for (int i = 0; i < 5; ++i)
            ShiftLow();
    }

private:
    void ShiftLow() {
        // A top byte of 0xFF without a carry is still undecided, since a later carry would turn it
        // into 00 and bump the byte before it. It is then only counted in cacheSize_.
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t held = cache_;
            do {
                out_.push_back(static_cast<uint8_t>(held + carry));
                held = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        ++cacheSize_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<uint8_t> &out_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    // Starts at 1 so the initial zero cache_ is written as the stream's first byte.
    uint64_t cacheSize_ = 1;
};

void PutBe32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Bcj2Streams Bcj2Encode(const uint8_t *data, size_t size, uint32_t convertMask) {
    Bcj2Streams s;
    s.main.reserve(size);
    RangeEncoder rc(s.rangeCoded);
    // Contexts: 0..255 for E8 by the preceding byte, 256 for E9, 257 for 0F 8x.
    uint16_t probs[258];
    for (uint16_t &p : probs)
        p = 1024;

    uint8_t prevByte = 0;
    uint32_t flagIndex = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t b = data[i++];
        s.main.push_back(b);
        const bool candidate = (b & 0xFE) == 0xE8 || (prevByte == 0x0F && (b & 0xF0) == 0x80);
        if (!candidate) {
            prevByte = b;
            continue;
        }
        if (i == size)
            break;  // a candidate in the last byte carries no flag

        uint16_t &prob = b == 0xE8 ? probs[prevByte] : b == 0xE9 ? probs[256] : probs[257];
        bool convert = false;
        uint32_t target = 0;
        // With fewer than four bytes left the flag is still coded, as 0, and still advances
        // flagIndex.
        if (size - i >= 4 && ((convertMask >> (flagIndex & 31)) & 1) != 0) {
            const uint32_t rel = static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                                 static_cast<uint32_t>(data[i + 2]) << 16 |
                                 static_cast<uint32_t>(data[i + 3]) << 24;
            // i + 4 is the position of the next instruction (modulo 2^32).
            target = rel + static_cast<uint32_t>(i + 4);
            // E8 at offset 0 with operand 0x10 gives target 0x15, converted only if size exceeds
            // 21.
            convert = target < size;
        }
        ++flagIndex;
        rc.EncodeBit(prob, convert);
        if (!convert) {
            prevByte = b;
            continue;
        }
        PutBe32(b == 0xE8 ? s.call : s.jump, target);
        // The next context is the operand's original last byte, not a byte of the absolute target.
        prevByte = data[i + 3];
        i += 4;
    }
    // Pushes out the held byte and low_; with no candidates the stream is five zero bytes.
    rc.Flush();
    return s;
}

}  // namespace vesktest
