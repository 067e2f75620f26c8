// HostServices.cpp -- allocation through the host, ByteBuffer, stream slots.
#include "HostServices.h"

namespace veskrd {

static uint32_t SizeFromValue(int32_t count, int64_t value) {
    // The count is tested by itself because the value can hide it: -2^31 times 0 is 0, and -2^31
    // plus 1 is -0x7FFFFFFF, both inside the range. For a plain overflow, 0x40000000 elements of 4
    // bytes make 0x100000000, which becomes 0x80000000.
    if (count == INT32_MIN || value < -0x7FFFFFFFLL || value > 0x7FFFFFFFLL)
        return 0x80000000u;
    return static_cast<uint32_t>(value);
}

uint32_t AllocationSize(int32_t count, uint32_t elementSize) {
    return SizeFromValue(count, static_cast<int64_t>(count) * static_cast<int64_t>(elementSize));
}

uint32_t AllocationSizeSum(int32_t length, uint32_t extra) {
    return SizeFromValue(length, static_cast<int64_t>(length) + static_cast<int64_t>(extra));
}

void *HostAllocate(HostContext *context, uint32_t size) {
    if (context == nullptr || context->allocator.allocate == nullptr)
        return nullptr;
    return context->allocator.allocate(&context->allocator, size);
}

void HostRelease(HostContext *context, void *block) {
    if (context == nullptr || context->allocator.release == nullptr)
        return;
    context->allocator.release(&context->allocator, block);
}

void SecureWipe(void *p, uint64_t size) {
    volatile uint8_t *q = static_cast<volatile uint8_t *>(p);
    for (uint64_t i = 0; i < size; ++i)
        q[i] = 0;
    // The empty asm takes p and claims to touch memory, so the compiler must treat the zeros as
    // read and keep the stores.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void InitByteBuffer(ByteBuffer *buffer) {
    buffer->length = 0;
    buffer->data = nullptr;
}

bool AllocByteBuffer(HostContext *context, ByteBuffer *buffer, uint32_t size) {
    // The length is set before the request, so after a refusal it is nonzero while data is null;
    // callers must go by the result.
    buffer->length = size;
    buffer->data = nullptr;
    if (size == 0)
        return true;
    buffer->data = static_cast<uint8_t *>(HostAllocate(context, size));
    return buffer->data != nullptr;
}

void FreeByteBuffer(HostContext *context, ByteBuffer *buffer) {
    HostRelease(context, buffer->data);
    buffer->data = nullptr;
    buffer->length = 0;
}

bool StreamOpen(HostStream *stream) {
    return stream != nullptr && stream->open != nullptr && stream->open(stream) != 0;
}

int32_t StreamRead(HostStream *stream, void *buffer, int32_t count) {
    if (stream == nullptr || stream->read == nullptr)
        return 0;
    return stream->read(stream, buffer, count);
}

bool StreamWrite(HostStream *stream, const void *buffer, int32_t count) {
    return stream != nullptr && stream->write != nullptr && stream->write(stream, buffer, count) != 0;
}

bool StreamSeek(HostStream *stream, int64_t offset, int32_t origin) {
    return stream != nullptr && stream->seek != nullptr && stream->seek(stream, offset, origin) != 0;
}

int64_t StreamTell(HostStream *stream) {
    // -1 cannot be mistaken for a position; OpenArchive turns a negative answer into an input size
    // of 0.
    if (stream == nullptr || stream->tell == nullptr)
        return -1;
    return stream->tell(stream);
}

void StreamClose(HostStream *stream) {
    if (stream != nullptr && stream->close != nullptr)
        stream->close(stream);
}

void StreamCloseAndDestroy(HostStream *stream) {
    if (stream == nullptr)
        return;
    if (stream->close != nullptr)
        stream->close(stream);
    if (stream->destroy != nullptr)
        stream->destroy(stream);
}

void CopyBytes(void *to, const void *from, uint64_t size) {
    // memcpy requires valid pointers even for zero bytes, so the test lets callers pass null with
    // size 0. The ranges must not overlap.
    if (size != 0)
        __builtin_memcpy(to, from, static_cast<size_t>(size));
}

void FillBytes(void *to, uint8_t value, uint64_t size) {
    if (size != 0)
        __builtin_memset(to, value, static_cast<size_t>(size));
}

}  // namespace veskrd
