// Terminal.cpp -- the progress line, the password prompt, messages and signals.
//
// stderr is shared by the progress line and the messages: one mutex orders
// them, and every message first clears the line, which the progress thread
// draws again on its next tick.
#include "Tool.h"

#include "Pending.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace vesk7z {
namespace {

// Also guards g_lineShown outside the signal handler. It is not recursive: code that holds it must
// call ClearLineLocked, as clearProgressLine would lock it a second time and hang.
std::mutex g_stderrMutex;

// Time spent at the password prompt does not count as work: the progress
// line is not drawn meanwhile, and its rate leaves that time out.
std::atomic<bool> g_prompting{false};
// A running sum over all prompts. Each progress line remembers the sum at its start and subtracts
// only what was added since.
std::atomic<int64_t> g_promptNanoseconds{0};
volatile sig_atomic_t g_lineShown = 0;

// The terminal settings to put back if a signal arrives during the prompt.
struct termios g_savedTermios;
volatile sig_atomic_t g_termiosSaved = 0;


// write() may take only part of the text, so the loop goes on with the rest and gives up silently
// on an error. OnSignal calls this, so it must stay free of stdio and locks.
void WriteAll(int fd, const char *text, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void ClearLineLocked() {
    // Only draw() sets the flag, and its thread runs only when stderr is a terminal, so a
    // redirected stderr gets no escape codes.
    if (g_lineShown) {
        WriteAll(2, "\r\033[K", 4);
        g_lineShown = 0;
    }
}

// Takes no mutex, since the interrupted thread may be holding it. The signal is raised again under
// its default action, so the parent process sees a death by that signal and not a normal exit.
void OnSignal(int sig) {
    if (g_termiosSaved) {
        ::tcsetattr(0, TCSANOW, &g_savedTermios);
        WriteAll(2, "\n", 1);
    }
    if (g_lineShown)
        WriteAll(2, "\r\033[K", 4);
    // The temporary files being written, one per extraction thread.
    veskreader::removePendingTemporaries();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Rounds to whole seconds: 59.6 gives "1:00", 3725 gives "1:02:05". Negative times and those above
// 359999 seconds (99:59:59) show as dashes.
std::string Clock(double seconds) {
    if (seconds < 0 || seconds > 359999)
        return "--:--";
    auto s = static_cast<unsigned>(seconds + 0.5);
    char buffer[32];
    if (s >= 3600)
        std::snprintf(buffer, sizeof buffer, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%u:%02u", s / 60, s % 60);
    return buffer;
}

}  // namespace

void error(const std::string &message) {
    std::lock_guard<std::mutex> lock(g_stderrMutex);
    ClearLineLocked();
    // Output still buffered for stdout goes out first, so that on a shared terminal the message
    // appears after the lines printed before it.
    std::fflush(stdout);
    std::fprintf(stderr, "vesk7z: %s\n", message.c_str());
    std::fflush(stderr);
}

void note(const std::string &message) { error(message); }

void clearProgressLine() {
    std::lock_guard<std::mutex> lock(g_stderrMutex);
    ClearLineLocked();
}

void installSignalHandlers() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

bool promptPassword(const std::string &prompt, std::string *password) {
    password->clear();
    if (!::isatty(0))
        return false;
    g_prompting = true;
    auto started = std::chrono::steady_clock::now();
    // The destructor covers every return below. It adds the time before it lowers g_prompting, so
    // a draw that sees the prompt ended also finds its time counted.
    struct Done {
        std::chrono::steady_clock::time_point started;
        ~Done() {
            g_promptNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count();
            g_prompting = false;
        }
    } done{started};
    // Echo goes off before the prompt shows, and type-ahead is kept: what is
    // typed once the prompt is visible is never echoed, nor thrown away.
    struct termios saved;
    if (::tcgetattr(0, &saved) != 0)
        return false;
    g_savedTermios = saved;
    g_termiosSaved = 1;
    struct termios quiet = saved;
    // ECHO off hides the keys; ECHONL still echoes the newline, so the cursor leaves the prompt's
    // line on Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(0, TCSANOW, &quiet);
    {
        std::lock_guard<std::mutex> lock(g_stderrMutex);
        ClearLineLocked();
        WriteAll(2, prompt.data(), prompt.size());
    }
    // Set by the first byte, even a newline: Enter alone returns true with an empty password, end
    // of input before any byte returns false. It also tells whether c was ever filled.
    bool got = false;
    char c;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got = true;
        if (c == '\n')
            break;
        if (c != '\r')
            *password += c;
    }
    ::tcsetattr(0, TCSANOW, &saved);
    g_termiosSaved = 0;
    if (!got || c != '\n')
        WriteAll(2, "\n", 1);  // end of input: the terminal echoed no newline
    return got;
}

// ---- Progress ----

struct Progress::State {
    bool enabled = false;
    const char *verb = "";
    uint64_t totalEntries = 0;
    // Atomic because they are updated while the progress thread reads them without taking the
    // mutex.
    std::atomic<uint64_t> totalBytes{0}, entries{0}, bytes{0};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int64_t promptAtStart = g_promptNanoseconds.load();
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;

    void draw() {
        if (g_prompting)
            return;
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
            static_cast<double>(g_promptNanoseconds.load() - promptAtStart) / 1e9;
        if (elapsed < 0.5)
            return;
        uint64_t total = totalBytes.load();
        // Capped at the total, so the unsigned total - doneBytes below cannot wrap. With 30 of 90
        // MB done in 10 seconds, the rate is 3 MB/s and "0:20" is left.
        uint64_t doneBytes = std::min<uint64_t>(bytes.load(), total);
        uint64_t doneEntries = entries.load();
        double rate = elapsed > 0 ? static_cast<double>(doneBytes) / elapsed : 0;
        std::string left = "--:--";
        if (rate > 0 && doneBytes > 0)
            left = Clock(static_cast<double>(total - doneBytes) / rate);
        std::string line = std::string(verb) + " " + std::to_string(doneEntries) + "/" +
                           std::to_string(totalEntries) + " entries, " + humanBytes(doneBytes) + " of " +
                           humanBytes(total) + ", " + humanBytes(static_cast<uint64_t>(rate)) + "/s, " +
                           left + " left";
        struct winsize ws;
        // One column stays free: a line that wrapped would take two rows, and the clearing
        // sequence erases only the row of the cursor.
        if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col)
            line.resize(ws.ws_col - 1);
        std::lock_guard<std::mutex> lock(g_stderrMutex);
        std::string out = "\r" + line + "\033[K";
        WriteAll(2, out.data(), out.size());
        g_lineShown = 1;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            wake.wait_for(lock, std::chrono::milliseconds(200));
            if (stop)
                break;
            // Released while drawing, so that finish() can set stop without waiting for the
            // terminal.
            lock.unlock();
            draw();
            lock.lock();
        }
    }
};

Progress::Progress(bool enabled, const char *verb, uint64_t totalEntries, uint64_t totalBytes)
    : state_(new State) {
    state_->enabled = enabled && ::isatty(2);
    state_->verb = verb;
    state_->totalEntries = totalEntries;
    state_->totalBytes = totalBytes;
    // The thread gets a bare pointer to the state, so the fields must be set before it starts, and
    // finish() must join it before state_ is freed.
    if (state_->enabled)
        state_->thread = std::thread([s = state_.get()] { s->run(); });
}

Progress::~Progress() { finish(); }

void Progress::entryDone() { state_->entries.fetch_add(1); }
void Progress::addBytes(uint64_t bytes) { state_->bytes.fetch_add(bytes); }
void Progress::addTotal(uint64_t bytes) { state_->totalBytes.fetch_add(bytes); }

void Progress::finish() {
    // True without a thread and after an earlier finish(), so the destructor may call this again.
    if (!state_->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
    // Only after the join, or the thread could draw the line once more.
    clearProgressLine();
}

}  // namespace vesk7z
