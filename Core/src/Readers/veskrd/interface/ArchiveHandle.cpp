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

// Opens an archive into a zeroed handle, tries the password candidates on its database, and tears
// the handle down again. OpenArchive builds the candidates, opens the input, switches to an
// embedded stream when the input starts with "MZ", and then calls ReopenDatabase until it succeeds
// or the candidates run out. The candidate in use is chosen by currentCandidate, which
// MakeDecodeContext reads afresh for each attempt. Once the handle exists, failures in OpenArchive
// leave through Fail and CloseArchive, so a partly filled handle must stay valid for CloseArchive
// at every step.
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
        // The lead byte gives the top bits and the number of continuation bytes. C3 A9 starts with
        // cp = 3 and one extra byte, and the loop below makes (3 << 6) | 0x29 = 0xE9. C0 and C1
        // are refused here because they could only begin overlong forms of ASCII.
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
        // i is below length, so the subtraction cannot wrap; a sequence cut off by the end of the
        // string is refused before its bytes are read.
        if (length - i - 1 < extra)
            return false;
        for (uint32_t k = 1; k <= extra; ++k) {
            uint32_t c = s[i + k];
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Refuses longer encodings of smaller values, code points above 0x10FFFF and the surrogate
        // range. E0 80 80, for example, decodes to 0 and fails the 0x800 test. Two-byte forms need
        // no such test since their lead starts at C2.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += 1 + extra;
        uint32_t units[2] = {cp, 0};
        uint32_t unitCount = 1;
        // Code points beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600 after the
        // subtraction, giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            units[0] = 0xD800 + ((cp - 0x10000) >> 10);
            units[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF);
            unitCount = 2;
        }
        // Units are counted even when out is null, so a first pass can measure and a second pass
        // can fill a buffer of two bytes per unit.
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

// For pure ASCII the UTF-8 reading and the byte-by-byte widening give the same bytes, so a second
// candidate would only repeat the first.
bool HasHighByte(const char *s, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (static_cast<uint8_t>(s[i]) >= 0x80)
            return true;
    return false;
}

// Number of candidates a password value gives: 2 when it is valid UTF-8 with
// a non-ASCII character, else 1.
int32_t CandidatesFor(const char *value, uint32_t length) {
    // Only receives the count that DecodeUtf8 must store; the validity result is what matters
    // here. The bytes C3 A9 give 2 candidates, while a lone E9 is not valid UTF-8 and gives 1.
    uint32_t units;
    return (HasHighByte(value, length) && DecodeUtf8(reinterpret_cast<const uint8_t *>(value), length, nullptr, &units))
               ? 2
               : 1;
}

bool AppendCandidate(HostContext *host, PasswordList *list, uint32_t byteLength) {
    PasswordCandidate *c = static_cast<PasswordCandidate *>(HostAllocate(host, sizeof(PasswordCandidate)));
    if (c == nullptr)
        return false;
    InitByteBuffer(c);
    if (!AllocByteBuffer(host, c, byteLength)) {
        HostRelease(host, c);
        return false;
    }
    list->items[list->count++] = c;
    return true;
}

bool AddPassword(HostContext *host, PasswordList *list, const char *value, uint32_t length) {
    if (CandidatesFor(value, length) == 2) {
        uint32_t units = 0;
        (void)DecodeUtf8(reinterpret_cast<const uint8_t *>(value), length, nullptr, &units);
        if (!AppendCandidate(host, list, AllocationSize(static_cast<int32_t>(units), 2)))
            return false;
        PasswordCandidate *c = list->items[list->count - 1];
        (void)DecodeUtf8(reinterpret_cast<const uint8_t *>(value), length, c->data, &units);
    }
    if (!AppendCandidate(host, list, AllocationSize(static_cast<int32_t>(length), 2)))
        return false;
    PasswordCandidate *c = list->items[list->count - 1];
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
           type == OpenOptionProgress || type == OpenOptionShareDatabase;
}

