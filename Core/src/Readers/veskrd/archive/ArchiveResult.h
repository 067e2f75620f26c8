// ArchiveResult.h -- what the archive layer reports, and what it works with.
//
// The header reader and parser return one typed result; OpenArchive turns it
// into the host status the host sees (ToHostStatus). The folder pipeline's
// FolderResult comes into this vocabulary through FromFolderResult, and the
// folder model's status for a failing check through FromHostStatus.
#pragma once

#include <stdint.h>

#include "../decode/FolderPipeline.h"
#include "../ground/DecodeContext.h"
#include "../ground/HostServices.h"


namespace veskrd {

enum class ArchiveResult : uint8_t {
    Ok,
    OutOfMemory,      // the host refused an allocation                       -> 2
    DataError,        // short read, bad packed data, a record a block forbids -> 4
    Damaged,          // malformed header, counts beyond what it can hold      -> 6
    WrongPassword,    // an encrypted header the password does not open        -> 8
    StreamError,      // the input cannot be positioned                        -> 12
    TempStreamError,  // a temporary stream failed                             -> 15
    Unsupported,      // a coder arrangement the decoder does not take         -> 43
};

[[nodiscard]] constexpr int32_t ToHostStatus(ArchiveResult result) {
    switch (result) {
    case ArchiveResult::Ok: return StatusOk;
    case ArchiveResult::OutOfMemory: return StatusOutOfMemory;
    case ArchiveResult::DataError: return StatusDataError;
    case ArchiveResult::Damaged: return StatusArchiveError;
    case ArchiveResult::WrongPassword: return StatusPasswordError;
    case ArchiveResult::StreamError: return StatusStreamError;
    case ArchiveResult::TempStreamError: return StatusTempStreamError;
    case ArchiveResult::Unsupported: return StatusUnsupported;
    }
    return StatusArchiveError;
}

// What a folder run reports, as the archive layer says it.
[[nodiscard]] constexpr ArchiveResult FromFolderResult(FolderResult result) {
    switch (result) {
    case FolderResult::Ok: return ArchiveResult::Ok;
    case FolderResult::OutOfMemory: return ArchiveResult::OutOfMemory;
    case FolderResult::DataError: return ArchiveResult::DataError;
    case FolderResult::PasswordError: return ArchiveResult::WrongPassword;
    case FolderResult::SpillWriteError: return ArchiveResult::TempStreamError;
    case FolderResult::Unsupported: return ArchiveResult::Unsupported;
    case FolderResult::Cancelled: break;  // headers are decoded without a progress meter
    }
    return ArchiveResult::DataError;
}

// A host status from a lower layer; anything it is not expected to give
// counts as damaged data.
[[nodiscard]] constexpr ArchiveResult FromHostStatus(int32_t status) {
    switch (status) {
    case StatusOk: return ArchiveResult::Ok;
    case StatusOutOfMemory: return ArchiveResult::OutOfMemory;
    case StatusArchiveError: return ArchiveResult::Damaged;
    case StatusPasswordError: return ArchiveResult::WrongPassword;
    case StatusStreamError: return ArchiveResult::StreamError;
    case StatusTempStreamError: return ArchiveResult::TempStreamError;
    case StatusUnsupported: return ArchiveResult::Unsupported;
    default: return ArchiveResult::DataError;
    }
}

// Early-return helper for ArchiveResult.
#define ARCHIVE_TRY(expr)                                    \
    do {                                                     \
        ::veskrd::ArchiveResult archiveTryResult_ = (expr);  \
        if (archiveTryResult_ != ::veskrd::ArchiveResult::Ok) \
            return archiveTryResult_;                        \
    } while (0)

// What reading an archive's header needs from its surroundings: the
// allocator, the input and its size, and the decode context the folder
// pipeline takes for encoded headers (passwords, key cache). The archive
// layer only passes the context on.
struct ArchiveSource {
    HostContext *host;
    HostStream *input;
    uint64_t inputSize;
    DecodeContext decoder;
    bool entryDetails;  // also read the file records only entry details use
};

}  // namespace veskrd
