// Commands.cpp -- list, test and extract.
#include "Tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "OutputTree.h"

namespace vesk7z {
namespace {

using veskhost::EntryDetails;

std::string StatusText(int32_t status) {
    return veskhost::statusMessage(status) + " (" + veskhost::statusName(status) + " " + std::to_string(status) +
           ")";
}

// Why an entry failed, in words. A wrong password often shows as damaged
// data (the reader cannot tell them apart when no coder fails), so a data
// error says so when passwords were in play; without passwords the hint
// comes once at the end (see DataErrorHint).
std::string EntryFailure(const Session &session, int32_t status, bool *dataErrorWithoutPassword) {
    if (status == StatusPasswordError && !session.havePasswords())
        return "the entry is encrypted; give the password with -p PASSWORD or --password-file FILE "
               "(StatusPasswordError 8)";
    if (status == StatusDataError && session.havePasswords())
        return StatusText(status) + "; if the entry is encrypted, the password may be wrong";
    if (status == StatusDataError)
        *dataErrorWithoutPassword = true;
    return StatusText(status);
}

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

// The entries the patterns select, in archive order; complains about
// patterns that select nothing (which counts as a failure).
std::vector<const EntryDetails *> Select(Session &session, bool *unmatched) {
    const Options &o = session.options();
    std::vector<bool> used(o.patterns.size(), false);
    std::vector<const EntryDetails *> out;
    for (const EntryDetails &e : session.entries())
        if (e.index < 0 || selected(repairUtf8(e.name), o.patterns, &used))
            out.push_back(&e);
    *unmatched = false;
    for (size_t i = 0; i < used.size(); ++i)
        if (!used[i]) {
            error("no entry matches " + displayName(o.patterns[i]));
            *unmatched = true;
        }
    return out;
}

template <class Base>
class CountingSink : public Base {
public:
    template <class... Args>
    CountingSink(Progress *progress, Args &&...args) : Base(std::forward<Args>(args)...), progress_(progress) {}

protected:
    int32_t doWrite(const void *buffer, int32_t count) override {
        int32_t r = Base::doWrite(buffer, count);
        if (r != 0 && count > 0)
            progress_->addBytes(static_cast<uint64_t>(count));
        return r;
    }

private:
    Progress *progress_;
};

std::string ShownName(const EntryDetails &e) {
    if (!e.hasName)
        return "(entry " + std::to_string(e.index) + ", no name)";
    return displayName(e.name) + (e.isDirectory && (e.name.empty() || e.name.back() != '/') ? "/" : "");
}

std::string TableTime(const EntryDetails &e, bool full) {
    if (!e.hasTime)
        return full ? std::string(27, ' ') : std::string(19, ' ');
    std::string iso = veskhost::filetimeToIso(e.filetime);
    iso[10] = ' ';
    return full ? iso.substr(0, 27) : iso.substr(0, 19);
}

}  // namespace

// ---- list ----

int runList(Session &session) {
    const Options &o = session.options();
    bool unmatched;
    std::vector<const EntryDetails *> chosen = Select(session, &unmatched);
    bool failed = unmatched;
    uint64_t files = 0, dirs = 0, bytes = 0;
    for (const EntryDetails *e : chosen) {
        if (e->index < 0)
            failed = true;
        else if (e->isDirectory)
            ++dirs;
        else {
            ++files;
            bytes += e->size;
        }
    }
    if (o.json) {
        std::string out = "{\"archive\": " + jsonString(o.archive) + ", \"entries\": [";
        bool first = true;
        for (const EntryDetails *e : chosen) {
            if (e->index < 0)
                continue;
            out += first ? "\n  " : ",\n  ";
            first = false;
            out += "{\"index\": " + std::to_string(e->index) +
                   ", \"name\": " + (e->hasName ? jsonString(e->name) : "null") +
                   ", \"dir\": " + (e->isDirectory ? "true" : "false") +
                   ", \"size\": " + (e->isDirectory ? "null" : std::to_string(e->size)) +
                   ", \"filetime\": " + (e->hasTime ? std::to_string(e->filetime) : "null") +
                   ", \"mtime\": " + (e->hasTime ? jsonString(veskhost::filetimeToIso(e->filetime)) : "null") + "}";
        }
        out += first ? "]}\n" : "\n]}\n";
        std::fputs(out.c_str(), stdout);
        return failed ? ExitSomeFailed : ExitOk;
    }
    bool full = o.verbose > 0;
    size_t width = 5;  // "<dir>"
    for (const EntryDetails *e : chosen)
        width = std::max(width, std::to_string(e->size).size());
    size_t indexWidth = std::max<size_t>(1, std::to_string(session.entries().size()).size());
    std::string out;
    auto pad = [](const std::string &s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
    if (full)
        out += pad("#", indexWidth) + "  ";
    out += pad("Size", width) + "  " + (full ? "Modified (UTC)             " : "Modified (UTC)     ") + "  Name\n";
    for (const EntryDetails *e : chosen) {
        if (e->index < 0)
            continue;
        if (full)
            out += pad(std::to_string(e->index), indexWidth) + "  ";
        out += pad(e->isDirectory ? "<dir>" : std::to_string(e->size), width) + "  " + TableTime(*e, full) + "  " +
               ShownName(*e) + "\n";
    }
    if (!o.quiet)
        out += Plural(files, "file", "files") + ", " + Plural(dirs, "directory", "directories") + ", " +
               BytesText(bytes) + "\n";
    std::fputs(out.c_str(), stdout);
    return failed ? ExitSomeFailed : ExitOk;
}

// ---- test ----

int runTest(Session &session) {
    const Options &o = session.options();
    bool unmatched;
    std::vector<const EntryDetails *> chosen = Select(session, &unmatched);
    uint64_t totalBytes = 0;
    for (const EntryDetails *e : chosen)
        totalBytes += e->index >= 0 && !e->isDirectory ? e->size : 0;
    Progress progress(!o.quiet, "testing", chosen.size(), totalBytes);
    uint64_t failures = 0, files = 0, dirs = 0, bytes = 0;
    bool dataErrorWithoutPassword = false;
    for (const EntryDetails *e : chosen) {
        if (e->index < 0) {
            ++failures;
            continue;
        }
        CountingSink<veskhost::CheckingSink> sink(&progress);
        int32_t status = session.archive().extract(e->index, sink.hostStream());
        if (status != StatusOk && session.askPasswordForEntries(status)) {
            sink.reset();
            status = session.archive().extract(e->index, sink.hostStream());
        }
        progress.entryDone();
        std::string why;
        if (status != StatusOk)
            why = EntryFailure(session, status, &dataErrorWithoutPassword);
        else if (!e->isDirectory && static_cast<uint32_t>(sink.byteCount()) != e->size)
            why = "the reader delivered " + std::to_string(sink.byteCount()) + " bytes, the archive lists " +
                  std::to_string(e->size);
        if (!why.empty()) {
            ++failures;
            error(ShownName(*e) + ": " + why);
            continue;
        }
        if (e->isDirectory)
            ++dirs;
        else {
            ++files;
            bytes += sink.byteCount();
        }
        if (o.verbose > 0) {
            clearProgressLine();
            std::printf("OK  %s\n", ShownName(*e).c_str());
            std::fflush(stdout);
        }
    }
    progress.finish();
    DataErrorHint(dataErrorWithoutPassword);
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
                    BytesText(bytes).c_str());
    return ExitOk;
}

// ---- extract ----

namespace {

struct DirectoryTime {
    std::vector<std::string> components;
    uint64_t filetime;
};

enum class Outcome { Written, Skipped, Failed };

class Extractor {
public:
    Extractor(Session &session, OutputTree &tree, Progress &progress)
        : session_(session), options_(session.options()), tree_(tree), progress_(progress) {}

