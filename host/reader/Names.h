/*
 * Names.h -- entry names are untrusted: the safety checks, UTF-8 repair,
 * display and JSON escaping, and selection by pattern.
 *
 * Threads: every function here may be called from any thread.
 */
#ifndef VESKREADER_NAMES_H
#define VESKREADER_NAMES_H

#include <string>
#include <vector>

#include "Archive.h"

namespace veskreader {

/* The name with every byte that is not part of valid UTF-8 replaced by
 * U+FFFD. *changed tells whether anything was replaced. */
std::string repairUtf8(const std::string &name, bool *changed = nullptr);
/* A name fit for a terminal: repaired UTF-8 with control characters shown
 * as \xNN (C0, DEL) or \u{NN} (C1, and the characters that reorder or hide
 * text: U+200B-U+200F, U+202A-U+202E, U+2066-U+2069, U+2028, U+2029), and a
 * backslash doubled so that no name can show a fake escape. */
std::string displayName(const std::string &name);
/* JSON text (from the JSON library's dump of repaired UTF-8) with DEL, C1
 * controls and the formatting characters escaped as \uXXXX too. */
std::string terminalSafeJson(const std::string &dumped);
/* A JSON string literal (quotes included) of repaired UTF-8. */
std::string jsonString(const std::string &text);

/* Where an entry may be written, or why not. */
struct SafeName {
    bool ok = false;
    std::string reason;                  /* why the name is refused */
    std::vector<std::string> components; /* relative path, '/'-separated parts */
    bool repaired = false;               /* invalid UTF-8 was replaced */
    std::string strippedPrefix;          /* what made the name absolute, removed ("" if nothing) */
};
/* Checks an entry name for extraction. '\\' is a separator in a name from
 * a Windows writer (attributes without a Unix mode, or none) and an
 * ordinary character in one from a Unix writer (a Unix mode in the
 * attributes). What makes a name absolute -- leading separators, a drive
 * letter, a UNC or device prefix -- is removed (strippedPrefix says what),
 * so the entry goes under the output directory. Refuses empty names and
 * ".." components (also when '\\' is read as a separator); drops "." and
 * empty parts ("." alone is the output directory). Names under the root
 * entry are checked without "root/". */
SafeName checkName(const veskhost::EntryDetails &entry);

/* Whether an entry is selected by the patterns (all selected when there are
 * none): fnmatch of the whole name, or the name lies under a directory that
 * a pattern names; a leading "./" of the name or the pattern does not
 * count. used[i] is set for every pattern that matched. */
bool selected(const std::string &name, const std::vector<std::string> &patterns, std::vector<bool> *used);

}  // namespace veskreader

#endif
