// Session.cpp -- opening an archive through the plug-in, its passwords and entries.
#include "Session.h"

#include "Names.h"
#include "veskrd/reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace veskreader {
namespace {

// Opens an archive through the plug-in, asks for passwords where needed, and lists and names its
// entries. loadPlugin has to come first, then open, which builds archive_ through openWith, and
// then describeEntries, which fills the per-entry and per-folder lists. folderFailure and
// decodeWork read those lists, while openWorker makes further handles from the session's archive_,
// input_ and passwords_. hostReason and errorFor turn a status into text and a code, preferring a
// cause on the host's side.
bool EndsWithNoCase(const std::string &text, const std::string &tail) {
    if (text.size() < tail.size())
        return false;
    // Only text is lowered, so tail has to be given in lower case.
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

// Reads the least significant byte first: 01 02 followed by six zeros gives 0x0201, or 513.
uint64_t Le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::string Plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Overwrites the characters in place and keeps the length. It does not reach copies, so each
// holder of a password wipes its own.
void Wipe(std::string *text) { std::fill(text->begin(), text->end(), '\0'); }

}  // namespace

int errorOf(int32_t status) {
    switch (status) {
    case StatusOk: return VSKR_OK;
    case StatusOutOfMemory: return VSKR_ERR_NOMEM;
    case StatusDataError: return VSKR_ERR_DATA;
    case StatusArchiveError: return VSKR_ERR_FORMAT;
    case StatusPasswordError: return VSKR_ERR_PASSWORD;
    case StatusStreamError: return VSKR_ERR_READ;
    case StatusWriteError: return VSKR_ERR_WRITE;
    case StatusTempStreamError: return VSKR_ERR_TEMP;
    case StatusBadIndex: return VSKR_ERR_INDEX;
    case StatusUnsupported: return VSKR_ERR_UNSUPPORTED;
    case StatusCancelled: return VSKR_ERR_CANCELLED;
    // A status not listed counts as a format error instead of being passed on as a bare number.
    default: return VSKR_ERR_FORMAT;
    }
}

WorkerHandle::~WorkerHandle() {
    archive.reset();  // the handle goes before its stream and host
    input.reset();
}

Session::Session(Settings settings) : settings_(std::move(settings)) {}

Session::~Session() {
    host_.tempStreams().setWriteObserver(nullptr);
    archive_.reset();  // close the handle before its input goes
    input_.reset();
    // passwords_ begins as a copy of the configured list and can gain typed ones, so both lists
    // have to be wiped.
    for (std::string &p : passwords_)
        Wipe(&p);
    for (std::string &p : settings_.passwords)
        Wipe(&p);
}

int Session::loadPlugin(std::string *message) {
    std::string path = findPlugin(settings_.pluginPath);
    // The qualification is needed: inside the class the plain name would find this method itself.
    plugin_ = veskreader::loadPlugin(path, message);
    return plugin_ != nullptr ? VSKR_OK : VSKR_ERR_PLUGIN;
}

// Used for the session's own handle and for those of the workers, in both cases before the archive
// is opened.
void Session::configure(veskhost::Archive &archive, unsigned threads, bool watched) {
    archive.setEntryDetails(true);
    // Folders above the whole-folder limit are decoded as their entries are
    // written, in bounded memory and without a temporary file; smaller ones
    // are unpacked whole and kept.
    if (settings_.wholeFolderLimit != kWholeFolders)
        archive.setSequential(settings_.wholeFolderLimit);
    archive.setThreads(threads);
    if (watched)
        countDecoded(archive);
}

// Each attempt gets a new handle on the same input. The assignment destroys the previous one, so a
// pointer to it taken earlier no longer holds.
int32_t Session::openWith(const std::vector<std::string> &passwords) {
    archive_ = std::make_unique<veskhost::Archive>(*plugin_, host_.context());
    configure(*archive_, settings_.threads);
    return archive_->open(input_->stream().hostStream(), passwords, settings_.root ? RootEntryFlag : 0);
}

int32_t Session::open(std::unique_ptr<Input> input, const std::string &name) {
    input_ = std::move(input);
    name_ = name;
    // A limit of 0 selects the default. The budget is set before the first attempt so that reading
    // the header already counts against it.
    memoryLimit_ = settings_.memoryLimit != 0 ? settings_.memoryLimit : defaultMemoryLimit();
    host_.allocator().setBudget(memoryLimit_);
    passwords_ = settings_.passwords;
    int32_t status = openWith(passwords_);
    // The list of entries itself is encrypted: ask.
    for (unsigned tries = 0; status == StatusPasswordError && tries < settings_.headerQuestions && canAskPassword();
         ++tries) {
        std::string typed;
        // A refused or empty answer ends the questions, and the password status stands as the
        // result.
        if (!settings_.ask(PasswordQuestion{true, status, tries + 1}, &typed) || typed.empty()) {
            Wipe(&typed);
            break;
        }
        ++answered_;
        // Starts from the configured passwords every time, so wrong answers do not pile up: the
        // second try has those and the second answer, but not the first.
        std::vector<std::string> candidates = settings_.passwords;
        candidates.push_back(typed);
        Wipe(&typed);
        status = openWith(candidates);
        // Only a list that opened the archive replaces passwords_, which openWorker uses later.
        if (status == StatusOk) {
            for (std::string &p : passwords_)
                Wipe(&p);
            passwords_ = std::move(candidates);
        } else {
            for (std::string &p : candidates)
                Wipe(&p);
        }
    }
    return status;
}

// The memory limit is looked at first, then temporary files. An empty result means the host knows
// no cause, and callers fall back on the plug-in's message.
std::string Session::hostReason(int32_t status) {
    if (status == StatusOutOfMemory && limitReached())
        return "not enough memory within the memory limit of " + humanBytes(memoryLimit_) + " (" +
               settings_.wording.memoryHint + ")";
    int failure = host_.tempStreams().lastFailure();
    // A recorded temporary-file failure does not explain a wrong password or an unsupported
    // method, so those keep their own message.
    if (failure != 0 && status != StatusOk && status != StatusPasswordError && status != StatusUnsupported) {
        std::string dir = displayName(veskhost::TempStream::directory());
        if (failure == ENOSPC || failure == EDQUOT)
            return "the temporary file system is full (" + dir + ": " + std::strerror(failure) +
                   "); set TMPDIR to a place with more room";
        return "a temporary file in " + dir + " could not be made or written: " + std::strerror(failure);
    }
    return "";
}

// Follows hostReason for temporary-file failures, except that running out of memory keeps its own
// code.
int Session::errorFor(int32_t status) {
    if (status != StatusOk && status != StatusPasswordError && status != StatusUnsupported &&
        status != StatusOutOfMemory && host_.tempStreams().lastFailure() != 0)
        return VSKR_ERR_TEMP;
    return errorOf(status);
}

std::vector<Message> Session::openFailure(int32_t status) {
    std::vector<Message> out;
    std::string shown = displayName(name_.empty() ? std::string("the archive") : name_);
    std::string tag = " (" + veskhost::statusName(status) + " " + std::to_string(status) + ")";
    std::string reason = hostReason(status);
    // No password was configured and none typed, so the message hints at how to give one instead
    // of calling one wrong.
    if (status == StatusPasswordError && passwords_.empty() && answered_ == 0) {
        out.push_back({false, "cannot open " + shown + ": its list of entries is encrypted; " +
                                  settings_.wording.passwordHint + tag});
    } else if (status == StatusPasswordError) {
        // Once something was typed, only the typed passwords are counted; otherwise the configured
        // ones are.
        out.push_back({false, "cannot open " + shown + ": " + veskhost::statusMessage(status) + tag + "; " +
                                  (answered_ > 0 ? Plural(answered_, "password", "passwords") + " typed"
                                                 : Plural(passwords_.size(), "password", "passwords") + " tried")});
    } else {
        out.push_back({false, "cannot open " + shown + ": " +
                                  (reason.empty() ? veskhost::statusMessage(status) : reason) + tag});
    }
    // A cut-short archive is worth naming: the signature header gives the
    // size the archive must have.
    uint8_t head[32] = {};
    HostStream *in = input_->stream().hostStream();
    // Needs the full 32-byte header and the 7z signature. Anything shorter or different gets no
    // remark about its length.
    if (in->seek(in, 0, 0) && in->read(in, head, 32) == 32 && std::memcmp(head, "7z\xBC\xAF\x27\x1C", 6) == 0) {
        // Bytes 12 to 19 hold the offset of the closing header and bytes 20 to 27 its size. The
        // offset counts from the end of these 32 bytes.
        uint64_t offset = Le64(head + 12), size = Le64(head + 20);
        uint64_t have = input_->size();
        if (offset <= UINT64_MAX - 32 - size && 32 + offset + size > have) {
            // With offset 1000 and size 200 the archive needs 1232 bytes, so a file of 900 is
            // reported as cut short.
            uint64_t needed = 32 + offset + size;
            const std::vector<std::string> &volumes = input_->volumes();
            if (!volumes.empty()) {
                // With three volumes and the name "a.7z.001", this keeps "a.7z.", takes the number
                // 4 and pads it to the width of "001", which gives "a.7z.004".
                std::string next = name_.substr(0, name_.rfind('.') + 1);
                std::string digits = std::to_string(volumes.size() + 1);
                size_t width = name_.size() - next.size();
                if (digits.size() < width)
                    digits.insert(0, width - digits.size(), '0');
                out.push_back({true, "the archive is cut short: it needs " + std::to_string(needed) + " bytes, but " +
                                         Plural(volumes.size(), "volume holds ", "volumes hold ") +
                                         std::to_string(have) + "; volume " + displayName(next + digits) +
                                         " is probably missing"});
            } else {
                out.push_back({true, "the file is cut short: the archive needs " + std::to_string(needed) +
                                         " bytes, the file has " + std::to_string(have) +
                                         " (an incomplete download or copy?)"});
            }
        }
    }
    return out;
}

int Session::describeEntries(std::string *message, std::vector<std::string> *problems) {
    // The list of entries counts against the same budget: a small header
    // can declare tens of millions of entries.
    uint64_t count = static_cast<uint64_t>(std::max(archive_->entryCount(), 0));
    uint64_t perEntry = sizeof(veskhost::EntryDetails) + 64;
    uint64_t used = host_.allocator().liveBytes();
    // When more is in use than the limit allows, nothing is left; the plain subtraction would wrap
    // to a huge number. An archive without entries passes even then.
    if (count * perEntry > (memoryLimit_ > used ? memoryLimit_ - used : 0)) {
        *message = "cannot open " + displayName(name_.empty() ? std::string("the archive") : name_) +
                   ": the archive lists " + std::to_string(count) + " entries; describing them takes about " +
                   humanBytes(count * perEntry) + ", more than is left of the memory limit of " +
                   humanBytes(memoryLimit_) + " (" + settings_.wording.memoryHint + ")";
        return VSKR_ERR_NOMEM;
    }
    // All lists start afresh, so describing the entries again, for instance after a reopen, does
    // not append to old ones.
    entries_.clear();
    madeUp_.clear();
    folderBytes_.clear();
    folderFiles_.clear();
    entryEnds_.clear();
    entries_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < archive_->entryCount(); ++i) {
        veskhost::EntryDetails details;
        int32_t s = archive_->entry(i, &details);
        // A failed entry is noted and still stored, so that a position in entries_ and entryEnds_
        // stays equal to the entry's index in the archive.
        if (s != StatusOk) {
            std::string reason = hostReason(s);
            problems->push_back("cannot describe entry " + std::to_string(i) + ": " +
                                (reason.empty() ? veskhost::statusMessage(s) : reason) + " (" +
                                veskhost::statusName(s) + " " + std::to_string(s) + ")");
            details.index = -1;  // marks an entry that counts as failed
        }
        uint64_t end = 0;
        if (details.folderIndex >= 0) {
            size_t f = static_cast<size_t>(details.folderIndex);
            // The folder number comes from the archive, so growth is bounded: with room for 1000
            // entries, folders up to 3024 are tallied. Entries of a higher one keep an end of 0,
            // and decodeWork counts them by their own size.
            if (f >= folderBytes_.size() && f <= 2 * entries_.capacity() + 1024) {
                folderBytes_.resize(f + 1, 0);
                folderFiles_.resize(f + 1, 0);
            }
            if (f < folderBytes_.size()) {
                // The running sum is both the folder's total and this entry's end within it: sizes
                // 10, 20 and 5 give ends 10, 30 and 35.
                end = folderBytes_[f] += details.size;
                ++folderFiles_[f];
            }
        }
        entryEnds_.push_back(end);
        entries_.push_back(std::move(details));
    }
    nameUnnamedEntries();
    return VSKR_OK;
}

