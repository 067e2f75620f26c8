// Deflate64Encoder.cpp -- the test writer for Deflate and Deflate64 streams.
#include "Deflate64Encoder.h"

#include <algorithm>
#include <cstdlib>

namespace vesktest {
namespace {

// The format's length and distance tables, as the definition lists them.
struct Range {
    // A symbol stands for the values base to base + 2^extra - 1, and the extra bits written after
    // its code carry the offset from base.
    uint32_t base;
    uint32_t extra;
};
// Entry i belongs to literal/length symbol 257 + i. LengthSymbol handles length 258 before its
// table search, so the search never uses the last entry.
constexpr Range kLengths[29] = {{3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},   {8, 0},   {9, 0},   {10, 0},
                                {11, 1},  {13, 1},  {15, 1},  {17, 1},  {19, 2},  {23, 2},  {27, 2},  {31, 2},
                                {35, 3},  {43, 3},  {51, 3},  {59, 3},  {67, 4},  {83, 4},  {99, 4},  {115, 4},
                                {131, 5}, {163, 5}, {195, 5}, {227, 5}, {258, 0}};
// The index is the distance symbol itself. The last two entries start above 32768, so only the 64
// KiB history reaches them.
constexpr Range kDistances[32] = {{1, 0},     {2, 0},     {3, 0},     {4, 0},     {5, 1},     {7, 1},
                                  {9, 2},     {13, 2},    {17, 3},    {25, 3},    {33, 4},    {49, 4},
                                  {65, 5},    {97, 5},    {129, 6},   {193, 6},   {257, 7},   {385, 7},
                                  {513, 8},   {769, 8},   {1025, 9},  {1537, 9},  {2049, 10}, {3073, 10},
                                  {4097, 11}, {6145, 11}, {8193, 12}, {12289, 12}, {16385, 13}, {24577, 13},
                                  {32769, 14}, {49153, 14}};
// Precode lengths are sent in this order, which puts the rarer symbols last so that DynamicBlock
// can drop trailing zeros.
constexpr uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// All 288 symbols get a length although no length maps to 286 or 287. Leaving those two out would
// change the count of 8-bit codes and so shift every 9-bit code in CanonicalCodes.
std::vector<uint8_t> FixedLitLenLengths() {
    std::vector<uint8_t> l(288);
    for (int i = 0; i < 288; ++i)
        l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}

// Huffman code lengths by repeated merging of the two lightest subtrees.
std::vector<uint8_t> HuffmanLengths(const std::vector<uint64_t> &freq) {
    struct Node {
        uint64_t weight;
        // Index into nodes, -1 for a root. Indices stay valid when nodes reallocates during
        // merging.
        int parent;
    };
    std::vector<Node> nodes;
    std::vector<int> leafOf(freq.size(), -1);
    std::vector<int> open;
    for (size_t s = 0; s < freq.size(); ++s) {
        if (freq[s] != 0) {
            leafOf[s] = static_cast<int>(nodes.size());
            open.push_back(static_cast<int>(nodes.size()));
            nodes.push_back({freq[s], -1});
        }
    }
    std::vector<uint8_t> lengths(freq.size(), 0);
    // A lone symbol would be its own root at depth 0 and get no bits, so it is given length 1.
    // With no used symbol at all, the code falls through and every length stays 0.
    if (open.size() == 1) {
        lengths[std::find_if(leafOf.begin(), leafOf.end(), [](int v) { return v >= 0; }) - leafOf.begin()] = 1;
        return lengths;
    }
    while (open.size() > 1) {
        // Heaviest first, so the two lightest are popped from the back. Equal weights go by node
        // index, lower index popped first, which makes the result deterministic and prefers leaves
        // to merged subtrees.
        std::sort(open.begin(), open.end(), [&](int a, int b) {
            return nodes[a].weight != nodes[b].weight ? nodes[a].weight > nodes[b].weight : a > b;
        });
        const int a = open.back();
        open.pop_back();
        const int b = open.back();
        open.pop_back();
        nodes.push_back({nodes[a].weight + nodes[b].weight, -1});
        nodes[a].parent = nodes[b].parent = static_cast<int>(nodes.size()) - 1;
        open.push_back(static_cast<int>(nodes.size()) - 1);
    }
    for (size_t s = 0; s < freq.size(); ++s) {
        if (leafOf[s] < 0)
            continue;
        int depth = 0;
        // The code length is the number of steps from the leaf up to the root.
        for (int n = leafOf[s]; nodes[n].parent >= 0; n = nodes[n].parent)
            ++depth;
        lengths[s] = static_cast<uint8_t>(depth);
    }
    return lengths;
}

}  // namespace

std::vector<uint8_t> DeflateCodeLengths(const std::vector<uint32_t> &frequencies, uint32_t maxLength,
                                        uint32_t minCodes) {
    // Widened to 64 bits so that summed weights cannot overflow while merging. The list must not
    // be empty, because the maximum length is read below.
    std::vector<uint64_t> f(frequencies.begin(), frequencies.end());
    uint32_t used = static_cast<uint32_t>(std::count_if(f.begin(), f.end(), [](uint64_t v) { return v != 0; }));
    for (size_t s = 0; s < f.size() && used < minCodes; ++s) {
        if (f[s] == 0) {
            f[s] = 1;
            ++used;
        }
    }
    for (;;) {
        std::vector<uint8_t> lengths = HuffmanLengths(f);
        if (*std::max_element(lengths.begin(), lengths.end()) <= maxLength)
            return lengths;
        // Too deep: flatten the weights and try again.
        for (uint64_t &v : f) {
            // Rounding up keeps a used symbol at 1 or more, so it never loses its code: 1, 2, 4, 8
            // become 1, 1, 2, 4. Repeated halving ends with all weights equal and a balanced tree,
            // so the loop ends as long as maxLength bits can number all used symbols (9 bits are
            // enough for 286).
            if (v != 0)
                v = (v + 1) / 2;
        }
    }
}

// Codes of one length are consecutive in symbol order, and each length starts after the shorter
// codes, shifted left by one. Lengths 2, 1, 3, 3 give starts 0, 2 and 6 for 1, 2 and 3 bits, hence
// the codes 10, 0, 110, 111. Lengths must be 15 at most, the limit of the two arrays.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t> &lengths) {
    uint32_t count[16] = {};
    for (uint8_t l : lengths)
        ++count[l];
    // Unused symbols take no code space; counting them would push up the first code of every
    // length.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size(), 0);
    for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0)
            codes[s] = next[lengths[s]]++;
    }
    return codes;
}

