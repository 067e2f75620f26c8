// DecodeContext.h -- what the decoders get from the layer above instead of
// the archive handle: the allocator, the stream that receives a folder too
// large for memory, the password being tried and the place of the 7zAES
// key cache.
#pragma once

#include <stdint.h>

#include "HostServices.h"
#include "Progress.h"

namespace veskrd {

struct AesKeyCache;  // crypto/AesCoder.h

struct DecodeContext {
    HostContext *host;          // every block the decoders take comes from here
    HostStream *spillStream;    // receives a spilled folder's output; null in memory mode
    const uint8_t *password;    // the current candidate, UTF-16LE; null with length 0 for none
    uint32_t passwordLength;
    AesKeyCache **keyCache;     // the owner's cache of derived keys (made on first use); null: keep none
    uint32_t decodeThreads;     // threads one folder in memory may be decoded on; 0 or 1: the calling thread only
    ProgressMeter *progress = nullptr;  // counts the bytes the root coder produces; null: nothing is counted
    // Coders that keep a window of their own start it small and grow it as
    // output arrives (see CoderSetup::growWindow): for output whose declared
    // size is not to be trusted with memory, such as an encoded header.
    bool growWindows = false;
};

}  // namespace veskrd
