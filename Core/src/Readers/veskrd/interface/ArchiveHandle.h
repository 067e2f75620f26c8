// ArchiveHandle.h -- the state of one open archive, and open/close.
#pragma once

#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "../ground/HostServices.h"
#include "../archive/ArchiveDatabase.h"
#include "FolderCache.h"

namespace veskrd {
struct AesKeyCache;
struct FolderStream;

// A password in UTF-16LE without terminator. An empty password has length 0.
using PasswordCandidate = ByteBuffer;

// One open archive (the interface's opaque record, below).
}  // namespace veskrd
struct ArchiveHandle;
namespace veskrd {

constexpr uint32_t kHandlePathSize = 260;
}  // namespace veskrd

namespace veskrd {

// What the option list asks for, read in one pass at open.
struct OpenSettings {
    // OpenOptionEntryDetails: the database then holds the file details and
    // GetEntryInfo fills EntryInfoRequest.details.
    bool entryDetails;
    // OpenOptionSequential: folders larger than wholeFolderLimit are decoded
    // on demand through the sequential stream.
    bool sequential;
    uint64_t wholeFolderLimit;
    // OpenOptionThreads: threads one folder may be decoded on (1 without).
    uint32_t decodeThreads;
    // OpenOptionProgress: the host's callback and its argument (null without).
    ReaderProgressFn progressCallback;
    void *progressUser;
    // OpenOptionShareDatabase: the open handle whose parsed header this one
    // uses instead of reading its own (null without).
    const ArchiveHandle *shareWith;
    // Entries that make the list a password list: anything but empty slots
    // and the reader's own settings. Without any, the context's password
    // applies.
    int32_t passwordListEntries;
};

// Password candidates, tried in order from current.
struct PasswordList {
    PasswordCandidate **items;
    int32_t count;
    int32_t current;
};

// Where files lie inside their folders.
struct FilePlacement {
    // Where the last file asked for starts inside its folder, so that files
    // requested in order cost one addition each to place.
    uint32_t folder;  // kNoFolder when nothing is known
    uint32_t file;
    uint64_t inFolder;
    // The sizes of all files before file i summed (fileCount + 1 entries),
    // made when a file's place is first needed: a file's offset inside its
    // folder is then one subtraction in any order. Null until made, or when
    // the host refused the block (the walk above serves then).
    uint64_t *sizePrefix;
};

// Sequential extraction: the folder decoded on demand, up to its position.
struct SequentialStream {
    FolderStream *stream;  // null when none is open
    uint32_t folder;
};

// The parsed header, read-only once open returns, held by every handle
// that shares it and released with the last of them, through the
// allocator of the handle that read it.
struct SharedDatabase {
    ArchiveDatabase database;
    HostContext *owner;     // whose allocator holds the blocks
    int32_t references;     // changed atomically: handles may close on any thread
    bool entryDetails;      // read with the file details
    uint64_t inputSize;     // of the archive it was read from
};

}  // namespace veskrd

// The interface's opaque ArchiveHandle. Allocated from the host and zeroed.
struct ArchiveHandle {
    HostContext *hostContext;
    HostStream *currentInput;   // sfxStream after a successful scan, else originalInput
    HostStream *originalInput;  // owned by the host
    HostStream *sfxStream;      // owned by the handle
    uint32_t openFlags;
    // The parsed header: &shared->database, kept here for its readers.
    veskrd::ArchiveDatabase *database;
    veskrd::SharedDatabase *shared;
    int32_t rootEntry;
    char documentPath[veskrd::kHandlePathSize];
    uint64_t inputSize;
    int32_t recordedEntryCount;
    int32_t currentEntry;
    veskrd::OpenSettings settings;
    veskrd::PasswordList passwords;
    veskrd::FolderCache cache;
    veskrd::FilePlacement placement;
    veskrd::SequentialStream sequential;
    // Derived 7zAES keys, kept so that folders sharing a password, salt and
    // round count pay the key derivation once. Wiped and released at close.
    veskrd::AesKeyCache *keyCache;
    // The progress callback with the count of the request being served
    // (callback null without the option).
    veskrd::ProgressMeter progress;
};

namespace veskrd {

// The six operations (the table is filled in Plugin.cpp).
ArchiveHandle *OpenArchive(HostStream *input, HostContext *context, uint32_t flags, void *reserved,
                           OpenOptionList *options, int32_t *status);
void CloseArchive(ArchiveHandle *handle);
// One attempt to read the database into the handle; a host status.
[[nodiscard]] int32_t ReopenDatabase(ArchiveHandle *handle);

// The password bytes of the current candidate (UTF-16LE), or an empty
// password when there is none.
void CurrentPassword(const ArchiveHandle *handle, const uint8_t **bytes, uint32_t *length);

// After a failed attempt (open or extraction) that ended in *r: on a
// password failure with candidates, moves to the next candidate and puts
// the input back at its start. *tried counts the candidates tried. Returns
// true when another attempt is due; false leaves *r the status to give (as
// it was, or StatusStreamError, also stored in lastError, when the input
// cannot be positioned).
[[nodiscard]] bool NextPasswordAttempt(ArchiveHandle *handle, int32_t *r, int32_t *tried);

// What the decoders get of the handle: its allocator, the current password
// candidate, its key cache and its progress meter (no spill stream; the
// caller sets one).
[[nodiscard]] DecodeContext MakeDecodeContext(ArchiveHandle *handle);

// Starts counting an extraction request that decodes total bytes (nothing
// without OpenOptionProgress).
void StartProgress(ArchiveHandle *handle, uint64_t total);

}  // namespace veskrd
