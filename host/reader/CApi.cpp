// CApi.cpp -- the C interface of libveskrd-reader (veskrd/reader.h) over
// the session, input and extraction classes that vesk7z uses too.
#include "veskrd/reader.h"

#include "Cpus.h"
#include "Extract.h"
#include "Input.h"
#include "Names.h"
#include "OutputTree.h"
#include "Pending.h"
#include "Session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef VESKRD_VERSION
// Stands in when the build defines no version of its own; vskr_version_string() returns this text
// as it is.
#define VESKRD_VERSION "0.0.0"
#endif

using Entry = veskhost::EntryDetails;
using namespace veskreader;

// Settings gathered before an archive is opened. Prepare(), SettingsFrom() and Finish() copy the
// values, callbacks and user pointers out during the open call, so one options object can serve
// several opens and may be freed once an open has returned. The user pointers themselves must stay
// good as long as the archive may call back.
struct vskr_options {
    std::vector<std::string> passwords;
    vskr_password_fn passwordCallback = nullptr;
    void *passwordUser = nullptr;
    uint64_t memoryLimit = 0;
    unsigned threads = 0;
    uint64_t wholeFolderLimit = kDefaultWholeFolderLimit;
    vskr_progress_fn progress = nullptr;
    void *progressUser = nullptr;
    std::string plugin;

    ~vskr_options() {
        for (std::string &p : passwords)
            std::fill(p.begin(), p.end(), '\0');
    }
};

namespace {

// Why the last open failed. No archive handle exists then to hold the text, so it is kept per
// thread: vskr_last_message(NULL) has to be called on the thread that made the failed open. A
// successful open clears it.
thread_local std::string t_openMessage;

// The hints in messages name the C interface's settings.
Wording LibraryWording() {
    Wording w;
    w.passwordHint = "give the password (vskr_options_add_password, or a password callback)";
    w.memoryHint = "vskr_options_set_memory_limit sets another";
    w.flatClash = "(flat extraction puts every file in one directory; VSKR_EXISTING_REPLACE replaces)";
    return w;
}

// Reports the bytes decoded to the caller's progress callback, on the
// calling thread only. A worker thread that has decoded another MiB since
// the last report waits a moment for the calling thread to make one (it
// looks every few milliseconds while it waits for workers), so that the
// callback sees every MiB and can stop the workers too.
class ProgressWatcher : public DecodeWatcher {
public:
    ProgressWatcher(vskr_progress_fn fn, void *user) : fn_(fn), user_(user) {}
    // A call with progress starts and ends: only its decoding is told (a
    // pull reader decoding meanwhile on the archive's own handle is not).
    void begin(uint64_t total) {
        // The thread that starts the call becomes the only one allowed to run the caller's
        // callback; decoded() compares every other thread with it and sends those down the waiting
        // path.
        owner_.store(std::this_thread::get_id());
        active_.store(true);
        done_.store(0);
        total_ = total;
        cancelled_.store(false);
        std::lock_guard<std::mutex> lock(mutex_);
        reported_ = 0;
    }
    void finish() { active_.store(false); }
    bool decoded(uint64_t newly) override {
        // Outside a begin()/finish() pair decoding goes on uncounted. This has to come before the
        // test of cancelled_, which keeps its value after a call ends: a pull reader would
        // otherwise be stopped by the cancellation of an earlier call.
        if (!active_.load())
            return true;
        // fetch_add returns the value before the addition, so adding newly again gives this
        // thread's own view of the total, even when several workers add at the same time.
        const uint64_t done = done_.fetch_add(newly) + newly;
        if (std::this_thread::get_id() == owner_.load()) {
            if (!cancelled_.load())
                report(done);
        } else if (!cancelled_.load()) {
            std::unique_lock<std::mutex> lock(mutex_);
            // With nothing reported yet, a worker that brings the total to 1,500,000 is past the
            // step of 1,048,576 and waits until a report of more than 451,424 bytes is made or the
            // call is cancelled. After 20 ms it goes on regardless, so a calling thread that is
            // busy elsewhere slows the workers but cannot block them.
            if (done >= reported_ + kStep)
                reportMade_.wait_for(lock, std::chrono::milliseconds(20),
                                     [&] { return cancelled_.load() || done < reported_ + kStep; });
        }
        return !cancelled_.load();
    }
    // Lets the calling thread report what the workers have decoded. A report is made only when the
    // total differs from the last one reported, so repeated ticks without progress do not call the
    // callback again.
    void tick() override {
        const uint64_t done = done_.load();
        bool due;
        {
            // The lock covers just the comparison and is released before report(), which takes the
            // same non-recursive mutex; holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            due = done != reported_;
        }
        if (due && !cancelled_.load())
            report(done);
    }
    // The last call, at the end of a call that was not cancelled.
    void end() {
        // Both arguments are the larger of done and planned total, so the final call shows
        // completion even when fewer bytes were decoded than planned. The callback's answer is
        // ignored here, as there is nothing left to stop.
        if (!cancelled_.load())
            fn_(user_, std::max(done_.load(), total_), std::max(done_.load(), total_));
    }
    bool cancelled() const { return cancelled_.load(); }

private:
    static constexpr uint64_t kStep = uint64_t{1} << 20;
    // Runs the callback without holding mutex_, then publishes the new mark and wakes the waiting
    // workers. A non-zero answer sets cancelled_, which makes the following decoded() calls return
    // false on every thread.
    void report(uint64_t done) {
        // The total passed on is never below done: with a plan of 100 bytes and 120 decoded, the
        // callback sees 120 of 120 and not a share above one.
        if (fn_(user_, done, std::max(done, total_)) != 0)
            cancelled_.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The maximum keeps the mark from moving backwards, which would make workers wait for
            // bytes that were already reported.
            reported_ = std::max(reported_, done);
        }
        reportMade_.notify_all();
    }
    vskr_progress_fn fn_;
    void *user_;
    std::atomic<std::thread::id> owner_{};
    std::atomic<bool> active_{false};
    std::atomic<uint64_t> done_{0};
    uint64_t total_ = 0;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable reportMade_;
    uint64_t reported_ = 0;  // done at the last report
};

// A caller's stream that can seek, read in place.
class CallerStream : public veskhost::Stream {
public:
    explicit CallerStream(const vskr_stream &s) : s_(s) {}

protected:
    int32_t doOpen() override { return s_.seek(s_.user, 0, 0) == 0 ? 1 : 0; }
    int32_t doRead(void *buffer, int32_t count) override {
        if (count <= 0)
            return 0;
        int32_t done = 0;
        // The caller's read may deliver less than asked, so it is repeated until count is reached
        // or it returns 0 for the end. A 400-byte request answered with 300 and then 100 bytes
        // becomes one full read.
        while (done < count) {
            int64_t n = s_.read(s_.user, static_cast<char *>(buffer) + done, static_cast<size_t>(count - done));
            // An error after some bytes is returned as a short read, so those bytes are not lost;
            // -1 is returned only when the very first read of this call fails.
            if (n < 0)
                return done > 0 ? done : -1;
            if (n == 0)
                break;
            done += static_cast<int32_t>(std::min<int64_t>(n, count - done));
            position_ += n;
        }
        return done;
    }
    int32_t doSeek(int64_t offset, int32_t origin) override {
        int64_t at = s_.seek(s_.user, offset, origin);
        if (at < 0)
            return 0;
        position_ = at;
        return 1;
    }
    int64_t doTell() override { return position_; }

private:
    vskr_stream s_;
    int64_t position_ = 0;
};

