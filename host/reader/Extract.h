/*
 * Extract.h -- extracting and testing chosen entries of a session: safely
 * into an output tree (or to standard output), on several threads where
 * the result cannot differ from one thread's.
 *
 * The rules: nothing is written outside the output directory (names are
 * checked by checkName and walked by OutputTree without following links);
 * a symbolic link is made only when its target stays inside; FIFOs,
 * devices and sockets are not made; a file gets its name only once its
 * bytes are complete and checked, and replaces an existing one only when
 * the rules allow; permissions lose set-user-ID, set-group-ID and sticky
 * bits and are masked by the umask; directory times and modes are set
 * last, deepest first.
 *
 * Messages go to a Reporter: from worker threads they are held back and
 * shown on the calling thread in entry order, so the output is that of one
 * thread.
 *
 * Threads: call from the session's thread; the functions start and join
 * their own workers.
 */
#ifndef VESKREADER_EXTRACT_H
#define VESKREADER_EXTRACT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Archive.h"
#include "OutputTree.h"
#include "Session.h"
#include "Streams.h"

namespace veskreader {

/* Where messages of an extraction or test go. */
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void error(const std::string &text) = 0;  /* an entry failed (or the run) */
    virtual void note(const std::string &text) = 0;   /* something worth knowing */
    virtual void line(const std::string &text) = 0;   /* an entry done, when verbose */
};

enum class Outcome { Written, Skipped, Failed };

struct ExtractRules {
    bool flat = false;          /* every file straight into the output directory */
    bool overwrite = false;     /* replace existing files */
    bool skipExisting = false;  /* keep existing files and go on */
    bool toStdout = false;      /* the files' bytes to standard output, no tree */
    bool quiet = false;         /* no notes about repaired or stripped names */
    int verbose = 0;            /* > 0: a line for every entry */
    unsigned threads = 1;       /* folders on this many threads at once */
};

struct RunSummary {
    uint64_t failures = 0, files = 0, dirs = 0, skipped = 0;
    bool stopped = false;                  /* stopped early (output gone, cancelled) */
    bool dataErrorWithoutPassword = false; /* a data error that a missing password may explain */
    uint64_t existing = 0;                 /* files not written because they exist */
    uint64_t links = 0;                    /* symbolic links made (counted in files) */
    uint64_t bytes = 0;                    /* test: bytes checked */
};

/* Called on the session's thread for each chosen entry, in order, once it
 * is done: its position in chosen, the outcome, and for a failure the
 * library's error code and the first message about it. */
using EntryDone = std::function<void(size_t position, Outcome outcome, int code, const std::string &message)>;

/* Extracts chosen (entries of the session in archive order; index -1 marks
 * one that could not be described and fails) into tree (open, unless
 * rules.toStdout). */
RunSummary extractEntries(Session &session, OutputTree &tree, const std::vector<const veskhost::EntryDetails *> &chosen,
                          const ExtractRules &rules, Reporter &reporter, const EntryDone &done);
/* Decodes and checks chosen, keeping nothing. */
RunSummary testEntries(Session &session, const std::vector<const veskhost::EntryDetails *> &chosen,
                       const ExtractRules &rules, Reporter &reporter, const EntryDone &done);

/* Whether a data error of the entry may come from a missing or wrong
 * password: always when the reader reports no details, else only for an
 * entry whose folder is encrypted. */
bool maybeEncrypted(const veskhost::EntryDetails &e);
/* Whether the entry is a symbolic link (a Unix mode of S_IFLNK). */
bool isLink(const veskhost::EntryDetails &e);
/* The name as shown in messages ("(entry N, no name)" without one; '/'
 * after a directory's name). */
std::string shownName(const veskhost::EntryDetails &e);
/* The delivered size matches the listed one: all 64 bits with details,
 * else the low 32 bits the reader reports. */
bool sizeMatches(const veskhost::EntryDetails &e, uint64_t delivered);
/* " (StatusName N)" */
std::string statusTag(int32_t status);

/* A sink that keeps at most limit bytes (a link's target) and refuses more. */
class BoundedSink : public veskhost::MemorySink {
public:
    explicit BoundedSink(size_t limit) : limit_(limit) {}

protected:
    int32_t doWrite(const void *buffer, int32_t count) override;

private:
    size_t limit_;
};

/* Why a link's target may not be made, or "" when it stays inside the
 * output directory. depth: directories between the output directory and
 * the link. */
std::string linkTargetProblem(const std::string &target, size_t depth);

}  // namespace veskreader

#endif
