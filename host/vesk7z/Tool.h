/*
 * Tool.h -- what the parts of vesk7z share.
 *
 * vesk7z lists, tests and extracts 7z archives through libveskrd.so.  The
 * parts:
 *   Main.cpp      command line, loading the reader, opening the archive
 *                 (passwords, volumes, standard input), exit statuses;
 *                 the --help text is help.txt
 *   Commands.cpp  list (table and JSON), test, extract
 *   OutputTree.cpp  writing under the output directory without ever leaving
 *                 it: directory walks from a descriptor with O_NOFOLLOW,
 *                 temporary names, rename into place
 *   Names.cpp     entry names: the safety checks, UTF-8 repair, display and
 *                 JSON escaping
 *   Terminal.cpp  the progress line and the password prompt
 */
#ifndef VESK7Z_TOOL_H
#define VESK7Z_TOOL_H

#include <atomic>
#include <set>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Archive.h"
#include "Host.h"
#include "Plugin.h"
#include "Streams.h"

namespace vesk7z {

enum ExitStatus { ExitOk = 0, ExitSomeFailed = 1, ExitCannotOpen = 2 };

enum class Command { None, List, Test, Extract };

struct Options {
    Command command = Command::None;
    bool flat = false;                   /* e: extract without directory structure */
    std::string archive;
    std::vector<std::string> patterns;   /* arguments and --files-from lines */
    std::vector<std::string> excludes;   /* --exclude */
    std::string outputDir = ".";
    bool toStdout = false;               /* -so: file bytes to standard output */
    uint64_t memoryLimit = 0;            /* the reader's memory budget; 0 = the default */
    std::vector<std::string> passwords;  /* candidates in order */
    bool passwordsGiven = false;         /* -p or --password-file was used */
    bool overwrite = false;
    bool skipExisting = false;
    bool root = false;
    bool json = false;
    bool quiet = false;
    int verbose = 0;
    std::string pluginPath;  /* "" = libveskrd.so beside the executable */
    unsigned threads = 0;    /* -j: extraction threads; 0 until parsed = the online cores */
};

/* The most threads -j accepts. */
constexpr unsigned kMaxThreads = 64;

/* A second handle on the archive for a worker thread: its own host (whose
 * allocator draws on the session's memory budget), its own input stream. */
struct WorkerHandle {
    ~WorkerHandle();
    veskhost::Host host;
    std::unique_ptr<veskhost::Stream> input;
    std::unique_ptr<veskhost::Archive> archive;
};

/* The loaded reader and the open archive. */
class Progress;

class Session {
public:
    explicit Session(const Options &options) : options_(options) {}
    ~Session();

    /* Loads the reader, opens the input and the archive, prompting for a
     * password when the archive needs one and none was given. Prints the
     * reason and returns false when anything fails. */
    bool open();

    /* For an entry that gave StatusPasswordError, or StatusDataError (a
     * missing password can look like damaged data): when no password was
     * given and stdin is a terminal, asks for one and reopens the archive
     * with it. Returns true when the entry should be tried again; an empty
     * answer declines. Asks at most once per run. */
    bool askPasswordForEntries(int32_t status);
    /* Whether a password could still be asked for (no -p, terminal, not yet asked). */
    bool canAskPassword() const;

    veskhost::Archive &archive() { return *archive_; }
    const Options &options() const { return options_; }
    /* Entries in order, read once after open. */
    const std::vector<veskhost::EntryDetails> &entries() const { return entries_; }
    /* Whether any password was in play (given or typed). */
    bool havePasswords() const { return !passwords_.empty(); }
    veskhost::Host &host() { return host_; }
    /* Opens another handle on the same archive with the same passwords and
     * flags (from the calling thread), the reader allowed decodeThreads
     * threads per folder; nullptr when that fails. */
    std::unique_ptr<WorkerHandle> openWorker(unsigned decodeThreads);
    /* Descriptors one handle's input holds open (one per volume). */
    size_t inputFiles() const { return volumes_.empty() ? 1 : volumes_.size(); }

    /* The memory budget given to the reader, and whether a request was
     * refused because of it (the reason behind StatusOutOfMemory then). */
    uint64_t memoryLimit() const { return memoryLimit_; }
    /* The size of the input (all volumes) and the number of volumes. */
    uint64_t inputSize() const { return inputSize_; }
    size_t volumeCount() const { return volumes_.empty() ? 1 : volumes_.size(); }
    bool limitReached() { return host_.allocator().budgetRefusals() > limitRefusalsSeen_; }
    /* A sentence for a failure status that says more than the status name
     * where the host knows more: the memory limit, a full temporary file
     * system. "" when it knows nothing more. */
    std::string hostReason(int32_t status);

    /* The progress line that counts the bytes the reader decodes, on this
     * handle and the workers' alike: set while a command runs. */
    void watchProgress(Progress *progress) { progress_.store(progress); }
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

private:
    int32_t openWith(const std::vector<std::string> &passwords);
    bool openInput();
    void explainOpenFailure(int32_t status);