std::vector<uint8_t> ApplyDeflateTokens(const std::vector<DeflateToken> &tokens) {
    std::vector<uint8_t> out;
    for (const DeflateToken &t : tokens) {
        if (t.length == 0) {
            out.push_back(t.literal);
            continue;
        }
        // A match can only reach back into bytes already produced.
        if (t.distance == 0 || t.distance > out.size())
            std::abort();
        const size_t from = out.size() - t.distance;
        // Copied one byte at a time because a match may overlap its own output: distance 1 with
        // length 5 repeats the last byte five times.
        for (uint32_t i = 0; i < t.length; ++i)
            out.push_back(out[from + i]);
    }
    return out;
}

std::vector<DeflateToken> TokenizeForDeflate(const std::vector<uint8_t> &data, bool deflate64) {
    const size_t window = deflate64 ? 65536 : 32768;
    const size_t longest = deflate64 ? 65538 : 258;
    constexpr size_t kHashSize = 1 << 16;
    // Hash chains: head holds the latest position for a hash, prev links each position to the one
    // before it with the same hash, and -1 ends a chain.
    std::vector<int64_t> head(kHashSize, -1), prev(data.size(), -1);
    auto hash = [&](size_t i) {
        return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & (kHashSize - 1);
    };
    auto insert = [&](size_t i) {
        // The hash reads three bytes, so the last two positions are never entered.
        if (i + 2 < data.size()) {
            const size_t h = hash(i);
            prev[i] = head[h];
            head[h] = static_cast<int64_t>(i);
        }
    };
    std::vector<DeflateToken> tokens;
    size_t i = 0;
    while (i < data.size()) {
        size_t bestLength = 0, bestDistance = 0;
        if (i + 2 < data.size()) {
            // At most 32 candidates are tried per position, which bounds the time on repetitive
            // data at the price of sometimes missing a longer match.
            int chain = 32;
            for (int64_t c = head[hash(i)]; c >= 0 && chain-- > 0; c = prev[c]) {
                const size_t distance = i - static_cast<size_t>(c);
                // Chains run from newest to oldest, so every later candidate would be farther away
                // still.
                if (distance > window)
                    break;
                size_t n = 0;
                // Compares from the first byte because different triples can share a hash. The
                // match may run past i into the bytes it produces itself, which ApplyDeflateTokens
                // reproduces.
                while (n < longest && i + n < data.size() && data[c + n] == data[i + n])
                    ++n;
                // Strictly longer, so among equal lengths the nearest one wins, which needs no
                // more extra bits than a farther one.
                if (n > bestLength) {
                    bestLength = n;
                    bestDistance = distance;
                }
            }
        }
        // Hash collisions can leave a best length of 1 or 2, for which the format has no length
        // symbol.
        if (bestLength >= 3) {
            tokens.push_back({static_cast<uint32_t>(bestLength), static_cast<uint32_t>(bestDistance), 0});
            // Positions inside the match are entered too, so later matches can start there. This
            // happens after the search, so a position never finds itself.
            for (size_t k = 0; k < bestLength; ++k)
                insert(i + k);
            i += bestLength;
        } else {
            tokens.push_back({0, 0, data[i]});
            insert(i);
            ++i;
        }
    }
    return tokens;
}

