// ArchiveHandle.cpp -- OpenArchive, CloseArchive and the open attempts.
//
// Password candidates are kept as UTF-16LE, the form the key derivation
// hashes. Each 8-bit password is widened byte by byte (right for ASCII and
// Latin-1); a password that is valid UTF-8 with non-ASCII characters first
// gets a candidate with the UTF-16LE of its characters, which is what other
// archivers key on. Candidates are wiped before their memory goes back.
#include "ArchiveHandle.h"

#include "../archive/ArchiveDatabase.h"
#include "../archive/HeaderReader.h"
#include "../crypto/AesCoder.h"
#include "../ground/Crc32.h"
#include "../decode/FolderPipeline.h"
#include "SelfExtractor.h"

namespace veskrd {
namespace {

uint32_t StringLength(const char *s, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && s[n] != 0)
        ++n;
    return n;
}

// Decodes a UTF-8 string; returns false when it is not valid UTF-8. When out
// is non-null, stores the UTF-16LE bytes there. *count receives the number
// of UTF-16 units.
bool DecodeUtf8(const uint8_t *s, uint32_t length, uint8_t *out, uint32_t *count) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < length;) {
        uint32_t b = s[i];
        uint32_t cp, extra;
        if (b < 0x80) {
            cp = b;
            extra = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            extra = 2;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (length - i - 1 < extra)
            return false;
        for (uint32_t k = 1; k <= extra; ++k) {
            uint32_t c = s[i + k];
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += 1 + extra;
        uint32_t units[2] = {cp, 0};
        uint32_t unitCount = 1;
        if (cp >= 0x10000) {
            units[0] = 0xD800 + ((cp - 0x10000) >> 10);
            units[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF);
            unitCount = 2;
        }
        for (uint32_t k = 0; k < unitCount; ++k, ++n) {
            if (out != nullptr) {
                out[2 * n] = static_cast<uint8_t>(units[k]);
                out[2 * n + 1] = static_cast<uint8_t>(units[k] >> 8);
            }
        }
    }
    *count = n;
    return true;
}

bool HasHighByte(const char *s, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (static_cast<uint8_t>(s[i]) >= 0x80)
            return true;
    return false;
}

// Number of candidates a password value gives: 2 when it is valid UTF-8 with
// a non-ASCII character, else 1.
int32_t CandidatesFor(const char *value, uint32_t length) {
    uint32_t units;
    return (HasHighByte(value, length) && DecodeUtf8(reinterpret_cast<const uint8_t *>(value), length, nullptr, &units))
               ? 2
               : 1;
}

bool AppendCandidate(ArchiveHandle *handle, uint32_t byteLength) {
    PasswordCandidate *c =
        static_cast<PasswordCandidate *>(HostAllocate(handle->hostContext, sizeof(PasswordCandidate)));
    if (c == nullptr)
        return false;
    InitByteBuffer(c);
    if (!AllocByteBuffer(handle->hostContext, c, byteLength)) {
        HostRelease(handle->hostContext, c);
        return false;
    }
    handle->candidates[handle->candidateCount++] = c;
    return true;
}

bool AddPassword(ArchiveHandle *handle, const char *value, uint32_t length) {
    if (CandidatesFor(value, length) == 2) {
        uint32_t units = 0;
        (void)DecodeUtf8(reinterpret_cast<const uint8_t *>(value), length, nullptr, &units);
        if (!AppendCandidate(handle, AllocationSize(static_cast<int32_t>(units), 2)))
            return false;
        PasswordCandidate *c = handle->candidates[handle->candidateCount - 1];
        (void)DecodeUtf8(reinterpret_cast<const uint8_t *>(value), length, c->data, &units);
    }
    if (!AppendCandidate(handle, AllocationSize(static_cast<int32_t>(length), 2)))
        return false;
    PasswordCandidate *c = handle->candidates[handle->candidateCount - 1];
    for (uint32_t i = 0; i < length; ++i) {
        c->data[2 * i] = static_cast<uint8_t>(value[i]);
        c->data[2 * i + 1] = 0;
    }
    return true;
}

// Whether an option is one of this reader's own settings rather than
// something of the host's password list.
bool IsReaderSetting(int32_t type) {
    return type == OpenOptionEntryDetails || type == OpenOptionSequential || type == OpenOptionThreads ||
           type == OpenOptionProgress;
}

// Entries of the list that make it a password list: anything but empty
// slots and the reader's own settings. A list without any is treated as no
// list, so the context's password still applies.
int32_t OtherOptions(const OpenOptionList *options) {
    int32_t n = 0;
    for (int32_t i = 0; i < options->count; ++i) {
        const OpenOption *o = options->options != nullptr ? options->options[i] : nullptr;
        if (o != nullptr && !IsReaderSetting(o->type))
            ++n;
    }
    return n;
}

bool BuildCandidates(ArchiveHandle *handle, OpenOptionList *options) {
    HostContext *host = handle->hostContext;
    if (options != nullptr && options->count != 0 && OtherOptions(options) != 0) {
        int32_t count = 0;
        for (int32_t i = 0; i < options->count; ++i) {
            OpenOption *o = options->options != nullptr ? options->options[i] : nullptr;
            if (o != nullptr && o->type == OpenOptionPassword && o->value != nullptr)
                count += CandidatesFor(o->value, StringLength(o->value, 0x7FFFFFFF));
        }
        handle->candidates = HostAllocateArray<PasswordCandidate *>(host, static_cast<uint32_t>(count));
        if (handle->candidates == nullptr)
            return false;
        for (int32_t i = 0; i < count; ++i)
            handle->candidates[i] = nullptr;
        handle->candidateCount = 0;
        for (int32_t i = 0; i < options->count; ++i) {
            OpenOption *o = options->options != nullptr ? options->options[i] : nullptr;
            if (o != nullptr && o->type == OpenOptionPassword && o->value != nullptr)
                if (!AddPassword(handle, o->value, StringLength(o->value, 0x7FFFFFFF)))
                    return false;
        }
        return true;
    }
    uint32_t length = StringLength(host->password, HostPasswordSize);
    if (length == 0 || length == HostPasswordSize)
        return true;  // no default password (or one without terminator, which is not a string)
    int32_t count = CandidatesFor(host->password, length);
    handle->candidates = HostAllocateArray<PasswordCandidate *>(host, static_cast<uint32_t>(count));
    if (handle->candidates == nullptr)
        return false;
    for (int32_t i = 0; i < count; ++i)
        handle->candidates[i] = nullptr;
    return AddPassword(handle, host->password, length);
}

// The entry-details option: recognised for the record version "1".
bool WantsEntryDetails(const OpenOptionList *options) {
    if (options == nullptr || options->options == nullptr)
        return false;
    for (int32_t i = 0; i < options->count; ++i) {
        const OpenOption *o = options->options[i];
        if (o != nullptr && o->type == OpenOptionEntryDetails && o->value != nullptr && o->value[0] == '1' &&
            o->value[1] == 0)
            return true;
    }
    return false;
}

// The sequential-extraction option: its value is the whole-folder limit,
// a decimal number of bytes (at most 2^64 - 1).
bool WantsSequential(const OpenOptionList *options, uint64_t *limit) {
    if (options == nullptr || options->options == nullptr)
        return false;
    for (int32_t i = 0; i < options->count; ++i) {
        const OpenOption *o = options->options[i];
        if (o == nullptr || o->type != OpenOptionSequential || o->value == nullptr || o->value[0] == 0)
            continue;
        uint64_t v = 0;
        const char *c = o->value;
        for (; *c >= '0' && *c <= '9'; ++c) {
            const uint64_t digit = static_cast<uint64_t>(*c - '0');
            if (v > (~0ULL - digit) / 10)
                break;
            v = v * 10 + digit;
        }
        if (*c != 0)
            continue;
        *limit = v;
        return true;
    }
    return false;
}

// The decode-threads option: a decimal count from 2 to 64; 1 without one.
uint32_t WantedThreads(const OpenOptionList *options) {
    if (options == nullptr || options->options == nullptr)
        return 1;
    for (int32_t i = 0; i < options->count; ++i) {
        const OpenOption *o = options->options[i];
        if (o == nullptr || o->type != OpenOptionThreads || o->value == nullptr)
            continue;
        uint32_t v = 0;
        const char *c = o->value;
        for (; *c >= '0' && *c <= '9' && v <= 64; ++c)
            v = v * 10 + static_cast<uint32_t>(*c - '0');
        if (*c == 0 && c != o->value && v >= 2 && v <= 64)
            return v;
    }
    return 1;
}

// The progress option: its value points at the host's ReaderProgress.
const ReaderProgress *WantedProgress(const OpenOptionList *options) {
    if (options == nullptr || options->options == nullptr)
        return nullptr;
    for (int32_t i = 0; i < options->count; ++i) {
        const OpenOption *o = options->options[i];
        if (o == nullptr || o->type != OpenOptionProgress || o->value == nullptr)
            continue;
        const auto *record = reinterpret_cast<const ReaderProgress *>(o->value);
        if (record->recordSize >= sizeof(ReaderProgress) && record->callback != nullptr)
            return record;
    }
    return nullptr;
}

ArchiveHandle *Fail(ArchiveHandle *handle, int32_t *status, int32_t result, bool setLastError) {
    *status = result;
    if (setLastError)
        handle->hostContext->lastError = result;
    CloseArchive(handle);
    return nullptr;
}

}  // namespace

