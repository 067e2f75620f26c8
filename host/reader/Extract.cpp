// Extract.cpp -- extraction and testing of chosen entries, on one thread
// or on several, with messages in entry order.
#include "Extract.h"

#include "Names.h"
#include "Pending.h"
#include "veskrd/reader.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace veskreader {

using veskhost::EntryDetails;

std::string statusTag(int32_t status) {
    return " (" + veskhost::statusName(status) + " " + std::to_string(status) + ")";
}

bool maybeEncrypted(const EntryDetails &e) { return !e.hasDetails || e.encrypted(); }

bool isLink(const EntryDetails &e) { return !e.isDirectory && (e.unixMode() & S_IFMT) == S_IFLNK; }


std::string shownName(const EntryDetails &e) {
    if (!e.hasName)
        return "(entry " + std::to_string(e.index) + ", no name)";
    return displayName(e.name) + (e.isDirectory && (e.name.empty() || e.name.back() != '/') ? "/" : "");
}


bool sizeMatches(const EntryDetails &e, uint64_t delivered) {
    return e.hasDetails ? delivered == e.size : static_cast<uint32_t>(delivered) == e.size;
}

int32_t BoundedSink::doWrite(const void *buffer, int32_t count) {
    if (count < 0 || bytes().size() + static_cast<size_t>(count) > limit_)
        return 0;
    return MemorySink::doWrite(buffer, count);
}

// Only leading ".." components of a link's target are allowed (as far as depth
// goes): after a name, ".." could climb out of a directory that is
// itself a link, so the rule holds for chains of links too.
std::string linkTargetProblem(const std::string &target, size_t depth) {
    if (target.empty())
        return "the symbolic link has an empty target";
    if (target.find('\0') != std::string::npos)
        return "the symbolic link's target holds a NUL byte";
    if (target[0] == '/')
        return "the symbolic link points to an absolute path, outside the output directory";
    bool named = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (named)
                return "the symbolic link's target climbs with \"..\" after a name, which could lead outside the "
                       "output directory";
            if (depth == 0)
                return "the symbolic link points outside the output directory";
            --depth;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return "";
}


namespace {

const char kOwnMemory[] = "out of memory: no memory left for the extraction's own work";

// The error code for a failure of the output tree: a link in the way is a
// refusal, anything else a failure to write.
int TreeError(const std::string &why) {
    return why.find("symbolic link") != std::string::npos || why.find("is not a directory") != std::string::npos
               ? VSKR_ERR_UNSAFE
               : VSKR_ERR_WRITE;
}

std::string StatusText(Session &session, const EntryDetails *e, int32_t status) {
    std::string reason = session.hostReason(status);
    if (!reason.empty())
        return reason + statusTag(status);
    if (status == StatusUnsupported && e != nullptr && !e->method.empty())
        return veskhost::statusMessage(status) + ": " + e->method + statusTag(status);
    return veskhost::statusMessage(status) + statusTag(status);
}

// Why an entry failed, in words. A wrong password often shows as damaged
// data (the reader cannot tell them apart when no coder fails), so a data
// error says so when passwords were in play; without passwords the hint
// comes once at the end (see DataErrorHint).
std::string EntryFailure(Session &session, const EntryDetails &e, int32_t status, bool *dataErrorWithoutPassword) {
    if (status == StatusPasswordError && !session.havePasswords())
        return "the entry is encrypted; " + session.settings().wording.passwordHint + " (StatusPasswordError 8)";
    if (status == StatusDataError && maybeEncrypted(e) && session.havePasswords())
        return StatusText(session, &e, status) + "; if the entry is encrypted, the password may be wrong";
    if (status == StatusDataError && maybeEncrypted(e) && session.hostReason(status).empty())
        *dataErrorWithoutPassword = true;
    return StatusText(session, &e, status);
}

// A message held back by a worker thread, shown later in entry order.
struct HeldMessage {
    enum Kind { Error, Note, Line } kind;
    std::string text;
};

// Collects a worker's messages for the entry it works on.
class HoldingReporter : public Reporter {
public:
    std::vector<HeldMessage> *into = nullptr;
    void error(const std::string &text) override { into->push_back(HeldMessage{HeldMessage::Error, text}); }
    void note(const std::string &text) override { into->push_back(HeldMessage{HeldMessage::Note, text}); }
    void line(const std::string &text) override { into->push_back(HeldMessage{HeldMessage::Line, text}); }
};

// What extraction and testing jobs share: where their messages go, and the
// error of the entry that failed last.
class Job {
public:
    explicit Job(Session &session) : session_(session) {}
    void setReporter(Reporter *reporter) { reporter_ = reporter; }
    // Extraction through a worker's own handle (from then on, never the
    // session's, whose password questions belong to the calling thread).
    void useWorker(WorkerHandle *worker) { worker_ = worker; }
    void clearError() {
        code_ = VSKR_OK;
        message_.clear();
    }
    int lastError() const { return code_; }
    const std::string &lastMessage() const { return message_; }
    bool cancelled() const { return cancelled_; }

    // Shows the messages a worker held back for one entry, as this job
    // would have.
    void replay(const std::vector<HeldMessage> &messages) {
        for (const HeldMessage &m : messages) {
            if (m.kind == HeldMessage::Line)
                reporter_->line(m.text);
            else if (m.kind == HeldMessage::Note)
                reporter_->note(m.text);
            else
                reporter_->error(m.text);
        }
    }

    bool dataErrorWithoutPassword_ = false;

protected:
    veskhost::Archive &archive() { return worker_ != nullptr ? *worker_->archive : session_.archive(); }
    void say(const std::string &text) { reporter_->line(text); }
    void note(const std::string &text) { reporter_->note(text); }
    // The entry failed with code; text tells why (shown when tell).
    void fail(int code, const std::string &text, bool tell = true) {
        if (code_ == VSKR_OK) {
            code_ = code;
            message_ = text;
        }
        if (code == VSKR_ERR_CANCELLED)
            cancelled_ = true;
        if (tell)
            reporter_->error(text);
    }
    // The entry failed with the reader's status (0: a failure of the host's
    // own, code). A folder that cannot be decoded is told once, for the
    // first of its entries.
    void tellFailure(const EntryDetails &e, int32_t status, int code, const std::string &line) {
        uint64_t others = 0;
        const int error = status != StatusOk ? session_.errorFor(status) : code;
        switch (session_.folderFailure(e, status, &others)) {
        case Session::Failure::Alone: fail(error, line); break;
        case Session::Failure::Repeat: fail(error, line, false); break;
        case Session::Failure::First:
            fail(error, others == 0 ? line
                                    : line + "; so " + (others == 1 ? "does the 1 other entry" : "do the " +
                                                        std::to_string(others) + " other entries") + " of its folder");
            break;
        }
    }
    // For an entry that failed as a missing password may explain, asks for
    // one (from the calling thread only) and reopens the archive: true when
    // the entry should be tried again.
    bool askAgain(const EntryDetails &e, int32_t status, unsigned attempt) {
        if (worker_ != nullptr || attempt > kMaxQuestions ||
            !(status == StatusPasswordError || (status == StatusDataError && maybeEncrypted(e))))
            return false;
        int32_t reopened = StatusOk;
        if (session_.askPasswordForEntries(status, attempt, &reopened))
            return true;
        if (reopened != StatusOk)
            for (const Message &m : session_.openFailure(reopened))
                m.note ? note(m.text) : reporter_->error(m.text);
        return false;
    }

