// ListCommand.cpp -- list: the chosen entries, their link targets, and the
// table or JSON text of them.
#include "Tool.h"

#include <cstdio>
#include <set>

namespace vesk7z {
namespace {

using veskhost::EntryDetails;

// The target a symbolic link entry stores (its bytes), read through the
// reader; false when it cannot be read or is longer than a path can be.
bool LinkTarget(Session &session, const EntryDetails &e, std::string *target) {
    BoundedSink sink(4096);
    if (session.archive().extract(e.index, sink.hostStream()) != StatusOk)
        return false;
    *target = sink.text();
    return true;
}

}  // namespace

// The coders named in the entries' method texts, each once, in the order
// they first appear.
std::vector<std::string> MethodsUsed(const std::vector<const EntryDetails *> &entries) {
    std::vector<std::string> used;
    std::set<std::string> seen;
    for (const EntryDetails *e : entries) {
        if (e->index < 0)
            continue;
        size_t at = 0;
        while (at < e->method.size()) {
            size_t end = e->method.find(' ', at);
            if (end == std::string::npos)
                end = e->method.size();
            std::string coder = e->method.substr(at, end - at);
            if (!coder.empty() && seen.insert(coder).second)
                used.push_back(coder);
            at = end + 1;
        }
    }
    return used;
}

// Where the archive starts inside its input: a self-extractor's archive
// runs from its signature to the end of the input.
uint64_t ArchiveStart(Session &session, const veskhost::ArchiveFacts &facts) {
    return facts.selfExtractor() && facts.archiveSize <= session.inputSize() ? session.inputSize() - facts.archiveSize
                                                                             : 0;
}

int runList(Session &session) {
    const Options &o = session.options();
    bool unmatched;
    Listing listing;
    listing.chosen = Select(session, &unmatched);
    const std::vector<const EntryDetails *> &chosen = listing.chosen;
    bool failed = unmatched;
    for (const EntryDetails *e : chosen) {
        if (e->index < 0)
            failed = true;
        else if (e->isDirectory)
            ++listing.dirs;
        else {
            ++listing.files;
            listing.bytes += e->size;
        }
    }
    // Symbolic links show their targets: a link's bytes are read (at most a
    // path's length of them).
    listing.targets.resize(chosen.size());
    listing.targetKnown.resize(chosen.size(), false);
    for (size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]->index >= 0 && isLink(*chosen[i]))
            listing.targetKnown[i] = LinkTarget(session, *chosen[i], &listing.targets[i]);
    for (const EntryDetails &e : session.entries())
        listing.all.push_back(&e);
    std::string out = o.json ? FormatJson(session, listing) : FormatTable(session, listing);
    std::fputs(out.c_str(), stdout);
    return failed ? ExitSomeFailed : ExitOk;
}

}  // namespace vesk7z
