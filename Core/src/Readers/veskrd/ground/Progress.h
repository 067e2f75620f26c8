// Progress.h -- counting the bytes one extraction request decodes, for the
// host's progress callback, and carrying its request to stop.
//
// The interface layer arms the meter at the start of a request with the
// number of bytes the request will decode; the decoders add what they
// produce. The callback runs at most once per step (1 MiB) and once when
// the count reaches the total; a non-zero answer makes every later Advance
// fail, so the decoder that asked stops with a cancellation.
#pragma once

#include <stdint.h>

#include "veskrd/ReaderInterface.h"

namespace veskrd {

constexpr uint64_t kProgressStep = 0x100000;

struct ProgressMeter {
    ReaderProgressFn callback;  // null: nothing is reported
    void *user;
    uint64_t done;
    uint64_t total;
    uint64_t reported;  // done at the last call
    bool cancelled;
};

// Starts a request that will decode total bytes.
inline void ArmProgress(ProgressMeter *meter, uint64_t total) {
    if (meter == nullptr)
        return;
    meter->done = 0;
    meter->total = total;
    meter->reported = 0;
    meter->cancelled = false;
}

// Adds bytes decoded; false once the host has asked to stop.
[[nodiscard]] inline bool AdvanceProgress(ProgressMeter *meter, uint64_t bytes) {
    if (meter == nullptr || meter->callback == nullptr)
        return true;
    if (meter->cancelled)
        return false;
    meter->done += bytes;
    const bool last = meter->done >= meter->total && meter->reported < meter->total;
    if (meter->done - meter->reported >= kProgressStep || (last && bytes != 0)) {
        meter->reported = meter->done;
        if (meter->callback(meter->user, meter->done, meter->total) != 0)
            meter->cancelled = true;
    }
    return !meter->cancelled;
}

// Bytes still to go before the next call is due (at least 1).
[[nodiscard]] inline uint64_t ProgressRoom(const ProgressMeter *meter) {
    if (meter == nullptr || meter->callback == nullptr)
        return ~0ULL;
    const uint64_t due = meter->reported + kProgressStep;
    return due > meter->done ? due - meter->done : 1;
}

}  // namespace veskrd