// Returns nullptr on any failure, without a reason. It reads archive_ and passwords_ without a
// lock, so it must not overlap askPasswordForEntries, which changes both.
std::unique_ptr<WorkerHandle> Session::openWorker(unsigned decodeThreads, bool watched) {
    auto worker = std::make_unique<WorkerHandle>();
    // Done before the worker opens anything, so all workers and the session draw on one memory
    // budget.
    worker->host.allocator().shareBudgetWith(&host_.allocator());
    std::string why;
    worker->input = input_->another(&why);
    if (worker->input == nullptr)
        return nullptr;
    worker->archive = std::make_unique<veskhost::Archive>(*plugin_, worker->host.context());
    configure(*worker->archive, decodeThreads, watched);
    // The header the session has parsed serves the worker too: no second
    // read and parse, and no second copy of it in memory.
    worker->archive->setShareWith(archive_.get());
    // The counts must agree because entry indexes taken from the session's list are meant to fit
    // the worker's handle too.
    if (worker->archive->open(worker->input->hostStream(), passwords_, settings_.root ? RootEntryFlag : 0) !=
            StatusOk ||
        worker->archive->entryCount() != archive_->entryCount())
        return nullptr;
    return worker;
}

bool Session::askPasswordForEntries(int32_t status, unsigned attempt, int32_t *reopenStatus) {
    *reopenStatus = StatusOk;
    // A data error qualifies as well, since decrypting with a wrong password can show up as
    // damaged data.
    if ((status != StatusPasswordError && status != StatusDataError) || !canAskPassword())
        return false;
    std::string typed;
    // False with *reopenStatus still StatusOk means that no password was given; any other value
    // there means the reopening failed.
    if (!settings_.ask(PasswordQuestion{false, status, attempt}, &typed) || typed.empty()) {
        Wipe(&typed);
        return false;
    }
    // Added to the list instead of replacing it, since other entries may need the earlier
    // passwords.
    passwords_.push_back(typed);
    Wipe(&typed);
    int32_t reopened = openWith(passwords_);
    if (reopened != StatusOk) {
        *reopenStatus = reopened;
        return false;
    }
    return true;
}