    static constexpr unsigned kMaxQuestions = 16;
    Session &session_;
    WorkerHandle *worker_ = nullptr;
    Reporter *reporter_ = nullptr;

private:
    int code_ = VSKR_OK;
    std::string message_;
    bool cancelled_ = false;
};




// An entry decoded ahead into memory from the session's allocator (so it
// counts against the memory budget): the reader's status and, on success,
// its bytes.
struct Decoded {
    int32_t status = StatusOk;
    uint8_t *bytes = nullptr;
    uint64_t size = 0;      // bytes delivered
    uint64_t kept = 0;      // of them in bytes (at most the listed size)
    bool overflow = false;  // the reader delivered more than the listed size
};

struct DirectoryFinish {
    OutputTree::Node *node;
    size_t depth;
    bool hasTime;
    uint64_t filetime;
    bool hasMode;
    mode_t mode;
};


// The output tree is shared by the extraction threads: every walk, sweep and
// mark goes through it under this lock. A directory descriptor that a
// thread keeps while it writes a file is its own duplicate, since the tree
// may close its copy when descriptors run short.
std::mutex g_treeMutex;

struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The prefixes removed from names in one extraction, told once each (as
// tar does), whichever thread meets them.
struct StrippedPrefixes {
    std::mutex mutex;
    std::set<std::string> told;
    bool first(const std::string &prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return told.insert(prefix).second;
    }
};

class Extractor : public Job {
public:
    Extractor(Session &session, OutputTree &tree, const ExtractRules &rules, StrippedPrefixes &stripped)
        : Job(session), options_(rules), tree_(tree), stripped_(stripped) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        umask_ = mask;
    }

    Outcome run(const EntryDetails &e) { return extract(e); }
    // As run, with the entry's bytes decoded ahead (a regular file).
    Outcome runDecoded(const EntryDetails &e, const Decoded &decoded) {
        decoded_ = &decoded;
        Outcome outcome = extract(e);
        decoded_ = nullptr;
        return outcome;
    }
    // Writes under this extractor never ask for a password (the calling
    // thread's work, and only where no question is possible).
    void neverAsk() { noQuestions_ = true; }
    bool stopped() const { return outputGone_ || cancelled(); }

    Outcome extract(const EntryDetails &e) {
        if (e.anti()) {
            // A deletion marker of an update archive: nothing to create,
            // and nothing existing is touched.
            if (options_.verbose > 0)
                say(shownName(e) + " (deletion marker, skipped)");
            return Outcome::Skipped;
        }
        if (options_.toStdout)
            return toStdout(e);
        SafeName safe = checkName(e);
        if (!safe.ok) {
            fail(VSKR_ERR_UNSAFE, shownName(e) + ": refused, not extracted: " + safe.reason);
            return Outcome::Failed;
        }
        if (safe.repaired && !options_.quiet)
            note(shownName(e) + ": the name is not valid UTF-8; invalid bytes written as U+FFFD");
        if (!safe.strippedPrefix.empty() && !options_.quiet)
            if (stripped_.first(safe.strippedPrefix))
                note("removing leading \"" + displayName(safe.strippedPrefix) + "\" from entry names");
        if (options_.flat) {
            if (e.isDirectory)
                return Outcome::Skipped;
            safe.components.erase(safe.components.begin(), safe.components.end() - 1);
        }
        if (e.isDirectory)
            return directory(e, safe);
        uint32_t type = e.unixMode() & S_IFMT;
        if (type == S_IFLNK)
            return link(e, safe);
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            fail(VSKR_ERR_UNSUPPORTED,
                 shownName(e) + ": not extracted: special files (FIFOs, devices, sockets) are not made");
            return Outcome::Failed;
        }
        return file(e, safe);
    }

    // Directory times and modes last, deepest first, since writing into a
    // directory changes its time and a mode without write permission would
    // stop its contents.
    void finishDirectories() {
        std::stable_sort(finish_.begin(), finish_.end(),
                         [](const DirectoryFinish &a, const DirectoryFinish &b) { return a.depth > b.depth; });
        for (const DirectoryFinish &d : finish_) {
            std::string why;
            int fd = tree_.fdOf(d.node, &why);
            if (fd < 0)
                continue;
            if (d.hasTime) {
                struct timespec times[2];
                times[0].tv_sec = 0;
                times[0].tv_nsec = UTIME_NOW;
                times[1] = filetimeToTimespec(d.filetime);
                ::futimens(fd, times);
            }
            if (d.hasMode)
                ::fchmod(fd, d.mode);
        }
    }

private:

    // The permission bits to give: the stored Unix ones without set-user-ID,
    // set-group-ID and sticky, else read-only from the Windows attribute;
    // masked by the umask either way.
    mode_t permissions(const EntryDetails &e, bool isDirectory) const {
        mode_t bits = isDirectory ? 0777 : 0666;
        if (e.unixMode() != 0)
            bits = static_cast<mode_t>(e.unixMode() & 0777);
        else if (!isDirectory && e.hasAttributes() && (e.attributes & 0x01))
            bits &= static_cast<mode_t>(~0222);
        return bits & ~umask_;
    }

