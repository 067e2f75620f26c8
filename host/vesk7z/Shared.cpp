// Shared.cpp -- what list, test and extract share: selection, counts,
// messages.
#include "Tool.h"

#include <cstdio>

namespace vesk7z {

using veskhost::EntryDetails;

// Supplies the commands with their entry selection, counted wording, extraction rules and message
// output. Select fixes which entries a command works on and reports patterns without a match,
// RulesOf copies the options extraction needs, and ToolReporter passes the extractor's messages on
// to the tool's own functions.
void DataErrorHint(bool dataErrorWithoutPassword) {
    if (dataErrorWithoutPassword)
        note("if the archive is encrypted, give its password with -p PASSWORD: a missing password can show as "
             "damaged data");
}

std::string Plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string BytesText(uint64_t n) {
    std::string text = Plural(n, "byte", "bytes");
    if (n >= 1024)
        text += " (" + humanBytes(n) + ")";
    return text;
}

// The entries the patterns select and the exclusions leave, in archive
// order; complains about patterns that select nothing (which counts as a
// failure).
std::vector<const EntryDetails *> Select(Session &session, bool *unmatched) {
    const Options &o = session.options();
    std::vector<bool> used(o.patterns.size(), false);
    std::vector<const EntryDetails *> out;
    for (const EntryDetails &e : session.entries()) {
        // An entry with a negative index skips the patterns, so the command still sees it and can
        // count it as failed.
        if (e.index < 0) {
            out.push_back(&e);
            continue;
        }
        std::string name = repairUtf8(e.name);
        // Patterns are tried first, so one whose matches are all excluded still counts as used.
        // The empty() test is needed because selected returns true for an empty list.
        if (selected(name, o.patterns, &used) && (o.excludes.empty() || !selected(name, o.excludes, nullptr)))
            out.push_back(&e);
    }
    *unmatched = false;
    for (size_t i = 0; i < used.size(); ++i)
        if (!used[i]) {
            error("no entry matches " + displayName(o.patterns[i]));
            *unmatched = true;
        }
    // The pointers refer to the session's own entries and last only as long as that list.
    return out;
}

ExtractRules RulesOf(const Options &o) {
    ExtractRules rules;
    rules.flat = o.flat;
    rules.overwrite = o.overwrite;
    rules.skipExisting = o.skipExisting;
    rules.toStdout = o.toStdout;
    rules.quiet = o.quiet;
    rules.verbose = o.verbose;
    rules.threads = o.threads;
    return rules;
}

// The qualified name calls the free function; a bare error would call this method again without
// end.
void ToolReporter::error(const std::string &text) { vesk7z::error(text); }

void ToolReporter::note(const std::string &text) { vesk7z::note(text); }

void ToolReporter::line(const std::string &text) {
    // Removes the progress line first, so the text does not run into it.
    clearProgressLine();
    FILE *out = linesToStderr_ ? stderr : stdout;
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

}  // namespace vesk7z
