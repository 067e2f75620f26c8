// HeaderReader.h -- reading the signature header, the next header and
// encoded headers from the handle's current input.
#pragma once

#include "HeaderParser.h"

namespace veskrd {

// Loads the archive's header into a freshly initialised db. The input must be
// positioned at its start. On failure db has been released (Empty).
[[nodiscard]] int32_t ReadArchiveDatabase(ArchiveHandle *handle, ArchiveDatabase *db);
// Decodes the one folder an encoded header describes into *output (owned by
// the caller afterwards, also on failure).
[[nodiscard]] int32_t DecodeEncodedHeader(ArchiveHandle *handle, HeaderCursor *cursor, ByteBuffer *output,
                                          uint64_t baseOffset);

}  // namespace veskrd