// A sink that counts the bytes it took, to check them against the entry's
// size.
class CountingSink : public veskhost::Stream {
public:
    uint64_t delivered() const { return written_; }

protected:
    uint64_t written_ = 0;
};

// Writes to the caller's descriptor from where it stood; a second open (a
// retry of the reader) goes back there when the descriptor can seek.
class DescriptorSink : public CountingSink {
public:
    // On a pipe or terminal lseek fails and start_ becomes -1. The sink still writes there, but
    // doOpen() refuses a second attempt once bytes have been counted.
    explicit DescriptorSink(int fd) : fd_(fd), start_(::lseek(fd, 0, SEEK_CUR)) {}
    int error() const { return error_; }

protected:
    int32_t doOpen() override {
        if (written_ > 0) {
            // The position has to be confirmed before the count is reset; otherwise a retry would
            // append the entry behind the bytes of the first attempt and still pass the size
            // check.
            if (start_ < 0 || ::lseek(fd_, start_, SEEK_SET) != start_)
                return 0;
            written_ = 0;
        }
        return 1;
    }
    int32_t doWrite(const void *buffer, int32_t count) override {
        const char *p = static_cast<const char *>(buffer);
        size_t left = count > 0 ? static_cast<size_t>(count) : 0;
        while (left > 0) {
            // write() may take only part of the block, so the loop goes on behind the part taken.
            // A call interrupted by a signal is repeated and is not treated as a failure.
            ssize_t w = ::write(fd_, p, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                // A result of 0 leaves errno unset, so ENOSPC is recorded in its place. Treating
                // it as a failure also keeps the loop from spinning on a descriptor that takes
                // nothing. vskr_extract_to_fd() adds the text for this code to the message.
                error_ = w < 0 ? errno : ENOSPC;
                return 0;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        written_ += static_cast<uint64_t>(count);
        return 1;
    }

private:
    int fd_;
    off_t start_;
    int error_ = 0;
};

// Fills the caller's buffer; each open starts at its beginning again.
class BufferSink : public CountingSink {
public:
    BufferSink(void *buffer, size_t size) : buffer_(static_cast<char *>(buffer)), size_(size) {}
    size_t written() const { return static_cast<size_t>(written_); }

protected:
    int32_t doOpen() override {
        written_ = 0;
        return 1;
    }
    int32_t doWrite(const void *data, int32_t count) override {
        // Comparing with the room left, not adding count to written_, cannot overflow, since
        // written_ never exceeds size_. With a buffer of 100 and 90 bytes stored, a write of 10
        // fits and one of 11 is refused whole, without a partial copy.
        if (count < 0 || static_cast<uint64_t>(count) > size_ - written_)
            return 0;
        if (count > 0)
            std::memcpy(buffer_ + written_, data, static_cast<size_t>(count));
        written_ += static_cast<uint64_t>(count);
        return 1;
    }

private:
    char *buffer_;
    size_t size_;
};

// Passes the bytes to the caller's function; a second open after bytes went
// out cannot take them back and is refused.
class CallbackSink : public CountingSink {
public:
    CallbackSink(vskr_write_fn fn, void *user) : fn_(fn), user_(user) {}
    bool refused() const { return refused_; }

protected:
    int32_t doOpen() override { return written_ == 0 ? 1 : 0; }
    int32_t doWrite(const void *data, int32_t count) override {
        const char *p = static_cast<const char *>(data);
        size_t left = count > 0 ? static_cast<size_t>(count) : 0;
        while (left > 0) {
            // Large writes are passed on in pieces of at most 1 MiB, so the callback can stop
            // between them: 2.5 MiB arrive as 1, 1 and 0.5 MiB.
            size_t piece = std::min<size_t>(left, size_t{1} << 20);
            if (fn_(user_, p, piece) != 0) {
                refused_ = true;
                return 0;
            }
            p += piece;
            left -= piece;
            // Counted piece by piece, so that bytes handed out before a refusal are on record and
            // doOpen() turns down a retry that would send them twice.
            written_ += piece;
        }
        return 1;
    }

private:
    vskr_write_fn fn_;
    void *user_;
    bool refused_ = false;
};

// Keeps a link's target, at most 4096 bytes.
class TargetSink : public CountingSink {
public:
    std::string text;

protected:
    int32_t doOpen() override {
        written_ = 0;
        text.clear();
        return 1;
    }
    int32_t doWrite(const void *data, int32_t count) override {
        // Limits what is really delivered. The check of the listed size in vskr_link_target() does
        // not cover an entry that decodes to more than it lists.
        if (count < 0 || written_ + static_cast<uint64_t>(count) > 4096)
            return 0;
        text.append(static_cast<const char *>(data), static_cast<size_t>(count));
        written_ += static_cast<uint64_t>(count);
        return 1;
    }
};

// Discards the data for vskr_test(); the count is still needed for the size check at the end of
// ExtractTo().
class NullSink : public CountingSink {
protected:
    int32_t doOpen() override {
        written_ = 0;
        return 1;
    }
    int32_t doWrite(const void *, int32_t count) override {
        if (count < 0)
            return 0;
        written_ += static_cast<uint64_t>(count);
        return 1;
    }
};

// Collects an extraction's messages for the caller: the failures, one
// sentence each.
class CollectingReporter : public Reporter {
public:
    void error(const std::string &text) override { last = text; }
    void note(const std::string &) override {}
    void line(const std::string &) override {}
    std::string last;
};

// Stores the message and returns the code, so that a caller can fail in a single return statement.
// An empty message is replaced by the general text for the code, so the slot is not left empty
// after a failure.
int Fail(std::string *slot, int code, const std::string &message) {
    *slot = message.empty() ? std::string(vskr_strerror(code)) : message;
    return code;
}

}  // namespace

struct vskr_reader;

// The handle behind the C interface. It owns the session, the progress watcher and, for
// vskr_open_stream(), the duty to close the caller's stream. The password function given to the
// session points back at this object, so its address must not change while the session lives.
struct vskr_archive {
    std::unique_ptr<Session> session;
    std::string message;
    vskr_password_fn passwordCallback = nullptr;
    void *passwordUser = nullptr;
    std::unique_ptr<ProgressWatcher> progress;
    // Targets already read, by entry index. vskr_link_target() hands out pointers into these
    // strings; a std::map does not move its elements on insertion, so earlier pointers stay good
    // when more targets are added.
    std::map<size_t, std::string> linkTargets;
    mutable std::unordered_map<std::string, size_t> byName;  // for vskr_find
    mutable bool namesIndexed = false;
    vskr_stream stream{};  // the caller's stream, closed at the end
    bool haveStream = false;
    unsigned readers = 0;       // open readers
    bool mainTaken = false;     // a reader decodes on the session's own handle

    ~vskr_archive() {
        // The session goes first: it may still read through the caller's stream and it holds a
        // plain pointer to the progress watcher. Closing the stream or destroying the watcher
        // before it would leave it with dangling references.
        session.reset();
        if (haveStream && stream.close != nullptr)
            stream.close(stream.user);
    }