    Outcome extract(const EntryDetails &e) {
        SafeName safe = checkName(e);
        if (!safe.ok) {
            error(ShownName(e) + ": refused, not extracted: " + safe.reason);
            return Outcome::Failed;
        }
        if (safe.repaired && !options_.quiet)
            note(ShownName(e) + ": the name is not valid UTF-8; invalid bytes written as U+FFFD");
        return e.isDirectory ? directory(e, safe) : file(e, safe);
    }

    // Directory times last, deepest first, since writing into a directory
    // changes its time.
    void applyDirectoryTimes() {
        std::stable_sort(times_.begin(), times_.end(), [](const DirectoryTime &a, const DirectoryTime &b) {
            return a.components.size() > b.components.size();
        });
        for (const DirectoryTime &d : times_) {
            std::string why;
            int parent = tree_.openDirectory(d.components, d.components.size() - 1, false, &why);
            if (parent < 0)
                continue;
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_NOW;
            times[1] = filetimeToTimespec(d.filetime);
            ::utimensat(parent, d.components.back().c_str(), times, AT_SYMLINK_NOFOLLOW);
            ::close(parent);
        }
    }

private:
    Outcome directory(const EntryDetails &e, const SafeName &safe) {
        std::string why;
        bool created = false;
        int fd = tree_.openDirectory(safe.components, safe.components.size(), true, &why, &created);
        if (fd < 0) {
            error(ShownName(e) + ": " + why);
            return Outcome::Failed;
        }
        ::close(fd);
        if (e.hasTime && (created || tree_.made(safe.components) || options_.overwrite))
            times_.push_back(DirectoryTime{safe.components, e.filetime});
        if (options_.verbose > 0)
            say(ShownName(e));
        return Outcome::Written;
    }

    Outcome file(const EntryDetails &e, const SafeName &safe) {
        std::string why;
        int parent = tree_.openDirectory(safe.components, safe.components.size() - 1, true, &why);
        if (parent < 0) {
            error(ShownName(e) + ": " + why);
            return Outcome::Failed;
        }
        Outcome outcome = fileIn(parent, e, safe.components.back());
        ::close(parent);
        return outcome;
    }