void DeflateWriter::Bits(uint32_t value, uint32_t count) {
    // At most 7 bits are pending on entry, so even 32 new ones fit in the 64-bit buffer. The mask
    // treats 32 separately because shifting a 32-bit value by 32 is undefined. Bits(1, 1) followed
    // by Bits(2, 2) leaves binary 101 pending.
    buffer_ |= static_cast<uint64_t>(value & ((count == 32) ? ~0u : ((1u << count) - 1))) << count_;
    count_ += count;
    while (count_ >= 8) {
        bytes_.push_back(static_cast<uint8_t>(buffer_));
        buffer_ >>= 8;
        count_ -= 8;
    }
}

void DeflateWriter::Code(uint32_t code, uint32_t length) {
    // Bits sends the lowest bit first, so the code is mirrored: 110 with length 3 becomes 011 and
    // leaves as 1, 1, 0. Length 0 writes nothing, so a symbol without a code would vanish silently
    // from the stream.
    uint32_t reversed = 0;
    for (uint32_t i = 0; i < length; ++i)
        reversed |= ((code >> i) & 1) << (length - 1 - i);
    Bits(reversed, length);
}

void DeflateWriter::FixedLitLen(uint32_t symbol) {
    static const std::vector<uint8_t> lengths = FixedLitLenLengths();
    static const std::vector<uint32_t> codes = CanonicalCodes(lengths);
    Code(codes[symbol], lengths[symbol]);
}

// With 32 codes of equal length, the canonical code is the symbol number itself.
void DeflateWriter::FixedDistance(uint32_t symbol) { Code(symbol, 5); }

std::vector<uint8_t> DeflateWriter::Finish() {
    // Only a partial byte is padded, so a second call without further writing returns the same
    // bytes.
    if (count_ != 0)
        Bits(0, 8 - count_);
    return bytes_;
}

void DeflateWriter::LengthSymbol(bool deflate64, uint32_t length, uint32_t *symbol, uint32_t *extraBits,
                                 uint32_t *extraValue) {
    // In Deflate64 mode length 258 also takes the 16-bit form, with value 255, since symbol 285
    // has no form without extra bits there. The longest length, 65538, gives 65535, the largest
    // value 16 bits hold.
    if (length > 258 || (length == 258 && deflate64)) {
        if (!deflate64 || length > 65538)
            std::abort();
        *symbol = 285;
        *extraBits = 16;
        *extraValue = length - 3;
        return;
    }
    if (length == 258) {
        *symbol = 285;
        *extraBits = 0;
        *extraValue = 0;
        return;
    }
    // Searches down from 227, the last base below 258; length must be at least 3. Length 100 stops
    // at base 99 (i = 22), giving symbol 279 and 4 extra bits of value 1.
    int i = 27;
    while (kLengths[i].base > length)
        --i;
    *symbol = 257 + static_cast<uint32_t>(i);
    *extraBits = kLengths[i].extra;
    *extraValue = length - kLengths[i].base;
}

