// OutputTree.cpp -- directory walks from cached descriptors, unnamed files
// linked into place, cleanup of what failed.
#include "OutputTree.h"
#include "Names.h"
#include "Pending.h"

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskreader {

// Walks output directories through cached descriptors and writes each entry to a file that gets
// its final name only at commit. OutputTree::open sets the root descriptor and the descriptor
// limit, and directory() then walks or makes the components below it and returns a node. A
// PendingFile works on that node's descriptor from create through applyMode and setTime to commit,
// which closes the file, so both have to run before it. Opening one directory past the limit
// closes the others, and fdOf reopens them when they are needed.
struct timespec filetimeToTimespec(uint64_t filetime) {
    int64_t seconds;
    uint32_t fraction;
    veskhost::filetimeToUnix(filetime, &seconds, &fraction);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction counts steps of 100 nanoseconds, so 5000000 becomes 500000000 ns, half a
    // second.
    ts.tv_nsec = static_cast<long>(fraction) * 100;
    return ts;
}

bool temporaryName(const std::string &name, long *pid) {
    static const char prefix[] = ".vesk7z-", suffix[] = ".part";
    // Both sizeof values include the terminating zero, so at least 8 + 5 + 2 = 15 characters are
    // required. The prefix and suffix therefore cannot overlap, and the length computed for middle
    // cannot wrap.
    if (name.size() < sizeof prefix + sizeof suffix || name.compare(0, sizeof prefix - 1, prefix) != 0 ||
        name.compare(name.size() - (sizeof suffix - 1), sizeof suffix - 1, suffix) != 0)
        return false;
    std::string middle = name.substr(sizeof prefix - 1, name.size() - (sizeof prefix - 1) - (sizeof suffix - 1));
    size_t dash = middle.find('-');
    // Exactly one dash with digits on both sides: "12-3" passes, while "-3", "12-" and "1-2-3" do
    // not.
    if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size() ||
        middle.find_first_not_of("0123456789-") != std::string::npos || middle.find('-', dash + 1) != std::string::npos)
        return false;
    *pid = std::strtol(middle.substr(0, dash).c_str(), nullptr, 10);
    // A pid of 0 is turned down because kill would take it as the caller's own process group.
    return *pid > 0;
}

// ---- OutputTree ----

namespace {

// Leaves openCount_ alone, so it suits only the destructor, after which nobody reads the count.
// Unlike trim it closes the root too.
void CloseAll(OutputTree::Node *node) {
    if (node->fd >= 0)
        ::close(node->fd);
    node->fd = -1;
    for (auto &child : node->children)
        CloseAll(child.second.get());
}

}  // namespace

OutputTree::~OutputTree() { CloseAll(&root_); }

