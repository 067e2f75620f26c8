/*
 * Tool.h -- what the parts of vesk7z share.
 *
 * vesk7z lists, tests and extracts 7z archives through libveskrd-reader
 * (host/reader: opening inputs, passwords, the memory budget, entry names,
 * the output tree, extraction on several threads), which loads
 * libveskrd.so.  The parts:
 *   Main.cpp        the command dispatch and exit statuses
 *   Arguments.cpp   the command line, parsed into Options or an error;
 *                   the --help text is help.txt
 *   Session.cpp     the archive opened for a command: password prompts,
 *                   the reasons an open fails
 *   Shared.cpp      what the commands share: selection by pattern, counts
 *   ListCommand.cpp, TableFormat.cpp, JsonFormat.cpp
 *                   list, and its two formats
 *   TestCommand.cpp, ExtractCommand.cpp
 *                   test and extract
 *   Terminal.cpp    messages, the progress line, the password prompt and
 *                   signals
 */
#ifndef VESK7Z_TOOL_H
#define VESK7Z_TOOL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Archive.h"
#include "Extract.h"
#include "Input.h"
#include "Names.h"
#include "Pending.h"
#include "Session.h"
#include "veskrd/reader.h"

namespace vesk7z {

// The library's names (entry names, byte counts, the extraction rules) are
// the tool's too.
using namespace veskreader;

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

/* The outcome of reading the command line: options to run with, or an exit
 * status with what to print (text to stdout for --help and --version, a
 * message to stderr otherwise). */
struct Parsed {
    bool run = false;
    Options options;
    int exitStatus = ExitOk;
    std::string out;     /* printed to stdout as it is */
    std::string usage;   /* printed to stderr as it is (no arguments at all) */
    std::string error;   /* printed as an error message */
};
Parsed ParseArguments(int argc, char **argv);

class Progress;

/* The archive opened for a command. */
class Session {
public:
    explicit Session(const Options &options);
    ~Session();

    /* Loads the reader, opens the input and the archive, prompting for a
     * password when the archive needs one and none was given. Prints the
     * reason and returns false when anything fails. */
    bool open();

    veskreader::Session &core() { return *core_; }
    veskhost::Archive &archive() { return core_->archive(); }
    const Options &options() const { return options_; }
    /* Entries in order, read once after open. */
    const std::vector<veskhost::EntryDetails> &entries() const { return core_->entries(); }
    /* The size of the input (all volumes) and the number of volumes. */
    uint64_t inputSize() const { return core_->inputSize(); }
    size_t volumeCount() const { return core_->volumeCount(); }
    std::string hostReason(int32_t status) { return core_->hostReason(status); }
    /* The progress line that counts the bytes the reader decodes, on this
     * handle and the workers' alike: set while a command runs. */
    void watchProgress(Progress *progress);
    uint64_t decodeWork(const std::vector<const veskhost::EntryDetails *> &chosen) const {
        return core_->decodeWork(chosen);
    }

private:
    bool mayAsk() const;
    bool ask(const PasswordQuestion &question, std::string *password);

    const Options &options_;
    std::unique_ptr<veskreader::Session> core_;
    bool asked_ = false;      // a password was asked for
    bool opening_ = false;    // open() is asking for the list of entries
    class Watcher;
    std::unique_ptr<Watcher> watcher_;
};

/* The commands; each returns the exit status. */
int runList(Session &session);
int runTest(Session &session);
int runExtract(Session &session);

/* ---- Shared by the commands (Shared.cpp) ---- */

/* The entries the patterns select and the exclusions leave, in archive
 * order; complains about patterns that select nothing (*unmatched). */
std::vector<const veskhost::EntryDetails *> Select(Session &session, bool *unmatched);
std::string Plural(uint64_t n, const char *one, const char *many);
/* "N bytes", with the human size after 1 KiB. */
std::string BytesText(uint64_t n);
/* The hint that a missing password can show as damaged data. */
void DataErrorHint(bool dataErrorWithoutPassword);
/* The extraction rules of the options. */
ExtractRules RulesOf(const Options &options);

/* Shows the messages of an extraction or test: errors and notes as
 * error() and note(), entry lines on stdout (stderr while file bytes go to
 * stdout). */
class ToolReporter : public Reporter {
public:
    explicit ToolReporter(bool linesToStderr) : linesToStderr_(linesToStderr) {}
    void error(const std::string &text) override;
    void note(const std::string &text) override;
    void line(const std::string &text) override;

private:
    bool linesToStderr_;
};

/* ---- The list formats (TableFormat.cpp, JsonFormat.cpp) ---- */

/* What list shows: the chosen entries, the link targets read for them (one
 * per chosen entry; known false where none was read), and every entry for
 * the archive-wide facts. */
struct Listing {
    std::vector<const veskhost::EntryDetails *> chosen;
    std::vector<std::string> targets;
    std::vector<bool> targetKnown;
    std::vector<const veskhost::EntryDetails *> all;
    uint64_t files = 0, dirs = 0, bytes = 0;
};
std::string FormatTable(Session &session, const Listing &listing);
std::string FormatJson(Session &session, const Listing &listing);
/* Where the archive starts inside its input (a self-extractor's offset). */
uint64_t ArchiveStart(Session &session, const veskhost::ArchiveFacts &facts);
/* The coders named in the entries' method texts, each once, in order. */
std::vector<std::string> MethodsUsed(const std::vector<const veskhost::EntryDetails *> &entries);

/* ---- Terminal (Terminal.cpp) ---- */

/* Messages. error() and note() go to stderr as "vesk7z: ...", clearing the
 * progress line first; they never receive a password. */
void error(const std::string &message);
void note(const std::string &message);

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

}  // namespace vesk7z

#endif