    Outcome toStdout(const EntryDetails &e) {
        if (e.isDirectory || isLink(e))
            return Outcome::Skipped;
        veskhost::FileSink sink(1, false);
        int32_t status = archive().extract(e.index, sink.hostStream());
        std::string why;
        if (sink.error() == EPIPE || sink.error() == EBADF) {
            // Nobody reads any more: stop here, with this one message.
            fail(VSKR_ERR_WRITE,
                 std::string("cannot write to standard output: ") + std::strerror(sink.error()) + "; stopped");
            outputGone_ = true;
            return Outcome::Failed;
        }
        if (sink.error() != 0)
            why = std::string("cannot write to standard output: ") + std::strerror(sink.error());
        else if (status != StatusOk)
            why = EntryFailure(session_, e, status, &dataErrorWithoutPassword_);
        else if (!sizeMatches(e, sink.bytesWritten()))
            why = "the reader delivered " + std::to_string(sink.bytesWritten()) + " bytes, the archive lists " +
                  std::to_string(e.size);
        if (!why.empty()) {
            tellFailure(e, sink.error() != 0 ? 0 : status, VSKR_ERR_WRITE, shownName(e) + ": " + why);
            return Outcome::Failed;
        }
        if (options_.verbose > 0)
            say(shownName(e));
        return Outcome::Written;
    }

    Outcome directory(const EntryDetails &e, const SafeName &safe) {
        if (safe.components.empty()) {
            // "." : the output directory itself, which is left as it is.
            if (options_.verbose > 0)
                say(shownName(e));
            return Outcome::Written;
        }
        std::string why;
        std::unique_lock<std::mutex> lock(g_treeMutex);
        OutputTree::Node *node = tree_.directory(safe.components, safe.components.size(), true, &why);
        if (node == nullptr) {
            lock.unlock();
            fail(TreeError(why), shownName(e) + ": " + why);
            return Outcome::Failed;
        }
        OutputTree::keep(node);
        lock.unlock();
        if (node->made || options_.overwrite) {
            bool hasMode = e.unixMode() != 0;
            if (e.hasTime || hasMode)
                finish_.push_back(DirectoryFinish{node, safe.components.size(), e.hasTime, e.filetime, hasMode,
                                                  permissions(e, true)});
        }
        if (options_.verbose > 0)
            say(shownName(e));
        return Outcome::Written;
    }

    // The parent directory of the entry, or nullptr after a message; *fd is
    // a descriptor of it, the extractor's own (the tree may close its copy
    // when descriptors run short), valid until the next call. The last
    // directory is kept with its descriptor, swept of stale temporary names
    // and marked as kept the first time, so that the files of one directory
    // after the first take no lock and no system call to be placed.
    OutputTree::Node *parentOf(const EntryDetails &e, const SafeName &safe, int *fd) {
        const size_t depth = safe.components.size() - 1;
        if (last_.node != nullptr && last_.components.size() == depth &&
            std::equal(last_.components.begin(), last_.components.end(), safe.components.begin())) {
            *fd = last_.fd.fd;
            return last_.node;
        }
        std::string why;
        std::unique_lock<std::mutex> lock(g_treeMutex);
        OutputTree::Node *parent = tree_.directory(safe.components, depth, true, &why);
        *fd = parent != nullptr ? tree_.fdOf(parent, &why) : -1;
        if (*fd >= 0) {
            *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
            if (*fd < 0)
                why = std::string("cannot open the directory: ") + std::strerror(errno);
        }
        bool made = false;
        if (*fd >= 0) {
            tree_.sweepStale(parent);
            made = parent->made;
        }
        lock.unlock();
        if (*fd < 0) {
            fail(TreeError(why), shownName(e) + ": " + why);
            return nullptr;
        }
        if (last_.fd.fd >= 0)
            ::close(last_.fd.fd);
        last_.fd.fd = *fd;
        last_.node = parent;
        last_.made = made;
        last_.kept = false;
        last_.components.assign(safe.components.begin(), safe.components.begin() + static_cast<ptrdiff_t>(depth));
        return parent;
    }

    // Marks the directory of the last file written as holding something
    // (no lock needed: see OutputTree::keep).
    void keepLast() {
        if (last_.kept)
            return;
        OutputTree::keep(last_.node);
        last_.kept = true;
    }