void CurrentPassword(const ArchiveHandle *handle, const uint8_t **bytes, uint32_t *length) {
    *bytes = nullptr;
    *length = 0;
    if (handle->candidateCount > 0 && handle->candidates != nullptr) {
        const PasswordCandidate *c = handle->candidates[handle->currentCandidate];
        if (c != nullptr) {
            *bytes = c->data;
            *length = c->length;
        }
    }
}

DecodeContext MakeDecodeContext(ArchiveHandle *handle) {
    DecodeContext context = {handle->hostContext, nullptr, nullptr, 0, &handle->keyCache, handle->decodeThreads,
                             handle->progress.callback != nullptr ? &handle->progress : nullptr};
    CurrentPassword(handle, &context.password, &context.passwordLength);
    return context;
}

void StartProgress(ArchiveHandle *handle, uint64_t total) { ArmProgress(&handle->progress, total); }

ArchiveHandle *OpenArchive(HostStream *input, HostContext *context, uint32_t flags, void *, OpenOptionList *options,
                           int32_t *status) {
    if (context == nullptr) {
        if (status != nullptr)
            *status = StatusArchiveError;
        return nullptr;
    }
    int32_t ignored;
    if (status == nullptr)
        status = &ignored;
    ArchiveHandle *handle = static_cast<ArchiveHandle *>(HostAllocate(context, sizeof(ArchiveHandle)));
    if (handle == nullptr) {
        *status = StatusOutOfMemory;
        context->lastError = StatusOutOfMemory;
        return nullptr;
    }
    FillBytes(handle, 0, sizeof(*handle));
    handle->originalInput = input;
    handle->hostContext = context;
    handle->openFlags = flags;
    InitFolderCache(&handle->cache);
    handle->offsetFolder = kNoFolder;

    handle->database = static_cast<ArchiveDatabase *>(HostAllocate(context, sizeof(ArchiveDatabase)));
    if (handle->database == nullptr)
        return Fail(handle, status, StatusOutOfMemory, false);
    InitDatabase(handle->database);

    // The copy is cut at 259 characters; nothing reads it back.
    uint32_t pathLength = StringLength(context->documentPath, HostDocumentPathSize);
    if (pathLength >= kHandlePathSize)
        pathLength = kHandlePathSize - 1;
    CopyBytes(handle->documentPath, context->documentPath, pathLength);
    handle->documentPath[pathLength] = 0;

    if (!BuildCandidates(handle, options))
        return Fail(handle, status, StatusOutOfMemory, false);

    if (!StreamOpen(input))
        return Fail(handle, status, StatusStreamError, true);

    // Every read at open positions the input first: a host may hand over a
    // stream it has already read from (to sniff the format, say), and the
    // signature, the "MZ" probe and the self-extractor scan all count from
    // the input's first byte.
    if (!StreamSeek(input, 0, 0))
        return Fail(handle, status, StatusStreamError, true);
    uint8_t magic[2] = {0, 0};
    (void)StreamRead(input, magic, 2);
    handle->currentInput = input;
    if (magic[0] == 'M' && magic[1] == 'Z') {
        int32_t r = ScanSelfExtractor(context, input, &handle->sfxStream);
        if (r != 0)
            return Fail(handle, status, r, true);
        handle->currentInput = handle->sfxStream;
    }

    if (!StreamSeek(handle->currentInput, 0, 2))
        return Fail(handle, status, StatusStreamError, true);
    int64_t size = StreamTell(handle->currentInput);
    handle->inputSize = size < 0 ? 0 : static_cast<uint64_t>(size);
    if (!StreamSeek(handle->currentInput, 0, 0))
        return Fail(handle, status, StatusStreamError, true);

    if (flags & RootEntryFlag)
        handle->rootEntry = 1;
    handle->entryDetails = WantsEntryDetails(options) ? 1 : 0;
    handle->sequential = WantsSequential(options, &handle->wholeFolderLimit) ? 1 : 0;
    handle->decodeThreads = WantedThreads(options);
    if (const ReaderProgress *progress = WantedProgress(options)) {
        handle->progress.callback = progress->callback;
        handle->progress.user = progress->user;
    }

    int32_t r = 0;
    for (int32_t attempt = 0;;) {
        r = ReopenDatabase(handle);
        if (r == 0) {
            (void)StreamSeek(handle->currentInput, 0, 0);
            return handle;
        }
        if (handle->candidateCount > 0 && r == StatusPasswordError) {
            handle->currentCandidate = (handle->currentCandidate + 1) % handle->candidateCount;
            ++attempt;
            if (!StreamSeek(handle->currentInput, 0, 0))
                return Fail(handle, status, StatusStreamError, true);
            if (attempt < handle->candidateCount)
                continue;
        }
        break;
    }
    return Fail(handle, status, r, true);
}

