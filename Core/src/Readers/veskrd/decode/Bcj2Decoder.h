// Bcj2Decoder.h -- the four-stream x86 branch decoder (BCJ2, method 0x0303011B),
// whole, in pieces, and as the folder pipeline's coder of four inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "StreamCoder.h"

namespace veskrd {

// Merges the main, call, jump and range-coded streams into output. main may
// lie in the tail of output (the write position never passes the read
// position). Ok when the output is complete, DataError otherwise.
[[nodiscard]] CoderResult DecodeBcj2(const uint8_t *main, uint64_t mainSize, const uint8_t *call, uint64_t callSize,
                                     const uint8_t *jump, uint64_t jumpSize, const uint8_t *rangeCoded,
                                     uint64_t rangeCodedSize, uint8_t *output, uint64_t outputSize);

// ---- The same decoder in pieces ----
//
// Each of the four inputs and the output may come in pieces of any size;
// the decoder keeps the range coder, the flag probabilities, the byte
// before the next one, a half-read address and the address bytes that did
// not fit yet. It gives the same bytes and the same failures as DecodeBcj2.

enum Bcj2Stream : uint32_t { kBcj2Main = 0, kBcj2Call = 1, kBcj2Jump = 2, kBcj2Range = 3 };

struct Bcj2Buffers {
    const uint8_t *input[4];  // indexed by Bcj2Stream
    size_t inputSize[4];
    size_t inputPos[4];
    bool inputEnd[4];         // no more bytes follow inputSize
    uint8_t *output;
    size_t outputSize;
    size_t outputPos;
};

struct Bcj2State {
    uint16_t probs[258];
    uint32_t range;
    uint32_t code;
    uint64_t outputTotal;   // the whole output's size
    uint64_t produced;
    uint8_t prevByte;
    uint8_t startBytes;     // range-coder bytes read at the start, up to 5
    uint8_t phase;          // 0 plain bytes, 1 flag of a candidate, 2 its address
    uint8_t candidate;
    uint8_t address[4];
    uint8_t addressHave;
    uint8_t pending[4];     // converted address bytes not written yet
    uint8_t pendingPos;
    uint8_t pendingSize;
};

void InitBcj2(Bcj2State *state, uint64_t outputTotal);

// Makes all the progress the buffers allow. Ok: more input or room needed
// (a call that moved nothing is blocked on an empty input that may still
// grow, or on the output); StreamEnd: the output is complete; DataError: an
// input ended too soon.
[[nodiscard]] CoderResult RunBcj2(Bcj2State *state, Bcj2Buffers *io);

// The decoder in pieces behind the StreamCoder interface: CoderIo's input is
// the main stream, more[0..2] the call, jump and range-coded streams (any
// other count of inputs is a DataError). No properties are read; the output
// size is the setup's.
[[nodiscard]] CoderResult CreateBcj2Coder(const CoderSetup &setup, StreamCoder **coder);

}  // namespace veskrd