    // Whether leaf may be written in parent: Skipped/Failed when something of
    // that name is in the way (a message given), Written when it may.
    // fileLink: the file is linked into place, which finds this run's own
    // files in its way.
    Outcome mayWrite(const EntryDetails &e, int parent, const std::string &leaf, bool fileLink) {
        if (options_.flat && !options_.overwrite && !flatNames_.insert(leaf).second) {
            fail(VSKR_ERR_EXISTS, shownName(e) + ": not extracted: another entry of that name was written here " +
                                      session_.settings().wording.flatClash);
            return Outcome::Failed;
        }
        // In a directory this run made, only this run's own files can be in
        // the way: the link into place finds them.
        if (fileLink && last_.made && !options_.overwrite)
            return Outcome::Written;
        struct stat st;
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                fail(VSKR_ERR_EXISTS, shownName(e) + ": not extracted: a directory of that name exists");
                return Outcome::Failed;
            }
            if (options_.skipExisting) {
                if (options_.verbose > 0)
                    say(shownName(e) + " (exists, kept)");
                return Outcome::Skipped;
            }
            if (!options_.overwrite) {
                fail(VSKR_ERR_EXISTS, shownName(e) + ": not extracted: the file exists");
                ++existing_;
                return Outcome::Failed;
            }
        }
        return Outcome::Written;
    }

    // Finds the directory an entry goes into (held open in *parentFd) and
    // checks that its name may be written there.
    Outcome placeFor(const EntryDetails &e, const SafeName &safe, int *parentFd, bool fileLink) {
        if (parentOf(e, safe, parentFd) == nullptr)
            return Outcome::Failed;
        return mayWrite(e, *parentFd, safe.components.back(), fileLink);
    }

    Outcome file(const EntryDetails &e, const SafeName &safe) {
        int parent = -1;
        Outcome allowed = placeFor(e, safe, &parent, true);
        if (allowed != Outcome::Written)
            return allowed;
        const std::string &leaf = safe.components.back();
        for (unsigned attempt = 1;; ++attempt) {
            PendingFile pending;
            std::string why;
            // The file is made outside the tree's lock, on this extractor's
            // own descriptor of the directory.
            bool created = pending.create(parent, permissions(e, false), &why);
            if (!created) {
                fail(VSKR_ERR_WRITE, shownName(e) + ": " + why);
                return Outcome::Failed;
            }
            veskhost::FileSink sink(pending.fd(), false);
            // A large file is written on a thread of its own while the
            // reader goes on decoding (the file system's share of the work
            // is then off the decoding thread).
            if (decoded_ == nullptr && options_.threads > 1 && e.size >= kWriteBehindFrom)
                sink.writeBehind(kWriteBehindBlock, kWriteBehindBlocks);
            int32_t status = decoded_ != nullptr ? WriteDecoded(*decoded_, sink.hostStream())
                                                 : archive().extract(e.index, sink.hostStream());
            sink.finish();
            if ((status == StatusPasswordError || (status == StatusDataError && maybeEncrypted(e))) &&
                worker_ == nullptr && !noQuestions_ && session_.canAskPassword()) {
                pending.discard();
                if (askAgain(e, status, attempt))
                    continue;  // reopened with the typed password: again, on a fresh file
            }
            if (sink.error() != 0)
                why = std::string("cannot write the file: ") + std::strerror(sink.error());
            else if (status != StatusOk)
                why = EntryFailure(session_, e, status, &dataErrorWithoutPassword_);
            else if (!sizeMatches(e, delivered(sink.bytesWritten())))
                why = "the reader delivered " + std::to_string(delivered(sink.bytesWritten())) +
                      " bytes, the archive lists " + std::to_string(e.size);
            if (!why.empty()) {
                pending.discard();
                tellFailure(e, sink.error() != 0 ? 0 : status, VSKR_ERR_WRITE,
                            shownName(e) + ": not extracted: " + why);
                return Outcome::Failed;
            }
            if (e.hasTime)
                pending.setTime(e.filetime);
            if (!pending.applyMode(&why)) {
                pending.discard();
                fail(VSKR_ERR_WRITE, shownName(e) + ": not extracted: " + why);
                return Outcome::Failed;
            }
            bool existed = false;
            if (!pending.commit(leaf, options_.overwrite, &why, &existed)) {
                struct stat st;
                if (existed && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    fail(VSKR_ERR_EXISTS, shownName(e) + ": not extracted: a directory of that name exists");
                    return Outcome::Failed;
                }
                if (existed && options_.skipExisting) {
                    if (options_.verbose > 0)
                        say(shownName(e) + " (exists, kept)");
                    return Outcome::Skipped;
                }
                fail(existed ? VSKR_ERR_EXISTS : VSKR_ERR_WRITE,
                     shownName(e) + ": not extracted: " + (existed ? "the file exists" : why));
                existing_ += existed ? 1 : 0;
                return Outcome::Failed;
            }
            keepLast();
            if (options_.verbose > 0)
                say(shownName(e));
            return Outcome::Written;
        }
    }

    Outcome link(const EntryDetails &e, const SafeName &safe) {
        if (e.size > 4096) {
            fail(VSKR_ERR_UNSAFE,
                 shownName(e) + ": refused, not extracted: the symbolic link's target is longer than 4096 bytes");
            return Outcome::Failed;
        }
        BoundedSink sink(4096);
        int32_t status = archive().extract(e.index, sink.hostStream());
        if (status != StatusOk) {
            tellFailure(e, status, VSKR_OK,
                        shownName(e) +
                            ": not extracted: " + EntryFailure(session_, e, status, &dataErrorWithoutPassword_));
            return Outcome::Failed;
        }
        std::string target = sink.text();
        std::string problem = linkTargetProblem(target, safe.components.size() - 1);
        if (!problem.empty()) {
            fail(VSKR_ERR_UNSAFE, shownName(e) + " -> " + displayName(target) + ": refused, not extracted: " + problem);
            return Outcome::Failed;
        }
        int parent = -1;
        Outcome allowed = placeFor(e, safe, &parent, false);
        if (allowed != Outcome::Written)
            return allowed;
        const std::string &leaf = safe.components.back();
        // Made under a temporary name and renamed, so that it replaces only
        // what the overwrite rule allows.
        std::string temporary = ".vesk7z-" + std::to_string(::getpid()) + "-link-" + std::to_string(++g_links);
        std::string why;
        if (::symlinkat(target.c_str(), parent, temporary.c_str()) != 0) {
            fail(VSKR_ERR_WRITE,
                 shownName(e) + ": not extracted: cannot make the symbolic link: " + std::strerror(errno));
            return Outcome::Failed;
        }
        int r = options_.overwrite ? ::renameat(parent, temporary.c_str(), parent, leaf.c_str())
                                   : ::renameat2(parent, temporary.c_str(), parent, leaf.c_str(), RENAME_NOREPLACE);
        if (r != 0) {
            int saved = errno;
            ::unlinkat(parent, temporary.c_str(), 0);
            fail(saved == EEXIST ? VSKR_ERR_EXISTS : VSKR_ERR_WRITE, shownName(e) + ": not extracted: " +
                  (saved == EEXIST ? std::string("the file exists") : std::string("cannot make the symbolic link: ") +
                                                                         std::strerror(saved)));
            return Outcome::Failed;
        }
        if (e.hasTime) {
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_NOW;
            times[1] = filetimeToTimespec(e.filetime);
            ::utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        keepLast();
        ++linksMade_;
        if (options_.verbose > 0)
            say(shownName(e) + " -> " + displayName(target));
        return Outcome::Written;
    }

    // Files from this size on are written by a thread of their own, through
    // four blocks of 512 KiB (blocks of 256 KiB to 1 MiB measure alike on
    // tmpfs; smaller ones cost more hand-offs).
    static constexpr uint64_t kWriteBehindFrom = 4u << 20;
    static constexpr size_t kWriteBehindBlock = 512u << 10;
    static constexpr unsigned kWriteBehindBlocks = 4;

    const ExtractRules &options_;
    OutputTree &tree_;
    StrippedPrefixes &stripped_;
    std::vector<DirectoryFinish> finish_;
    std::set<std::string> flatNames_;
    mode_t umask_ = 022;
    static std::atomic<unsigned> g_links;
    const Decoded *decoded_ = nullptr;
    bool noQuestions_ = false;

    // What the reader delivered for the entry being written: what reached
    // the file, or all it gave when decoded ahead (more than the listed size
    // does not fit the block).
    uint64_t delivered(uint64_t written) const {
        return decoded_ != nullptr && decoded_->overflow ? decoded_->size : written;
    }

    // Gives a decoded entry's bytes to sink as the reader would have: open,
    // the bytes, close; the reader's status, or StatusWriteError when the
    // sink refused them.
    static int32_t WriteDecoded(const Decoded &d, HostStream *sink) {
        if (d.status != StatusOk)
            return d.status;
        sink->open(sink);
        bool taken = true;
        uint64_t done = 0;
        do {
            const uint64_t piece = std::min<uint64_t>(d.kept - done, 1u << 30);
            taken = sink->write(sink, d.bytes + done, static_cast<int32_t>(piece)) != 0;
            done += piece;
        } while (taken && done < d.kept);
        sink->close(sink);
        return taken ? StatusOk : StatusWriteError;
    }
    // The directory the last file went into (see parentOf).
    struct LastDirectory {
        std::vector<std::string> components;
        OutputTree::Node *node = nullptr;
        OwnedFd fd;
        bool made = false;  // by this run: nothing of an earlier one is in it
        bool kept = false;  // marked as holding something extracted
    } last_;

public:
    bool outputGone_ = false;  // standard output was closed by its reader
    uint64_t existing_ = 0;    // files not written because they exist
    uint64_t linksMade_ = 0;

    // Takes the counts of a worker's extractor.
    void add(const Extractor &other) {
        dataErrorWithoutPassword_ = dataErrorWithoutPassword_ || other.dataErrorWithoutPassword_;
        existing_ += other.existing_;
        linksMade_ += other.linksMade_;
    }
};

