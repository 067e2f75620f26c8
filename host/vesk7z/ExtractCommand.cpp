// ExtractCommand.cpp -- extract and e: the chosen entries under the output
// directory (or to standard output), then what is worth saying about them.
#include "Tool.h"

#include <cstdio>

namespace vesk7z {

using veskhost::EntryDetails;

// Opens the output tree, selects entries and hands both to extractEntries, then turns the returned
// summary into messages and an exit status. With toStdout the tree stays unopened, so no output
// directory is created. A stopped run returns before the closing messages. A pattern that matched
// nothing gives ExitSomeFailed even when every chosen entry was extracted.
int runExtract(Session &session) {
    const Options &o = session.options();
    OutputTree tree;
    std::string why;
    if (!o.toStdout && !tree.open(o.outputDir, &why)) {
        error(why);
        return ExitCannotOpen;
    }
    bool unmatched;
    std::vector<const EntryDetails *> chosen = Select(session, &unmatched);
    Progress progress(!o.quiet, "extracting", chosen.size(), session.decodeWork(chosen));
    session.watchProgress(&progress);
    ToolReporter reporter(o.toStdout);
    const RunSummary summary = extractEntries(session.core(), tree, chosen, RulesOf(o), reporter,
                                              [&](size_t, Outcome, int, const std::string &) { progress.entryDone(); });
    // The watcher holds a plain pointer to progress, a local of this function, so it is detached
    // before any of the returns below.
    session.watchProgress(nullptr);
    if (summary.stopped)
        return ExitSomeFailed;  // told once; nothing more can be written
    const uint64_t failures = summary.failures, files = summary.files, dirs = summary.dirs, skipped = summary.skipped;
    progress.finish();
    DataErrorHint(summary.dataErrorWithoutPassword);
    if (summary.existing > 0)
        note(summary.existing == 1 ? "1 file exists already: --overwrite replaces it, --skip-existing keeps it"
                                   : std::to_string(summary.existing) +
                                         " files exist already: --overwrite replaces them, --skip-existing "
                                         "keeps them");
    if (failures > 0)
        error(std::to_string(failures) + " of " + Plural(chosen.size(), "entry", "entries") + " not extracted");
    if (o.verbose > 0 && !o.quiet && !o.toStdout) {
        uint64_t links = summary.links;
        // The files count includes symbolic links, so they are subtracted: 5 files with 2 links
        // reads "3 files, 2 symbolic links and 1 directory".
        std::string what = Plural(files - links, "file", "files") +
                           (links > 0 ? ", " + Plural(links, "symbolic link", "symbolic links") : std::string()) +
                           " and " + Plural(dirs, "directory", "directories");
        std::printf("Extracted %s into %s%s\n", what.c_str(), displayName(o.outputDir).c_str(),
                    skipped ? (", skipped " + Plural(skipped, "entry", "entries")).c_str() : "");
    }
    return failures > 0 || unmatched ? ExitSomeFailed : ExitOk;
}

}  // namespace vesk7z
