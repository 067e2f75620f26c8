// HeaderReader.h -- reading the signature header, the next header and
// encoded headers from an archive's input.
#pragma once

#include "HeaderParser.h"

namespace veskrd {

// Loads the archive's header into a freshly initialised db. The input must be
// positioned at its start. On failure db has been released (Empty).
[[nodiscard]] ArchiveResult ReadArchiveDatabase(const ArchiveSource *source, ArchiveDatabase *db);

}  // namespace veskrd