    // Looks up an entry by its place in the list, the index the C interface uses. This is not
    // Entry::index, the number passed to extract(), which is negative for an entry that could not
    // be described. Null when out of range.
    const Entry *entry(size_t index) const {
        const std::vector<Entry> &all = session->entries();
        return index < all.size() ? &all[index] : nullptr;
    }
    void beginProgress(uint64_t total) {
        if (progress)
            progress->begin(total);
    }
    // Makes the closing report of a call that went through. It does not switch the watcher off;
    // finishProgress() does that, through ProgressCall, on every way out.
    void endProgress(int code) {
        if (progress && code != VSKR_ERR_CANCELLED)
            progress->end();
    }
    void finishProgress() {
        if (progress)
            progress->finish();
    }
};

namespace {

// Turns the options into the session's settings; null options mean defaults. The archive pointer
// is only stored in the password function here, so it may be passed before the archive has a
// session.
Settings SettingsFrom(const vskr_options *o, vskr_archive *archive) {
    Settings s;
    s.wording = LibraryWording();
    s.headerQuestions = 16;
    unsigned threads = 0;
    if (o != nullptr) {
        s.passwords = o->passwords;
        s.memoryLimit = o->memoryLimit;
        s.wholeFolderLimit = o->wholeFolderLimit;
        s.pluginPath = o->plugin;
        threads = o->threads;
    }
    // Zero threads stands for automatic: as many as there are usable processors, but no more than
    // kMaxThreads. vskr_options_set_threads() has already refused larger explicit numbers.
    s.threads = threads == 0 ? std::min(veskhost::usableCpus(), kMaxThreads) : threads;
    if (o != nullptr && o->passwordCallback != nullptr) {
        // canAsk and ask are set only when a callback exists. Without one they keep their
        // defaults.
        s.canAsk = [] { return true; };
        s.ask = [archive](const PasswordQuestion &q, std::string *password) {
            char buffer[1024];
            std::memset(buffer, 0, sizeof buffer);
            const std::string &name = archive->session->name();
            // The callback sees an empty name for standard input, whose internal name is "-". It
            // may fill up to 1023 bytes; the last byte is overwritten with a terminator
            // afterwards, so an answer that fills the whole buffer is cut and not read past its
            // end.
            int answer = archive->passwordCallback(archive->passwordUser, name == "-" ? "" : name.c_str(), q.attempt,
                                                   buffer, sizeof buffer);
            buffer[sizeof buffer - 1] = '\0';
            if (answer == 1)
                password->assign(buffer);
            // Written through a volatile pointer, because a compiler may drop ordinary stores to a
            // local buffer that is not read again, and the password would stay on the stack.
            volatile char *wipe = buffer;
            for (size_t i = 0; i < sizeof buffer; ++i)
                wipe[i] = 0;
            return answer == 1;
        };
    }
    return s;
}

// Opens the archive from input once the handle exists; *out on success.
int Finish(std::unique_ptr<vskr_archive> archive, const vskr_options *options, int code, std::unique_ptr<Input> input,
           const std::string &name, const std::string &inputMessage, vskr_archive **out) {
    // The result of making the input is checked here so that the open functions share one failure
    // path. On each early return the archive is destroyed with its unique_ptr, which also closes a
    // caller's stream it has taken over.
    if (code != VSKR_OK)
        return Fail(&t_openMessage, code, inputMessage);
    Session &session = *archive->session;
    int32_t status = session.open(std::move(input), name);
    if (status != StatusOk) {
        std::string text;
        // The session may explain a failure in several messages; they are joined with "; " into
        // the single text vskr_last_message() returns.
        for (const Message &m : session.openFailure(status))
            text += (text.empty() ? "" : "; ") + m.text;
        return Fail(&t_openMessage, session.errorFor(status), text);
    }
    std::string message;
    std::vector<std::string> problems;
    code = session.describeEntries(&message, &problems);
    if (code != VSKR_OK)
        return Fail(&t_openMessage, code, message);
    if (!problems.empty())
        return Fail(&t_openMessage, VSKR_ERR_NOMEM, problems.front());
    if (options != nullptr && options->progress != nullptr) {
        // The watcher is installed only after the entries have been described, so opening an
        // archive makes no progress calls. The archive owns it and the session just borrows the
        // pointer.
        archive->progress = std::make_unique<ProgressWatcher>(options->progress, options->progressUser);
        session.watch(archive->progress.get());
    }
    t_openMessage.clear();
    *out = archive.release();
    return VSKR_OK;
}

// A new archive record with its session and plug-in; null with *code.
std::unique_ptr<vskr_archive> Prepare(const vskr_options *options, int *code) {
    // The archive record is made before the session because the session's password function needs
    // its address. A plug-in that cannot be loaded ends the open here, before any input is opened.
    std::unique_ptr<vskr_archive> archive(new (std::nothrow) vskr_archive());
    if (archive == nullptr) {
        *code = Fail(&t_openMessage, VSKR_ERR_NOMEM, "");
        return nullptr;
    }
    if (options != nullptr) {
        archive->passwordCallback = options->passwordCallback;
        archive->passwordUser = options->passwordUser;
    }
    archive->session = std::make_unique<Session>(SettingsFrom(options, archive.get()));
    std::string message;
    *code = archive->session->loadPlugin(&message);
    if (*code != VSKR_OK) {
        Fail(&t_openMessage, *code, message);
        return nullptr;
    }
    return archive;
}

// Ends the progress of a call however it returns.
struct ProgressCall {
    vskr_archive *archive;
    ~ProgressCall() { archive->finishProgress(); }
};

// Extracts entry index to sink on the session's handle, asking for a
// password where the callback may give one.
int ExtractTo(vskr_archive *a, size_t index, CountingSink &sink) {
    a->message.clear();
    const Entry *e = a->entry(index);
    if (e == nullptr)
        return Fail(&a->message, VSKR_ERR_INDEX,
                    "entry " + std::to_string(index) + " does not exist: the archive holds " +
                        std::to_string(a->session->entries().size()) + " entries");
    // A pull reader is decoding on the session's own handle in another thread. Using that handle
    // here at the same time would mix two extractions.
    if (a->mainTaken)
        return Fail(&a->message, VSKR_ERR_BUSY, "");
    if (e->index < 0)
        return Fail(&a->message, VSKR_ERR_NOMEM, "the entry could not be described");
    Session &session = *a->session;
    a->beginProgress(session.decodeWork({e}));
    const ProgressCall call{a};
    int32_t status = session.archive().extract(e->index, sink.hostStream());
    // A wrong password can also show up as damaged data, so a data error is retried when the entry
    // may be encrypted. Up to 16 answers are tried after the first extraction, each starting the
    // entry from its beginning with the same sink; when no further password is given, the last
    // status is reported.
    for (unsigned attempt = 1; attempt <= 16 && status != StatusOk &&
                               (status == StatusPasswordError || (status == StatusDataError && maybeEncrypted(*e)));
         ++attempt) {
        int32_t reopened = StatusOk;
        if (!session.askPasswordForEntries(status, attempt, &reopened))
            break;
        status = session.archive().extract(e->index, sink.hostStream());
    }
    if (status != StatusOk) {
        std::string reason = session.hostReason(status);
        // A write error comes from the sink, so it is mapped here directly; errorFor() translates
        // the other statuses. vskr_extract_to_fd() relies on this code when it adds the system's
        // reason.
        int code = status == StatusWriteError ? VSKR_ERR_WRITE : session.errorFor(status);
        std::string text = shownName(*e) + ": " + (reason.empty() ? veskhost::statusMessage(status) : reason) +
                           statusTag(status);
        if (status == StatusPasswordError && !session.havePasswords())
            text = shownName(*e) + ": the entry is encrypted; " + session.settings().wording.passwordHint;
        if (status == StatusUnsupported && !e->method.empty())
            text += ": " + e->method;
        return Fail(&a->message, code, text);
    }
    // Catches an extraction that reports success but delivers another amount than the archive
    // lists. Directories and anti entries are left out, as they have no content to compare.
    if (!e->isDirectory && !e->anti() && !sizeMatches(*e, sink.delivered()))
        return Fail(&a->message, VSKR_ERR_DATA,
                    shownName(*e) + ": the reader delivered " + std::to_string(sink.delivered()) +
                        " bytes, the archive lists " + std::to_string(e->size));
    a->endProgress(VSKR_OK);
    return VSKR_OK;
}

// The chosen entries of indexes (all of them for null).
int Choose(vskr_archive *a, const size_t *indexes, size_t count, std::vector<const Entry *> *chosen) {
    const std::vector<Entry> &all = a->session->entries();
    // Null selects everything, while a non-null list with count 0 selects nothing. One index out
    // of range fails the call before any entry is extracted.
    if (indexes == nullptr) {
        for (const Entry &e : all)
            chosen->push_back(&e);
        return VSKR_OK;
    }
    for (size_t i = 0; i < count; ++i) {
        if (indexes[i] >= all.size())
            return Fail(&a->message, VSKR_ERR_INDEX, "entry " + std::to_string(indexes[i]) + " does not exist");
        chosen->push_back(&all[indexes[i]]);
    }
    // In archive order, each once: the order in which folders decode best.
    std::sort(chosen->begin(), chosen->end());
    // unique() removes only neighbouring repeats and so depends on the sort before it. Pointers
    // into one vector sort by position: the indexes 5, 2, 5 become the entries 2 and 5, each
    // handled once.
    chosen->erase(std::unique(chosen->begin(), chosen->end()), chosen->end());
    return VSKR_OK;
}

// Common body of vskr_extract_all() and vskr_test_all(). It checks arguments, chooses entries,
// runs them and turns the summary into a result. With test set no output directory is opened and
// dir may be null.
int Run(vskr_archive *a, const char *dir, const size_t *indexes, size_t count, const vskr_extract_options *options,
        vskr_extract_result *result, bool test) {
    a->message.clear();
    // struct_size tells which layout the caller was compiled with. A smaller struct is refused,
    // because reading options or writing the result would go past its end.
    if ((options != nullptr && options->struct_size < sizeof(vskr_extract_options)) ||
        (result != nullptr && result->struct_size < sizeof(vskr_extract_result)) || (!test && dir == nullptr))
        return Fail(&a->message, VSKR_ERR_ARGUMENT, "");
    if (a->mainTaken)
        return Fail(&a->message, VSKR_ERR_BUSY, "");
    std::vector<const Entry *> chosen;
    int code = Choose(a, indexes, count, &chosen);
    if (code != VSKR_OK)
        return code;
    ExtractRules rules;
    rules.quiet = true;
    rules.threads = std::max(1u, a->session->settings().threads);
    if (options != nullptr) {
        rules.flat = options->flat != 0;
        rules.overwrite = options->existing == VSKR_EXISTING_REPLACE;
        rules.skipExisting = options->existing == VSKR_EXISTING_SKIP;
    }
    OutputTree tree;
    if (!test) {
        std::string why;
        if (!tree.open(dir, &why))
            return Fail(&a->message, VSKR_ERR_OPEN, why);
    }
    Session &session = *a->session;
    session.forgetFailures();
    a->beginProgress(session.decodeWork(chosen));
    const ProgressCall call{a};
    CollectingReporter reporter;
    vskr_extract_result counts{};
    counts.first_error = VSKR_OK;
    std::string firstMessage;
    // Called for finished entries with their position in chosen, not their archive index. It
    // records the first failure for the summary message and passes the outcome to the caller's
    // on_entry.
    EntryDone done = [&](size_t position, Outcome outcome, int entryCode, const std::string &message) {
        const Entry *e = chosen[position];
        if (outcome == Outcome::Failed) {
            // A failed entry must not be reported with the success code, neither in first_error
            // nor to on_entry, so a failure without a code counts as a write failure.
            if (entryCode == VSKR_OK)
                entryCode = VSKR_ERR_WRITE;
            if (counts.first_error == VSKR_OK) {
                counts.first_error = entryCode;
                firstMessage = message.empty() ? reporter.last : message;
            }
        }
        if (options != nullptr && options->on_entry != nullptr)
            options->on_entry(options->user, static_cast<size_t>(e - session.entries().data()),
                              outcome == Outcome::Failed ? entryCode : VSKR_OK,
                              outcome == Outcome::Failed ? (message.empty() ? reporter.last.c_str() : message.c_str())
                                                         : "",
                              outcome == Outcome::Skipped ? 1 : 0);
    };
    RunSummary summary;
    try {
        summary = test ? testEntries(session, chosen, rules, reporter, done)
                       : extractEntries(session, tree, chosen, rules, reporter, done);
    } catch (const std::bad_alloc &) {
        return Fail(&a->message, VSKR_ERR_NOMEM, "");
    }
    counts.files = summary.files;
    counts.links = summary.links;
    counts.directories = summary.dirs;
    counts.skipped = summary.skipped;
    counts.failed = summary.failures;
    if (result != nullptr) {
        // The caller's own struct_size is put back, since the whole struct is overwritten. The
        // counts are stored before the checks below, so they are filled in for cancelled and
        // partly failed runs as well.
        counts.struct_size = result->struct_size;
        *result = counts;
    }
    // Checked before the failures, so that entries which ended early because of the cancellation
    // do not turn the result into VSKR_ERR_SOME_FAILED.
    if (a->progress && a->progress->cancelled())
        return Fail(&a->message, VSKR_ERR_CANCELLED, "");
    a->endProgress(VSKR_OK);
    if (summary.failures > 0)
        return Fail(&a->message, VSKR_ERR_SOME_FAILED,
                    std::to_string(summary.failures) + " of " + std::to_string(chosen.size()) + " entries failed; " +
                        firstMessage);
    return VSKR_OK;
}

}  // namespace

// ---- Streaming reader ----

struct vskr_reader {
    vskr_archive *archive = nullptr;
    const Entry *entry = nullptr;
    std::unique_ptr<WorkerHandle> worker;  // null: the session's own handle
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    veskhost::Allocator *allocator = nullptr;  // where the ring came from (the archive's budget)
    char *ringData = nullptr;
    size_t ringSize = 0;
    size_t head = 0, count = 0;
    uint64_t produced = 0;
    bool finished = false;
    bool closing = false;
    int error = VSKR_OK;
    int32_t status = StatusOk;
    unsigned questions = 0;  // passwords asked for this entry
    bool settled = false;    // the error stands: no more questions
    std::string message;

