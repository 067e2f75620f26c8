// Deflate64Encoder.h -- a small Deflate / Deflate64 writer for tests.
//
// Written from the format's definition: blocks of tokens (literals and
// length/distance matches) as stored, fixed-code or dynamic-code blocks. In
// Deflate64 mode it uses the 64 KiB history (distance codes 30 and 31) and
// length code 285 with 16 extra bits for every length above 258; in Deflate
// mode it writes plain Deflate. No library writes Deflate64, so this is what
// the decoder's long lengths and far distances are checked against.
//
// The raw bit and code helpers are public so tests can also write streams
// that break the format on purpose.
#pragma once

#include <cstdint>
#include <vector>

namespace vesktest {

struct DeflateToken {
    uint32_t length;    // 0: a literal
    uint32_t distance;  // of a match
    uint8_t literal;
};

enum class DeflateBlockKind { Stored, Fixed, Dynamic };

// The bytes a token list stands for.
std::vector<uint8_t> ApplyDeflateTokens(const std::vector<DeflateToken> &tokens);

// Greedy matching over data with the variant's history and longest match;
// good enough to give long matches on repetitive data.
std::vector<DeflateToken> TokenizeForDeflate(const std::vector<uint8_t> &data, bool deflate64);

// Code lengths of a prefix code for the frequencies, none above maxLength;
// unused symbols get 0. minCodes forces that many used symbols (adding
// the lowest unused ones) so the code is complete.
std::vector<uint8_t> DeflateCodeLengths(const std::vector<uint32_t> &frequencies, uint32_t maxLength,
                                        uint32_t minCodes);

class DeflateWriter {
public:
    explicit DeflateWriter(bool deflate64) : deflate64_(deflate64) {}

    // One block. Stored blocks take literals only (65,535 at most).
    void Block(const std::vector<DeflateToken> &tokens, DeflateBlockKind kind, bool final);

    // A dynamic block with the code lengths given (286 literal/length and
    // 30 or 32 distance lengths); the tokens must only use coded symbols.
    void BlockWithLengths(const std::vector<DeflateToken> &tokens, const std::vector<uint8_t> &litLengths,
                          const std::vector<uint8_t> &distLengths, bool final);

    // Raw writing: count bits of value, least significant first; a Huffman
    // code of length bits, most significant first (as codes are stored).
    void Bits(uint32_t value, uint32_t count);
    void Code(uint32_t code, uint32_t length);
    // Fixed-code symbols: a literal/length symbol 0..287 and a distance
    // symbol 0..31, without extra bits.
    void FixedLitLen(uint32_t symbol);
    void FixedDistance(uint32_t symbol);

    // Pads to a byte and returns the stream.
    std::vector<uint8_t> Finish();

    // Symbol and extra bits of a length or distance.
    static void LengthSymbol(bool deflate64, uint32_t length, uint32_t *symbol, uint32_t *extraBits,
                             uint32_t *extraValue);
    static void DistanceSymbol(uint32_t distance, uint32_t *symbol, uint32_t *extraBits, uint32_t *extraValue);

private:
    void DynamicBlock(const std::vector<DeflateToken> &tokens, const std::vector<uint8_t> &litLengths,
                      const std::vector<uint8_t> &distLengths);
    void Tokens(const std::vector<DeflateToken> &tokens, const std::vector<uint32_t> &litCodes,
                const std::vector<uint8_t> &litLengths, const std::vector<uint32_t> &distCodes,
                const std::vector<uint8_t> &distLengths);

    bool deflate64_;
    std::vector<uint8_t> bytes_;
    uint64_t buffer_ = 0;
    uint32_t count_ = 0;
};

// Canonical codes for code lengths (as the format assigns them).
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t> &lengths);

}  // namespace vesktest
