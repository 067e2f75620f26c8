// FileListParser.h -- the top record of a plain header and its file list.
#pragma once

#include "HeaderParser.h"

namespace veskrd {

// Parses the record after the kHeader ID into db, then releases the
// temporary vectors and tables whatever the result. With details, also reads
// kCTime, kATime, kWinAttributes and kAnti into db->details and the files'
// isAnti; without, those records are skipped by size as any other.
[[nodiscard]] ArchiveResult ReadArchiveHeader(HostContext *host, HeaderCursor *cursor, ArchiveDatabase *db,
                                              bool details);
// Converts the UTF-16LE names of the kName record to UTF-8, one block per file.
[[nodiscard]] ArchiveResult ReadFileNames(HostContext *host, HeaderCursor *cursor, uint32_t fileCount,
                                          FileEntry *files);

}  // namespace veskrd