std::atomic<unsigned> Extractor::g_links{0};

// Whether an entry's bytes come from a folder, so that a worker may write it.
bool InFolder(const EntryDetails &e) {
    return e.index >= 0 && e.hasDetails && e.folderIndex >= 0 && !e.isDirectory && !e.anti();
}

// Whether two chosen entries could meet in the output tree: the same path
// for two non-directories, or a non-directory where another entry needs a
// directory. One thread then keeps the order of the archive deciding which
// one wins.
bool PathsMeet(const std::vector<const EntryDetails *> &chosen) {
    std::set<std::string> leaves, directories;
    for (const EntryDetails *e : chosen) {
        if (e->index < 0 || e->anti())
            continue;
        SafeName safe = checkName(*e);
        if (!safe.ok)
            continue;
        std::string path;
        for (size_t i = 0; i < safe.components.size(); ++i) {
            if (i > 0)
                path += '/';
            path += safe.components[i];
            if (i + 1 < safe.components.size())
                directories.insert(path);
        }
        if (e->isDirectory)
            directories.insert(path);
        else if (!leaves.insert(path).second)
            return true;
    }
    for (const std::string &leaf : leaves)
        if (directories.count(leaf) != 0)
            return true;
    return false;
}

// Extraction on several threads: the entries of each folder go, in order,
// to one of the workers (each with its own handle on the archive, sharing
// the header this thread's handle has read), in batches of consecutive
// folders from a shared queue; every other entry (directories, empty
// files) stays on this thread. This thread walks the entries in archive
// order and shows each one's messages and counts it once it is done, so the
// output is that of one thread. A worker wakes this thread once per batch
// rather than once per entry: with many small folders the hand-offs, not
// the decoding, would otherwise take the time.
template <class Job>
class ParallelRun {
public:
    explicit ParallelRun(const std::vector<const EntryDetails *> &chosen)
        : chosen_(chosen), slots_(chosen.size()) {
        std::map<int64_t, size_t> folderOf;
        for (size_t i = 0; i < chosen.size(); ++i) {
            if (!InFolder(*chosen[i]))
                continue;
            auto found = folderOf.emplace(chosen[i]->folderIndex, folders_.size());
            if (found.second)
                folders_.emplace_back();
            folders_[found.first->second].push_back(i);
            slots_[i].worker = true;
        }
    }
    ~ParallelRun() { join(); }
    size_t folderCount() const { return folders_.size(); }

    // Starts the workers, each with a job from makeJob, which open their
    // handles themselves; false when fewer than two fit. descriptorsTaken:
    // those the caller keeps open besides its own handle (the output tree's
    // directories).
    template <class MakeJob>
    bool start(Session &session, size_t descriptorsTaken, unsigned threads, MakeJob makeJob) {
        unsigned workers = static_cast<unsigned>(std::min<size_t>(threads, folders_.size()));
        // Each worker holds its input, a directory descriptor and a file
        // open: only as many as fit beside the tree's directories and this
        // thread's own (a margin of 16).
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            size_t usable = static_cast<size_t>(limit.rlim_cur);
            size_t taken = descriptorsTaken + 16;
            size_t fit = usable > taken ? (usable - taken) / (session.input().filesPerStream() + 2) : 0;
            workers = static_cast<unsigned>(std::min<size_t>(workers, fit));
        }
        if (workers < 2)
            return false;
        makeBatches(workers);
        // Many folders: one decode thread per folder. Fewer folders than
        // threads: the rest go to the reader for the folders' own blocks.
        const unsigned decodeThreads = std::max(1u, threads / workers);
        session_ = &session;
        handles_.resize(workers);
        holding_.resize(workers);
        for (unsigned t = 0; t < workers; ++t) {
            extractors_.push_back(makeJob());
            extractors_.back()->setReporter(&holding_[t]);
        }
        live_ = workers;
        // Each worker opens its own handle: the opens go at once. A worker
        // whose open fails takes no folder.
        for (unsigned t = 0; t < workers; ++t)
            threads_.emplace_back([this, t, &session, decodeThreads] {
                handles_[t] = session.openWorker(decodeThreads);
                if (handles_[t] != nullptr) {
                    extractors_[t]->useWorker(handles_[t].get());
                    work(t);
                }
                std::lock_guard<std::mutex> lock(mutex_);
                --live_;
                done_.notify_one();
            });
        return true;
    }

    // Waits for entry i (which a worker writes) and gives its outcome, its
    // messages shown through main. False when the worker met the memory
    // budget: the budget is shared, so the other workers may have held what
    // one thread would have had to itself. The workers are then left to
    // finish, their handles are closed, and the caller extracts the entry
    // again on this thread, as one thread would have (its messages are
    // dropped).
    bool collect(size_t i, Job &main, Outcome *outcome, int *code, std::string *message) {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = i;
        while (!done_.wait_for(lock, std::chrono::milliseconds(5), [&] { return slots_[i].done || live_ == 0; })) {
            if (DecodeWatcher *watcher = session_->watcher()) {
                lock.unlock();
                watcher->tick();
                lock.lock();
            }
        }
        waiting_ = kNobody;
        lock.unlock();
        // Every worker gone with the entry's folder untaken (their handles
        // could not be opened): this thread extracts it.
        if (!slots_[i].done)
            return false;
        if (slots_[i].budgetMet) {
            // The workers' handles keep their last folders cached: closed,
            // so that the budget is this thread's alone for the retries.
            join();
            handles_.clear();
            slots_[i].messages.clear();
            return false;
        }
        main.replay(slots_[i].messages);
        slots_[i].messages.clear();
        *outcome = slots_[i].outcome;
        *code = slots_[i].code;
        *message = slots_[i].message;
        return true;
    }
    bool byWorker(size_t i) const { return slots_[i].worker; }

    // Joins the workers and adds their counts to main's.
    void finish(Job &main) {
        join();
        for (const std::unique_ptr<Job> &x : extractors_)
            main.add(*x);
        extractors_.clear();
        handles_.clear();
    }