    const Options &options_;
    veskhost::Plugin plugin_;
    veskhost::Host host_;
    std::unique_ptr<veskhost::Stream> input_;
    uint64_t inputSize_ = 0;
    std::vector<std::string> volumes_;
    int spoolFd_ = -1;  /* the archive read from standard input ("-"), spooled */
    std::unique_ptr<veskhost::Archive> archive_;
    std::vector<std::string> passwords_;
    std::vector<veskhost::EntryDetails> entries_;
    bool asked_ = false;
    int typedTries_ = 0;
    uint64_t memoryLimit_ = 0;
    uint64_t limitRefusalsSeen_ = 0;
    std::atomic<Progress *> progress_{nullptr};
    std::vector<uint64_t> folderBytes_;  // the sizes of each folder's files summed
    std::vector<uint64_t> entryEnds_;    // per entry: where its bytes end inside its folder
    std::vector<uint64_t> folderFiles_;  // the number of entries of each folder
    std::mutex toldMutex_;
    std::set<int64_t> toldFolders_;      // folders whose failure was told
    void nameUnnamedEntries();
    void countDecoded(veskhost::Archive &archive);
};

/* The commands; each returns the exit status. */
int runList(Session &session);
int runTest(Session &session);
int runExtract(Session &session);

/* Messages. error() and note() go to stderr as "vesk7z: ...", clearing the
 * progress line first; they never receive a password. */
void error(const std::string &message);
void note(const std::string &message);

/* Messages a worker thread holds back so that they can be shown in entry
 * order: while a thread has a list set, error(), note() and the lines of
 * -v go into it instead of to the terminal. */
struct HeldMessage {
    bool line;         /* a -v line (stdout, or stderr with -so) rather than an error */
    std::string text;
};
void holdMessages(std::vector<HeldMessage> *into);  /* nullptr: show them again */
std::vector<HeldMessage> *heldMessages();

/* Makes the calling thread use slot (0..kMaxThreads) for the temporary
 * file that the signal handler removes; the main thread has slot 0. */
void useTemporarySlot(unsigned slot);

/* ---- Names (Names.cpp) ---- */

/* The name with every byte that is not part of valid UTF-8 replaced by
 * U+FFFD. *changed tells whether anything was replaced. */
std::string repairUtf8(const std::string &name, bool *changed = nullptr);
/* A name fit for a terminal: repaired UTF-8 with control characters shown
 * as \xNN (C0, DEL) or \u{NN} (C1, and the characters that reorder or hide
 * text: U+200B-U+200F, U+202A-U+202E, U+2066-U+2069, U+2028, U+2029), and a
 * backslash doubled so that no name can show a fake escape. */
std::string displayName(const std::string &name);
/* JSON text (from the JSON library's dump of repaired UTF-8) with DEL, C1
 * controls and the formatting characters escaped as \uXXXX too. */
std::string terminalSafeJson(const std::string &dumped);
/* A JSON string literal (quotes included) of repaired UTF-8. */
std::string jsonString(const std::string &text);

/* Where an entry may be written, or why not. */
struct SafeName {
    bool ok = false;
    std::string reason;                  /* why the name is refused */
    std::vector<std::string> components; /* relative path, '/'-separated parts */
    bool repaired = false;               /* invalid UTF-8 was replaced */
    std::string strippedPrefix;          /* what made the name absolute, removed ("" if nothing) */
};
/* Checks an entry name for extraction. '\\' is a separator in a name from
 * a Windows writer (attributes without a Unix mode, or none) and an
 * ordinary character in one from a Unix writer (a Unix mode in the
 * attributes). What makes a name absolute -- leading separators, a drive
 * letter, a UNC or device prefix -- is removed (strippedPrefix says what),
 * so the entry goes under the output directory. Refuses empty names and
 * ".." components (also when '\\' is read as a separator); drops "." and
 * empty parts ("." alone is the output directory). Names under the --root
 * entry are checked without "root/". */
SafeName checkName(const veskhost::EntryDetails &entry);

/* Whether an entry is selected by the patterns (all selected when there are
 * none): fnmatch of the whole name, or the name lies under a directory that
 * a pattern names; a leading "./" of the name or the pattern does not
 * count. used[i] is set for every pattern that matched. */
bool selected(const std::string &name, const std::vector<std::string> &patterns, std::vector<bool> *used);

/* ---- Terminal (Terminal.cpp) ---- */

/* Reads a password from stdin without echo, after a prompt on stderr.
 * Returns false on end of input or when stdin is not a terminal. */
bool promptPassword(const std::string &prompt, std::string *password);

/* The progress line on stderr: shown only when stderr is a terminal and the
 * work has run for half a second; redrawn by a background thread at most
 * five times a second; cleared by finish() and before every message. */
class Progress {
public:
    Progress(bool enabled, const char *verb, uint64_t totalEntries, uint64_t totalBytes);
    ~Progress();
    void entryDone();
    void addBytes(uint64_t bytes);
    /* More work than counted at the start (a folder unpacked into a
     * temporary stream before its files are written). */
    void addTotal(uint64_t bytes);
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/* Clears the progress line if one is shown (used by error() and note()). */
void clearProgressLine();

/* Signal handling: SIGINT/SIGTERM/SIGHUP remove the temporary file being
 * written (if any), restore the terminal and clear the progress line, then
 * end the process with the signal. */
void installSignalHandlers();
void setPendingTemporary(int directoryFd, const char *name); /* name "" clears */

/* Human-readable byte count, e.g. "1.5 MiB". */
std::string humanBytes(uint64_t bytes);

}  // namespace vesk7z

#endif
