// ToolRunner.cpp -- process and file helpers of the tool tests.
#define _FILE_OFFSET_BITS 64
// glibc accepts _TIME_BITS 64 only together with _FILE_OFFSET_BITS 64, and both must stand before
// the first system header, because that header fixes the width of off_t and time_t.
#define _TIME_BITS 64
#include "ToolRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

namespace vesktool {
namespace {

// The returned pointers point into storage, so the caller keeps storage alive and unchanged until
// execv. All strings are added before the first pointer is taken; a later push_back could move
// them and leave the pointers dangling.
std::vector<char *> Argv(const std::vector<std::string> &args, std::vector<std::string> &storage) {
    storage.clear();
    storage.push_back(VESK7Z_PATH);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    // execv finds the end of the argument list by this null.
    argv.push_back(nullptr);
    return argv;
}

// A process ended by a signal gives -1, which cannot be mistaken for an exit status, since those
// run from 0 to 255.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// The all-ones umask stands for "leave the umask as it is".
RunResult runTool(const std::vector<std::string> &args, const std::string &stdinText) {
    return runToolWith(args, {}, static_cast<mode_t>(-1), stdinText);
}

RunResult runToolWith(const std::vector<std::string> &args, const std::vector<std::string> &environment,
                      mode_t umaskValue, const std::string &stdinText) {
    std::vector<std::string> storage;
    std::vector<char *> argv = Argv(args, storage);
    int outPipe[2], errPipe[2], inPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0 || ::pipe(inPipe) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        // This runs after the fork, so the test process keeps its own environment and umask.
        // putenv stores the pointer itself, and the strings live in the child's memory until execv
        // replaces it.
        for (const std::string &setting : environment)
            ::putenv(const_cast<char *>(setting.c_str()));
        if (umaskValue != static_cast<mode_t>(-1))
            ::umask(umaskValue);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (stdinText.empty()) {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
        } else {
            ::dup2(inPipe[0], 0);
        }
        // The child now has its copies on 0, 1 and 2. If it kept inPipe[1] open, it would hold a
        // writer to its own stdin and never see the end of that input.
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]})
            ::close(fd);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);
    // The tool reads its stdin only for --password-file -, which is short.
    if (!stdinText.empty()) {
        ::signal(SIGPIPE, SIG_IGN);
        // The whole text is written before any output is read, so it has to fit in the pipe. With
        // SIGPIPE ignored, a tool that exits without reading makes this write fail instead of
        // ending the test process.
        ssize_t ignored = ::write(inPipe[1], stdinText.data(), stdinText.size());
        (void)ignored;
    }
    ::close(inPipe[1]);
    RunResult result;
    // Both pipes are watched together. Reading stdout to its end first could hang, with the tool
    // blocked on a full stderr pipe.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone may report POLLHUP without POLLIN; read then returns 0
            // and the stream is closed below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream drops out while the
                // other one goes on.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
        }
    }
    // The wait comes after both streams have ended, so the tool cannot be stuck on a full pipe
    // here.
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = ExitCode(status);
    return result;
}

