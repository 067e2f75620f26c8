// OutputTree.cpp -- directory walks from a descriptor, temporary files, rename into place.
#include "OutputTree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk7z {

// Creates the output directory, walks to an entry's directory from its descriptor, and moves
// finished files into place under their real names. OutputTree::open must succeed before
// openDirectory, which starts from root_ and records in made_ what it creates. A PendingFile goes
// through create, writing, an optional setTime and then commit; a failed commit, or destruction
// before it, removes the temporary file. The directory descriptor given to create is borrowed and
// must stay open until then.
struct timespec filetimeToTimespec(uint64_t filetime) {
    int64_t seconds;
    uint32_t fraction;
    veskhost::filetimeToUnix(filetime, &seconds, &fraction);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction counts steps of 100 nanoseconds: 5,000,000 is half a second, or 500,000,000
    // nanoseconds.
    ts.tv_nsec = static_cast<long>(fraction) * 100;
    return ts;
}

OutputTree::~OutputTree() {
    if (root_ >= 0)
        ::close(root_);
}

bool OutputTree::open(const std::string &dir, std::string *error) {
    std::string path = dir.empty() ? "." : dir;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Make the missing directories, like mkdir -p.
        for (size_t i = 1; i <= path.size(); ++i) {
            // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c". Starting at 1 keeps the leading
            // slash of an absolute path from giving an empty prefix.
            if (i == path.size() || path[i] == '/') {
                std::string prefix = path.substr(0, i);
                // An existing prefix is no error here; if it is a file, the second open below
                // fails and reports it.
                if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                    *error = "cannot create the output directory " + displayName(prefix) + ": " +
                             std::strerror(errno);
                    return false;
                }
            }
        }
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        *error = "cannot use the output directory " + displayName(path) + ": " + std::strerror(errno);
        return false;
    }
    root_ = fd;
    return true;
}

int OutputTree::openDirectory(const std::vector<std::string> &components, size_t count, bool create,
                              std::string *error, bool *created) const {
    if (created)
        *created = false;
    // The walk closes each descriptor it leaves, so it starts from a duplicate and root_ stays
    // open for the next entry.
    int current = ::fcntl(root_, F_DUPFD_CLOEXEC, 0);
    if (current < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    std::string walked;
    for (size_t i = 0; i < count; ++i) {
        const std::string &part = components[i];
        walked += (walked.empty() ? "" : "/") + part;
        bool made = false;
        int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means the directory appeared since openat looked. It is then used but not
            // entered in made_, as this object did not create it.
            if (::mkdirat(current, part.c_str(), 0777) == 0) {
                made = true;
                made_.insert(walked);
            }
            else if (errno != EEXIST) {
                *error = "cannot create directory " + displayName(walked) + ": " + std::strerror(errno);
                ::close(current);
                return -1;
            }
            // Opened with the same flags as before, so a link that took the name meanwhile is
            // refused too.
            next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // fstatat may overwrite errno, so it is kept. The extra look is needed because the
            // error from openat alone does not tell a link from a plain file.
            int saved = errno;
            struct stat st;
            if (::fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                *error = "the path passes through the symbolic link " + displayName(walked) + "; not following it";
            else if (saved == ENOTDIR || (saved == EEXIST))
                *error = displayName(walked) + " exists and is not a directory";
            else
                *error = "cannot open directory " + displayName(walked) + ": " + std::strerror(saved);
            ::close(current);
            return -1;
        }
        ::close(current);
        current = next;
        // Only the last component counts; for "a/b" with "a" new and "b" already there, *created
        // stays false.
        if (created && i + 1 == count)
            *created = made;
    }
    return current;
}

// Must join the components just as openDirectory builds walked, or the lookup misses.
bool OutputTree::made(const std::vector<std::string> &components) const {
    std::string joined;
    for (const std::string &c : components)
        joined += (joined.empty() ? "" : "/") + c;
    return made_.count(joined) != 0;
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::create(int directoryFd, std::string *error) {
    static unsigned counter = 0;
    directory_ = directoryFd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = ".vesk7z-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part";
        // O_EXCL refuses a name that exists, such as a leftover of an earlier process with the
        // same pid; the next number is then tried, up to 100 times.
        fd_ = ::openat(directoryFd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            setPendingTemporary(directoryFd, name_.c_str());
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    *error = std::string("cannot create a file: ") + std::strerror(errno);
    // The last name tried is not this object's file, so it is forgotten before discard could
    // unlink it.
    name_.clear();
    return false;
}

// Needs the open descriptor, so it belongs after the last write, which would move the time again,
// and before commit.
void PendingFile::setTime(uint64_t filetime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = filetimeToTimespec(filetime);
    ::futimens(fd_, times);
}

bool PendingFile::commit(const std::string &leaf, bool overwrite, std::string *error, bool *existed) {
    *existed = false;
    // Closing comes before the rename because some file systems report a failed write only now.
    // fd_ is reset on both paths so that discard does not close the number a second time.
    if (::close(fd_) != 0) {
        fd_ = -1;
        *error = std::string("cannot write the file: ") + std::strerror(errno);
        discard();
        return false;
    }
    fd_ = -1;
    int r;
    if (overwrite) {
        r = ::renameat(directory_, name_.c_str(), directory_, leaf.c_str());
    } else {
        r = ::renameat2(directory_, name_.c_str(), directory_, leaf.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
            r = ::linkat(directory_, name_.c_str(), directory_, leaf.c_str(), 0);
            if (r == 0)
                ::unlinkat(directory_, name_.c_str(), 0);
        }
    }
    if (r != 0) {
        // Saved before discard makes system calls of its own. EEXIST is told apart through
        // *existed, so the caller can treat it differently from a failure.
        int saved = errno;
        if (saved == EEXIST)
            *existed = true;
        *error = saved == EEXIST ? "exists" : saved == EISDIR ? "a directory of that name exists"
                                                              : std::string("cannot rename into place: ") +
                                                                    std::strerror(saved);
        discard();
        return false;
    }
    // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
    // remove.
    name_.clear();
    setPendingTemporary(-1, "");
    return true;
}

// May be called repeatedly: a closed descriptor and an empty name are each passed over.
void PendingFile::discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!name_.empty())
        ::unlinkat(directory_, name_.c_str(), 0);
    name_.clear();
    setPendingTemporary(-1, "");
}

}  // namespace vesk7z
