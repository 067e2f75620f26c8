// ArchiveHandle.h -- the state of one open archive, and open/close.
#pragma once

#include <stdint.h>

#include "../ground/DecodeContext.h"
#include "../ground/HostServices.h"
#include "FolderCache.h"

namespace veskrd {
struct ArchiveDatabase;
struct AesKeyCache;
struct FolderStream;

// A password in UTF-16LE without terminator. An empty password has length 0.
using PasswordCandidate = ByteBuffer;

constexpr uint32_t kHandlePathSize = 260;
constexpr uint32_t kTransferBufferSize = 0x10000;
}  // namespace veskrd

// The interface's opaque ArchiveHandle. Allocated from the host and zeroed.
struct ArchiveHandle {
    HostContext *hostContext;
    HostStream *currentInput;   // sfxStream after a successful scan, else originalInput
    HostStream *originalInput;  // owned by the host
    HostStream *sfxStream;      // owned by the handle
    uint32_t openFlags;
    veskrd::ArchiveDatabase *database;
    int32_t rootEntry;
    char documentPath[veskrd::kHandlePathSize];
    uint64_t inputSize;
    int32_t recordedEntryCount;
    int32_t currentEntry;
    veskrd::FolderCache cache;
    // Where the last file asked for starts inside its folder, so that files
    // requested in order cost one addition each to place.
    uint32_t offsetFolder;  // kNoFolder when nothing is known
    uint32_t offsetFile;
    uint64_t offsetInFolder;
    // The sizes of all files before file i summed (fileCount + 1 entries),
    // made when a file's place is first needed: a file's offset inside its
    // folder is then one subtraction in any order. Null until made, or when
    // the host refused the block (the walk above serves then).
    uint64_t *fileSizePrefix;
    // Password candidates, tried in order from currentCandidate.
    veskrd::PasswordCandidate **candidates;
    int32_t candidateCount;
    int32_t currentCandidate;
    // Derived 7zAES keys, kept so that folders sharing a password, salt and
    // round count pay the key derivation once. Wiped and released at close.
    veskrd::AesKeyCache *keyCache;
    // 1 when the host passed OpenOptionEntryDetails: the database then holds
    // the file details and GetEntryInfo fills EntryInfoRequest.details.
    int32_t entryDetails;
    // Sequential extraction (OpenOptionSequential): folders larger than
    // wholeFolderLimit are decoded on demand through folderStream, which
    // holds folder streamFolder decoded up to its position.
    int32_t sequential;
    uint64_t wholeFolderLimit;
    veskrd::FolderStream *folderStream;
    uint32_t streamFolder;
    // OpenOptionThreads: threads one folder unpacked whole may be decoded
    // on (1 without the option).
    uint32_t decodeThreads;
    // OpenOptionProgress: the host's callback, and the count of the request
    // being served (callback null without the option).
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

// What the decoders get of the handle: its allocator, the current password
// candidate, its key cache and its progress meter (no spill stream; the
// caller sets one).
[[nodiscard]] DecodeContext MakeDecodeContext(ArchiveHandle *handle);

// Starts counting an extraction request that decodes total bytes (nothing
// without OpenOptionProgress).
void StartProgress(ArchiveHandle *handle, uint64_t total);

}  // namespace veskrd
