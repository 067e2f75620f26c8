// Commands.cpp -- list, test and extract.
#include "Tool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "OutputTree.h"

namespace vesk7z {
namespace {

using veskhost::EntryDetails;

std::string Tag(int32_t status) {
    return " (" + veskhost::statusName(status) + " " + std::to_string(status) + ")";
}

std::string StatusText(Session &session, const EntryDetails *e, int32_t status) {
    std::string reason = session.hostReason(status);
    if (!reason.empty())
        return reason + Tag(status);
    if (status == StatusUnsupported && e != nullptr && !e->method.empty())
        return veskhost::statusMessage(status) + ": " + e->method + Tag(status);
    return veskhost::statusMessage(status) + Tag(status);
}

// Whether a data error of the entry may come from a missing or wrong
// password: always when the reader reports no details, else only for an
// entry whose folder is encrypted.
bool MaybeEncrypted(const EntryDetails &e) { return !e.hasDetails || e.encrypted(); }

// Why an entry failed, in words. A wrong password often shows as damaged
// data (the reader cannot tell them apart when no coder fails), so a data
// error says so when passwords were in play; without passwords the hint
// comes once at the end (see DataErrorHint).
std::string EntryFailure(Session &session, const EntryDetails &e, int32_t status, bool *dataErrorWithoutPassword) {
    if (status == StatusPasswordError && !session.havePasswords())
        return "the entry is encrypted; give the password with -p PASSWORD or --password-file FILE "
               "(StatusPasswordError 8)";
    if (status == StatusDataError && MaybeEncrypted(e) && session.havePasswords())
        return StatusText(session, &e, status) + "; if the entry is encrypted, the password may be wrong";
    if (status == StatusDataError && MaybeEncrypted(e) && session.hostReason(status).empty())
        *dataErrorWithoutPassword = true;
    return StatusText(session, &e, status);
}

// Prints the failure of entry e: line is the message, status the reader's
// status behind it (0 for a failure of the tool's own). A folder that
// cannot be decoded is told once, for the first of its entries.
void TellFailure(Session &session, const EntryDetails &e, int32_t status, const std::string &line) {
    uint64_t others = 0;
    switch (session.folderFailure(e, status, &others)) {
    case Session::Failure::Alone: error(line); break;
    case Session::Failure::Repeat: break;
    case Session::Failure::First:
        error(others == 0 ? line
                          : line + "; so " + (others == 1 ? "does the 1 other entry" : "do the " +
                                              std::to_string(others) + " other entries") + " of its folder");
        break;
    }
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

bool IsLink(const EntryDetails &e) { return !e.isDirectory && (e.unixMode() & S_IFMT) == S_IFLNK; }

// The entries the patterns select and the exclusions leave, in archive
// order; complains about patterns that select nothing (which counts as a
// failure).
std::vector<const EntryDetails *> Select(Session &session, bool *unmatched) {
    const Options &o = session.options();
    std::vector<bool> used(o.patterns.size(), false);
    std::vector<const EntryDetails *> out;
    for (const EntryDetails &e : session.entries()) {
        if (e.index < 0) {
            out.push_back(&e);
            continue;
        }
        std::string name = repairUtf8(e.name);
        if (selected(name, o.patterns, &used) && (o.excludes.empty() || !selected(name, o.excludes, nullptr)))
            out.push_back(&e);
    }
    *unmatched = false;
    for (size_t i = 0; i < used.size(); ++i)
        if (!used[i]) {
            error("no entry matches " + displayName(o.patterns[i]));
            *unmatched = true;
        }
    return out;
}

// A sink that keeps at most limit bytes (a link's target) and refuses more.
class BoundedSink : public veskhost::MemorySink {
public:
    explicit BoundedSink(size_t limit) : limit_(limit) {}

protected:
    int32_t doWrite(const void *buffer, int32_t count) override {
        if (count < 0 || bytes().size() + static_cast<size_t>(count) > limit_)
            return 0;
        return MemorySink::doWrite(buffer, count);
    }

private:
    size_t limit_;
};

std::string ShownName(const EntryDetails &e) {
    if (!e.hasName)
        return "(entry " + std::to_string(e.index) + ", no name)";
    return displayName(e.name) + (e.isDirectory && (e.name.empty() || e.name.back() != '/') ? "/" : "");
}

// "YYYY-MM-DD hh:mm:ss" (with the fraction when full); the year may have
// more than four digits.
std::string TableTime(const EntryDetails &e, bool full) {
    if (!e.hasTime)
        return full ? std::string(27, ' ') : std::string(19, ' ');
    std::string iso = veskhost::filetimeToIso(e.filetime);
    size_t t = iso.find('T');
    iso[t] = ' ';
    return iso.substr(0, t + (full ? 17 : 9));
}

// The delivered size matches the listed one: all 64 bits with details,
// else the low 32 bits the reader reports.
bool SizeMatches(const EntryDetails &e, uint64_t delivered) {
    return e.hasDetails ? delivered == e.size : static_cast<uint32_t>(delivered) == e.size;
}

std::string ModeText(uint32_t mode) {
    std::string text(10, '-');
    switch (mode & S_IFMT) {
    case S_IFDIR: text[0] = 'd'; break;
    case S_IFLNK: text[0] = 'l'; break;
    case S_IFIFO: text[0] = 'p'; break;
    case S_IFCHR: text[0] = 'c'; break;
    case S_IFBLK: text[0] = 'b'; break;
    case S_IFSOCK: text[0] = 's'; break;
    default: break;
    }
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i))
            text[1 + i] = letters[i];
    if (mode & S_ISUID)
        text[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        text[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        text[9] = (mode & S_IXOTH) ? 't' : 'T';
    return text;
}

// A unix mode as "-rwxr-xr-x", else the Windows attributes as D, R, H, S, A
// letters ('.' for a clear bit); "" when none are stored.
std::string AttributeText(const EntryDetails &e) {
    if (!e.hasAttributes())
        return "";
    if (e.unixMode() != 0)
        return ModeText(e.unixMode());
    std::string text = ".....";
    const std::pair<uint32_t, char> bits[] = {{0x10, 'D'}, {0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x20, 'A'}};
    for (size_t i = 0; i < 5; ++i)
        if (e.attributes & bits[i].first)
            text[i] = bits[i].second;
    return text;
}

std::string Hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", value);
    return buffer;
}

// JSON text of a value whose strings are repaired UTF-8.
std::string JsonText(const nlohmann::ordered_json &value) { return terminalSafeJson(value.dump()); }

nlohmann::ordered_json Nullable(bool defined, const nlohmann::ordered_json &value) {
    return defined ? value : nlohmann::ordered_json(nullptr);
}

std::string OctalMode(uint32_t mode) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04o", mode & 07777);
    return buffer;
}

}  // namespace