// Entries stored without a name (an archive made from a stream) take the
// archive's file name without .7z, and ~1, ~2, ... when several have none.
void Session::nameUnnamedEntries() {
    // Counted ahead of the naming, because a single unnamed entry gets no number.
    size_t unnamed = 0;
    for (const veskhost::EntryDetails &e : entries_)
        if (e.index >= 0 && !e.isRoot && (!e.hasName || e.name.empty()))
            ++unnamed;
    if (unnamed == 0)
        return;
    // For "dir/data.7z.001" read as volumes this gives "data.7z.001", then "data.7z" and finally
    // "data". Without a slash, rfind + 1 wraps to 0 and the whole name is taken.
    std::string base = name_.substr(name_.rfind('/') + 1);
    if (!input_->volumes().empty())
        base.erase(base.rfind('.'));
    if (EndsWithNoCase(base, ".7z"))
        base.erase(base.size() - 3);
    // An empty name, "." and ".." cannot serve as file names.
    if (base.empty() || base == "." || base == ".." || name_ == "-")
        base = "unnamed";
    size_t k = 0;
    for (veskhost::EntryDetails &e : entries_) {
        if (e.index < 0 || e.isRoot || (e.hasName && !e.name.empty()))
            continue;
        std::string name = e.parentIndex == 0 ? "root/" : "";
        name += base;
        // Two unnamed entries become "data~1" and "data~2"; a lone one is just "data".
        if (unnamed > 1) {
            name += '~';
            name += std::to_string(++k);
        }
        e.name = std::move(name);
        e.hasName = true;
        // The list stays empty as long as no name was made up, so its size must be checked before
        // it is indexed.
        if (madeUp_.empty())
            madeUp_.resize(entries_.size(), false);
        madeUp_[static_cast<size_t>(&e - entries_.data())] = true;
    }
}

