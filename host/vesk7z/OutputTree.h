/*
 * OutputTree.h -- writing extracted entries below one directory, and nowhere else.
 *
 * Every path is walked one component at a time from a descriptor of the
 * output directory: openat with O_NOFOLLOW | O_DIRECTORY for directories,
 * mkdirat for missing ones, fstatat with AT_SYMLINK_NOFOLLOW for the final
 * name.  A symbolic link met on the way (one the archive could not have made,
 * since the reader has no links, but one already in the directory) stops the
 * entry instead of being followed; so does a file where a directory is
 * needed.  Files are written to a temporary name in their directory and
 * renamed into place only when complete, with RENAME_NOREPLACE unless
 * overwriting was asked for.
 */
#ifndef VESK7Z_OUTPUT_TREE_H
#define VESK7Z_OUTPUT_TREE_H

#include "Tool.h"

#include <set>

namespace vesk7z {

class OutputTree {
public:
    OutputTree() = default;
    ~OutputTree();
    OutputTree(const OutputTree &) = delete;
    OutputTree &operator=(const OutputTree &) = delete;

    /* Opens dir as the output directory, creating it and its parents when
     * missing (the output directory itself may be reached through links). */
    bool open(const std::string &dir, std::string *error);
    int rootFd() const { return root_; }
    /* Whether this object created the directory (components joined by '/'). */
    bool made(const std::vector<std::string> &components) const;

    /* Opens the directory named by the first count components (count 0: a
     * duplicate of the root), creating missing ones when create is set.
     * Returns a descriptor the caller closes, or -1 with *error. *created
     * tells whether the last component was made by this call. */
    int openDirectory(const std::vector<std::string> &components, size_t count, bool create,
                      std::string *error, bool *created = nullptr) const;

private:
    int root_ = -1;
    mutable std::set<std::string> made_;
};

/* A file being written under a temporary name in a directory. */
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();  /* removes the temporary file unless committed */
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    /* Creates ".vesk7z-<pid>-<n>.part" in directoryFd (which must stay open). */
    bool create(int directoryFd, std::string *error);
    int fd() const { return fd_; }

    /* Sets the modification time (and leaves the access time at now). */
    void setTime(uint64_t filetime);

    /* Closes the file and renames it to leaf. Without overwrite an existing
     * leaf is left alone and *existed set. Returns false with *error. */
    bool commit(const std::string &leaf, bool overwrite, std::string *error, bool *existed);

    /* Closes and removes the temporary file. */
    void discard();

private:
    int directory_ = -1;
    int fd_ = -1;
    std::string name_;
};

/* FILETIME to a timespec (seconds since 1970 and nanoseconds). */
struct timespec filetimeToTimespec(uint64_t filetime);

}  // namespace vesk7z

#endif
