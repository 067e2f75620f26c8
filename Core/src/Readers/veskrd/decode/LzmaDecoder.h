// LzmaDecoder.h -- the LZMA decoding kernel (method 0x030101).
//
// The kernel: ParseLzmaProperties reads the coder's five property bytes;
// LzmaDecode is a resumable decoder that turns bytes in memory into as many
// output bytes as asked, keeping everything it needs between calls in an
// LzmaState; LzmaDecodeIntoOutput is the one-call form that uses the output
// as its window. LzmaCoder.h puts the kernel behind the StreamCoder
// interface for the folder pipeline.
#pragma once

#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

struct LzmaProperties {
    uint32_t lc;              // 0..8: high bits of the previous byte used as literal context
    uint32_t lp;              // 0..4: low bits of the output position used as literal context
    uint32_t pb;              // 0..4: low bits of the output position used as position state
    uint32_t dictionarySize;  // at least 1
};

// Probability array layout: fixed groups, then 768 literal entries for each
// of the 2^(lc + lp) literal contexts.
constexpr uint32_t kLzmaLiteralProbabilities = 1846;
inline uint32_t LzmaProbabilityCount(const LzmaProperties &p) {
    return kLzmaLiteralProbabilities + (768u << (p.lc + p.lp));
}

// Everything a decode needs between LzmaDecode calls. The caller fills
// properties, probabilities (LzmaProbabilityCount entries), dictionary
// (properties.dictionarySize bytes) and sets remainLen to -2; the first call
// initialises the rest.
//
// properties.dictionarySize is the length of the window actually held, which
// the coder makes min(size named by the coder, total output): a match
// can never reach further back than the output already produced, so the
// smaller window decodes every stream exactly as the named one would. The
// coder also starts it smaller and moves it to larger blocks while it has
// never wrapped (see GrownDistanceLimit), for the same reason.
struct LzmaState {
    LzmaProperties properties;
    uint16_t *probabilities;
    uint8_t *dictionary;
    uint32_t range;
    uint32_t code;
    uint32_t dictionaryPos;  // next write position, below dictionarySize
    uint32_t globalPos;      // bytes produced by earlier calls (wraps at 2^32)
    uint32_t distanceLimit;  // valid bytes in dictionary, at most dictionarySize
    uint32_t reps[4];        // the last four distances, each stored as distance + 1
    int32_t state;           // 0..11; below 7 after a literal
    int32_t remainLen;       // pending match bytes; -1 after the end marker; -2 before the first call
};

// The kernel's answers are CoderResult::Ok, or DataError for property bytes
// it does not accept and for damaged or short input.

// Reads the first five bytes (more are ignored). Ok, or DataError when there
// are fewer than five or the first byte is 225 or more. A dictionary size of
// 0 becomes 1.
[[nodiscard]] CoderResult ParseLzmaProperties(LzmaProperties *properties, const uint8_t *bytes, int32_t length);

// Decodes up to outputSize bytes into output, reading input (of which only
// the low 32 bits of inputSize count). Ok with *consumed and *produced
// set, or DataError for damaged or short input; then *consumed and
// *produced are 0 and the scalar fields of *state are those from before the
// call. produced is below outputSize only when the end marker was reached.
[[nodiscard]] CoderResult LzmaDecode(LzmaState *state, const uint8_t *input, uint64_t inputSize, uint64_t *consumed,
                                 uint8_t *output, uint64_t outputSize, uint64_t *produced);

// The same decode for a first and only call whose output buffer also serves
// as the window (state->dictionary is not used, state->remainLen must be
// -2). Gives the same bytes and results as LzmaDecode into a separate
// window of properties.dictionarySize bytes; only the state left behind
// differs (it cannot be resumed).
[[nodiscard]] CoderResult LzmaDecodeIntoOutput(LzmaState *state, const uint8_t *input, uint64_t inputSize,
                                               uint64_t *consumed, uint8_t *output, uint32_t outputSize,
                                               uint64_t *produced);

