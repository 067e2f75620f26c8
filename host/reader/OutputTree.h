/*
 * OutputTree.h -- writing extracted entries below one directory, and nowhere else.
 *
 * Every path is walked one component at a time from a descriptor of the
 * output directory: openat with O_NOFOLLOW | O_DIRECTORY for directories,
 * mkdirat for missing ones, fstatat with AT_SYMLINK_NOFOLLOW for the final
 * name.  A symbolic link met on the way (one already in the directory, or
 * one the archive made) stops the entry instead of being followed; so does a
 * file where a directory is needed.
 *
 * The tree keeps what it walked: each directory is a node holding its open
 * descriptor, so a run opens every directory once and an entry costs one
 * lookup per component, however deep the tree.  When descriptors run short
 * the ones off the current path are closed and reopened from their parent
 * on demand.  Nodes also remember whether this run made the directory and
 * whether anything was written below it, so directories made only for
 * entries that then failed are removed again at the end.
 *
 * Files are invisible until complete: an unnamed O_TMPFILE file linked into
 * place with linkat once written and checked (nothing is left by any crash,
 * even SIGKILL); on file systems without O_TMPFILE a ".vesk7z-<pid>-<n>.part"
 * name renamed into place. Such names left by processes that no longer run
 * are removed the first time a run writes a file into that directory.
 */
#ifndef VESKREADER_OUTPUT_TREE_H
#define VESKREADER_OUTPUT_TREE_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veskreader {

class OutputTree {
public:
    struct Node {
        Node *parent = nullptr;
        std::string name;  /* component within the parent */
        int fd = -1;
        bool made = false;      /* created by this run */
        /* Something below it (or it) was extracted: set by keep() without
         * the tree's lock, read once the extraction's threads are joined. */
        std::atomic<bool> kept{false};
        bool swept = false;     /* stale temporary names looked for */
        std::map<std::string, std::unique_ptr<Node>> children;
    };

    OutputTree() = default;
    ~OutputTree();
    OutputTree(const OutputTree &) = delete;
    OutputTree &operator=(const OutputTree &) = delete;

    /* Opens dir as the output directory, creating it and its parents when
     * missing (the output directory itself may be reached through links). */
    bool open(const std::string &dir, std::string *error);
    Node *root() { return &root_; }

    /* The directory named by the first count components (count 0: the
     * output directory), created when missing and create is set. Returns its
     * node (whose fd is open until the next call), or nullptr with *error. */
    Node *directory(const std::vector<std::string> &components, size_t count, bool create, std::string *error);

    /* Marks node and its ancestors as holding something extracted; safe
     * beside other threads' calls without the tree's lock. */
    static void keep(Node *node);
    /* Removes the directories this run made that hold nothing extracted
     * (deepest first; a directory that is not empty stays). */
    void removeUnkept();

    /* Removes ".vesk7z-<pid>-<n>.part" files of processes that no longer
     * run from the directory, once per run. */
    void sweepStale(Node *node);

    /* A descriptor of node's directory (reopened if it was closed). */
    int fdOf(Node *node, std::string *error);
    /* The most directory descriptors the tree keeps open at once. */
    size_t descriptorLimit() const { return openLimit_; }

private:
    int reopen(Node *node, std::string *error);
    void trim(Node *keepPath);
    void removeBelow(Node *node);
    static std::string pathOf(const Node *node);

    Node root_;
    size_t openCount_ = 0;
    size_t openLimit_ = 0;
};

/* A file being written in a directory, invisible until commit. */
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();  /* removes the unfinished file unless committed */
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    /* Creates the file in directoryFd (which must stay open until commit or
     * discard) to have the given permission bits: an unnamed file gets them
     * at once, a named temporary one (0600 until then) from applyMode. The
     * caller has swept the directory's stale temporary names first. */
    bool create(int directoryFd, mode_t mode, std::string *error);
    int fd() const { return fd_; }
    /* Gives a named temporary file its permission bits (nothing to do for
     * an unnamed one). False with *error when refused. */
    bool applyMode(std::string *error);

    /* Sets the modification time (and leaves the access time at now). */
    void setTime(uint64_t filetime);

    /* Gives the file its name leaf. Without overwrite an existing leaf is
     * left alone and *existed set. Returns false with *error. */
    bool commit(const std::string &leaf, bool overwrite, std::string *error, bool *existed);

    /* Closes and removes the unfinished file. */
    void discard();

private:
    std::string nextName();
    int directory_ = -1;
    int fd_ = -1;
    bool unnamed_ = false;  /* O_TMPFILE: no name until commit */
    mode_t mode_ = 0600;
    std::string name_;
};

/* FILETIME to a timespec (seconds since 1970 and nanoseconds). */
struct timespec filetimeToTimespec(uint64_t filetime);

/* Whether name is ".vesk7z-<pid>-<n>.part"; sets *pid. */
bool temporaryName(const std::string &name, long *pid);

}  // namespace veskreader

#endif