private:
    void join() {
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }

    struct Slot {
        bool worker = false;
        bool done = false;
        bool budgetMet = false;  // a request was refused for the budget while the entry was extracted
        Outcome outcome = Outcome::Failed;
        int code = VSKR_OK;
        std::string message;
        std::vector<HeldMessage> messages;
    };

    // Cuts the folders into batches of about a sixteenth of each worker's
    // share of the bytes (an entry counting 4 KiB more for its own costs),
    // so that batches are few where folders are small and the last ones
    // still spread over the workers.
    void makeBatches(unsigned workers) {
        constexpr uint64_t kEntryCost = 4096;
        std::vector<uint64_t> work(folders_.size(), 0);
        uint64_t total = 0;
        for (size_t f = 0; f < folders_.size(); ++f) {
            for (size_t i : folders_[f])
                work[f] += chosen_[i]->size + kEntryCost;
            total += work[f];
        }
        const uint64_t target = std::max<uint64_t>(total / (uint64_t{workers} * 16), 1);
        batchStarts_.clear();
        uint64_t filled = target;
        for (size_t f = 0; f < folders_.size(); ++f) {
            if (filled >= target) {
                batchStarts_.push_back(f);
                filled = 0;
            }
            filled += work[f];
        }
        batchStarts_.push_back(folders_.size());
    }

    void work(size_t t) {
        useTemporarySlot(static_cast<unsigned>(t + 1));
        Job &x = *extractors_[t];
        veskhost::Allocator &allocator = handles_[t]->host.allocator();
        for (;;) {
            const size_t b = next_.fetch_add(1);
            if (b + 1 >= batchStarts_.size())
                break;
            for (size_t f = batchStarts_[b]; f < batchStarts_[b + 1]; ++f)
                runFolder(t, x, allocator, f);
            // The batch is done: this thread may be waiting for one of its
            // entries.
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_ != kNobody && slots_[waiting_].done)
                done_.notify_one();
        }
    }

    // Runs the entries of folder f in order, each with its messages held.
    void runFolder(size_t t, Job &x, veskhost::Allocator &allocator, size_t f) {
        for (size_t i : folders_[f]) {
            Slot &slot = slots_[i];
            holding_[t].into = &slot.messages;
            const uint64_t refusals = allocator.budgetRefusals();
            Outcome outcome;
            x.clearError();
            try {
                outcome = x.run(*chosen_[i]);
            } catch (const std::bad_alloc &) {
                slot.messages.push_back(HeldMessage{HeldMessage::Error, kOwnMemory});
                outcome = Outcome::Failed;
            }
            holding_[t].into = nullptr;
            const bool budgetMet = outcome == Outcome::Failed && allocator.budgetRefusals() != refusals;
            std::lock_guard<std::mutex> lock(mutex_);
            slot.budgetMet = budgetMet;
            slot.outcome = outcome;
            slot.code = outcome == Outcome::Failed && x.lastError() == VSKR_OK ? VSKR_ERR_NOMEM : x.lastError();
            slot.message = x.lastMessage();
            slot.done = true;
        }
    }

    const std::vector<const EntryDetails *> &chosen_;
    std::vector<Slot> slots_;
    std::vector<std::vector<size_t>> folders_;  // positions in chosen_, per folder
    std::vector<size_t> batchStarts_;           // first folder of each batch, then folders_.size()
    std::vector<std::unique_ptr<WorkerHandle>> handles_;
    std::vector<std::unique_ptr<Job>> extractors_;
    std::vector<HoldingReporter> holding_;  // one per worker
    Session *session_ = nullptr;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable done_;  // this thread waits on it for entry waiting_
    static constexpr size_t kNobody = ~size_t{0};
    size_t waiting_ = kNobody;
    unsigned live_ = 0;  // workers not yet finished
};

// Tells done about entry i and counts its outcome.
void Count(RunSummary *counts, const std::vector<const EntryDetails *> &chosen, size_t i, Outcome outcome, int code,
           const std::string &message, const EntryDone &done) {
    if (done)
        done(i, outcome, code, message);
    if (outcome == Outcome::Failed)
        ++counts->failures;
    else if (outcome == Outcome::Skipped)
        ++counts->skipped;
    else if (chosen[i]->isDirectory)
        ++counts->dirs;
    else
        ++counts->files;
}

// Runs job on every chosen entry in archive order (a folder's entries
// through parallel's workers when it is set) and counts the outcomes; then
// joins the workers and adds their counts to job's. Stops where the job
// says it can do nothing more.
template <class Job>
RunSummary RunEntries(const std::vector<const EntryDetails *> &chosen, ParallelRun<Job> *parallel, Job &job,
                      const EntryDone &done) {
    RunSummary counts;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const EntryDetails *e = chosen[i];
        Outcome outcome = Outcome::Failed;
        int code = VSKR_OK;
        std::string message;
        if (parallel == nullptr || !parallel->byWorker(i) || !parallel->collect(i, job, &outcome, &code, &message)) {
            job.clearError();
            outcome = e->index < 0 ? Outcome::Failed : job.run(*e);
            code = e->index < 0 ? VSKR_ERR_NOMEM : job.lastError();
            message = e->index < 0 ? std::string("the entry could not be described") : job.lastMessage();
        }
        if (job.stopped() || code == VSKR_ERR_CANCELLED) {
            counts.stopped = true;
            if (done)
                done(i, outcome, code, message);
            ++counts.failures;
            return counts;
        }
        Count(&counts, chosen, i, outcome, code, message, done);
    }
    if (parallel != nullptr)
        parallel->finish(job);
    return counts;
}

// Takes an entry's bytes into a block of its listed size; what goes
// beyond is counted, not kept.
class BlockSink : public veskhost::Stream {
public:
    BlockSink(uint8_t *block, uint64_t size) : block_(block), size_(size) {}
    uint64_t delivered() const { return delivered_; }
    uint64_t kept() const { return std::min(delivered_, size_); }

protected:
    int32_t doWrite(const void *buffer, int32_t count) override {
        if (count < 0)
            return 0;
        const uint64_t n = static_cast<uint64_t>(count);
        if (delivered_ < size_)
            std::memcpy(block_ + delivered_, buffer, static_cast<size_t>(std::min(n, size_ - delivered_)));
        delivered_ += n;
        return 1;
    }

private:
    uint8_t *block_;
    uint64_t size_;
    uint64_t delivered_ = 0;
};