void DeflateWriter::DistanceSymbol(uint32_t distance, uint32_t *symbol, uint32_t *extraBits,
                                   uint32_t *extraValue) {
    // Distance must be at least 1. Distance 300 stops at base 257, giving symbol 16 and 7 extra
    // bits of value 43. The mode is not consulted, so in Deflate mode callers must keep distances
    // within 32768.
    int i = 31;
    while (kDistances[i].base > distance)
        --i;
    *symbol = static_cast<uint32_t>(i);
    *extraBits = kDistances[i].extra;
    *extraValue = distance - kDistances[i].base;
}

void DeflateWriter::Tokens(const std::vector<DeflateToken> &tokens, const std::vector<uint32_t> &litCodes,
                           const std::vector<uint8_t> &litLengths, const std::vector<uint32_t> &distCodes,
                           const std::vector<uint8_t> &distLengths) {
    for (const DeflateToken &t : tokens) {
        if (t.length == 0) {
            Code(litCodes[t.literal], litLengths[t.literal]);
            continue;
        }
        // The order is fixed by the format: length code, its extra bits, distance code, its extra
        // bits.
        uint32_t symbol, bits, value;
        LengthSymbol(deflate64_, t.length, &symbol, &bits, &value);
        Code(litCodes[symbol], litLengths[symbol]);
        Bits(value, bits);
        DistanceSymbol(t.distance, &symbol, &bits, &value);
        Code(distCodes[symbol], distLengths[symbol]);
        Bits(value, bits);
    }
    // Symbol 256 ends the block, so every code passed in must give it a length.
    Code(litCodes[256], litLengths[256]);
}

void DeflateWriter::Block(const std::vector<DeflateToken> &tokens, DeflateBlockKind kind, bool final) {
    Bits(final ? 1 : 0, 1);
    if (kind == DeflateBlockKind::Stored) {
        Bits(0, 2);
        // The length field of a stored block starts on a byte boundary, wherever the previous
        // block ended.
        if (count_ != 0)
            Bits(0, 8 - count_);
        const uint32_t n = static_cast<uint32_t>(tokens.size());
        if (n > 65535)
            std::abort();
        Bits(n, 16);
        // The count is followed by its one's complement, which readers use as a check.
        Bits(~n & 0xFFFF, 16);
        for (const DeflateToken &t : tokens) {
            if (t.length != 0)
                std::abort();
            Bits(t.literal, 8);
        }
        return;
    }
    if (kind == DeflateBlockKind::Fixed) {
        Bits(1, 2);
        const std::vector<uint8_t> litLengths = FixedLitLenLengths();
        const std::vector<uint8_t> distLengths(32, 5);
        Tokens(tokens, CanonicalCodes(litLengths), litLengths, CanonicalCodes(distLengths), distLengths);
        return;
    }

    Bits(2, 2);
    std::vector<uint32_t> litFreq(286, 0), distFreq(deflate64_ ? 32 : 30, 0);
    // The end symbol is written once per block but is no token, so it is counted here.
    litFreq[256] = 1;
    for (const DeflateToken &t : tokens) {
        uint32_t symbol, bits, value;
        if (t.length == 0) {
            ++litFreq[t.literal];
            continue;
        }
        LengthSymbol(deflate64_, t.length, &symbol, &bits, &value);
        ++litFreq[symbol];
        DistanceSymbol(t.distance, &symbol, &bits, &value);
        ++distFreq[symbol];
    }
    // An empty token list uses only symbol 256; the minimum of 2 adds symbol 0, and both get one
    // bit. Distances have no minimum: a block without matches has all distance lengths 0.
    DynamicBlock(tokens, DeflateCodeLengths(litFreq, 15, 2), DeflateCodeLengths(distFreq, 15, 0));
}

