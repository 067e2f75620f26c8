// BrotliData.h -- the Brotli format's fixed data (BrotliData.cpp, generated
// by scripts/gen-brotli-data.py from the format document).
#pragma once

#include <stdint.h>

namespace veskrd {

constexpr uint32_t kBrotliDictionarySize = 122784;
constexpr uint32_t kBrotliTransformCount = 121;

// The static dictionary: for each word length 4..24, 1 << bits[length]
// words of that length back to back, the lengths in increasing order.
extern const uint8_t *const kBrotliDictionary;
extern const uint8_t kBrotliDictionaryBits[25];

// Literal context ids for the four context modes (LSB6, MSB6, UTF8,
// Signed): for mode m, id = table[512 m + p1] | table[512 m + 256 + p2],
// where p1 is the last byte out and p2 the one before it.
extern const uint8_t kBrotliContextLookup[4 * 512];

// Word transformations: prefix + transformed word + suffix.
enum BrotliTransformKind : uint8_t {
    kTransformIdentity = 0,
    kTransformFermentFirst = 1,
    kTransformFermentAll = 2,
    // 3..11: omit the first 1..9 bytes; 12..20: omit the last 1..9 bytes.
    kTransformOmitFirst1 = 3,
    kTransformOmitLast1 = 12,
};

struct BrotliTransform {
    const char *prefix;
    const char *suffix;
    uint8_t prefixLength;
    uint8_t suffixLength;
    uint8_t kind;
};

extern const BrotliTransform kBrotliTransforms[kBrotliTransformCount];

// Whether the transform table and the context table equal the document's
// serialised forms (checked by the unit tests; the serialised forms
// themselves are checked against the document's CRC-32s at compile time).
bool BrotliDataMatchesDocument();

}  // namespace veskrd