// Many small files of one folder on several threads: this thread decodes
// each file into memory in archive order, exactly as it would extract it,
// and writer threads, each with an extractor of its own, make the files:
// making a small file costs about what decoding it does, so the two
// overlap. This thread tells each entry (messages, outcome) in archive
// order, so the output is that of one thread. The decoded bytes waiting
// for a writer are bounded and come from the memory budget.
class WriteBehind {
public:
    static constexpr uint64_t kLargestFile = 1u << 20;  // larger files are written as they are decoded
    static constexpr uint64_t kMostWaiting = 8u << 20;  // decoded bytes not yet written

    template <class MakeJob>
    WriteBehind(Session &session, unsigned writers, size_t entries, MakeJob makeJob)
        : allocator_(session.host().allocator()), slots_(entries), holding_(writers) {
        for (unsigned t = 0; t < writers; ++t) {
            extractors_.push_back(makeJob());
            extractors_.back()->setReporter(&holding_[t]);
            extractors_.back()->neverAsk();
        }
        for (unsigned t = 0; t < writers; ++t)
            threads_.emplace_back([this, t] { work(t); });
    }
    ~WriteBehind() { stop(); }

    // Whether entry e is a small regular file of a folder.
    static bool Suits(const EntryDetails &e) {
        const uint32_t type = e.unixMode() & S_IFMT;
        return InFolder(e) && e.size <= kLargestFile && (type == 0 || type == S_IFREG);
    }

    enum class Submitted { Queued, Refused, Failed };

    // Decodes entry i into memory and queues it for a writer. Refused: the
    // budget refused its block. Failed: the reader did not give the entry;
    // the caller writes it with that outcome itself once everything before
    // it is told, so that a folder's failure is told in archive order, and
    // then releases it.
    Submitted submit(size_t i, const EntryDetails &e, veskhost::Archive &archive) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [&] { return waiting_ == 0 || waiting_ + e.size <= kMostWaiting; });
        }
        Slot &slot = slots_[i];
        slot.entry = &e;
        slot.decoded.bytes = static_cast<uint8_t *>(allocator_.allocate(static_cast<uint32_t>(e.size)));
        if (slot.decoded.bytes == nullptr)
            return Submitted::Refused;
        BlockSink sink(slot.decoded.bytes, e.size);
        slot.decoded.status = archive.extract(e.index, sink.hostStream());
        slot.decoded.size = sink.delivered();
        slot.decoded.kept = sink.kept();
        slot.decoded.overflow = sink.delivered() > e.size;
        if (slot.decoded.status != StatusOk)
            return Submitted::Failed;
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(i);
        waiting_ += e.size;
        ready_.notify_one();
        return Submitted::Queued;
    }
    const Decoded &decoded(size_t i) const { return slots_[i].decoded; }
    void release(size_t i) {
        allocator_.release(slots_[i].decoded.bytes);
        slots_[i].decoded.bytes = nullptr;
    }

    // Whether queued entry i is done, waiting for it when wait is set; when
    // done, shows its messages through main and gives its outcome.
    bool collect(size_t i, Job &main, bool wait, Outcome *outcome, int *code, std::string *message) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wait)
            done_.wait(lock, [&] { return slots_[i].done; });
        if (!slots_[i].done)
            return false;
        lock.unlock();
        Slot &slot = slots_[i];
        main.replay(slot.messages);
        slot.messages.clear();
        *outcome = slot.outcome;
        *code = slot.code;
        *message = slot.message;
        return true;
    }

    // Joins the writers and adds their counts to main's.
    void finish(Extractor &main) {
        stop();
        for (const std::unique_ptr<Extractor> &x : extractors_)
            main.add(*x);
        extractors_.clear();
    }

private:
    struct Slot {
        const EntryDetails *entry = nullptr;
        Decoded decoded;
        bool done = false;
        Outcome outcome = Outcome::Failed;
        int code = VSKR_OK;
        std::string message;
        std::vector<HeldMessage> messages;
    };

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            ready_.notify_all();
        }
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
    }

    void work(size_t t) {
        useTemporarySlot(static_cast<unsigned>(t + 1));
        Extractor &x = *extractors_[t];
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            const size_t i = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Slot &slot = slots_[i];
            holding_[t].into = &slot.messages;
            Outcome outcome;
            x.clearError();
            try {
                outcome = x.runDecoded(*slot.entry, slot.decoded);
            } catch (const std::bad_alloc &) {
                slot.messages.push_back(HeldMessage{HeldMessage::Error, kOwnMemory});
                outcome = Outcome::Failed;
            }
            holding_[t].into = nullptr;
            release(i);
            lock.lock();
            slot.outcome = outcome;
            slot.code = outcome == Outcome::Failed && x.lastError() == VSKR_OK ? VSKR_ERR_NOMEM : x.lastError();
            slot.message = x.lastMessage();
            slot.done = true;
            waiting_ -= slot.entry->size;
            room_.notify_one();
            done_.notify_all();
        }
    }

    veskhost::Allocator &allocator_;
    std::vector<Slot> slots_;
    std::vector<HoldingReporter> holding_;  // one per writer
    std::vector<std::unique_ptr<Extractor>> extractors_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ready_;  // writers wait on it for work
    std::condition_variable room_;   // this thread waits on it for room in the queue
    std::condition_variable done_;   // this thread waits on it for an entry
    std::deque<size_t> queue_;
    uint64_t waiting_ = 0;
    bool stopping_ = false;
};

// RunEntries with the small files of a folder going through writers; the
// other entries run on this thread once everything before them is told.
RunSummary RunWithWriters(const std::vector<const EntryDetails *> &chosen, WriteBehind &writers, Extractor &job,
                          Session &session, const EntryDone &done) {
    RunSummary counts;
    std::vector<bool> queued(chosen.size(), false);
    size_t told = 0;  // entries before this one are counted
    auto tell = [&](size_t end, bool wait) {
        Outcome outcome;
        int code;
        std::string message;
        for (; told < end; ++told) {
            if (!queued[told])
                continue;
            if (!writers.collect(told, job, wait, &outcome, &code, &message))
                return;
            Count(&counts, chosen, told, outcome, code, message, done);
        }
    };
    for (size_t i = 0; i < chosen.size(); ++i) {
        const EntryDetails *e = chosen[i];
        using Submitted = WriteBehind::Submitted;
        const Submitted submitted = e->index >= 0 && WriteBehind::Suits(*e) ? writers.submit(i, *e, session.archive())
                                                                              : Submitted::Refused;
        if (submitted == Submitted::Queued) {
            queued[i] = true;
            tell(i + 1, false);
            continue;
        }
        tell(i, true);
        job.clearError();
        Outcome outcome = Outcome::Failed;
        if (submitted == Submitted::Failed) {
            outcome = job.runDecoded(*e, writers.decoded(i));
            writers.release(i);
        } else if (e->index >= 0) {
            outcome = job.run(*e);
        }
        const int code = e->index < 0 ? VSKR_ERR_NOMEM : job.lastError();
        const std::string message = e->index < 0 ? std::string("the entry could not be described") : job.lastMessage();
        told = i + 1;
        if (job.stopped() || code == VSKR_ERR_CANCELLED) {
            counts.stopped = true;
            if (done)
                done(i, outcome, code, message);
            ++counts.failures;
            writers.finish(job);
            return counts;
        }
        Count(&counts, chosen, i, outcome, code, message, done);
    }
    tell(chosen.size(), true);
    writers.finish(job);
    return counts;
}