// ---- list ----

namespace {

// The target a symbolic link entry stores (its bytes), read through the
// reader; false when it cannot be read or is longer than a path can be.
bool LinkTarget(Session &session, const EntryDetails &e, std::string *target) {
    BoundedSink sink(4096);
    if (session.archive().extract(e.index, sink.hostStream()) != StatusOk)
        return false;
    *target = sink.text();
    return true;
}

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

std::string HeaderKind(const veskhost::ArchiveFacts &facts) {
    return facts.headerEncrypted() ? "packed and encrypted" : facts.headerEncoded() ? "packed" : "plain";
}

// The archive-wide lines of list -v.
std::string FactsText(Session &session, const std::vector<const EntryDetails *> &all) {
    const veskhost::ArchiveFacts &facts = session.archive().facts();
    std::string out = "\nArchive size: " + BytesText(session.inputSize()) + ", " +
                      Plural(session.volumeCount(), "volume", "volumes") + "\n";
    if (!facts.known)
        return out;
    if (facts.selfExtractor())
        out += "Self-extractor: the archive starts at byte " + std::to_string(ArchiveStart(session, facts)) + "\n";
    out += "Header: " + Plural(facts.headerSize, "byte", "bytes") + " at " + std::to_string(facts.headerOffset) +
           ", " + HeaderKind(facts) + "\n";
    out += "Folders: " + std::to_string(facts.folderCount) + ", " + std::to_string(facts.solidFolderCount) +
           " solid, " + BytesText(facts.packedSize) + " packed\n";
    std::string methods;
    for (const std::string &m : MethodsUsed(all)) methods += (methods.empty() ? "" : ", ") + m;
    if (!methods.empty())
        out += "Methods: " + methods + "\n";
    return out;
}

nlohmann::ordered_json FactsJson(Session &session, const std::vector<const EntryDetails *> &all) {
    const veskhost::ArchiveFacts &facts = session.archive().facts();
    nlohmann::ordered_json j;
    j["physicalSize"] = session.inputSize();
    j["volumes"] = session.volumeCount();
    j["sfxOffset"] = Nullable(facts.known && facts.selfExtractor(), ArchiveStart(session, facts));
    j["headerOffset"] = Nullable(facts.known, facts.headerOffset);
    j["headerSize"] = Nullable(facts.known, facts.headerSize);
    j["headerEncoded"] = Nullable(facts.known, facts.headerEncoded());
    j["headerEncrypted"] = Nullable(facts.known, facts.headerEncrypted());
    j["folders"] = Nullable(facts.known, facts.folderCount);
    j["solidFolders"] = Nullable(facts.known, facts.solidFolderCount);
    j["packedSize"] = Nullable(facts.known, facts.packedSize);
    nlohmann::ordered_json methods = nlohmann::ordered_json::array();
    for (const std::string &m : MethodsUsed(all)) methods.push_back(repairUtf8(m));
    j["methods"] = methods;
    return j;
}

}  // namespace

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
    // Symbolic links show their targets: a link's bytes are read (at most a
    // path's length of them).
    std::vector<std::string> targets(chosen.size());
    std::vector<bool> targetKnown(chosen.size(), false);
    for (size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]->index >= 0 && IsLink(*chosen[i]))
            targetKnown[i] = LinkTarget(session, *chosen[i], &targets[i]);
    std::vector<const EntryDetails *> all;
    for (const EntryDetails &e : session.entries()) all.push_back(&e);
    if (o.json) {
        using nlohmann::ordered_json;
        std::string out = "{\"archive\":" + JsonText(repairUtf8(o.archive)) +
                          ",\"info\":" + JsonText(FactsJson(session, all)) + ",\"entries\":[";
        bool first = true;
        for (size_t i = 0; i < chosen.size(); ++i) {
            const EntryDetails *e = chosen[i];
            if (e->index < 0)
                continue;
            bool d = e->hasDetails;
            ordered_json j;
            j["index"] = e->index;
            j["name"] = e->hasName ? ordered_json(repairUtf8(e->name)) : ordered_json(nullptr);
            j["dir"] = e->isDirectory;
            j["size"] = Nullable(!e->isDirectory, e->size);
            j["filetime"] = Nullable(e->hasTime, e->filetime);
            j["mtime"] = Nullable(e->hasTime, e->hasTime ? veskhost::filetimeToIso(e->filetime) : "");
            j["folder"] = Nullable(d && e->folderIndex >= 0, e->folderIndex);
            j["packedSize"] = Nullable(d && e->folderIndex >= 0, e->packedSize);
            j["method"] = Nullable(d && !e->method.empty(), e->method);
            j["solid"] = e->solid();
            j["encrypted"] = e->encrypted();
            j["crc"] = Nullable(e->hasCrc(), e->crc);
            j["attributes"] = Nullable(e->hasAttributes(), e->attributes);
            j["mode"] = Nullable(e->unixMode() != 0, OctalMode(e->unixMode()));
            j["link"] = IsLink(*e);
            j["linkTarget"] = Nullable(targetKnown[i], repairUtf8(targets[i]));
            j["anti"] = e->anti();
            bool c = (e->detailFlags & EntryDetailCreationTime) != 0, a = (e->detailFlags & EntryDetailAccessTime) != 0;
            j["ctime"] = Nullable(c, c ? veskhost::filetimeToIso(e->creationTime) : "");
            j["atime"] = Nullable(a, a ? veskhost::filetimeToIso(e->accessTime) : "");
            out += first ? "\n" : ",\n";
            first = false;
            out += JsonText(j);
        }
        out += first ? "]}\n" : "\n]}\n";
        std::fputs(out.c_str(), stdout);
        return failed ? ExitSomeFailed : ExitOk;
    }
    bool full = o.verbose > 0;
    auto pad = [](const std::string &s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
    auto padRight = [](const std::string &s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
    size_t width = 5;  // "<dir>"
    for (const EntryDetails *e : chosen)
        width = std::max(width, std::to_string(e->size).size());
    size_t indexWidth = std::max<size_t>(1, std::to_string(session.entries().size()).size());
    // -v: the packed size is shown on the first entry of each folder.
    std::vector<std::string> packed(chosen.size()), attributes(chosen.size()), methods(chosen.size());
    size_t packedWidth = 6, attrWidth = 10, methodWidth = 6;
    if (full) {
        std::set<int64_t> seen;
        for (size_t i = 0; i < chosen.size(); ++i) {
            const EntryDetails *e = chosen[i];
            if (e->index < 0)
                continue;
            if (e->folderIndex >= 0 && seen.insert(e->folderIndex).second)
                packed[i] = std::to_string(e->packedSize);
            attributes[i] = AttributeText(*e);
            methods[i] = e->method;
            std::string flags = std::string(e->solid() ? "S" : "") + (e->encrypted() ? "E" : "") + (e->anti() ? "A" : "");
            if (!flags.empty())
                methods[i] += (methods[i].empty() ? "" : " ") + std::string("[") + flags + "]";
            packedWidth = std::max(packedWidth, packed[i].size());
            attrWidth = std::max(attrWidth, attributes[i].size());
            methodWidth = std::max(methodWidth, methods[i].size());
        }
    }
    std::string out;
    if (full)
        out += pad("#", indexWidth) + "  " + pad("Size", width) + "  " + pad("Packed", packedWidth) +
               "  Modified (UTC)               " + padRight("Attributes", attrWidth) + "  CRC       " +
               padRight("Method", methodWidth) + "  Name\n";
    else
        out += pad("Size", width) + "  Modified (UTC)       Name\n";
    for (size_t i = 0; i < chosen.size(); ++i) {
        const EntryDetails *e = chosen[i];
        if (e->index < 0)
            continue;
        std::string size = e->isDirectory ? "<dir>" : std::to_string(e->size);
        const std::string arrow = targetKnown[i] ? " -> " + displayName(targets[i]) : std::string();
        if (full)
            out += pad(std::to_string(e->index), indexWidth) + "  " + pad(size, width) + "  " +
                   pad(packed[i], packedWidth) + "  " + TableTime(*e, true) +
                   std::string(TableTime(*e, true).size() < 27 ? 27 - TableTime(*e, true).size() : 0, ' ') + "  " +
                   padRight(attributes[i], attrWidth) + "  " + (e->hasCrc() ? Hex8(e->crc) : std::string(8, ' ')) +
                   "  " + padRight(methods[i], methodWidth) + "  " + ShownName(*e) + arrow + "\n";
        else
            out += pad(size, width) + "  " + TableTime(*e, false) + "  " + ShownName(*e) + arrow + "\n";
    }
    if (!o.quiet)
        out += Plural(files, "file", "files") + ", " + Plural(dirs, "directory", "directories") + ", " +
               BytesText(bytes) + "\n";
    if (!o.quiet && full)
        out += FactsText(session, all);
    std::fputs(out.c_str(), stdout);
    return failed ? ExitSomeFailed : ExitOk;
}

// ---- test ----
//
// The code of runTest follows the extraction classes, since it shares their
// scheduling.

// ---- extract ----

namespace {

struct DirectoryFinish {
    OutputTree::Node *node;
    size_t depth;
    bool hasTime;
    uint64_t filetime;
    bool hasMode;
    mode_t mode;
};

enum class Outcome { Written, Skipped, Failed };

// An entry decoded ahead into memory from the session's allocator (so it
// counts against the memory budget): the reader's status and, on success,
// its bytes.
struct Decoded {
    int32_t status = StatusOk;
    uint8_t *bytes = nullptr;
    uint64_t size = 0;       // bytes delivered
    bool overflow = false;   // the reader delivered more than the listed size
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

// Says once per prefix, as tar does, that it was removed from the names
// that began with it.
void noteStrippedPrefix(const std::string &prefix) {
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!told.insert(prefix).second)
            return;
    }
    note("removing leading \"" + displayName(prefix) + "\" from entry names");
}

class Extractor {
public:
    Extractor(Session &session, OutputTree &tree) : session_(session), options_(session.options()), tree_(tree) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        umask_ = mask;
    }

    // Extraction through a worker's own handle (from then on, never the
    // session's, whose password prompt and spill watch belong to the main
    // thread).
    void useWorker(WorkerHandle *worker) { worker_ = worker; }

    Outcome run(const EntryDetails &e) { return extract(e); }
    // As run, with the entry's bytes decoded ahead (a regular file).
    Outcome runDecoded(const EntryDetails &e, const Decoded &decoded) {
        decoded_ = &decoded;
        Outcome outcome = extract(e);
        decoded_ = nullptr;
        return outcome;
    }
    // Writes under this extractor never ask for a password (the main
    // thread's work, and only where no prompt is possible).
    void neverPrompt() { noPrompt_ = true; }
    bool stopped() const { return outputGone_; }

    Outcome extract(const EntryDetails &e) {
        if (e.anti()) {
            // A deletion marker of an update archive: nothing to create,
            // and nothing existing is touched.
            if (options_.verbose > 0)
                say(ShownName(e) + " (deletion marker, skipped)");
            return Outcome::Skipped;
        }
        if (options_.toStdout)
            return toStdout(e);
        SafeName safe = checkName(e);
        if (!safe.ok) {
            error(ShownName(e) + ": refused, not extracted: " + safe.reason);
            return Outcome::Failed;
        }
        if (safe.repaired && !options_.quiet)
            note(ShownName(e) + ": the name is not valid UTF-8; invalid bytes written as U+FFFD");
        if (!safe.strippedPrefix.empty() && !options_.quiet)
            noteStrippedPrefix(safe.strippedPrefix);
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
            error(ShownName(e) + ": not extracted: special files (FIFOs, devices, sockets) are not made");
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
    veskhost::Archive &archive() { return worker_ != nullptr ? *worker_->archive : session_.archive(); }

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
        if (e.isDirectory || IsLink(e))
            return Outcome::Skipped;
        veskhost::FileSink sink(1, false);
        int32_t status = archive().extract(e.index, sink.hostStream());
        std::string why;
        if (sink.error() == EPIPE || sink.error() == EBADF) {
            // Nobody reads any more: stop here, with this one message.
            error(std::string("cannot write to standard output: ") + std::strerror(sink.error()) + "; stopped");
            outputGone_ = true;
            return Outcome::Failed;
        }
        if (sink.error() != 0)
            why = std::string("cannot write to standard output: ") + std::strerror(sink.error());
        else if (status != StatusOk)
            why = EntryFailure(session_, e, status, &dataErrorWithoutPassword_);
        else if (!SizeMatches(e, sink.bytesWritten()))
            why = "the reader delivered " + std::to_string(sink.bytesWritten()) + " bytes, the archive lists " +
                  std::to_string(e.size);
        if (!why.empty()) {
            TellFailure(session_, e, sink.error() != 0 ? 0 : status, ShownName(e) + ": " + why);
            return Outcome::Failed;
        }
        if (options_.verbose > 0)
            say(ShownName(e));
        return Outcome::Written;
    }

    Outcome directory(const EntryDetails &e, const SafeName &safe) {
        if (safe.components.empty()) {
            // "." : the output directory itself, which is left as it is.
            if (options_.verbose > 0)
                say(ShownName(e));
            return Outcome::Written;
        }
        std::string why;
        std::unique_lock<std::mutex> lock(g_treeMutex);
        OutputTree::Node *node = tree_.directory(safe.components, safe.components.size(), true, &why);
        if (node == nullptr) {
            lock.unlock();
            error(ShownName(e) + ": " + why);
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
            say(ShownName(e));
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
            error(ShownName(e) + ": " + why);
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

    // Marks the directory of the last file written as holding something.
    void keepLast() {
        if (last_.kept)
            return;
        std::lock_guard<std::mutex> lock(g_treeMutex);
        OutputTree::keep(last_.node);
        last_.kept = true;
    }

    // Whether leaf may be written in parent: Skipped/Failed when something of
    // that name is in the way (a message given), Written when it may.
    // fileLink: the file is linked into place, which finds this run's own
    // files in its way.
    Outcome mayWrite(const EntryDetails &e, int parent, const std::string &leaf, bool fileLink) {
        if (options_.flat && !options_.overwrite && !flatNames_.insert(leaf).second) {
            error(ShownName(e) + ": not extracted: another entry of that name was written here (e puts every file "
                                 "in one directory; -y replaces)");
            return Outcome::Failed;
        }
        // In a directory this run made, only this run's own files can be in
        // the way: the link into place finds them.
        if (fileLink && last_.made && !options_.overwrite)
            return Outcome::Written;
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
        for (int attempt = 0;; ++attempt) {
            PendingFile pending;
            std::string why;
            // The file is made outside the tree's lock, on this extractor's
            // own descriptor of the directory.
            bool created = pending.create(parent, permissions(e, false), &why);
            if (!created) {
                error(ShownName(e) + ": " + why);
                return Outcome::Failed;
            }
            veskhost::FileSink sink(pending.fd(), false);
            int32_t status = decoded_ != nullptr ? WriteDecoded(*decoded_, sink.hostStream())
                                                 : archive().extract(e.index, sink.hostStream());
            if ((status == StatusPasswordError || (status == StatusDataError && MaybeEncrypted(e))) &&
                attempt == 0 && worker_ == nullptr && !noPrompt_ && session_.canAskPassword()) {
                pending.discard();
                if (session_.askPasswordForEntries(status))
                    continue;  // reopened with the typed password: again, on a fresh file
            }
            if (sink.error() != 0)
                why = std::string("cannot write the file: ") + std::strerror(sink.error());
            else if (status != StatusOk)
                why = EntryFailure(session_, e, status, &dataErrorWithoutPassword_);
            else if (!SizeMatches(e, delivered(sink.bytesWritten())))
                why = "the reader delivered " + std::to_string(delivered(sink.bytesWritten())) +
                      " bytes, the archive lists " + std::to_string(e.size);
            if (!why.empty()) {
                pending.discard();
                TellFailure(session_, e, sink.error() != 0 ? 0 : status, ShownName(e) + ": not extracted: " + why);
                return Outcome::Failed;
            }
            if (e.hasTime)
                pending.setTime(e.filetime);
            if (!pending.applyMode(&why)) {
                pending.discard();
                error(ShownName(e) + ": not extracted: " + why);
                return Outcome::Failed;
            }
            bool existed = false;
            if (!pending.commit(leaf, options_.overwrite, &why, &existed)) {
                struct stat st;
                if (existed && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    error(ShownName(e) + ": not extracted: a directory of that name exists");
                    return Outcome::Failed;
                }
                if (existed && options_.skipExisting) {
                    if (options_.verbose > 0)
                        say(ShownName(e) + " (exists, kept)");
                    return Outcome::Skipped;
                }
                error(ShownName(e) + ": not extracted: " + (existed ? "the file exists" : why));
                existing_ += existed ? 1 : 0;
                return Outcome::Failed;
            }
            keepLast();
            if (options_.verbose > 0)
                say(ShownName(e));
            return Outcome::Written;
        }
    }

    // Why a link's target may not be made, or "" when it stays inside the
    // output directory. depth: directories between the output directory and
    // the link. Only leading ".." components are allowed (as far as depth
    // goes): after a name, ".." could climb out of a directory that is
    // itself a link, so the rule holds for chains of links too.
    static std::string LinkTargetProblem(const std::string &target, size_t depth) {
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

    Outcome link(const EntryDetails &e, const SafeName &safe) {
        if (e.size > 4096) {
            error(ShownName(e) + ": refused, not extracted: the symbolic link's target is longer than 4096 bytes");
            return Outcome::Failed;
        }
        BoundedSink sink(4096);
        int32_t status = archive().extract(e.index, sink.hostStream());
        if (status != StatusOk) {
            TellFailure(session_, e, status,
                        ShownName(e) + ": not extracted: " + EntryFailure(session_, e, status, &dataErrorWithoutPassword_));
            return Outcome::Failed;
        }
        std::string target = sink.text();
        std::string problem = LinkTargetProblem(target, safe.components.size() - 1);
        if (!problem.empty()) {
            error(ShownName(e) + " -> " + displayName(target) + ": refused, not extracted: " + problem);
            return Outcome::Failed;
        }
        int parent = -1;
        Outcome allowed = placeFor(e, safe, &parent, false);
        if (allowed != Outcome::Written)
            return allowed;
        const std::string &leaf = safe.components.back();
        // Made under a temporary name and renamed, so that it replaces only
        // what --overwrite allows.
        std::string temporary = ".vesk7z-" + std::to_string(::getpid()) + "-link-" + std::to_string(++g_links);
        std::string why;
        if (::symlinkat(target.c_str(), parent, temporary.c_str()) != 0) {
            error(ShownName(e) + ": not extracted: cannot make the symbolic link: " + std::strerror(errno));
            return Outcome::Failed;
        }
        int r = options_.overwrite ? ::renameat(parent, temporary.c_str(), parent, leaf.c_str())
                                   : ::renameat2(parent, temporary.c_str(), parent, leaf.c_str(), RENAME_NOREPLACE);
        if (r != 0) {
            int saved = errno;
            ::unlinkat(parent, temporary.c_str(), 0);
            error(ShownName(e) + ": not extracted: " +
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
            say(ShownName(e) + " -> " + displayName(target));
        return Outcome::Written;
    }

    void say(const std::string &line) {
        if (std::vector<HeldMessage> *held = heldMessages()) {
            held->push_back(HeldMessage{true, line});
            return;
        }
        clearProgressLine();
        FILE *out = options_.toStdout ? stderr : stdout;
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    }

    Session &session_;
    const Options &options_;
    OutputTree &tree_;
    std::vector<DirectoryFinish> finish_;
    std::set<std::string> flatNames_;
    mode_t umask_ = 022;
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
        for (uint64_t done = 0; taken && (done < d.size || d.size == 0);) {
            const uint64_t piece = std::min<uint64_t>(d.size - done, 1u << 30);
            taken = sink->write(sink, d.bytes + done, static_cast<int32_t>(piece)) != 0;
            done += piece;
            if (d.size == 0)
                break;
        }
        sink->close(sink);
        return taken ? StatusOk : StatusWriteError;
    }

    WorkerHandle *worker_ = nullptr;
    const Decoded *decoded_ = nullptr;
    bool noPrompt_ = false;
    static std::atomic<unsigned> g_links;
    // The directory the last file went into (see parentOf).
    struct LastDirectory {
        std::vector<std::string> components;
        OutputTree::Node *node = nullptr;
        OwnedFd fd;
        bool made = false;  // by this run: nothing of an earlier one is in it
        bool kept = false;  // marked as holding something extracted
    } last_;

public:
    bool dataErrorWithoutPassword_ = false;
    bool outputGone_ = false;  // standard output was closed by its reader
    uint64_t existing_ = 0;    // files not written because they exist
    uint64_t linksMade_ = 0;

    // Shows the messages a worker held back for one entry, as say() and
    // error() would have.
    void replay(const std::vector<HeldMessage> &messages) {
        for (const HeldMessage &m : messages)
            m.line ? say(m.text) : error(m.text);
    }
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
            size_t fit = usable > taken ? (usable - taken) / (session.inputFiles() + 2) : 0;
            workers = static_cast<unsigned>(std::min<size_t>(workers, fit));
        }
        if (workers < 2)
            return false;
        makeBatches(workers);
        // Many folders: one decode thread per folder. Fewer folders than
        // threads: the rest go to the reader for the folders' own blocks.
        const unsigned decodeThreads = std::max(1u, threads / workers);
        handles_.resize(workers);
        for (unsigned t = 0; t < workers; ++t)
            extractors_.push_back(makeJob());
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
    bool collect(size_t i, Job &main, Outcome *outcome) {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = i;
        done_.wait(lock, [&] { return slots_[i].done || live_ == 0; });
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
                runFolder(x, allocator, f);
            // The batch is done: this thread may be waiting for one of its
            // entries.
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_ != kNobody && slots_[waiting_].done)
                done_.notify_one();
        }
    }

    // Runs the entries of folder f in order, each with its messages held.
    void runFolder(Job &x, veskhost::Allocator &allocator, size_t f) {
        for (size_t i : folders_[f]) {
            Slot &slot = slots_[i];
            holdMessages(&slot.messages);
            const uint64_t refusals = allocator.budgetRefusals();
            Outcome outcome;
            try {
                outcome = x.run(*chosen_[i]);
            } catch (const std::bad_alloc &) {
                slot.messages.push_back(
                    HeldMessage{false, "out of memory: vesk7z could not allocate memory for its own work"});
                outcome = Outcome::Failed;
            }
            holdMessages(nullptr);
            const bool budgetMet = outcome == Outcome::Failed && allocator.budgetRefusals() != refusals;
            std::lock_guard<std::mutex> lock(mutex_);
            slot.budgetMet = budgetMet;
            slot.outcome = outcome;
            slot.done = true;
        }
    }

    const std::vector<const EntryDetails *> &chosen_;
    std::vector<Slot> slots_;
    std::vector<std::vector<size_t>> folders_;  // positions in chosen_, per folder
    std::vector<size_t> batchStarts_;           // first folder of each batch, then folders_.size()
    std::vector<std::unique_ptr<WorkerHandle>> handles_;
    std::vector<std::unique_ptr<Job>> extractors_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable done_;  // this thread waits on it for entry waiting_
    static constexpr size_t kNobody = ~size_t{0};
    size_t waiting_ = kNobody;
    unsigned live_ = 0;  // workers not yet finished
};

struct EntryCounts {
    uint64_t failures = 0, files = 0, dirs = 0, skipped = 0;
    bool stopped = false;  // the job can do nothing more (standard output closed)
};

// Counts one entry's outcome, in archive order.
void Count(EntryCounts *counts, const EntryDetails &e, Outcome outcome, Progress &progress) {
    progress.entryDone();
    if (outcome == Outcome::Failed)
        ++counts->failures;
    else if (outcome == Outcome::Skipped)
        ++counts->skipped;
    else if (e.isDirectory)
        ++counts->dirs;
    else
        ++counts->files;
}

// Runs job on every chosen entry in archive order (a folder's entries
// through parallel's workers when it is set) and counts the outcomes; then
// joins the workers and adds their counts to job's. Stops where the job
// says it can do nothing more.
template <class Job>
EntryCounts RunEntries(const std::vector<const EntryDetails *> &chosen, ParallelRun<Job> *parallel, Job &job,
                       Progress &progress) {
    EntryCounts counts;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const EntryDetails *e = chosen[i];
        Outcome outcome = Outcome::Failed;
        if (parallel == nullptr || !parallel->byWorker(i) || !parallel->collect(i, job, &outcome))
            outcome = e->index < 0 ? Outcome::Failed : job.run(*e);
        if (job.stopped()) {
            counts.stopped = true;
            return counts;
        }
        Count(&counts, *e, outcome, progress);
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
    bool overflow() const { return delivered_ > size_; }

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
// overlap. This thread shows each entry's messages and counts it in archive
// order, so the output is that of one thread. The decoded bytes waiting for
// a writer are bounded and come from the memory budget.
class WriteBehind {
public:
    static constexpr uint64_t kLargestFile = 1u << 20;  // larger files are written as they are decoded
    static constexpr uint64_t kMostWaiting = 8u << 20;  // decoded bytes not yet written

    WriteBehind(Session &session, OutputTree &tree, unsigned writers, size_t entries)
        : allocator_(session.host().allocator()), slots_(entries) {
        for (unsigned t = 0; t < writers; ++t) {
            extractors_.push_back(std::make_unique<Extractor>(session, tree));
            extractors_.back()->neverPrompt();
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
        slot.decoded.overflow = sink.overflow();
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
    bool collect(size_t i, Extractor &main, bool wait, Outcome *outcome) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wait)
            done_.wait(lock, [&] { return slots_[i].done; });
        if (!slots_[i].done)
            return false;
        lock.unlock();
        main.replay(slots_[i].messages);
        slots_[i].messages.clear();
        *outcome = slots_[i].outcome;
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
            holdMessages(&slot.messages);
            Outcome outcome;
            try {
                outcome = x.runDecoded(*slot.entry, slot.decoded);
            } catch (const std::bad_alloc &) {
                slot.messages.push_back(
                    HeldMessage{false, "out of memory: vesk7z could not allocate memory for its own work"});
                outcome = Outcome::Failed;
            }
            holdMessages(nullptr);
            allocator_.release(slot.decoded.bytes);
            slot.decoded.bytes = nullptr;
            lock.lock();
            slot.outcome = outcome;
            slot.done = true;
            waiting_ -= slot.entry->size;
            room_.notify_one();
            done_.notify_all();
        }
    }

    veskhost::Allocator &allocator_;
    std::vector<Slot> slots_;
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

// RunEntries with the small files of a folder going through writers: the
// other entries run on this thread once everything before them is told.
EntryCounts RunWithWriters(const std::vector<const EntryDetails *> &chosen, WriteBehind &writers, Extractor &job,
                           Session &session, Progress &progress) {
    EntryCounts counts;
    std::vector<bool> queued(chosen.size(), false);
    size_t told = 0;  // entries before this one are counted
    auto tell = [&](size_t end, bool wait) {
        for (Outcome outcome; told < end; ++told) {
            if (queued[told]) {
                if (!writers.collect(told, job, wait, &outcome))
                    return;
                Count(&counts, *chosen[told], outcome, progress);
            }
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
        Outcome outcome = Outcome::Failed;
        if (submitted == Submitted::Failed) {
            outcome = job.runDecoded(*e, writers.decoded(i));
            writers.release(i);
        } else if (e->index >= 0) {
            outcome = job.run(*e);
        }
        Count(&counts, *e, outcome, progress);
        told = i + 1;
    }
    tell(chosen.size(), true);
    writers.finish(job);
    return counts;
}

}  // namespace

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
    Extractor extractor(session, tree);
    // Several threads only where the result cannot differ from one: not for
    // standard output (one stream in order), nor for e (names of different
    // folders may clash), nor while a password prompt is possible for an
    // entry that may be encrypted, nor when entries meet in the output tree.
    bool mayPrompt = false;
    if (session.canAskPassword())
        for (const EntryDetails *e : chosen)
            mayPrompt = mayPrompt || (e->index >= 0 && MaybeEncrypted(*e));
    std::unique_ptr<ParallelRun<Extractor>> parallel;
    const bool threaded = o.threads > 1 && !o.toStdout && !o.flat && !mayPrompt && !PathsMeet(chosen);
    if (threaded) {
        parallel = std::make_unique<ParallelRun<Extractor>>(chosen);
        if (parallel->folderCount() < 2 ||
            !parallel->start(session, tree.descriptorLimit(), o.threads,
                             [&] { return std::make_unique<Extractor>(session, tree); }))
            parallel.reset();
    }
    // One folder (or too few to share out) with many small files: their
    // making goes to writer threads beside this thread's decoding. Two
    // writers are enough to keep up with the decoding; more only contend
    // in the file system.
    std::unique_ptr<WriteBehind> writers;
    if (threaded && parallel == nullptr &&
        std::count_if(chosen.begin(), chosen.end(),
                      [](const EntryDetails *e) { return e->index >= 0 && WriteBehind::Suits(*e); }) >= 64)
        writers = std::make_unique<WriteBehind>(session, tree, std::min(2u, o.threads - 1), chosen.size());
    const EntryCounts counts = writers != nullptr
                                   ? RunWithWriters(chosen, *writers, extractor, session, progress)
                                   : RunEntries(chosen, parallel.get(), extractor, progress);
    if (counts.stopped) {
        session.watchProgress(nullptr);
        return ExitSomeFailed;  // told once; nothing more can be written
    }
    const uint64_t failures = counts.failures, files = counts.files, dirs = counts.dirs, skipped = counts.skipped;
    session.watchProgress(nullptr);
    if (!o.toStdout) {
        extractor.finishDirectories();
        tree.removeUnkept();
    }
    progress.finish();
    DataErrorHint(extractor.dataErrorWithoutPassword_);
    if (extractor.existing_ > 0)
        note(extractor.existing_ == 1 ? "1 file exists already: --overwrite replaces it, --skip-existing keeps it"
                                      : std::to_string(extractor.existing_) +
                                            " files exist already: --overwrite replaces them, --skip-existing "
                                            "keeps them");
    if (failures > 0)
        error(std::to_string(failures) + " of " + Plural(chosen.size(), "entry", "entries") + " not extracted");
    if (o.verbose > 0 && !o.quiet && !o.toStdout) {
        uint64_t links = extractor.linksMade_;
        std::string what = Plural(files - links, "file", "files") +
                           (links > 0 ? ", " + Plural(links, "symbolic link", "symbolic links") : std::string()) +
                           " and " + Plural(dirs, "directory", "directories");
        std::printf("Extracted %s into %s%s\n", what.c_str(), displayName(o.outputDir).c_str(),
                    skipped ? (", skipped " + Plural(skipped, "entry", "entries")).c_str() : "");
    }
    return failures > 0 || unmatched ? ExitSomeFailed : ExitOk;
}

// ---- test ----

namespace {

// Takes what the reader delivers and counts it. The reader has checked the
// bytes against every CRC the archive stores before it reports success, so
// the tool does not check them a second time.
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
class Tester {
public:
    explicit Tester(Session &session) : session_(session) {}
    void useWorker(WorkerHandle *worker) { worker_ = worker; }

    // Written: the entry is sound (bytes_ counts its bytes); Failed: it is
    // not, and its message has been given.
    Outcome run(const EntryDetails &e) {
        CountOnlySink sink;
        veskhost::Archive &archive = worker_ != nullptr ? *worker_->archive : session_.archive();
        int32_t status = archive.extract(e.index, sink.hostStream());
        if (worker_ == nullptr &&
            (status == StatusPasswordError || (status == StatusDataError && MaybeEncrypted(e))) &&
            session_.askPasswordForEntries(status)) {
            sink.reset();
            status = session_.archive().extract(e.index, sink.hostStream());
        }
        std::string why;
        if (status != StatusOk)
            why = EntryFailure(session_, e, status, &dataErrorWithoutPassword_);
        else if (!e.isDirectory && !SizeMatches(e, sink.byteCount()))
            why = "the reader delivered " + std::to_string(sink.byteCount()) + " bytes, the archive lists " +
                  std::to_string(e.size);
        if (!why.empty()) {
            TellFailure(session_, e, status, ShownName(e) + ": " + why);
            return Outcome::Failed;
        }
        if (!e.isDirectory)
            bytes_ += sink.byteCount();
        if (session_.options().verbose > 0)
            say("OK  " + ShownName(e));
        return Outcome::Written;
    }

    void replay(const std::vector<HeldMessage> &messages) {
        for (const HeldMessage &m : messages)
            m.line ? say(m.text) : error(m.text);
    }
    bool stopped() const { return false; }
    void add(const Tester &other) {
        dataErrorWithoutPassword_ = dataErrorWithoutPassword_ || other.dataErrorWithoutPassword_;
        bytes_ += other.bytes_;
    }

    bool dataErrorWithoutPassword_ = false;
    uint64_t bytes_ = 0;

private:
    void say(const std::string &line) {
        if (std::vector<HeldMessage> *held = heldMessages()) {
            held->push_back(HeldMessage{true, line});
            return;
        }
        clearProgressLine();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    Session &session_;
    WorkerHandle *worker_ = nullptr;
};

}  // namespace

// The folders go to -j threads as in extraction; messages, counts and the
// exit status are those of one thread.
int runTest(Session &session) {
    const Options &o = session.options();
    bool unmatched;
    std::vector<const EntryDetails *> chosen = Select(session, &unmatched);
    Progress progress(!o.quiet, "testing", chosen.size(), session.decodeWork(chosen));
    session.watchProgress(&progress);
    Tester tester(session);
    bool mayPrompt = false;
    if (session.canAskPassword())
        for (const EntryDetails *e : chosen)
            mayPrompt = mayPrompt || (e->index >= 0 && MaybeEncrypted(*e));
    std::unique_ptr<ParallelRun<Tester>> parallel;
    if (o.threads > 1 && !mayPrompt) {
        parallel = std::make_unique<ParallelRun<Tester>>(chosen);
        if (parallel->folderCount() < 2 ||
            !parallel->start(session, 0, o.threads, [&] { return std::make_unique<Tester>(session); }))
            parallel.reset();
    }
    const EntryCounts counts = RunEntries(chosen, parallel.get(), tester, progress);
    const uint64_t failures = counts.failures, files = counts.files, dirs = counts.dirs;
    session.watchProgress(nullptr);
    progress.finish();
    DataErrorHint(tester.dataErrorWithoutPassword_);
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
                    BytesText(tester.bytes_).c_str());
    return ExitOk;
}

}  // namespace vesk7z