void DeflateWriter::BlockWithLengths(const std::vector<DeflateToken> &tokens, const std::vector<uint8_t> &litLengths,
                                     const std::vector<uint8_t> &distLengths, bool final) {
    // The caller's lengths are written as given, with no check that they form a complete code.
    // They must be 15 at most and give symbol 256 a code.
    Bits(final ? 1 : 0, 1);
    Bits(2, 2);
    DynamicBlock(tokens, litLengths, distLengths);
}

void DeflateWriter::DynamicBlock(const std::vector<DeflateToken> &tokens, const std::vector<uint8_t> &litLengths,
                                 const std::vector<uint8_t> &distLengths) {
    // Trailing unused symbols are not sent. The floors of 257 and 1 are the smallest counts the
    // header can express, as it stores the counts less these values.
    uint32_t litCount = 286;
    while (litCount > 257 && litLengths[litCount - 1] == 0)
        --litCount;
    uint32_t distCount = static_cast<uint32_t>(distLengths.size());
    while (distCount > 1 && distLengths[distCount - 1] == 0)
        --distCount;

    // The code lengths of both codes as one sequence, with runs written as
    // repeat codes: 16 repeats the previous length 3..6 times, 17 and 18
    // write 3..10 and 11..138 zeros.
    std::vector<uint8_t> all(litLengths.begin(), litLengths.begin() + litCount);
    // One sequence for both codes, so a run may cross from the literal/length part into the
    // distance part.
    all.insert(all.end(), distLengths.begin(), distLengths.begin() + distCount);
    struct Op {
        uint32_t symbol, bits, value;
    };
    std::vector<Op> ops;
    for (size_t i = 0; i < all.size();) {
        size_t run = 1;
        while (i + run < all.size() && all[i + run] == all[i])
            ++run;
        if (all[i] == 0 && run >= 3) {
            // 150 zeros become symbol 18 for 138 (value 127) and then, on the next pass, symbol 18
            // for the other 12 (value 1).
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(run, 138));
            if (n >= 11)
                ops.push_back({18, 7, n - 11});
            else
                ops.push_back({17, 3, n - 3});
            i += n;
            continue;
        }
        // A repeat code needs a previous length, so the first of a run is written plainly. Nine 8s
        // become 8, a repeat of 6, and two more plain 8s, as a remainder below 3 is too short to
        // repeat.
        ops.push_back({all[i], 0, 0});
        ++i;
        --run;
        while (all[i - 1] != 0 && run >= 3) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(run, 6));
            ops.push_back({16, 2, n - 3});
            i += n;
            run -= n;
        }
    }
    std::vector<uint32_t> precodeFreq(19, 0);
    for (const Op &op : ops)
        ++precodeFreq[op.symbol];
    // Limited to 7 because each precode length is sent in 3 bits.
    const std::vector<uint8_t> precodeLengths = DeflateCodeLengths(precodeFreq, 7, 2);
    const std::vector<uint32_t> precodeCodes = CanonicalCodes(precodeLengths);
    // Trimmed in transmission order, not symbol order; at least 4 are sent because the header
    // stores the count less 4.
    uint32_t precodeCount = 19;
    while (precodeCount > 4 && precodeLengths[kPrecodeOrder[precodeCount - 1]] == 0)
        --precodeCount;

    Bits(litCount - 257, 5);
    Bits(distCount - 1, 5);
    Bits(precodeCount - 4, 4);
    for (uint32_t i = 0; i < precodeCount; ++i)
        Bits(precodeLengths[kPrecodeOrder[i]], 3);
    for (const Op &op : ops) {
        Code(precodeCodes[op.symbol], precodeLengths[op.symbol]);
        Bits(op.value, op.bits);
    }
    // The untrimmed lengths give the same codes as the trimmed ones, since the dropped entries are
    // all 0.
    Tokens(tokens, CanonicalCodes(litLengths), litLengths, CanonicalCodes(distLengths), distLengths);
}

}  // namespace vesktest