// Takes what the reader delivers and counts it. The reader has checked the
// bytes against every CRC the archive stores before it reports success, so
// they are not checked a second time here.
class CountOnlySink : public veskhost::Stream {
public:
    uint64_t byteCount() const { return count_; }
    void reset() { count_ = 0; }

protected:
    int32_t doWrite(const void *, int32_t count) override {
        if (count < 0)
            return 0;
        count_ += static_cast<uint64_t>(count);
        return 1;
    }

private:
    uint64_t count_ = 0;
};

// Tests one entry at a time, through the session's handle or a worker's.
class Tester : public Job {
public:
    Tester(Session &session, const ExtractRules &rules) : Job(session), rules_(rules) {}

    // Written: the entry is sound (bytes_ counts its bytes); Failed: it is
    // not, and its message has been given.
    Outcome run(const EntryDetails &e) {
        CountOnlySink sink;
        int32_t status = archive().extract(e.index, sink.hostStream());
        for (unsigned attempt = 1; status != StatusOk && askAgain(e, status, attempt); ++attempt) {
            sink.reset();
            status = session_.archive().extract(e.index, sink.hostStream());
        }
        std::string why;
        if (status != StatusOk)
            why = EntryFailure(session_, e, status, &dataErrorWithoutPassword_);
        else if (!e.isDirectory && !sizeMatches(e, sink.byteCount()))
            why = "the reader delivered " + std::to_string(sink.byteCount()) + " bytes, the archive lists " +
                  std::to_string(e.size);
        if (!why.empty()) {
            tellFailure(e, status, VSKR_ERR_DATA, shownName(e) + ": " + why);
            return Outcome::Failed;
        }
        if (!e.isDirectory)
            bytes_ += sink.byteCount();
        if (rules_.verbose > 0)
            say("OK  " + shownName(e));
        return Outcome::Written;
    }

    bool stopped() const { return cancelled(); }
    void add(const Tester &other) {
        dataErrorWithoutPassword_ = dataErrorWithoutPassword_ || other.dataErrorWithoutPassword_;
        bytes_ += other.bytes_;
    }

    uint64_t bytes_ = 0;

private:
    const ExtractRules &rules_;
};

// Whether a password question is possible for one of the chosen entries.
bool MayAsk(Session &session, const std::vector<const EntryDetails *> &chosen) {
    if (!session.canAskPassword())
        return false;
    for (const EntryDetails *e : chosen)
        if (e->index >= 0 && maybeEncrypted(*e))
            return true;
    return false;
}

}  // namespace

RunSummary extractEntries(Session &session, OutputTree &tree, const std::vector<const EntryDetails *> &chosen,
                          const ExtractRules &rules, Reporter &reporter, const EntryDone &done) {
    StrippedPrefixes stripped;
    Extractor extractor(session, tree, rules, stripped);
    extractor.setReporter(&reporter);
    // Several threads only where the result cannot differ from one: not for
    // standard output (one stream in order), nor for flat extraction (names
    // of different folders may clash), nor while a password question is
    // possible for an entry that may be encrypted, nor when entries meet in
    // the output tree.
    const bool mayAsk = MayAsk(session, chosen);
    std::unique_ptr<ParallelRun<Extractor>> parallel;
    const bool threaded = rules.threads > 1 && !rules.toStdout && !rules.flat && !mayAsk && !PathsMeet(chosen);
    auto makeExtractor = [&] { return std::make_unique<Extractor>(session, tree, rules, stripped); };
    if (threaded) {
        parallel = std::make_unique<ParallelRun<Extractor>>(chosen);
        if (parallel->folderCount() < 2 ||
            !parallel->start(session, tree.descriptorLimit(), rules.threads, makeExtractor))
            parallel.reset();
    }
    // One folder (or too few to share out) with many small files: their
    // making goes to writer threads beside this thread's decoding. Two
    // writers keep up with the decoding; more only contend in the file
    // system.
    std::unique_ptr<WriteBehind> writers;
    if (threaded && parallel == nullptr &&
        std::count_if(chosen.begin(), chosen.end(),
                      [](const EntryDetails *e) { return e->index >= 0 && WriteBehind::Suits(*e); }) >= 64)
        writers = std::make_unique<WriteBehind>(session, std::min(2u, rules.threads - 1), chosen.size(),
                                                makeExtractor);
    RunSummary summary = writers != nullptr ? RunWithWriters(chosen, *writers, extractor, session, done)
                                            : RunEntries(chosen, parallel.get(), extractor, done);
    writers.reset();
    parallel.reset();
    if (!rules.toStdout) {
        extractor.finishDirectories();
        tree.removeUnkept();
    }
    summary.dataErrorWithoutPassword = extractor.dataErrorWithoutPassword_;
    summary.existing = extractor.existing_;
    summary.links = extractor.linksMade_;
    return summary;
}

// The folders go to several threads as in extraction; messages, counts and
// the outcome are those of one thread.
RunSummary testEntries(Session &session, const std::vector<const EntryDetails *> &chosen, const ExtractRules &rules,
                       Reporter &reporter, const EntryDone &done) {
    Tester tester(session, rules);
    tester.setReporter(&reporter);
    const bool mayAsk = MayAsk(session, chosen);
    std::unique_ptr<ParallelRun<Tester>> parallel;
    if (rules.threads > 1 && !mayAsk) {
        parallel = std::make_unique<ParallelRun<Tester>>(chosen);
        if (parallel->folderCount() < 2 ||
            !parallel->start(session, 0, rules.threads, [&] { return std::make_unique<Tester>(session, rules); }))
            parallel.reset();
    }
    RunSummary summary = RunEntries(chosen, parallel.get(), tester, done);
    parallel.reset();
    summary.dataErrorWithoutPassword = tester.dataErrorWithoutPassword_;
    summary.bytes = tester.bytes_;
    return summary;
}

}  // namespace veskreader
