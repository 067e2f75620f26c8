// StreamCoder.h -- the one interface every single-stream coder implements.
//
// A coder turns one input stream into one output stream (BCJ2 merges four:
// see CoderIo::more). The folder pipeline
// hands it input in pieces and gives it room for output in pieces; the coder
// keeps whatever it needs between calls (a window, a bit buffer, a pending
// match) in its own bounded buffers, taken from the host allocator when it is
// created and released when it is destroyed. Adding a method is adding a
// coder behind this interface and its row to the method registry
// (MethodRegistry.cpp).
//
// Two output disciplines:
//   - linear output (CoderSetup::linearOutput): every call gets the same
//     output buffer, at least the coder's whole output large, with the bytes
//     before outputPos exactly as the coder left them. The coder may use that
//     buffer as its window and allocate none (memory mode).
//   - pieces: each call may get a different buffer; nothing written earlier
//     can be read back, so a coder that needs history keeps its own window of
//     min(dictionary, outputSize) bytes (spill mode, streaming extraction).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../ground/HostServices.h"

namespace veskrd {

// What one call reports. The pipeline maps these to host statuses (a data
// error behind 7zAES becomes a password error, for example).
enum class CoderResult : uint8_t {
    Ok,           // progress made, or blocked until more input or more room
    StreamEnd,    // the coded stream has ended (end marker, last block); no more output follows
    DataError,    // the input breaks the format or fails one of its checks
    OutOfMemory,  // the host refused a block
    Unsupported,  // properties this reader does not accept
};

// One input of a call beyond the first, read as CoderIo reads its first.
struct CoderInput {
    const uint8_t *data;
    size_t size;
    size_t pos;
    bool end;
};

// The buffers of one call. The coder reads input[inputPos, inputSize) and
// writes output[outputPos, outputSize), advancing both positions by what it
// used and produced. inputEnd says that no input follows after inputSize.
struct CoderIo {
    const uint8_t *input;
    size_t inputSize;
    size_t inputPos;
    bool inputEnd;
    uint8_t *output;
    size_t outputSize;
    size_t outputPos;
    // A coder of several inputs (its registry row's inStreams) reads its
    // second and later ones here, moreCount of them; "progress" counts every
    // input. Null and 0 for the one-input coders, which ignore them.
    CoderInput *more = nullptr;
    uint32_t moreCount = 0;
};

struct StreamCoder;

struct StreamCoderOps {
    // Consumes input and produces output until the input runs out (and more
    // may come), the output is full, the stream ends, or a check fails.
    // Makes progress whenever progress is possible, so a call that returns Ok
    // having used no input and produced nothing means "give me more input" or
    // "give me more room". When inputEnd is set and the stream cannot go on
    // with what is left, the result is DataError. The coder never produces
    // more than CoderSetup::outputSize bytes in all; a stream that would
    // produce more is a DataError where the coder can tell.
    CoderResult (*code)(StreamCoder *coder, CoderIo *io);
    // Releases the coder and everything it holds (wiping secrets first).
    void (*destroy)(StreamCoder *coder);
};

// Every coder's state starts with this record.
struct StreamCoder {
    const StreamCoderOps *ops;
    HostContext *host;
};

// What a coder is created from.
struct CoderSetup {
    HostContext *host;         // the allocator for every block the coder takes
    const uint8_t *properties; // the coder's property bytes from the header
    uint32_t propertiesSize;
    uint64_t outputSize;       // the coder's unpack size from the header
    bool linearOutput;         // see the output disciplines above
    // A coder that keeps its own window starts it small and moves it to
    // larger blocks as output arrives, up to its full size: a stream that
    // declares a large output and ends early costs what it produced. Off, the
    // window is taken whole at once (what the method's memory rule counts).
    bool growWindow = false;
};

// Each coder provides a creator of this shape. On success *coder is set and
// the result is Ok; otherwise nothing is left allocated and *coder is null.
using StreamCoderCreateFn = CoderResult (*)(const CoderSetup &setup, StreamCoder **coder);

inline CoderResult RunCoder(StreamCoder *coder, CoderIo *io) { return coder->ops->code(coder, io); }
inline void DestroyCoder(StreamCoder *coder) {
    if (coder != nullptr)
        coder->ops->destroy(coder);
}

}  // namespace veskrd
