// BasicCoders.cpp -- Copy and 7zAES as StreamCoders.
#include "BasicCoders.h"

#include "../crypto/Aes.h"
#include "../crypto/AesCoder.h"

namespace veskrd {
namespace {

// The cast loses nothing: b is narrowed only when it is below a, which already fits in size_t.
size_t Smaller(size_t a, uint64_t b) { return b < a ? static_cast<size_t>(b) : a; }

// ---- Copy ----

struct CopyCoder {
    // Must stay the first member, since CodeCopy casts the StreamCoder pointer straight back to
    // CopyCoder.
    StreamCoder base;
    uint64_t outputSize;
    uint64_t produced;
};

// Moves as many bytes as input, room and the remaining output size allow, then judges the stream
// by where it stopped.
CoderResult CodeCopy(StreamCoder *coder, CoderIo *io) {
    auto *c = reinterpret_cast<CopyCoder *>(coder);
    size_t n = Smaller(io->inputSize - io->inputPos, c->outputSize - c->produced);
    n = Smaller(n, io->outputSize - io->outputPos);
    if (n != 0)
        CopyBytes(io->output + io->outputPos, io->input + io->inputPos, n);
    io->inputPos += n;
    io->outputPos += n;
    c->produced += n;
    // The end is tested before the input check below, so a stream that finishes exactly with its
    // input succeeds. Surplus bytes in the same piece are an error: with outputSize 10 and a piece
    // of 12, inputPos stops at 10 and DataError results.
    if (c->produced == c->outputSize)
        return io->inputPos == io->inputSize ? CoderResult::StreamEnd : CoderResult::DataError;
    if (io->inputEnd && io->inputPos == io->inputSize)
        return CoderResult::DataError;
    return CoderResult::Ok;
}

void DestroyPlain(StreamCoder *coder) { HostRelease(coder->host, coder); }

constexpr StreamCoderOps kCopyOps = {CodeCopy, DestroyPlain};

// ---- 7zAES ----

struct AesStreamCoder {
    StreamCoder base;
    uint32_t *words;        // the AesContext inside storage, moved up to a 16-byte boundary
    // The 16 spare bytes cover the shift of words, which is at most 15.
    uint8_t storage[sizeof(AesContext) + 16];
    uint64_t outputSize;
    uint64_t produced;
    uint8_t partial[16];    // input of a block that is not whole yet
    uint32_t partialSize;
    uint8_t block[16];      // a decrypted block handed out in parts
    uint32_t blockPos;
    uint32_t blockSize;
};

// Each pass first empties the waiting block, then decrypts whole blocks in the output, and gathers
// single blocks in partial when input, room or remaining output is under 16 bytes.
CoderResult CodeAes(StreamCoder *coder, CoderIo *io) {
    auto *c = reinterpret_cast<AesStreamCoder *>(coder);
    for (;;) {
        if (c->blockPos < c->blockSize) {
            size_t n = Smaller(Smaller(c->blockSize - c->blockPos, c->outputSize - c->produced),
                               io->outputSize - io->outputPos);
            CopyBytes(io->output + io->outputPos, c->block + c->blockPos, n);
            c->blockPos += static_cast<uint32_t>(n);
            io->outputPos += n;
            c->produced += n;
        }
        // The rest of the last block is dropped here: with outputSize 20, 16 bytes go out in bulk,
        // then 4 of the next block, and its other 12 are never handed out.
        if (c->produced == c->outputSize)
            return CoderResult::StreamEnd;
        if (c->blockPos < c->blockSize)
            return CoderResult::Ok;  // no room
        const size_t available = io->inputSize - io->inputPos;
        const size_t room = io->outputSize - io->outputPos;
        // Whole blocks straight into the output, decrypted there.
        size_t bulk = Smaller(Smaller(available, room), c->outputSize - c->produced) & ~static_cast<size_t>(15);
        // Bulk must wait while partial holds bytes, as those come earlier in the stream. With 100
        // bytes available, room for 50 and 40 still to produce, bulk is 32.
        if (c->partialSize == 0 && bulk != 0) {
            uint8_t *out = io->output + io->outputPos;
            CopyBytes(out, io->input + io->inputPos, bulk);
            AesCbcDecodeSlot(c->words, out, static_cast<uint32_t>(bulk / kAesBlockSize));
            io->inputPos += bulk;
            io->outputPos += bulk;
            c->produced += bulk;
            continue;
        }
        size_t take = Smaller(16 - c->partialSize, available);
        // partialSize is below 16 here, so take is 0 only when the input piece is used up.
        if (take == 0) {
            if (io->inputEnd)
                return CoderResult::DataError;  // input ends before the output
            return CoderResult::Ok;
        }
        CopyBytes(c->partial + c->partialSize, io->input + io->inputPos, take);
        c->partialSize += static_cast<uint32_t>(take);
        io->inputPos += take;
        if (c->partialSize == 16) {
            CopyBytes(c->block, c->partial, 16);
            AesCbcDecodeSlot(c->words, c->block, 1);
            c->partialSize = 0;
            c->blockPos = 0;
            c->blockSize = 16;
        }
    }
}

void DestroyAes(StreamCoder *coder) {
    // Read before the wipe, which clears coder->host along with the key material.
    HostContext *host = coder->host;
    SecureWipe(coder, sizeof(AesStreamCoder));
    HostRelease(host, coder);
}

constexpr StreamCoderOps kAesOps = {CodeAes, DestroyAes};

}  // namespace

CoderResult CreateCopyCoder(const CoderSetup &setup, StreamCoder **coder) {
    *coder = nullptr;
    auto *c = static_cast<CopyCoder *>(HostAllocate(setup.host, sizeof(CopyCoder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    c->base = {&kCopyOps, setup.host};
    c->outputSize = setup.outputSize;
    c->produced = 0;
    *coder = &c->base;
    return CoderResult::Ok;
}

CoderResult CreateAesCoder(const CoderSetup &setup, const DecodeContext &context, StreamCoder **coder) {
    *coder = nullptr;
    AesCoderProperties properties;
    // Checked before the allocation, so a rejected property set leaves nothing to release.
    if (ReadAesProperties(&properties, setup.properties, setup.propertiesSize) != AesResult::Ok)
        return CoderResult::DataError;
    auto *c = static_cast<AesStreamCoder *>(HostAllocate(setup.host, sizeof(AesStreamCoder)));
    if (c == nullptr)
        return CoderResult::OutOfMemory;
    c->base = {&kAesOps, setup.host};
    c->outputSize = setup.outputSize;
    c->produced = 0;
    c->partialSize = 0;
    // Equal values mean no decrypted block is waiting.
    c->blockPos = c->blockSize = 0;
    uintptr_t at = reinterpret_cast<uintptr_t>(c->storage);
    // An address ending in 8 moves up by 8; one already aligned gives 16, which the outer mask
    // turns into 0.
    c->words = reinterpret_cast<uint32_t *>(c->storage + ((16 - (at & 15)) & 15));
    uint8_t key[kAesKeySize];
    ObtainAesKey(context, &properties, key);
    AesGenTables();
    AesSetKeyDecrypt(c->words + 4, key, kAesKeySize);
    // The local key is no longer needed once the schedule has been built from it.
    SecureWipe(key, sizeof(key));
    AesCbcInit(c->words, properties.iv);
    SecureWipe(&properties, sizeof(properties));
    *coder = &c->base;
    return CoderResult::Ok;
}

}  // namespace veskrd