    ~vskr_reader() {
        // allocator is set only once the ring exists, so a reader whose allocation failed releases
        // nothing. The archive must still be open here, because the allocator belongs to its
        // session.
        if (allocator != nullptr)
            allocator->release(ringData);
    }
    // The session's allocator, which outlives every handle and holds the budget.
    veskhost::Allocator &budget() { return archive->session->host().allocator(); }
    // Begins decoding, or begins it again after a new password. Any earlier thread must have been
    // joined, as assigning to a joinable std::thread ends the program. The ring is not reset: a
    // restart happens only while produced is 0, when it is still empty.
    void start() {
        finished = false;
        closing = false;
        error = VSKR_OK;
        status = StatusOk;
        thread = std::thread([this] { produce(); });
    }

    // The decoding thread's sink: waits while the ring is full.
    class PipeSink : public veskhost::Stream {
    public:
        explicit PipeSink(vskr_reader &r) : r_(r) {}

    protected:
        int32_t doOpen() override { return r_.produced == 0 ? 1 : 0; }
        int32_t doWrite(const void *data, int32_t count) override {
            const char *p = static_cast<const char *>(data);
            size_t left = count > 0 ? static_cast<size_t>(count) : 0;
            std::unique_lock<std::mutex> lock(r_.mutex);
            while (left > 0) {
                // Waiting releases the mutex, which lets vskr_entry_read() take bytes out. closing
                // ends the wait too; without it vskr_entry_close() would wait forever for a thread
                // stuck on a full ring.
                r_.changed.wait(lock, [&] { return r_.closing || r_.count < r_.ringSize; });
                if (r_.closing)
                    return 0;
                size_t tail = (r_.head + r_.count) % r_.ringSize;
                // Copies at most up to the physical end of the ring; the next round continues at
                // its start. With head at 1,000,000 and an empty ring of 1,048,576 bytes, the
                // first piece is no longer than 48,576 bytes.
                size_t piece = std::min({left, r_.ringSize - r_.count, r_.ringSize - tail});
                std::memcpy(r_.ringData + tail, p, piece);
                r_.count += piece;
                r_.produced += piece;
                p += piece;
                left -= piece;
                r_.changed.notify_all();
            }
            return 1;
        }