void Session::countDecoded(veskhost::Archive &archive) {
    // The watcher is loaded anew at each report, so it can be set or removed while an archive
    // decodes. The callback holds this, so the session has to outlive the archive.
    archive.setProgress([this](uint64_t newly, uint64_t, uint64_t) {
        if (DecodeWatcher *watcher = watcher_.load())
            return watcher->decoded(newly);
        return true;
    });
}

// Lets a caller report an unsupported folder once. With five files in it, the first failure gives
// First and *others = 4, and later ones give Repeat. Other statuses and entries without a tallied
// folder are Alone.
Session::Failure Session::folderFailure(const veskhost::EntryDetails &e, int32_t status, uint64_t *others) {
    *others = 0;
    // A negative index turns into a huge number here, but the sign is tested before f is used.
    const size_t f = static_cast<size_t>(e.folderIndex);
    if (status != StatusUnsupported || e.folderIndex < 0 || f >= folderFiles_.size())
        return Failure::Alone;
    std::lock_guard<std::mutex> lock(toldMutex_);
    // Inserting and testing are one step under the lock, so two threads failing in the same folder
    // cannot both be First.
    if (!toldFolders_.insert(e.folderIndex).second)
        return Failure::Repeat;
    *others = folderFiles_[f] - 1;
    return Failure::First;
}