// A window that has never wrapped moves to a larger block of newLength bytes
// (its bytes [0, dictionaryPos) copied). The decoder counts a match into
// distanceLimit whole when it starts, so a match still running (remainLen)
// may have been cut at the old length; this is the limit in the new window.
inline uint32_t GrownDistanceLimit(const LzmaState &state, uint32_t oldLength, uint32_t newLength) {
    if (state.distanceLimit < oldLength || state.remainLen <= 0)
        return state.distanceLimit;
    const uint64_t reach = static_cast<uint64_t>(state.dictionaryPos) + static_cast<uint32_t>(state.remainLen);
    return reach < newLength ? static_cast<uint32_t>(reach) : newLength;
}

// ---- Decoding in chunks (LZMA2) ----
// LZMA2 runs the same decoder over a sequence of chunks: each starts a new
// range coder, may reset the probabilities and distances (keeping the
// window) or the window too, and may change lc, lp and pb. The calls below
// work on an LzmaState whose window is given apart from the state, so the
// window can be the caller's output buffer (it never wraps then) or a
// circular buffer the caller owns.

// A window: positions wrap at length; at most capacity bytes (the
// dictionary size, at most length) are reachable by a distance.
struct LzmaWindow {
    uint8_t *bytes;
    uint32_t length;
    uint32_t capacity;
    bool neverWraps;  // the output as window: nothing ahead of the position is ever read
};

// A window this much longer than the dictionary (length = capacity +
// kLzmaWindowSlack) lets every match be copied in wide moves that may run a
// little past its end: the positions just ahead of the decoder are then
// never within reach of a distance.
constexpr uint32_t kLzmaWindowSlack = 32;

// Starts an LZMA stream (not a chunk of LZMA2) in the state: the symbol
// state and the window reset, and the range coder from the stream's first
// five bytes. The next call is LzmaDecodeInWindow.
void LzmaStartStream(LzmaState *state, const uint8_t *bytes);

// Reset of the symbol state: every probability of the current lc and lp to
// its start value, the four distances to 1, the state to 0, no pending
// match. The window, its positions and its valid length are kept.
void LzmaResetSymbolState(LzmaState *state);

// Reset of the window: no byte before the current position is reachable any
// more and the position used for pb and lp counts from 0 again.
void LzmaResetWindow(LzmaState *state);

// Starts a range coder from five bytes, the first of which must be 0.
// Returns false (nothing changed) when it is not.
[[nodiscard]] bool LzmaStartRangeCoder(LzmaState *state, const uint8_t *bytes);

// Decodes up to count bytes into the window at state->dictionaryPos,
// reading at most inputSize bytes, and copies them also to copyTo when that
// is not null. The state must have been started (remainLen 0 or more).
// Ok with *consumed and *produced set, or DataError for damaged input or
// input that runs out (*consumed and *produced 0, the scalar fields as
// before). produced is below count only when the end marker was decoded
// (remainLen -1 then).
[[nodiscard]] CoderResult LzmaDecodeInWindow(LzmaState *state, const LzmaWindow &window, const uint8_t *input,
                                             uint32_t inputSize, uint32_t *consumed, uint8_t *copyTo,
                                             uint32_t count, uint32_t *produced);

// The same decode from a piece of input that more bytes follow: only
// symbols that start with at least kLzmaPieceMargin bytes of the piece left
// are decoded, so the call never needs a byte past it, and produced may be
// below count (0 too) when the piece is used up to that margin. DataError
// then always means damaged input.
constexpr uint32_t kLzmaPieceMargin = 64;
[[nodiscard]] CoderResult LzmaDecodeInWindowFromPiece(LzmaState *state, const LzmaWindow &window, const uint8_t *input,
                                                      uint32_t inputSize, uint32_t *consumed, uint8_t *copyTo,
                                                      uint32_t count, uint32_t *produced);

// Puts bytes that were stored without coding into the window at
// state->dictionaryPos (nothing is copied when they already lie there, as
// with a window that is the output), as if they had been decoded.
void LzmaAppendToWindow(LzmaState *state, const LzmaWindow &window, const uint8_t *bytes, uint32_t count);

}  // namespace veskrd
