// HostServices.h -- how the plug-in reaches the host: the early-return helper, the
// allocation size rule, ByteBuffer, and thin wrappers around the stream slots.
//
// Every block of memory comes from the HostContext's allocator; nothing here
// (or anywhere in the plug-in) uses new, malloc or a standard container.
#pragma once

#include <stdint.h>

#include "veskrd/ReaderInterface.h"

namespace veskrd {

// Early-return helper: evaluate once, return the value when it is nonzero.
#define VESK_TRY(expr)                       \
    do {                                     \
        int32_t veskTryResult_ = (expr);     \
        if (veskTryResult_ != 0)             \
            return veskTryResult_;           \
    } while (0)

// The allocation size rule: count * elementSize (or count + elementSize with
// AllocationSizeSum) formed in 64 bits from a signed 32-bit count; a count of
// -2^31 or a value outside -0x7FFFFFFF..0x7FFFFFFF becomes 0x80000000, which
// the host refuses. Otherwise the low 32 bits of the value.
[[nodiscard]] uint32_t AllocationSize(int32_t count, uint32_t elementSize);
[[nodiscard]] uint32_t AllocationSizeSum(int32_t length, uint32_t extra);
// Counts in the database are uint32 below 0x4000000; this form takes them
// directly (a count of 2^31 or more still ends in a refused request).
[[nodiscard]] inline uint32_t ArraySize(uint32_t count, uint32_t elementSize) {
    return AllocationSize(static_cast<int32_t>(count), elementSize);
}

// Allocation through a HostContext. Never returns a block the host refused;
// a null result means "out of memory".
[[nodiscard]] void *HostAllocate(HostContext *context, uint32_t size);
void HostRelease(HostContext *context, void *block);

// Typed array allocation with the size rule applied.
template <typename T>
[[nodiscard]] T *HostAllocateArray(HostContext *context, uint32_t count) {
    return static_cast<T *>(HostAllocate(context, ArraySize(count, sizeof(T))));
}

// Overwrites size bytes at p with zeros in a way the compiler cannot drop
// (used for passwords and keys before their memory goes back to the host).
void SecureWipe(void *p, uint64_t size);

// ---- ByteBuffer ----


struct ByteBuffer {
    uint32_t length;
    uint8_t *data;  // null when length is 0
};

void InitByteBuffer(ByteBuffer *buffer);
// Size 0: data null, success, no host call. Otherwise data from allocate;
// returns false (data null, length kept) when the host refuses.
[[nodiscard]] bool AllocByteBuffer(HostContext *context, ByteBuffer *buffer, uint32_t size);
void FreeByteBuffer(HostContext *context, ByteBuffer *buffer);

// ---- Stream slots ----
// Each wrapper tolerates a null slot (treated as failure, or ignored for
// close and destroy) so a half-filled host record cannot crash the plug-in.

[[nodiscard]] bool StreamOpen(HostStream *stream);
[[nodiscard]] int32_t StreamRead(HostStream *stream, void *buffer, int32_t count);
[[nodiscard]] bool StreamWrite(HostStream *stream, const void *buffer, int32_t count);
[[nodiscard]] bool StreamSeek(HostStream *stream, int64_t offset, int32_t origin);
[[nodiscard]] int64_t StreamTell(HostStream *stream);
void StreamClose(HostStream *stream);
// close, then destroy (each only if its slot is set).
void StreamCloseAndDestroy(HostStream *stream);

// Copies helpers that avoid the C++ library.
void CopyBytes(void *to, const void *from, uint64_t size);
void FillBytes(void *to, uint8_t value, uint64_t size);

inline uint32_t LoadLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t LoadLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint64_t LoadLe64(const uint8_t *p) {
    return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

}  // namespace veskrd
