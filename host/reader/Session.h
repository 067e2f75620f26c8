/*
 * Session.h -- one archive opened through the plug-in: its input, its host
 * services and memory budget, its password candidates, its entries.
 *
 * Session loads the plug-in, opens the archive with entry details and the
 * reader's settings (sequential decoding, threads, progress), asks for a
 * password when the list of entries is encrypted and no candidate opens it,
 * and reads every entry once.  It opens further handles on the same input
 * for extraction threads and stream readers (WorkerHandle), their
 * allocators drawing on the same budget.  Messages are built here but
 * shown by the user of the session; Wording holds the hints that name how
 * that user sets a password or the memory limit.
 *
 * Threads: one thread uses a Session; a WorkerHandle belongs to the thread
 * it is given to.  The DecodeWatcher may be called from any handle's thread.
 */
#ifndef VESKREADER_SESSION_H
#define VESKREADER_SESSION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Archive.h"
#include "Host.h"
#include "Input.h"
#include "Plugin.h"

namespace veskreader {

/* Folders up to this size are unpacked whole and kept by the reader; larger
 * ones are decoded as their entries are asked for. */
constexpr uint64_t kDefaultWholeFolderLimit = 16u << 20;
/* No sequential decoding: every folder unpacked whole. */
constexpr uint64_t kWholeFolders = UINT64_MAX;

/* How the session's user tells a person to set what a message is about. */
struct Wording {
    std::string passwordHint = "give the password with -p PASSWORD or --password-file FILE";
    std::string memoryHint = "--memory-limit SIZE sets another";
    std::string flatClash = "(e puts every file in one directory; -y replaces)";
};

/* Why a password is asked for. */
struct PasswordQuestion {
    bool forHeader;     /* the list of entries is encrypted */
    int32_t status;     /* StatusPasswordError, or StatusDataError of an encrypted entry */
    unsigned attempt;   /* 1 for the first question of this open or extraction */
};

struct Settings {
    std::vector<std::string> passwords;  /* candidates in order */
    /* Whether a password may be asked for now, and the question itself
     * (false or "" declines). Empty functions: never asked. */
    std::function<bool()> canAsk;
    std::function<bool(const PasswordQuestion &, std::string *password)> ask;
    unsigned headerQuestions = 3;        /* the most questions for an encrypted list of entries */
    uint64_t memoryLimit = 0;            /* 0: defaultMemoryLimit() */
    unsigned threads = 1;                /* per-folder decode threads of the session's own handle */
    uint64_t wholeFolderLimit = kDefaultWholeFolderLimit;
    std::string pluginPath;              /* "": findPlugin's search */
    bool root = false;                   /* RootEntryFlag */
    Wording wording;
};

/* Told of the bytes the reader decodes, on any handle of the session;
 * decoded returns false to stop the extraction (StatusCancelled). tick
 * is called on the session's thread while it waits for workers. */
class DecodeWatcher {
public:
    virtual ~DecodeWatcher() = default;
    virtual bool decoded(uint64_t newly) = 0;
    virtual void tick() {}
};

/* A second handle on the archive: its own host (whose allocator draws on
 * the session's memory budget), its own input stream. */
struct WorkerHandle {
    ~WorkerHandle();
    veskhost::Host host;
    std::unique_ptr<veskhost::Stream> input;
    std::unique_ptr<veskhost::Archive> archive;
};

/* A message for a person: an error, or a note that adds to one. */
struct Message {
    bool note;
    std::string text;
};

/* The library's error code for a reader status. */
int errorOf(int32_t status);

class Session {
public:
    explicit Session(Settings settings);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /* Loads the plug-in; VSKR_ERR_PLUGIN with *message when it cannot. */
    int loadPlugin(std::string *message);
    /* Opens the archive read from input (after loadPlugin), asking for a
     * password as Settings say; returns the reader's status. name: the
     * archive's path for messages and unnamed entries ("" if none). */
    int32_t open(std::unique_ptr<Input> input, const std::string &name);
    /* Why open failed, as messages (an error, perhaps a note). */
    std::vector<Message> openFailure(int32_t status);
    /* Reads every entry after a successful open: VSKR_OK, or
     * VSKR_ERR_NOMEM with *message when the list would not fit in the
     * budget. Entries that cannot be described get index -1 and a message
     * in *problems. */
    int describeEntries(std::string *message, std::vector<std::string> *problems);