bool OutputTree::open(const std::string &dir, std::string *error) {
    // An empty name means the current directory.
    std::string path = dir.empty() ? "." : dir;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Make the missing directories, like mkdir -p.
        for (size_t i = 1; i <= path.size(); ++i) {
            // For "a/b" this makes "a" at i = 1 and "a/b" at i = 3. Starting at 1 keeps the
            // leading slash of an absolute path from giving an empty prefix.
            if (i == path.size() || path[i] == '/') {
                std::string prefix = path.substr(0, i);
                // EEXIST is no failure here. If the existing name is a plain file, the O_DIRECTORY
                // open below reports it.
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
    // The root stays open until destruction and is not counted in openCount_. reopen depends on
    // it: its climb through the parents ends here at the latest.
    root_.fd = fd;
    // Marking the root as kept gives keep() a place to stop climbing.
    root_.kept = true;
    // Room for one descriptor per directory of ordinary trees: the soft
    // limit goes up to the hard one, and a margin stays for files and the
    // reader's streams.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            struct rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
        // A limit of 1024 leaves 960 for directories; a limit of 128 or less gives 32.
        rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
        openLimit_ = usable > 128 ? static_cast<size_t>(usable - 64) : 32;
    } else {
        openLimit_ = 512;
    }
    return true;
}

// Joins the names from the node upwards, "b" and then "a/b". The root adds nothing, so its own
// path is empty.
std::string OutputTree::pathOf(const Node *node) {
    std::string path;
    for (const Node *n = node; n != nullptr && n->parent != nullptr; n = n->parent)
        path = n->name + (path.empty() ? "" : "/") + path;
    return path;
}

// Closes every cached descriptor except the one of keepOpen and the root's.
void OutputTree::trim(Node *keepOpen) {
    struct Walk {
        // Descends into closed nodes as well, since a child can be open while its parent is
        // closed. Starting from the children of the root keeps the root itself open.
        static void close(Node *n, Node *keepOpen, size_t *count) {
            for (auto &child : n->children) {
                Node *c = child.second.get();
                if (c->fd >= 0 && c != keepOpen) {
                    ::close(c->fd);
                    c->fd = -1;
                    --*count;
                }
                close(c, keepOpen, count);
            }
        }
    };
    Walk::close(&root_, keepOpen, &openCount_);
}

// Opens a node whose descriptor was closed, walking down from its nearest
// open ancestor; the directories in between are opened only on the way and
// closed again, so a deep reopen needs two descriptors, not one per level.
int OutputTree::reopen(Node *node, std::string *error) {
    // Filled from the node upwards and therefore walked backwards below.
    std::vector<Node *> chain;
    Node *open = node;
    for (; open->fd < 0; open = open->parent)
        chain.push_back(open);  // the root is always open
    int current = open->fd;
    // The first descriptor belongs to an ancestor's node and must stay open. Those opened in the
    // loop are ours to close once the next level is open.
    bool owned = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        int next = ::openat(current, (*it)->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved because the close below may overwrite errno.
        int saved = errno;
        if (owned)
            ::close(current);
        if (next < 0) {
            *error = "cannot open directory " + displayName(pathOf(*it)) + ": " + std::strerror(saved);
            return -1;
        }
        current = next;
        owned = true;
    }
    // Only the requested node receives a descriptor; the nodes in between stay closed and
    // uncounted.
    node->fd = current;
    ++openCount_;
    if (openCount_ > openLimit_)
        trim(node);
    return current;
}

// The tree keeps ownership of the descriptor. A later call that opens another directory may trim
// this one, so fetch it again rather than store it.
int OutputTree::fdOf(Node *node, std::string *error) {
    if (node->fd >= 0)
        return node->fd;
    return reopen(node, error);
}

OutputTree::Node *OutputTree::directory(const std::vector<std::string> &components, size_t count, bool create,
                                        std::string *error) {
    Node *current = &root_;
    for (size_t i = 0; i < count; ++i) {
        const std::string &part = components[i];
        auto found = current->children.find(part);
        if (found != current->children.end()) {
            current = found->second.get();
            continue;
        }
        // Only a component without a node needs its parent's descriptor, so a walk over known
        // nodes makes no system call even where they are closed.
        int parentFd = fdOf(current, error);
        if (parentFd < 0)
            return nullptr;
        // Set only if our own mkdirat succeeded. A directory that somebody else made between the
        // two calls gives EEXIST, is used all the same, and is never removed by removeUnkept.
        bool made = false;
        int next = ::openat(parentFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(parentFd, part.c_str(), 0777) == 0)
                made = true;
            else if (errno != EEXIST) {
                // A throwaway node that lets pathOf spell out the full path for the message.
                Node probe;
                probe.parent = current;
                probe.name = part;
                *error = "cannot create directory " + displayName(pathOf(&probe)) + ": " + std::strerror(errno);
                return nullptr;
            }
            // The same flags as before, so a link or file that appeared in the meantime is refused
            // here and explained below.
            next = ::openat(parentFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int saved = errno;
            Node probe;
            probe.parent = current;
            probe.name = part;
            std::string walked = displayName(pathOf(&probe));
            struct stat st;
            // The error number cannot tell the two cases apart, as a link and a plain file can
            // both give ENOTDIR. Looking at the name itself without following it does.
            if (::fstatat(parentFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                *error = "the path passes through the symbolic link " + walked + "; not following it";
            else if (saved == ENOTDIR || saved == EEXIST)
                *error = walked + " exists and is not a directory";
            else
                *error = "cannot open directory " + walked + ": " + std::strerror(saved);
            return nullptr;
        }
        auto node = std::make_unique<Node>();
        node->parent = current;
        node->name = part;
        node->fd = next;
        node->made = made;
        ++openCount_;
        // The node is held by unique_ptr, so this address and the parent pointers of its children
        // stay valid when the map grows.
        Node *raw = node.get();
        current->children.emplace(part, std::move(node));
        current = raw;
        // Trimming may close the parent just used; the next round needs only the new node, which
        // is spared.
        if (openCount_ > openLimit_)
            trim(current);
    }
    // The last component may be a known node whose descriptor was closed, and callers expect an
    // open one.
    if (fdOf(current, error) < 0)
        return nullptr;
    return current;
}

void OutputTree::keep(Node *node) {
    // A node already marked has its ancestors marked, or being marked by
    // the thread that marked it.
    for (; node != nullptr && !node->kept.load(std::memory_order_relaxed); node = node->parent)
        node->kept.store(true, std::memory_order_relaxed);
}

// Children go before their parent, so with a/b made for a failed entry, b is removed first and a
// is then empty. The nodes remain in the map, so this belongs after the last directory() call: a
// later walk would find nodes of removed directories.
void OutputTree::removeBelow(Node *node) {
    for (auto &entry : node->children) {
        Node *child = entry.second.get();
        removeBelow(child);
        if (child->made && !child->kept) {
            if (child->fd >= 0) {
                ::close(child->fd);
                child->fd = -1;
                --openCount_;
            }
            std::string ignored;
            // This may reopen node and trim others, so the descriptor is fetched anew for each
            // child instead of once before the loop.
            int parent = fdOf(node, &ignored);
            if (parent >= 0)
                ::unlinkat(parent, child->name.c_str(), AT_REMOVEDIR);  // fails harmlessly when not empty
        }
    }
}

void OutputTree::removeUnkept() { removeBelow(&root_); }

void OutputTree::sweepStale(Node *node) {
    if (node->swept)
        return;
    // Set before the attempt, so a directory that cannot be read is not tried again for every
    // file.
    node->swept = true;
    std::string ignored;
    int fd = fdOf(node, &ignored);
    // closedir closes the descriptor it was given, so it gets a duplicate and the node's own stays
    // open.
    int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    DIR *dir = ::fdopendir(copy);
    // fdopendir takes over the descriptor only when it succeeds.
    if (dir == nullptr) {
        ::close(copy);
        return;
    }
    // The names are collected first and removed after reading, so the directory does not change
    // under readdir.
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(dir)) {
        long pid;
        // Signal 0 only tests for the process. ESRCH means it is gone; EPERM means it runs under
        // another user, and its file stays.
        if (temporaryName(e->d_name, &pid) && pid != static_cast<long>(::getpid()) &&
            ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string &name : stale) {
        struct stat st;
        // Only regular files are removed; a directory or link that happens to have such a name
        // stays.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(fd, name.c_str(), 0);
    }
}

// ---- PendingFile ----

PendingFile::~PendingFile() { discard(); }

// Gives names such as ".vesk7z-812-1.part", the form temporaryName recognises. The counter is
// shared by all objects and threads, so no two files of one process get the same name.
std::string PendingFile::nextName() {
    static std::atomic<unsigned> counter{0};
    return ".vesk7z-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part";
}

bool PendingFile::create(int directoryFd, mode_t mode, std::string *error) {
    directory_ = directoryFd;
    mode_ = mode;
    // An unnamed file is made with its final permission bits: nobody can
    // open it before it has a name, and the mode then needs no call of its
    // own.
    fd_ = ::openat(directoryFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ >= 0) {
        unnamed_ = true;
        return true;
    }
    // Only these answers point to missing support for unnamed files and lead to the named
    // fallback. Others, such as a full disk or a refused permission, are reported at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        *error = std::string("cannot create a file: ") + std::strerror(errno);
        return false;
    }
    // No O_TMPFILE here: a temporary name, private until applyMode.
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = nextName();
        fd_ = ::openat(directoryFd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // Recorded only after O_EXCL has succeeded, so a signal cannot remove a file of that
            // name made by another process.
            setPendingTemporary(directoryFd, name_.c_str());
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    *error = std::string("cannot create a file: ") + std::strerror(errno);
    // Without this, discard would unlink a name that this object never created.
    name_.clear();
    return false;
}

bool PendingFile::applyMode(std::string *error) {
    if (unnamed_ || ::fchmod(fd_, mode_) == 0)
        return true;
    *error = std::string("cannot set the file's permissions: ") + std::strerror(errno);
    return false;
}

void PendingFile::setTime(uint64_t filetime) {
    // Index 0 is the access time and 1 the modification time. Call this after the last write,
    // which would move the modification time again. A refusal is ignored, so it does not fail the
    // entry.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = filetimeToTimespec(filetime);
    ::futimens(fd_, times);
}

// An unnamed file that must not replace anything is linked as the leaf and is then finished. Other
// files have or get a temporary name, are closed and then renamed. After any return fd_ is -1, and
// after a failure the unfinished file is gone.
bool PendingFile::commit(const std::string &leaf, bool overwrite, std::string *error, bool *existed) {
    *existed = false;
    if (unnamed_) {
        // Give the unnamed file a name: the leaf itself when it must not
        // replace anything (linkat never does), else a temporary name first,
        // renamed over the leaf once the file is complete under it.
        // Linking the descriptor itself needs a privilege; where it is
        // refused once, the /proc name of the descriptor serves from then on.
        static std::atomic<bool> emptyPathRefused{false};
        std::string target = overwrite ? nextName() : leaf;
        int r = -1;
        // Stands in for a refusal, so that the /proc attempt below also runs when the direct one
        // is skipped.
        errno = ENOENT;
        if (!emptyPathRefused.load(std::memory_order_relaxed)) {
            r = ::linkat(fd_, "", directory_, target.c_str(), AT_EMPTY_PATH);
            if (r != 0 && errno == ENOENT)
                emptyPathRefused.store(true, std::memory_order_relaxed);
        }
        // Other errors, EEXIST among them, are final and not worth a second attempt.
        if (r != 0 && errno == ENOENT) {
            std::string self = "/proc/self/fd/" + std::to_string(fd_);
            // The /proc entry is a symbolic link, so it has to be followed to reach the file
            // itself.
            r = ::linkat(AT_FDCWD, self.c_str(), directory_, target.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (r != 0) {
            int saved = errno;
            *existed = saved == EEXIST;
            *error = saved == EEXIST ? "exists"
                                     : std::string("cannot link the file into place: ") + std::strerror(saved);
            discard();
            return false;
        }
        if (overwrite) {
            // The file now has a name in the directory, so discard and the signal record must know
            // it until the rename.
            name_ = target;
            setPendingTemporary(directory_, name_.c_str());
        }
        unnamed_ = false;
        if (!overwrite) {
            // Some file systems report a failed write only at close. The leaf is already visible
            // by then and name_ is empty, so discard could not remove it; it is unlinked here by
            // name.
            if (::close(fd_) != 0) {
                fd_ = -1;
                *error = std::string("cannot write the file: ") + std::strerror(errno);
                ::unlinkat(directory_, leaf.c_str(), 0);
                return false;
            }
            fd_ = -1;
            return true;
        }
    }
    // Closing comes before the rename, so a late write error cannot leave a damaged file in place
    // of the old one.
    if (::close(fd_) != 0) {
        // On Linux the descriptor is released even when close fails. Closing it again could hit a
        // file another thread has just opened.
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
            // The link gave the file a second name, so the temporary one is dropped.
            if (r == 0)
                ::unlinkat(directory_, name_.c_str(), 0);
        }
    }
    if (r != 0) {
        int saved = errno;
        if (saved == EEXIST)
            *existed = true;
        *error = saved == EEXIST ? "exists" : saved == EISDIR ? "a directory of that name exists"
                                                              : std::string("cannot rename into place: ") +
                                                                    std::strerror(saved);
        discard();
        return false;
    }
    // The temporary name no longer exists; forgetting it keeps the destructor from unlinking it.
    name_.clear();
    setPendingTemporary(-1, "");
    return true;
}

// May be called repeatedly, and after a commit it finds nothing to close or unlink. It clears the
// slot of the calling thread, so a file should stay with the thread that created it.
void PendingFile::discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    unnamed_ = false;
    if (!name_.empty())
        ::unlinkat(directory_, name_.c_str(), 0);
    name_.clear();
    setPendingTemporary(-1, "");
}

}  // namespace veskreader