// The loop ends in one of three ways: the terminal reports its end, waitpid sees that the process
// has exited, or 30 seconds pass and the process is killed.
RunResult runToolOnTerminal(const std::vector<std::string> &args, const std::vector<std::string> &typed) {
    std::vector<std::string> storage;
    std::vector<char *> argv = Argv(args, storage);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    RunResult result;
    if (pid < 0)
        return result;
    size_t sent = 0, promptsSeen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd fd = {master, POLLIN, 0};
        // The 100 ms limit lets the loop reach the exit check and the deadline even when the
        // terminal stays silent.
        if (::poll(&fd, 1, 100) > 0) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                // EIO: the terminal's other side is closed, the process has ended.
                int status;
                ::waitpid(pid, &status, 0);
                result.exitCode = ExitCode(status);
                ::close(master);
                return result;
            }
            result.out.append(buffer, static_cast<size_t>(n));
        }
        // The prompts are counted again over the whole output each round, so one that arrives as
        // "Pass" and then "word" is still found.
        size_t prompts = 0;
        for (size_t at = 0; (at = result.out.find("Password", at)) != std::string::npos; ++at)
            ++prompts;
        // A line goes out only when the count has grown, so later rounds over the same prompt send
        // nothing more.
        if (prompts > promptsSeen && sent < typed.size()) {
            promptsSeen = prompts;
            std::string line = typed[sent++] + "\n";
            ssize_t ignored = ::write(master, line.data(), line.size());
            (void)ignored;
        }
        int status;
        // WNOHANG returns 0 while the process still runs, so this check never blocks.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Drain what is left.
            while (::poll(&fd, 1, 50) > 0) {
                ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                result.out.append(buffer, static_cast<size_t>(n));
            }
            result.exitCode = ExitCode(status);
            ::close(master);
            return result;
        }
    }
    ::kill(pid, SIGKILL);
    // The status of a killed process is not stored, so exitCode keeps its initial -1.
    int status;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return result;
}

std::string writeArchive(const vesktest::TempDir &dir, const std::string &name, const vesktest::Bytes &bytes) {
    std::string path = dir / name;
    vesktest::writeFile(path, bytes);
    return path;
}

// lstat does not follow links, so a link to a directory is listed as a plain entry and never
// entered; a link to a parent cannot cause endless recursion.
static void Walk(const std::string &root, const std::string &relative, std::vector<std::string> *out) {
    std::string path = relative.empty() ? root : root + "/" + relative;
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (::lstat((root + "/" + child).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out->push_back(child + "/");
            Walk(root, child, out);
        } else {
            out->push_back(child);
        }
    }
    ::closedir(d);
}

// readdir gives no fixed order, so the sort is what makes two listings comparable. A root that
// cannot be opened gives an empty list.
std::vector<std::string> listTree(const std::string &root) {
    std::vector<std::string> out;
    Walk(root, "", &out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string fileText(const std::string &path) {
    vesktest::Bytes bytes = vesktest::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

uint64_t fileTimeOf(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    // FILETIME counts 100 ns units from 1601, which is 11644473600 seconds before the Unix epoch.
    // A time of 1000000000 s becomes 12644473600 * 10000000 = 126444736000000000.
    return static_cast<uint64_t>((static_cast<int64_t>(st.st_mtim.tv_sec) + 11644473600LL) * 10000000LL +
                                 st.st_mtim.tv_nsec / 100);
}

const nlohmann::json &manifestArchive(const std::string &file) {
    // The manifest is parsed once and kept for the whole process, so the returned references stay
    // valid.
    static const nlohmann::json manifest =
        nlohmann::json::parse(fileText(vesktest::corpusPath("manifest.json")));
    for (const nlohmann::json &a : manifest)
        if (a["file"] == file)
            return a;
    // ADD_FAILURE does not stop the test, so the caller still needs an object to refer to; it gets
    // a JSON null.
    static const nlohmann::json none;
    ADD_FAILURE() << file << " is not in the corpus manifest";
    return none;
}

vesktest::Bytes copyArchive(const std::vector<vesktest::File> &files) {
    vesktest::ArchiveBuilder builder;
    for (const vesktest::File &f : files)
        builder.Add(f);
    return builder.Build();
}

bool readerReportsDetails() {
    // The probe runs once per process: it opens a one-file archive in memory with details switched
    // on and looks at hasDetails. A failure to open it or to read the entry also counts as "no
    // details".
    static const bool reported = [] {
        veskhost::Host host;
        veskhost::MemoryInputStream input(copyArchive({vesktest::File::Regular("probe.txt", "probe")}));
        veskhost::Archive archive(vesktest::plugin(), host.context());
        archive.setEntryDetails(true);
        veskhost::EntryDetails entry;
        return archive.open(input.hostStream(), {}) == StatusOk && archive.entry(0, &entry) == StatusOk &&
               entry.hasDetails;
    }();
    return reported;
}

// A link whose target is missing still counts as existing, because lstat looks at the link itself.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vesktool