    private:
        vskr_reader &r_;
    };

    // Body of the decoding thread. It extracts the entry into the ring and then leaves the outcome
    // for vskr_entry_read() to find. When the reader is being closed no error is recorded, because
    // the refused write was intended.
    void produce() {
        PipeSink sink(*this);
        veskhost::Archive &handle = worker != nullptr ? *worker->archive : archive->session->archive();
        int32_t status = handle.extract(entry->index, sink.hostStream());
        // Taken only after extract() has returned: the sink locks the same mutex for each write,
        // so holding it during the extraction would deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        this->status = status;
        if (status == StatusOk && !closing && !sizeMatches(*entry, produced)) {
            error = VSKR_ERR_DATA;
            message = shownName(*entry) + ": the reader delivered " + std::to_string(produced) +
                      " bytes, the archive lists " + std::to_string(entry->size);
        }
        if (status != StatusOk && !closing) {
            Session &session = *archive->session;
            // With closing ruled out, PipeSink refuses nothing but a second open after bytes went
            // out. The output is then not at fault, so the failure is reported as damaged data.
            error = status == StatusWriteError && produced > 0 ? VSKR_ERR_DATA : session.errorFor(status);
            std::string reason = session.hostReason(status);
            message = shownName(*entry) + ": " + (reason.empty() ? veskhost::statusMessage(status) : reason) +
                      statusTag(status);
        }
        changed.notify_all();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            changed.notify_all();
        }
        // Joined after the lock above is released, because the thread needs the mutex to leave its
        // sink and to store its result.
        if (thread.joinable())
            thread.join();
    }
};