    /* For an entry that gave StatusPasswordError, or StatusDataError (a
     * missing password can look like damaged data): asks for a password
     * (attempt counts within one extraction) and reopens the archive with it
     * added to the candidates. True when the entry should be tried again;
     * false when no question may be asked, the answer was declined, or the
     * reopen failed (*reopenStatus then says why, else StatusOk). */
    bool askPasswordForEntries(int32_t status, unsigned attempt, int32_t *reopenStatus);
    bool canAskPassword() const { return settings_.canAsk && settings_.ask && settings_.canAsk(); }

    veskhost::Archive &archive() { return *archive_; }
    veskhost::Host &host() { return host_; }
    const Input &input() const { return *input_; }
    const Settings &settings() const { return settings_; }
    const std::string &name() const { return name_; }
    const std::vector<veskhost::EntryDetails> &entries() const { return entries_; }
    bool havePasswords() const { return !passwords_.empty(); }
    /* Whether entry i's name was made up (the archive stores none). */
    bool nameMadeUp(size_t i) const { return i < madeUp_.size() && madeUp_[i]; }
    const std::vector<std::string> &passwords() const { return passwords_; }

    /* Opens another handle on the same archive with the same passwords and
     * flags, the reader allowed decodeThreads threads per folder; nullptr
     * when that fails (or the input gives no second stream). watched: its
     * decoding is told to the DecodeWatcher. */
    std::unique_ptr<WorkerHandle> openWorker(unsigned decodeThreads, bool watched = true);

    uint64_t memoryLimit() const { return memoryLimit_; }
    uint64_t inputSize() const { return input_->size(); }
    size_t volumeCount() const { return input_->volumeCount(); }
    bool limitReached() { return host_.allocator().budgetRefusals() > 0; }
    /* A sentence for a failure status that says more than the status name
     * where the host knows more: the memory limit, a full temporary file
     * system. "" when it knows nothing more. */
    std::string hostReason(int32_t status);
    /* The library's error code for a status, with what the host knows
     * (a full temporary file system is VSKR_ERR_TEMP). */
    int errorFor(int32_t status);

    void watch(DecodeWatcher *watcher) { watcher_.store(watcher); }
    DecodeWatcher *watcher() const { return watcher_.load(); }
    /* The bytes the reader decodes to deliver the chosen entries in archive
     * order: a folder of at most the whole-folder limit is unpacked whole,
     * a larger one is decoded up to the end of its last chosen entry. */
    uint64_t decodeWork(const std::vector<const veskhost::EntryDetails *> &chosen) const;

    /* A folder the reader cannot decode at all (StatusUnsupported) fails
     * every entry it holds alike, and is told once: First for the first of
     * its entries to fail (*others: how many more entries the folder
     * holds), Repeat for the rest; Alone for any other failure.
     * Thread-safe. */
    enum class Failure { Alone, First, Repeat };
    Failure folderFailure(const veskhost::EntryDetails &e, int32_t status, uint64_t *others);
    /* Forgets which folders were told (for the next command on the session). */
    void forgetFailures();

private:
    int32_t openWith(const std::vector<std::string> &passwords);
    void nameUnnamedEntries();
    void countDecoded(veskhost::Archive &archive);
    void configure(veskhost::Archive &archive, unsigned threads, bool watched = true);

    Settings settings_;
    const veskhost::Plugin *plugin_ = nullptr;
    veskhost::Host host_;
    std::unique_ptr<Input> input_;
    std::string name_;
    std::unique_ptr<veskhost::Archive> archive_;
    std::vector<std::string> passwords_;
    std::vector<veskhost::EntryDetails> entries_;
    std::vector<bool> madeUp_;           // per entry: the name was made up
    unsigned answered_ = 0;  // questions answered for the list of entries
    uint64_t memoryLimit_ = 0;
    std::atomic<DecodeWatcher *> watcher_{nullptr};
    std::vector<uint64_t> folderBytes_;  // the sizes of each folder's files summed
    std::vector<uint64_t> entryEnds_;    // per entry: where its bytes end inside its folder
    std::vector<uint64_t> folderFiles_;  // the number of entries of each folder
    std::mutex toldMutex_;
    std::set<int64_t> toldFolders_;      // folders whose failure was told
};

}  // namespace veskreader

#endif