    Outcome fileIn(int parent, const EntryDetails &e, const std::string &leaf) {
        struct stat st;
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                error(ShownName(e) + ": not extracted: a directory of that name exists");
                return Outcome::Failed;
            }
            if (options_.skipExisting) {
                if (options_.verbose > 0)
                    say(ShownName(e) + " (exists, kept)");
                return Outcome::Skipped;
            }
            if (!options_.overwrite) {
                error(ShownName(e) + ": not extracted: the file exists");
                ++existing_;
                return Outcome::Failed;
            }
        }
        for (int attempt = 0;; ++attempt) {
            PendingFile pending;
            std::string why;
            if (!pending.create(parent, &why)) {
                error(ShownName(e) + ": " + why);
                return Outcome::Failed;
            }
            CountingSink<veskhost::FileSink> sink(&progress_, pending.fd(), false);
            int32_t status = session_.archive().extract(e.index, sink.hostStream());
            if ((status == StatusPasswordError || status == StatusDataError) && attempt == 0 &&
                session_.canAskPassword()) {
                pending.discard();
                if (session_.askPasswordForEntries(status))
                    continue;  // reopened with the typed password: again, on a fresh file
            }
            if (status != StatusOk)
                why = EntryFailure(session_, status, &dataErrorWithoutPassword_);
            else if (sink.error() != 0)
                why = std::string("cannot write the file: ") + std::strerror(sink.error());
            else if (static_cast<uint32_t>(sink.bytesWritten()) != e.size)
                why = "the reader delivered " + std::to_string(sink.bytesWritten()) + " bytes, the archive lists " +
                      std::to_string(e.size);
            if (!why.empty()) {
                pending.discard();
                error(ShownName(e) + ": not extracted: " + why);
                return Outcome::Failed;
            }
            if (e.hasTime)
                pending.setTime(e.filetime);
            bool existed = false;
            if (!pending.commit(leaf, options_.overwrite, &why, &existed)) {
                if (existed && options_.skipExisting)
                    return Outcome::Skipped;
                error(ShownName(e) + ": not extracted: " + (existed ? "the file exists" : why));
                existing_ += existed ? 1 : 0;
                return Outcome::Failed;
            }
            if (options_.verbose > 0)
                say(ShownName(e));
            return Outcome::Written;
        }
    }

    void say(const std::string &line) {
        clearProgressLine();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    Session &session_;
    const Options &options_;
    OutputTree &tree_;
    Progress &progress_;
    std::vector<DirectoryTime> times_;

public:
    bool dataErrorWithoutPassword_ = false;
    uint64_t existing_ = 0;  // files not written because they exist
};

}  // namespace

int runExtract(Session &session) {
    const Options &o = session.options();
    OutputTree tree;
    std::string why;
    if (!tree.open(o.outputDir, &why)) {
        error(why);
        return ExitCannotOpen;
    }
    bool unmatched;
    std::vector<const EntryDetails *> chosen = Select(session, &unmatched);
    uint64_t totalBytes = 0;
    for (const EntryDetails *e : chosen)
        totalBytes += e->index >= 0 && !e->isDirectory ? e->size : 0;
    Progress progress(!o.quiet, "extracting", chosen.size(), totalBytes);
    Extractor extractor(session, tree, progress);
    uint64_t failures = 0, files = 0, dirs = 0, skipped = 0;
    for (const EntryDetails *e : chosen) {
        Outcome outcome = e->index < 0 ? Outcome::Failed : extractor.extract(*e);
        progress.entryDone();
        if (outcome == Outcome::Failed)
            ++failures;
        else if (outcome == Outcome::Skipped)
            ++skipped;
        else if (e->isDirectory)
            ++dirs;
        else
            ++files;
    }
    extractor.applyDirectoryTimes();
    progress.finish();
    DataErrorHint(extractor.dataErrorWithoutPassword_);
    if (extractor.existing_ > 0)
        note(extractor.existing_ == 1 ? "1 file exists already: --overwrite replaces it, --skip-existing keeps it"
                                      : std::to_string(extractor.existing_) +
                                            " files exist already: --overwrite replaces them, --skip-existing "
                                            "keeps them");
    if (failures > 0)
        error(std::to_string(failures) + " of " + Plural(chosen.size(), "entry", "entries") + " not extracted");
    if (o.verbose > 0 && !o.quiet)
        std::printf("Extracted %s and %s into %s%s\n", Plural(files, "file", "files").c_str(),
                    Plural(dirs, "directory", "directories").c_str(), displayName(o.outputDir).c_str(),
                    skipped ? (", kept " + Plural(skipped, "existing file", "existing files")).c_str() : "");
    return failures > 0 || unmatched ? ExitSomeFailed : ExitOk;
}

}  // namespace vesk7z