extern "C" {

unsigned vskr_version(void) { return VSKR_VERSION_NUMBER; }

const char *vskr_version_string(void) { return VESKRD_VERSION; }

// Returns string literals, so the result needs no freeing and stays good. Fail() uses the same
// texts where it has no message of its own.
const char *vskr_strerror(int code) {
    switch (code) {
    case VSKR_OK: return "success";
    case VSKR_ERR_ARGUMENT: return "invalid argument";
    case VSKR_ERR_NOMEM: return "not enough memory";
    case VSKR_ERR_PLUGIN: return "the reader plug-in libveskrd.so cannot be found or loaded";
    case VSKR_ERR_OPEN: return "the input cannot be opened";
    case VSKR_ERR_READ: return "the input cannot be read";
    case VSKR_ERR_FORMAT: return "not a 7z archive, or a damaged header";
    case VSKR_ERR_DATA: return "the data are damaged or cut short";
    case VSKR_ERR_PASSWORD: return "wrong password, or the encrypted data are damaged";
    case VSKR_ERR_UNSUPPORTED: return "a method or entry kind that is not supported";
    case VSKR_ERR_WRITE: return "the output refused data";
    case VSKR_ERR_TEMP: return "a temporary file could not be made or written";
    case VSKR_ERR_CANCELLED: return "cancelled";
    case VSKR_ERR_BUFFER_TOO_SMALL: return "the buffer is too small for the entry";
    case VSKR_ERR_INDEX: return "no entry of that index";
    case VSKR_ERR_NOT_FOUND: return "no entry of that name";
    case VSKR_ERR_UNSAFE: return "refused: it would lead outside the output directory";
    case VSKR_ERR_EXISTS: return "the output file exists";
    case VSKR_ERR_BUSY: return "an open stream reader holds the archive's only handle";
    case VSKR_ERR_SOME_FAILED: return "some entries failed";
    default: return "unknown error";
    }
}

// A null archive asks for the calling thread's last open failure. The pointer leads into a string
// that later calls change, so a caller who wants to keep the text has to copy it.
const char *vskr_last_message(const vskr_archive *archive) {
    return archive != nullptr ? archive->message.c_str() : t_openMessage.c_str();
}

vskr_options *vskr_options_new(void) { return new (std::nothrow) vskr_options(); }

void vskr_options_free(vskr_options *options) { delete options; }

int vskr_options_add_password(vskr_options *options, const char *password) {
    if (options == nullptr || password == nullptr)
        return VSKR_ERR_ARGUMENT;
    // Exceptions must not leave through the C interface, so running out of memory is turned into a
    // code here.
    try {
        options->passwords.emplace_back(password);
    } catch (const std::bad_alloc &) {
        return VSKR_ERR_NOMEM;
    }
    return VSKR_OK;
}

int vskr_options_set_password_callback(vskr_options *options, vskr_password_fn callback, void *user) {
    if (options == nullptr)
        return VSKR_ERR_ARGUMENT;
    options->passwordCallback = callback;
    options->passwordUser = user;
    return VSKR_OK;
}

int vskr_options_set_memory_limit(vskr_options *options, uint64_t bytes) {
    if (options == nullptr)
        return VSKR_ERR_ARGUMENT;
    options->memoryLimit = bytes;
    return VSKR_OK;
}

int vskr_options_set_threads(vskr_options *options, unsigned threads) {
    if (options == nullptr || threads > kMaxThreads)
        return VSKR_ERR_ARGUMENT;
    options->threads = threads;
    return VSKR_OK;
}

int vskr_options_set_sequential(vskr_options *options, uint64_t whole_folder_limit) {
    if (options == nullptr)
        return VSKR_ERR_ARGUMENT;
    options->wholeFolderLimit = whole_folder_limit;
    return VSKR_OK;
}

int vskr_options_set_progress(vskr_options *options, vskr_progress_fn callback, void *user) {
    if (options == nullptr)
        return VSKR_ERR_ARGUMENT;
    options->progress = callback;
    options->progressUser = user;
    return VSKR_OK;
}

int vskr_options_set_plugin(vskr_options *options, const char *path) {
    if (options == nullptr)
        return VSKR_ERR_ARGUMENT;
    options->plugin = path != nullptr ? path : "";
    return VSKR_OK;
}

// Opens a file, standard input for "-", or a split archive by any of its volumes. *out is set to
// null before anything else can fail, so after an error the caller holds no stale handle.
int vskr_open_path(vskr_archive **out, const char *path, const vskr_options *options) {
    if (out == nullptr)
        return Fail(&t_openMessage, VSKR_ERR_ARGUMENT, "");
    *out = nullptr;
    if (path == nullptr)
        return Fail(&t_openMessage, VSKR_ERR_ARGUMENT, "");
    try {
        int code = VSKR_OK;
        std::unique_ptr<vskr_archive> archive = Prepare(options, &code);
        if (archive == nullptr)
            return code;
        std::unique_ptr<Input> input;
        std::string message;
        // A later volume of a split archive opens the archive from its first.
        std::string name = path;
        if (veskhost::ConcatInputStream::looksLikeVolume(name)) {
            size_t dot = name.rfind('.');
            // Builds the first volume's name with the same number of digits: for "a.7z.003" the
            // suffix with its dot has 4 characters, so 2 zeros and a "1" follow the dot, giving
            // "a.7z.001".
            std::string first = name.substr(0, dot + 1) + std::string(name.size() - dot - 2, '0') + "1";
            struct stat st;
            // The name is changed only if that first volume exists; otherwise the given file is
            // opened under its own name.
            if (::stat(first.c_str(), &st) == 0)
                name = first;
        }
        code = name == "-" ? Input::fromDescriptor(0, "standard input", &input, &message)
                           : Input::fromPath(name, &input, &message);
        return Finish(std::move(archive), options, code, std::move(input), name, message, out);
    } catch (const std::bad_alloc &) {
        return Fail(&t_openMessage, VSKR_ERR_NOMEM, "");
    }
}

// As vskr_open_path(), but for an open descriptor. The session gets an empty name, and so does a
// password callback.
int vskr_open_fd(vskr_archive **out, int fd, const vskr_options *options) {
    if (out == nullptr)
        return Fail(&t_openMessage, VSKR_ERR_ARGUMENT, "");
    *out = nullptr;
    try {
        int code = VSKR_OK;
        std::unique_ptr<vskr_archive> archive = Prepare(options, &code);
        if (archive == nullptr)
            return code;
        std::unique_ptr<Input> input;
        std::string message;
        code = Input::fromDescriptor(fd, "descriptor " + std::to_string(fd), &input, &message);
        return Finish(std::move(archive), options, code, std::move(input), "", message, out);
    } catch (const std::bad_alloc &) {
        return Fail(&t_openMessage, VSKR_ERR_NOMEM, "");
    }
}

int vskr_open_stream(vskr_archive **out, const vskr_stream *stream, const vskr_options *options) {
    if (out == nullptr)
        return Fail(&t_openMessage, VSKR_ERR_ARGUMENT, "");
    *out = nullptr;
    if (stream == nullptr || stream->struct_size < sizeof(vskr_stream) || stream->read == nullptr)
        return Fail(&t_openMessage, VSKR_ERR_ARGUMENT, "");
    // Copied, so the caller's struct need not outlive this call; the functions and the user
    // pointer in it must remain usable until the archive is closed.
    const vskr_stream s = *stream;
    try {
        int code = VSKR_OK;
        std::unique_ptr<vskr_archive> archive = Prepare(options, &code);
        if (archive == nullptr) {
            // No archive exists to close the stream, so it is closed here. Calls refused above for
            // bad arguments leave the stream to the caller.
            if (s.close != nullptr)
                s.close(s.user);
            return code;
        }
        // From here on the archive's destructor closes the stream, also when a later step of the
        // open fails. Closing it in those places as well would do it twice.
        archive->stream = s;
        archive->haveStream = true;
        std::unique_ptr<Input> input;
        std::string message;
        if (s.seek != nullptr) {
            // Origin 2 is the end of the stream, so the position returned is its size. It must
            // then go back to 0, or the input would start behind its last byte.
            int64_t size = s.seek(s.user, 0, 2);
            if (size < 0 || s.seek(s.user, 0, 0) != 0) {
                code = VSKR_ERR_READ;
                message = "cannot position the caller's stream";
            } else {
                code = Input::fromStream(std::make_unique<CallerStream>(s), static_cast<uint64_t>(size), &input);
            }
        } else {
            // Without a seek function the data can only be taken front to back, so the input is
            // made from the read function alone. The lambda holds its own copy of the struct.
            code = Input::fromReader([s](void *buffer, size_t size) { return s.read(s.user, buffer, size); },
                                     "the caller's stream", &input, &message);
        }
        return Finish(std::move(archive), options, code, std::move(input), "", message, out);
    } catch (const std::bad_alloc &) {
        return Fail(&t_openMessage, VSKR_ERR_NOMEM, "");
    }
}

void vskr_close(vskr_archive *archive) { delete archive; }

int vskr_archive_get_info(const vskr_archive *archive, vskr_archive_info *info) {
    if (archive == nullptr || info == nullptr || info->struct_size < sizeof(vskr_archive_info))
        return VSKR_ERR_ARGUMENT;
    Session &session = *archive->session;
    const veskhost::ArchiveFacts &facts = session.archive().facts();
    vskr_archive_info out{};
    out.struct_size = info->struct_size;
    out.entry_count = session.entries().size();
    out.physical_size = session.inputSize();
    out.volumes = static_cast<uint32_t>(session.volumeCount());
    out.self_extractor = facts.known && facts.selfExtractor();
    // What precedes the archive in the file is the self-extractor: 1,500,000 bytes in all with an
    // archive of 1,400,000 give an offset of 100,000. The comparison keeps the unsigned
    // subtraction from wrapping when the archive claims to be larger than the file.
    out.sfx_offset = out.self_extractor && facts.archiveSize <= out.physical_size
                         ? out.physical_size - facts.archiveSize
                         : 0;
    out.header_encoded = facts.headerEncoded();
    out.header_encrypted = facts.headerEncrypted();
    out.header_offset = facts.headerOffset;
    out.header_size = facts.headerSize;
    out.folders = facts.folderCount;
    out.solid_folders = facts.solidFolderCount;
    out.packed_size = facts.packedSize;
    *info = out;
    return VSKR_OK;
}

size_t vskr_entry_count(const vskr_archive *archive) {
    return archive != nullptr ? archive->session->entries().size() : 0;
}

// Fills a copy of one entry's description. The name and method are pointers into the session's
// entry, not copies, so they must not be freed or used after vskr_close().
int vskr_get_entry(const vskr_archive *archive, size_t index, vskr_entry *entry) {
    if (archive == nullptr || entry == nullptr || entry->struct_size < sizeof(vskr_entry))
        return VSKR_ERR_ARGUMENT;
    const Entry *e = archive->entry(index);
    if (e == nullptr)
        return VSKR_ERR_INDEX;
    vskr_entry out{};
    out.struct_size = entry->struct_size;
    out.index = index;
    out.name = e->name.c_str();
    out.has_name = e->hasName && e->index >= 0 && !archive->session->nameMadeUp(index);
    const uint32_t type = e->unixMode() & S_IFMT;
    // The order matters: anti entries and directories are recognised by their own flags first, and
    // only then does the Unix type decide. A mode of 0120777 gives a link, a FIFO is special, and
    // an entry without a Unix mode, type 0, counts as a file.
    out.kind = e->anti()          ? VSKR_KIND_ANTI
               : e->isDirectory   ? VSKR_KIND_DIR
               : type == S_IFLNK  ? VSKR_KIND_LINK
               : type != 0 && type != S_IFREG && type != S_IFDIR ? VSKR_KIND_SPECIAL
                                                                 : VSKR_KIND_FILE;
    out.size = e->isDirectory ? 0 : e->size;
    out.packed_size = e->folderIndex >= 0 ? e->packedSize : 0;
    out.folder = e->folderIndex;
    out.has_attributes = e->hasAttributes();
    out.attributes = e->attributes;
    out.mode = e->unixMode();
    // Converts one timestamp. When it is absent only the flag is written, and the seconds and
    // nanoseconds keep the zeros of out{}. The fraction comes in units of 100 ns, so 5,000,000 of
    // them become 500,000,000 ns.
    auto time = [](bool has, uint64_t filetime, int *hasOut, int64_t *seconds, uint32_t *nanoseconds) {
        *hasOut = has;
        if (!has)
            return;
        uint32_t hundreds = 0;
        veskhost::filetimeToUnix(filetime, seconds, &hundreds);
        *nanoseconds = hundreds * 100;
    };
    time(e->hasTime, e->filetime, &out.has_mtime, &out.mtime, &out.mtime_nsec);
    time((e->detailFlags & EntryDetailCreationTime) != 0, e->creationTime, &out.has_ctime, &out.ctime, &out.ctime_nsec);
    time((e->detailFlags & EntryDetailAccessTime) != 0, e->accessTime, &out.has_atime, &out.atime, &out.atime_nsec);
    out.has_crc = e->hasCrc();
    out.crc = e->crc;
    out.method = e->method.c_str();
    out.encrypted = e->encrypted();
    out.solid = e->solid();
    *entry = out;
    return VSKR_OK;
}

int vskr_find(const vskr_archive *archive, const char *name, size_t *index) {
    if (archive == nullptr || name == nullptr || index == nullptr)
        return VSKR_ERR_ARGUMENT;
    // The names without "./" in front and '/' behind, each to its first
    // entry, made at the first search.
    auto plain = [](std::string n) {
        while (n.compare(0, 2, "./") == 0)
            n.erase(0, 2);
        while (n.size() > 1 && n.back() == '/')
            n.pop_back();
        return n;
    };
    try {
        // The index is built in mutable fields, so the first search changes the archive although
        // it is passed as const. emplace() does not replace an existing key, which is why the
        // first of several equal names wins; entries that could not be described are left out.
        if (!archive->namesIndexed) {
            const std::vector<Entry> &all = archive->session->entries();
            archive->byName.reserve(all.size());
            for (size_t i = 0; i < all.size(); ++i)
                if (all[i].index >= 0)
                    archive->byName.emplace(plain(all[i].name), i);
            archive->namesIndexed = true;
        }
        auto found = archive->byName.find(plain(name));
        if (found == archive->byName.end())
            return VSKR_ERR_NOT_FOUND;
        *index = found->second;
        return VSKR_OK;
    } catch (const std::bad_alloc &) {
        archive->byName.clear();
        return VSKR_ERR_NOMEM;
    }
}

int vskr_link_target(vskr_archive *archive, size_t index, const char **target) {
    if (archive == nullptr || target == nullptr)
        return VSKR_ERR_ARGUMENT;
    const Entry *e = archive->entry(index);
    if (e == nullptr)
        return Fail(&archive->message, VSKR_ERR_INDEX, "");
    if (!isLink(*e))
        return Fail(&archive->message, VSKR_ERR_ARGUMENT, shownName(*e) + ": not a symbolic link");
    auto found = archive->linkTargets.find(index);
    if (found == archive->linkTargets.end()) {
        // Refused by its listed size before anything is decoded, so an oversized target costs no
        // extraction.
        if (e->size > 4096)
            return Fail(&archive->message, VSKR_ERR_UNSAFE,
                        shownName(*e) + ": the symbolic link's target is longer than 4096 bytes");
        try {
            TargetSink sink;
            int code = ExtractTo(archive, index, sink);
            if (code != VSKR_OK)
                return code;
            found = archive->linkTargets.emplace(index, sink.text).first;
        } catch (const std::bad_alloc &) {
            return Fail(&archive->message, VSKR_ERR_NOMEM, "");
        }
    }
    *target = found->second.c_str();
    return VSKR_OK;
}

int vskr_extract_to_fd(vskr_archive *archive, size_t index, int fd) {
    if (archive == nullptr || fd < 0)
        return archive != nullptr ? Fail(&archive->message, VSKR_ERR_ARGUMENT, "") : VSKR_ERR_ARGUMENT;
    DescriptorSink sink(fd);
    int code = ExtractTo(archive, index, sink);
    // The general message says only that writing failed; the sink knows the system's reason, and
    // it is added behind.
    if (code == VSKR_ERR_WRITE && sink.error() != 0)
        archive->message += std::string(": ") + std::strerror(sink.error());
    return code;
}

// On success *written is the entry's length. When the buffer is too small it is the length needed,
// so a call with a null buffer and size 0 can be used to ask for it. After other failures it stays
// 0, though the buffer may hold part of the data.
int vskr_extract_to_buffer(vskr_archive *archive, size_t index, void *buffer, size_t size, size_t *written) {
    if (archive == nullptr || written == nullptr || (buffer == nullptr && size != 0))
        return archive != nullptr ? Fail(&archive->message, VSKR_ERR_ARGUMENT, "") : VSKR_ERR_ARGUMENT;
    *written = 0;
    const Entry *e = archive->entry(index);
    if (e == nullptr)
        return Fail(&archive->message, VSKR_ERR_INDEX, "entry " + std::to_string(index) + " does not exist");
    const uint64_t needed = e->isDirectory || e->anti() ? 0 : e->size;
    // For an entry of 5,000 bytes and a buffer of 4,096, *written becomes 5,000 and nothing is
    // decoded. The clamp to SIZE_MAX matters where size_t is narrower than the 64-bit size.
    if (needed > size) {
        *written = needed > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(needed);
        return Fail(&archive->message, VSKR_ERR_BUFFER_TOO_SMALL,
                    shownName(*e) + ": the entry holds " + std::to_string(needed) + " bytes, the buffer " +
                        std::to_string(size));
    }
    // Gives the sink a real address when the caller passed null with size 0, so it does no pointer
    // arithmetic on null; no byte is stored there.
    char none = 0;
    BufferSink sink(buffer != nullptr ? buffer : &none, size);
    int code = ExtractTo(archive, index, sink);
    if (code == VSKR_OK)
        *written = sink.written();
    return code;
}

int vskr_extract_to_callback(vskr_archive *archive, size_t index, vskr_write_fn callback, void *user) {
    if (archive == nullptr || callback == nullptr)
        return archive != nullptr ? Fail(&archive->message, VSKR_ERR_ARGUMENT, "") : VSKR_ERR_ARGUMENT;
    CallbackSink sink(callback, user);
    int code = ExtractTo(archive, index, sink);
    // refused() tells the callback's own stop from other failures, so the caller reads that the
    // callback ended it and not a general write error.
    if (code != VSKR_OK && sink.refused())
        return Fail(&archive->message, VSKR_ERR_WRITE, "the callback stopped the extraction");
    return code;
}

int vskr_test(vskr_archive *archive, size_t index) {
    if (archive == nullptr)
        return VSKR_ERR_ARGUMENT;
    NullSink sink;
    return ExtractTo(archive, index, sink);
}

// Starts a pull reader for one entry; the caller ends it with vskr_entry_close() before closing
// the archive, which the reader keeps using.
int vskr_entry_open(vskr_archive *archive, size_t index, vskr_reader **out) {
    if (archive == nullptr || out == nullptr)
        return VSKR_ERR_ARGUMENT;
    *out = nullptr;
    archive->message.clear();
    const Entry *e = archive->entry(index);
    if (e == nullptr)
        return Fail(&archive->message, VSKR_ERR_INDEX, "");
    try {
        std::unique_ptr<vskr_reader> reader(new vskr_reader());
        reader->archive = archive;
        reader->entry = e;
        Session &session = *archive->session;
        // A reopenable input gives each reader a handle of its own, so several can run beside
        // other calls. Otherwise the reader takes the session's only handle, and until it is
        // closed ExtractTo(), Run() and further readers answer VSKR_ERR_BUSY.
        if (session.input().reopenable()) {
            reader->worker = session.openWorker(std::max(1u, session.settings().threads), false);
            if (reader->worker == nullptr)
                return Fail(&archive->message, VSKR_ERR_READ, "a second handle on the archive cannot be opened");
        } else if (archive->mainTaken) {
            return Fail(&archive->message, VSKR_ERR_BUSY, "");
        }
        // The ring the decoding thread fills counts against the archive's budget.
        reader->ringSize = size_t{1} << 20;
        reader->ringData = static_cast<char *>(reader->budget().allocate(static_cast<uint32_t>(reader->ringSize)));
        if (reader->ringData == nullptr)
            return Fail(&archive->message, VSKR_ERR_NOMEM, "no memory for the reader's buffer within the memory limit");
        // Set only after the allocation succeeded; it tells the destructor that there is a ring to
        // give back.
        reader->allocator = &reader->budget();
        if (reader->worker == nullptr)
            archive->mainTaken = true;
        // These entries have no bytes to decode. With finished set and no error, the first read
        // returns success with 0 bytes, the same as at the end of a file, and no thread is
        // started.
        if (e->index < 0 || e->isDirectory || e->anti())
            reader->finished = true;
        else
            reader->start();
        ++archive->readers;
        *out = reader.release();
        return VSKR_OK;
    } catch (const std::exception &) {
        if (archive->mainTaken && !archive->session->input().reopenable())
            archive->mainTaken = false;
        return Fail(&archive->message, VSKR_ERR_NOMEM, "");
    }
}

// Waits for at least one byte, the end or an error, then copies what is ready, which may be less
// than size. Success with *got 0 for a non-zero size means the end.
int vskr_entry_read(vskr_reader *reader, void *buffer, size_t size, size_t *got) {
    if (reader == nullptr || got == nullptr || (buffer == nullptr && size != 0))
        return VSKR_ERR_ARGUMENT;
    *got = 0;
    std::unique_lock<std::mutex> lock(reader->mutex);
    if (size == 0)
        return reader->error;
    for (;;) {
        reader->changed.wait(lock, [&] { return reader->count > 0 || reader->finished; });
        // Bytes in the ring are handed out before an error is reported, so the caller gets
        // everything decoded ahead of the damage. An empty ring without an error is the normal
        // end.
        if (reader->count > 0 || reader->error == VSKR_OK)
            break;
        // Encrypted data that no candidate opened, before any byte went
        // out: a password from the callback, and the entry again.
        Session &session = *reader->archive->session;
        const int32_t status = reader->status;
        // A retry is possible only while produced is 0; after that the caller may already hold
        // bytes of the failed attempt. As in ExtractTo(), a data error counts when the entry may
        // be encrypted, and at most 16 passwords are asked for.
        if (!reader->settled && reader->produced == 0 && reader->questions < 16 &&
            (status == StatusPasswordError || (status == StatusDataError && maybeEncrypted(*reader->entry))) &&
            session.canAskPassword()) {
            // The lock is not held while the caller's password callback runs. The finished thread
            // is joined first because start() assigns a new one to the same object.
            lock.unlock();
            if (reader->thread.joinable())
                reader->thread.join();
            int32_t reopened = StatusOk;
            bool again = session.askPasswordForEntries(status, ++reader->questions, &reopened);
            if (again && reader->worker != nullptr) {
                // The old worker is given up before its replacement is opened, so that the new one
                // starts after the password was given. If none can be opened, the earlier error is
                // returned.
                reader->worker.reset();
                reader->worker = session.openWorker(std::max(1u, session.settings().threads), false);
                again = reader->worker != nullptr;
            }
            lock.lock();
            if (again) {
                reader->start();
                continue;
            }
        }
        // From now on each further read returns the same error without asking again, even if the
        // callback would have another password.
        reader->settled = true;
        reader->archive->message = reader->message;
        return reader->error;
    }
    char *p = static_cast<char *>(buffer);
    while (size > 0 && reader->count > 0) {
        // Limited by the request, the bytes stored and the distance to the ring's end. With head
        // at 1,000,000, 100,000 bytes stored and room for 200,000, it copies 48,576 and then
        // 51,424 bytes from the start of the ring.
        size_t piece = std::min({size, reader->count, reader->ringSize - reader->head});
        std::memcpy(p, reader->ringData + reader->head, piece);
        reader->head = (reader->head + piece) % reader->ringSize;
        reader->count -= piece;
        p += piece;
        size -= piece;
        *got += piece;
    }
    // Wakes the decoding thread, which may be waiting for room in a full ring.
    reader->changed.notify_all();
    return VSKR_OK;
}

void vskr_entry_close(vskr_reader *reader) {
    if (reader == nullptr)
        return;
    // The thread must have ended before the handle is marked free and the reader deleted, as it
    // uses both. Closing early is allowed: the sink then refuses the next write, which ends the
    // extraction.
    reader->stop();
    if (reader->worker == nullptr)
        reader->archive->mainTaken = false;
    --reader->archive->readers;
    delete reader;
}

int vskr_extract_all(vskr_archive *archive, const char *dir, const size_t *indexes, size_t count,
                     const vskr_extract_options *options, vskr_extract_result *result) {
    if (archive == nullptr)
        return VSKR_ERR_ARGUMENT;
    return Run(archive, dir, indexes, count, options, result, false);
}

int vskr_test_all(vskr_archive *archive, const size_t *indexes, size_t count, const vskr_extract_options *options,
                  vskr_extract_result *result) {
    if (archive == nullptr)
        return VSKR_ERR_ARGUMENT;
    return Run(archive, nullptr, indexes, count, options, result, true);
}

}  // extern "C"