// A decimal number of at most 2^64 - 1 with nothing after it.
bool ParseDecimal(const char *c, uint64_t *value) {
    uint64_t v = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        if (v > (~0ULL - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return *c == 0;
}

// The reader's settings from one pass over the option list. Each setting
// takes its first valid occurrence; an invalid one leaves it off:
// entry details for the record version "1"; sequential extraction for a
// whole-folder limit in decimal bytes; threads for a decimal count from 2
// to 64 (1 without); progress for a ReaderProgress record of at least its
// size with a callback; sharing for a non-null handle.
OpenSettings ReadSettings(const OpenOptionList *options) {
    OpenSettings s = {false, false, 0, 1, nullptr, nullptr, nullptr, 0};
    if (options == nullptr)
        return s;
    bool threadsSet = false;
    for (int32_t i = 0; i < options->count; ++i) {
        const OpenOption *o = options->options != nullptr ? options->options[i] : nullptr;
        if (o == nullptr)
            continue;
        if (!IsReaderSetting(o->type)) {
            ++s.passwordListEntries;
            continue;
        }
        const char *value = o->value;
        if (value == nullptr)
            continue;
        switch (o->type) {
        case OpenOptionEntryDetails:
            s.entryDetails = s.entryDetails || (value[0] == '1' && value[1] == 0);
            break;
        case OpenOptionSequential: {
            uint64_t limit = 0;
            if (!s.sequential && value[0] != 0 && ParseDecimal(value, &limit)) {
                s.sequential = true;
                s.wholeFolderLimit = limit;
            }
            break;
        }
        case OpenOptionThreads: {
            uint64_t n = 0;
            if (!threadsSet && value[0] != 0 && ParseDecimal(value, &n) && n >= 2 && n <= 64) {
                s.decodeThreads = static_cast<uint32_t>(n);
                threadsSet = true;
            }
            break;
        }
        case OpenOptionProgress: {
            const auto *record = reinterpret_cast<const ReaderProgress *>(value);
            if (s.progressCallback == nullptr && record->recordSize >= sizeof(ReaderProgress) &&
                record->callback != nullptr) {
                s.progressCallback = record->callback;
                s.progressUser = record->user;
            }
            break;
        }
        default:  // OpenOptionShareDatabase
            if (s.shareWith == nullptr)
                s.shareWith = reinterpret_cast<const ArchiveHandle *>(value);
            break;
        }
    }
    return s;
}

// The candidates: the list's password options when the list is a password
// list, else the context's password when it is a non-empty string.
bool BuildCandidates(HostContext *host, const OpenOptionList *options, const OpenSettings &settings,
                     PasswordList *list) {
    list->count = 0;
    list->current = 0;
    const bool fromList = options != nullptr && options->count != 0 && settings.passwordListEntries != 0;
    int32_t count = 0;
    if (fromList) {
        for (int32_t i = 0; i < options->count; ++i) {
            const OpenOption *o = options->options != nullptr ? options->options[i] : nullptr;
            if (o != nullptr && o->type == OpenOptionPassword && o->value != nullptr)
                count += CandidatesFor(o->value, StringLength(o->value, 0x7FFFFFFF));
        }
    } else {
        const uint32_t length = StringLength(host->password, HostPasswordSize);
        if (length == 0 || length == HostPasswordSize)
            return true;  // no default password (or one without terminator, which is not a string)
        count = CandidatesFor(host->password, length);
    }
    list->items = HostAllocateArray<PasswordCandidate *>(host, static_cast<uint32_t>(count));
    if (list->items == nullptr)
        return false;
    for (int32_t i = 0; i < count; ++i)
        list->items[i] = nullptr;
    if (!fromList)
        return AddPassword(host, list, host->password, StringLength(host->password, HostPasswordSize));
    for (int32_t i = 0; i < options->count; ++i) {
        const OpenOption *o = options->options != nullptr ? options->options[i] : nullptr;
        if (o != nullptr && o->type == OpenOptionPassword && o->value != nullptr)
            if (!AddPassword(host, list, o->value, StringLength(o->value, 0x7FFFFFFF)))
                return false;
    }
    return true;
}

void FreeCandidates(HostContext *host, PasswordList *list) {
    if (list->items == nullptr)
        return;
    for (int32_t i = 0; i < list->count; ++i) {
        PasswordCandidate *c = list->items[i];
        if (c == nullptr)
            continue;
        if (c->data != nullptr)
            SecureWipe(c->data, c->length);
        FreeByteBuffer(host, c);
        HostRelease(host, c);
        list->items[i] = nullptr;
    }
    HostRelease(host, list->items);
    list->items = nullptr;
}

void ReleaseShared(SharedDatabase *shared) {
    if (shared == nullptr || __atomic_sub_fetch(&shared->references, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    HostContext *owner = shared->owner;
    FreeDatabase(owner, &shared->database);
    HostRelease(owner, shared);
}

uint64_t LoadLe64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Takes a reference to the database of the handle named by the sharing
// option. The input must look like the archive that database was read
// from: the same size, and a start header with the signature that places
// the header where the database says it lay.
int32_t ShareDatabase(ArchiveHandle *handle) {
    SharedDatabase *shared = handle->settings.shareWith->shared;
    if (shared == nullptr || shared->entryDetails != handle->settings.entryDetails ||
        shared->inputSize != handle->inputSize)
        return StatusArchiveError;
    uint8_t header[32];
    const int32_t n = StreamRead(handle->currentInput, header, 32);
    if (!StreamSeek(handle->currentInput, 0, 0))
        return StatusStreamError;
    static const uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    if (n != 32)
        return StatusArchiveError;
    for (uint32_t i = 0; i < 6; ++i)
        if (header[i] != kSignature[i])
            return StatusArchiveError;
    const ArchiveDatabase *db = &shared->database;
    const uint64_t nextOffset = LoadLe64(header + 12), nextSize = LoadLe64(header + 20);
    if (nextSize != db->headerSize || (nextSize != 0 && nextOffset + 32 != db->headerOffset))
        return StatusArchiveError;
    __atomic_add_fetch(&shared->references, 1, __ATOMIC_RELAXED);
    handle->shared = shared;
    handle->database = &shared->database;
    return StatusOk;
}

// Common exit for a failed open. lastError is written before CloseArchive because that call
// releases the handle through which the context is reached. The null result can be returned
// directly by OpenArchive.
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
    const PasswordList &list = handle->passwords;
    if (list.count > 0 && list.items != nullptr) {
        const PasswordCandidate *c = list.items[list.current];
        if (c != nullptr) {
            *bytes = c->data;
            *length = c->length;
        }
    }
}

bool NextPasswordAttempt(ArchiveHandle *handle, int32_t *r, int32_t *tried) {
    PasswordList &list = handle->passwords;
    if (list.count <= 0 || *r != StatusPasswordError)
        return false;
    list.current = (list.current + 1) % list.count;
    ++*tried;
    if (!StreamSeek(handle->currentInput, 0, 0)) {
        *r = StatusStreamError;
        handle->hostContext->lastError = StatusStreamError;
        return false;
    }
    return *tried < list.count;
}

DecodeContext MakeDecodeContext(ArchiveHandle *handle) {
    DecodeContext context = {handle->hostContext, nullptr, nullptr, 0, &handle->keyCache,
                             handle->settings.decodeThreads,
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
    handle->placement.folder = kNoFolder;
    handle->settings = ReadSettings(options);
    handle->progress.callback = handle->settings.progressCallback;
    handle->progress.user = handle->settings.progressUser;

    if (handle->settings.shareWith == nullptr) {
        SharedDatabase *shared = static_cast<SharedDatabase *>(HostAllocate(context, sizeof(SharedDatabase)));
        if (shared == nullptr)
            return Fail(handle, status, StatusOutOfMemory, false);
        FillBytes(shared, 0, sizeof(*shared));
        shared->owner = context;
        shared->references = 1;
        shared->entryDetails = handle->settings.entryDetails;
        InitDatabase(&shared->database);
        handle->shared = shared;
        handle->database = &shared->database;
    }

    // The copy is cut at 259 characters; nothing reads it back.
    uint32_t pathLength = StringLength(context->documentPath, HostDocumentPathSize);
    if (pathLength >= kHandlePathSize)
        pathLength = kHandlePathSize - 1;
    CopyBytes(handle->documentPath, context->documentPath, pathLength);
    handle->documentPath[pathLength] = 0;

    if (!BuildCandidates(context, options, handle->settings, &handle->passwords))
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

    if (handle->settings.shareWith != nullptr) {
        const int32_t r = ShareDatabase(handle);
        if (r != StatusOk)
            return Fail(handle, status, r, true);
        return handle;
    }

    int32_t r = 0;
    for (int32_t tried = 0;;) {
        r = ReopenDatabase(handle);
        if (r == 0) {
            (void)StreamSeek(handle->currentInput, 0, 0);
            handle->shared->inputSize = handle->inputSize;
            return handle;
        }
        if (!NextPasswordAttempt(handle, &r, &tried))
            break;
    }
    return Fail(handle, status, r, true);
}

int32_t ReopenDatabase(ArchiveHandle *handle) {
    BuildCrcTable();
    ArchiveDatabase db;
    InitDatabase(&db);
    ArchiveSource source = {handle->hostContext, handle->currentInput, handle->inputSize,
                            MakeDecodeContext(handle), handle->settings.entryDetails};
    source.decoder.progress = nullptr;  // progress is reported for extraction only
    int32_t r = ToHostStatus(ReadArchiveDatabase(&source, &db));
    if (r == StatusOk) {
        FreeDatabase(handle->hostContext, handle->database);
        *handle->database = db;
        HostRelease(handle->hostContext, handle->placement.sizePrefix);
        handle->placement.sizePrefix = nullptr;
        CloseFolderStream(handle->sequential.stream);
        handle->sequential.stream = nullptr;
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
    ReleaseShared(handle->shared);
    handle->shared = nullptr;
    handle->database = nullptr;
    FreeAesKeyCache(host, &handle->keyCache);
    FreeCandidates(host, &handle->passwords);
    DropFolderCache(&handle->cache, host);
    CloseFolderStream(handle->sequential.stream);
    handle->sequential.stream = nullptr;
    HostRelease(host, handle->placement.sizePrefix);
    HostRelease(host, handle);
}

}  // namespace veskrd
