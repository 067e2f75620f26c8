// Bcj2Pieces.h -- runs the BCJ2 decoder in pieces: each input grows by
// inputStep bytes whenever the decoder is blocked, and the output is offered
// outputStep bytes at a time. Gives DecodeBcj2's results: 0 when the output
// is complete, 1 on a data error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/Bcj2Decoder.h"

namespace vesktest {

// streams: main, call, jump, range-coded.
inline int32_t DecodeBcj2InPieces(const std::vector<uint8_t> *streams, std::vector<uint8_t> *out, size_t inputStep,
                                  size_t outputStep) {
    veskrd::Bcj2State state;
    veskrd::InitBcj2(&state, out->size());
    size_t taken[4] = {}, offered[4] = {};
    size_t produced = 0, room = 0;
    for (;;) {
        veskrd::Bcj2Buffers io;
        for (int k = 0; k < 4; ++k) {
            io.input[k] = streams[k].data() + taken[k];
            io.inputSize[k] = offered[k] - taken[k];
            io.inputPos[k] = 0;
            io.inputEnd[k] = offered[k] == streams[k].size();
        }
        io.output = out->data() + produced;
        io.outputSize = room - produced;
        io.outputPos = 0;
        veskrd::CoderResult r = veskrd::RunBcj2(&state, &io);
        bool moved = io.outputPos != 0;
        for (int k = 0; k < 4; ++k) {
            taken[k] += io.inputPos[k];
            moved = moved || io.inputPos[k] != 0;
        }
        produced += io.outputPos;
        if (r == veskrd::CoderResult::StreamEnd)
            return produced == out->size() ? 0 : 1;
        if (r != veskrd::CoderResult::Ok)
            return 1;
        if (moved)
            continue;
        bool grew = false;
        if (room == produced && room < out->size()) {
            room = std::min(out->size(), room + outputStep);
            grew = true;
        }
        for (int k = 0; k < 4; ++k) {
            if (offered[k] < streams[k].size()) {
                offered[k] = std::min(streams[k].size(), offered[k] + inputStep);
                grew = true;
            }
        }
        if (!grew)
            return 1;  // blocked with everything offered: cannot happen for a correct decoder
    }
}

}  // namespace vesktest