int32_t ReopenDatabase(ArchiveHandle *handle) {
    BuildCrcTable();
    ArchiveDatabase db;
    InitDatabase(&db);
    ArchiveSource source = {handle->hostContext, handle->currentInput, handle->inputSize,
                            MakeDecodeContext(handle), handle->entryDetails == 1};
    source.decoder.progress = nullptr;  // progress is reported for extraction only
    int32_t r = ToHostStatus(ReadArchiveDatabase(&source, &db));
    if (r == StatusOk) {
        FreeDatabase(handle->hostContext, handle->database);
        *handle->database = db;
        HostRelease(handle->hostContext, handle->fileSizePrefix);
        handle->fileSizePrefix = nullptr;
        CloseFolderStream(handle->folderStream);
        handle->folderStream = nullptr;
    }
    handle->cache.folder = -1;
    return r;
}

void CloseArchive(ArchiveHandle *handle) {
    if (handle == nullptr || handle->hostContext == nullptr)
        return;
    HostContext *host = handle->hostContext;
    StreamCloseAndDestroy(handle->sfxStream);
    handle->sfxStream = nullptr;
    if (handle->database != nullptr) {
        FreeDatabase(host, handle->database);
        HostRelease(host, handle->database);
        handle->database = nullptr;
    }
    FreeAesKeyCache(host, &handle->keyCache);
    if (handle->candidates != nullptr) {
        for (int32_t i = 0; i < handle->candidateCount; ++i) {
            PasswordCandidate *c = handle->candidates[i];
            if (c == nullptr)
                continue;
            if (c->data != nullptr)
                SecureWipe(c->data, c->length);
            FreeByteBuffer(handle->hostContext, c);
            HostRelease(host, c);
            handle->candidates[i] = nullptr;
        }
        HostRelease(host, handle->candidates);
        handle->candidates = nullptr;
    }
    DropFolderCache(&handle->cache, host);
    CloseFolderStream(handle->folderStream);
    handle->folderStream = nullptr;
    HostRelease(host, handle->fileSizePrefix);
    HostRelease(host, handle);
}

}  // namespace veskrd
