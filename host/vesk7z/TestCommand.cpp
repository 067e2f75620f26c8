// TestCommand.cpp -- test: decode every chosen entry and check it.
#include "Tool.h"

#include <cstdio>

namespace vesk7z {

using veskhost::EntryDetails;

// The folders go to -j threads as in extraction; messages, counts and the
// exit status are those of one thread.
int runTest(Session &session) {
    const Options &o = session.options();
    bool unmatched;
    std::vector<const EntryDetails *> chosen = Select(session, &unmatched);
    Progress progress(!o.quiet, "testing", chosen.size(), session.decodeWork(chosen));
    session.watchProgress(&progress);
    ToolReporter reporter(false);
    const RunSummary summary = testEntries(session.core(), chosen, RulesOf(o), reporter,
                                           [&](size_t, Outcome, int, const std::string &) { progress.entryDone(); });
    const uint64_t failures = summary.failures, files = summary.files, dirs = summary.dirs;
    session.watchProgress(nullptr);
    progress.finish();
    DataErrorHint(summary.dataErrorWithoutPassword);
    if (failures > 0 || unmatched) {
        if (!o.quiet && failures > 0)
            std::printf("%s of %zu %s failed\n", std::to_string(failures).c_str(), chosen.size(),
                        chosen.size() == 1 ? "entry" : "entries");
        return ExitSomeFailed;
    }
    if (!o.quiet && chosen.empty())
        std::printf("The archive holds no entries\n");
    else if (!o.quiet)
        std::printf("All %s OK: %s, %s, %s\n", Plural(chosen.size(), "entry", "entries").c_str(),
                    Plural(files, "file", "files").c_str(), Plural(dirs, "directory", "directories").c_str(),
                    BytesText(summary.bytes).c_str());
    return ExitOk;
}

}  // namespace vesk7z