// Afterwards each folder can be reported as First again.
void Session::forgetFailures() {
    std::lock_guard<std::mutex> lock(toldMutex_);
    toldFolders_.clear();
}

// Estimates the bytes to be decoded for the chosen entries, which can exceed their own sizes
// because a folder is decoded from its start.
uint64_t Session::decodeWork(const std::vector<const veskhost::EntryDetails *> &chosen) const {
    std::unordered_map<int64_t, uint64_t> need;  // per folder: the bytes decoded from its start
    uint64_t loose = 0;
    for (const veskhost::EntryDetails *e : chosen) {
        // Failed entries, directories and anti entries have nothing to decode.
        if (e->index < 0 || e->isDirectory || e->anti())
            continue;
        const size_t f = static_cast<size_t>(e->folderIndex);
        const size_t i = static_cast<size_t>(e->index);
        // Without a tallied folder an entry counts with its own size.
        if (e->folderIndex < 0 || f >= folderBytes_.size() || i >= entryEnds_.size()) {
            loose += e->size;
            continue;
        }
        // A folder within the limit is unpacked whole and costs its total; a larger one costs only
        // the part up to the entry's end. With ends 10, 30 and 35 and the first two chosen, a
        // limit of 100 gives 35 and a limit of 20 gives 30.
        const uint64_t end = folderBytes_[f] <= settings_.wholeFolderLimit ? folderBytes_[f] : entryEnds_[i];
        uint64_t &n = need[e->folderIndex];
        // The largest end, not the sum, since one pass over the folder serves all its chosen
        // entries.
        n = std::max(n, end);
    }
    for (const auto &[folder, bytes] : need)
        loose += bytes;
    return loose;
}

}  // namespace veskreader
