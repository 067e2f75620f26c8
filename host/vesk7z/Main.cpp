// Main.cpp -- vesk7z: command line, reader loading, opening the archive.
#include "Tool.h"

#include "Cpus.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

#ifndef VESK7Z_VERSION
#define VESK7Z_VERSION "0"
#endif

namespace vesk7z {
namespace {

// Folders up to this size are unpacked whole and kept by the reader; larger
// ones are decoded as their entries are written.
constexpr uint64_t kWholeFolderLimit = 16u << 20;

// The --help text; host/vesk7z/help.txt is its one source, which the
// manual page's OPTIONS and EXIT STATUS sections are made from too.
const char kUsage[] =
#include "vesk7z-help.inc"
    ;

[[noreturn]] void UsageError(const std::string &message) {
    error(message + " (see vesk7z --help)");
    std::exit(ExitCannotOpen);
}

// Lines of a file ('-': stdin), without CR before the LF and without empty
// lines. wipe: clear the buffer as it goes (passwords).
bool ReadLines(const std::string &path, std::vector<std::string> *out, bool wipe, std::string *why) {
    FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    std::string line;
    int c;
    auto flush = [&] {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out->push_back(line);
        if (wipe)
            std::fill(line.begin(), line.end(), '\0');
        line.clear();
    };
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n')
            flush();
        else
            line += static_cast<char>(c);
    }
    flush();
    bool failed = std::ferror(f) != 0;
    if (f != stdin)
        std::fclose(f);
    if (failed) {
        *why = "read error";
        return false;
    }
    return true;
}

Command ParseCommand(const std::string &word, bool *flat) {
    *flat = false;
    if (word == "list" || word == "l")
        return Command::List;
    if (word == "test" || word == "t")
        return Command::Test;
    if (word == "extract" || word == "x")
        return Command::Extract;
    if (word == "e") {
        *flat = true;
        return Command::Extract;
    }
    return Command::None;
}

// "512M", "4G", "1048576": bytes, with an optional binary unit (K, M, G, T,
// also written KiB, MB, ...). 0 when the text is not a size.
uint64_t ParseSize(const std::string &text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 15)
        return 0;
    uint64_t value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    std::string unit = text.substr(digits);
    for (char &c : unit)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (unit.size() > 1 && (unit.substr(1) == "IB" || unit.substr(1) == "B"))
        unit.resize(1);
    int shift = unit.empty() || unit == "B" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30
                                                : unit == "T" ? 40 : -1;
    if (shift < 0 || value > (UINT64_MAX >> shift))
        return 0;
    return value << shift;
}

enum LongOnly {
    OptOverwrite = 256, OptSkipExisting, OptPasswordFile, OptJson, OptRoot, OptPlugin, OptStdout, OptExclude,
    OptFilesFrom, OptMemoryLimit
};

const struct option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"password", required_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"overwrite", no_argument, nullptr, OptOverwrite},
    {"skip-existing", no_argument, nullptr, OptSkipExisting},
    {"password-file", required_argument, nullptr, OptPasswordFile},
    {"json", no_argument, nullptr, OptJson},
    {"root", no_argument, nullptr, OptRoot},
    {"plugin", required_argument, nullptr, OptPlugin},
    {"stdout", no_argument, nullptr, OptStdout},
    {"exclude", required_argument, nullptr, OptExclude},
    {"files-from", required_argument, nullptr, OptFilesFrom},
    {"memory-limit", required_argument, nullptr, OptMemoryLimit},
    {"threads", required_argument, nullptr, 'j'},
    {nullptr, 0, nullptr, 0},
};

// The long name of an option value, for messages.
std::string LongName(int value) {
    for (const struct option &o : kLongOptions)
        if (o.name != nullptr && o.val == value)
            return std::string("--") + o.name;
    return "";
}

Options ParseArguments(int argc, char **argv) {
    Options o;
    bool outputGiven = false;
    std::string stdinTakenBy;  // the option that reads its list from standard input
    // "-so" is the spelling archive users know for standard output; getopt
    // would read it as -s with -o's value "o", so it becomes --stdout first
    // (up to a "--").
    std::vector<char *> args(argv, argv + argc);
    static char stdoutOption[] = "--stdout";
    for (size_t i = 1; i < args.size(); ++i) {
        if (std::strcmp(args[i], "--") == 0)
            break;
        if (std::strcmp(args[i], "-so") == 0)
            args[i] = stdoutOption;
    }
    args.push_back(nullptr);
    int count = argc;
    ::opterr = 0;  // the messages below say it in the tool's words
    int c;
    while ((c = ::getopt_long(count, args.data(), ":o:p:qvhVyj:", kLongOptions, nullptr)) != -1) {
        int at = std::min(::optind, count) - 1;
        std::string given = at > 0 ? args[at] : "";
        switch (c) {
        case 'o':
            o.outputDir = ::optarg;
            outputGiven = true;
            break;
        case 'p':
            o.passwords.push_back(::optarg);
            o.passwordsGiven = true;
            break;
        case 'q': o.quiet = true; break;
        case 'v': ++o.verbose; break;
        case 'h':
            std::fputs(kUsage, stdout);
            std::exit(ExitOk);
        case 'V':
            std::printf("vesk7z %s\n", VESK7Z_VERSION);
            std::exit(ExitOk);
        case 'y':
        case OptOverwrite: o.overwrite = true; break;
        case OptSkipExisting: o.skipExisting = true; break;
        case OptPasswordFile: {
            std::string why;
            if (std::strcmp(::optarg, "-") == 0)
                stdinTakenBy = "--password-file -";
            if (!ReadLines(::optarg, &o.passwords, true, &why)) {
                error("cannot read the password file " + displayName(::optarg) + ": " + why);
                std::exit(ExitCannotOpen);
            }
            o.passwordsGiven = true;
            break;
        }
        case OptJson: o.json = true; break;
        case OptRoot: o.root = true; break;
        case OptPlugin: o.pluginPath = ::optarg; break;
        case OptStdout: o.toStdout = true; break;
        case OptExclude: o.excludes.push_back(::optarg); break;
        case OptFilesFrom: {
            std::string why;
            if (std::strcmp(::optarg, "-") == 0)
                stdinTakenBy = "--files-from -";
            if (!ReadLines(::optarg, &o.patterns, false, &why)) {
                error("cannot read the list of names " + displayName(::optarg) + ": " + why);
                std::exit(ExitCannotOpen);
            }
            break;
        }
        case 'j': {
            char *end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(::optarg, &end, 10);
            if (::optarg[0] < '0' || ::optarg[0] > '9' || *end != '\0' || errno != 0 || n == 0 ||
                n > kMaxThreads)
                UsageError("-j needs a thread count from 1 to " + std::to_string(kMaxThreads) + ", not " +
                           displayName(::optarg));
            o.threads = static_cast<unsigned>(n);
            break;
        }
        case OptMemoryLimit:
            o.memoryLimit = ParseSize(::optarg);
            if (o.memoryLimit == 0)
                UsageError("--memory-limit needs a size such as 512M or 4G, not " + displayName(::optarg));
            break;
        case ':':
            UsageError("option " + (::optopt >= 256 || given.compare(0, 2, "--") == 0
                                        ? LongName(::optopt)
                                        : std::string("-") + static_cast<char>(::optopt)) +
                       " needs a value");
        default:
            if (::optopt >= 256 || (::optopt != 0 && given.compare(0, 2, "--") == 0))
                UsageError("option " + LongName(::optopt) + " takes no value");
            if (::optopt != 0)
                UsageError(std::string("unknown option -") +
                           (::optopt >= 0x20 && ::optopt < 0x7F ? std::string(1, static_cast<char>(::optopt)) : "?"));
            UsageError("unknown option " + displayName(given.substr(0, given.find('='))));
        }
    }
    std::vector<std::string> positional(args.begin() + ::optind, args.begin() + count);
    if (positional.empty()) {
        std::fputs(kUsage, stderr);
        std::exit(ExitCannotOpen);
    }
    o.command = ParseCommand(positional[0], &o.flat);
    if (o.command == Command::None)
        UsageError("unknown command " + displayName(positional[0]) + "; use list, test, extract or e");
    if (positional.size() < 2)
        UsageError("the " + positional[0] + " command needs an archive");
    o.archive = positional[1];
    if (o.archive == "-" && !stdinTakenBy.empty())
        UsageError("the archive \"-\" is read from standard input, which " + stdinTakenBy + " reads already");
    o.patterns.insert(o.patterns.end(), positional.begin() + 2, positional.end());
    if (o.command != Command::Extract) {
        if (outputGiven)
            UsageError("-o applies only to extract");
        if (o.overwrite || o.skipExisting)
            UsageError("--overwrite and --skip-existing apply only to extract");
        if (o.toStdout)
            UsageError("--stdout applies only to extract");
    }
    if (o.toStdout && outputGiven)
        UsageError("-o and --stdout exclude each other");
    if (o.json && o.command != Command::List)
        UsageError("--json applies only to list");
    if (o.overwrite && o.skipExisting)
        UsageError("--overwrite and --skip-existing exclude each other");
    if (o.threads == 0)
        o.threads = std::min(veskhost::usableCpus(), kMaxThreads);
    return o;
}

uint64_t Le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::string Plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// ---- Session ----

namespace {

uint64_t DefaultMemoryLimit() {
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                                  : uint64_t{1} << 30;
    uint64_t limit = std::max<uint64_t>(physical / 4, uint64_t{64} << 20);
    // A 32-bit process has no more than a few GiB of address space.
    if (sizeof(void *) == 4)
        limit = std::min<uint64_t>(limit, uint64_t{2} << 30);
    return limit;
}

bool EndsWithNoCase(const std::string &text, const std::string &tail) {
    if (text.size() < tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

}  // namespace

Session::~Session() {
    host_.tempStreams().setWriteObserver(nullptr);
    archive_.reset();  // close the handle before the reader goes
    if (spoolFd_ >= 0)
        ::close(spoolFd_);
    for (std::string &p : passwords_)
        std::fill(p.begin(), p.end(), '\0');
}

// Copies standard input to an unnamed temporary file (where TMPDIR says),
// since the reader seeks all over the archive: the descriptor, or -1 after
// a message.
int SpoolStandardInput() {
    int fd = veskhost::makeUnnamedTempFile();
    if (fd < 0) {
        error("cannot read the archive from standard input: no temporary file in " +
              displayName(veskhost::TempStream::directory()) + ": " + std::strerror(errno) +
              " (TMPDIR names the directory)");
        return -1;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error(std::string("cannot read the archive from standard input: ") + std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (n == 0)
            return fd;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error("cannot read the archive from standard input: the temporary file in " +
                      displayName(veskhost::TempStream::directory()) + " cannot take it: " +
                      std::strerror(w < 0 ? errno : ENOSPC) + " (TMPDIR names another directory)");
                ::close(fd);
                return -1;
            }
            done += w;
        }
    }
}

bool Session::openInput() {
    const std::string &path = options_.archive;
    std::string why;
    if (path == "-") {
        if (::isatty(0)) {
            error("cannot read the archive from standard input: it is a terminal; pipe the archive in "
                  "(cat archive.7z | vesk7z l -)");
            return false;
        }
        spoolFd_ = SpoolStandardInput();
        if (spoolFd_ < 0)
            return false;
        auto spooled = std::make_unique<veskhost::FileInputStream>(::dup(spoolFd_), "standard input");
        inputSize_ = spooled->size();
        input_ = std::move(spooled);
        return true;
    }
    // A FIFO or a device would block in open or read without end.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        const char *kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
        error("cannot open " + displayName(path) + ": it is " + kind + ", not an archive file");
        return false;
    }
    if (veskhost::ConcatInputStream::looksLikeVolume(path)) {
        size_t dot = path.rfind('.');
        unsigned long long number = std::strtoull(path.c_str() + dot + 1, nullptr, 10);
        std::string first = path.substr(0, dot + 1) + std::string(path.size() - dot - 2, '0') + "1";
        if (number == 1 || ::stat(first.c_str(), &st) == 0) {
            if (!veskhost::ConcatInputStream::findVolumes(path, &volumes_, &why)) {
                error("cannot open " + displayName(path) + ": " + displayName(why));
                return false;
            }
            auto concat = std::make_unique<veskhost::ConcatInputStream>(volumes_);
            if (!concat->openFiles(&why)) {
                error("cannot open " + displayName(why));
                return false;
            }
            inputSize_ = concat->size();
            input_ = std::move(concat);
            return true;
        }
    }
    auto file = std::make_unique<veskhost::FileInputStream>(path);
    if (!file->openFile(&why)) {
        error("cannot open " + displayName(why));
        return false;
    }
    inputSize_ = file->size();
    input_ = std::move(file);
    return true;
}

int32_t Session::openWith(const std::vector<std::string> &passwords) {
    archive_ = std::make_unique<veskhost::Archive>(plugin_, host_.context());
    archive_->setEntryDetails(true);
    // Entries are extracted in order: folders above a few MiB are decoded as
    // their entries are written, in bounded memory and without a temporary
    // file; smaller ones are unpacked whole and kept.
    archive_->setSequential(kWholeFolderLimit);
    archive_->setThreads(options_.threads);
    countDecoded(*archive_);
    return archive_->open(input_->hostStream(), passwords, options_.root ? RootEntryFlag : 0);
}

std::string Session::hostReason(int32_t status) {
    if (status == StatusOutOfMemory && limitReached())
        return "not enough memory within the memory limit of " + humanBytes(memoryLimit_) +
               " (--memory-limit SIZE sets another)";
    int failure = host_.tempStreams().lastFailure();
    if (failure != 0 && status != StatusOk && status != StatusPasswordError && status != StatusUnsupported) {
        std::string dir = displayName(veskhost::TempStream::directory());
        if (failure == ENOSPC || failure == EDQUOT)
            return "the temporary file system is full (" + dir + ": " + std::strerror(failure) +
                   "); set TMPDIR to a place with more room";
        return "a temporary file in " + dir + " could not be made or written: " + std::strerror(failure);
    }
    return "";
}

void Session::explainOpenFailure(int32_t status) {
    std::string name = displayName(options_.archive);
    std::string tag = " (" + veskhost::statusName(status) + " " + std::to_string(status) + ")";
    std::string reason = hostReason(status);
    if (status == StatusPasswordError && passwords_.empty()) {
        error("cannot open " + name +
              ": its list of entries is encrypted; give the password with -p PASSWORD or --password-file FILE" +
              tag);
    } else if (status == StatusPasswordError) {
        error("cannot open " + name + ": " + veskhost::statusMessage(status) + tag + "; " +
              (typedTries_ > 0 ? Plural(typedTries_, "password", "passwords") + " typed"
                               : Plural(passwords_.size(), "password", "passwords") + " tried"));
    } else {
        error("cannot open " + name + ": " + (reason.empty() ? veskhost::statusMessage(status) : reason) + tag);
    }
    // A cut-short archive is worth naming: the signature header gives the
    // size the archive must have.
    uint8_t head[32] = {};
    HostStream *in = input_->hostStream();
    if (in->seek(in, 0, 0) && in->read(in, head, 32) == 32 &&
        std::memcmp(head, "7z\xBC\xAF\x27\x1C", 6) == 0) {
        uint64_t offset = Le64(head + 12), size = Le64(head + 20);
        if (offset <= UINT64_MAX - 32 - size && 32 + offset + size > inputSize_) {
            uint64_t needed = 32 + offset + size;
            if (!volumes_.empty()) {
                std::string next = options_.archive.substr(0, options_.archive.rfind('.') + 1);
                std::string digits = std::to_string(volumes_.size() + 1);
                size_t width = options_.archive.size() - next.size();
                if (digits.size() < width)
                    digits.insert(0, width - digits.size(), '0');
                note("the archive is cut short: it needs " + std::to_string(needed) + " bytes, but " +
                     Plural(volumes_.size(), "volume holds ", "volumes hold ") + std::to_string(inputSize_) +
                     "; volume " + displayName(next + digits) + " is probably missing");
            } else {
                note("the file is cut short: the archive needs " + std::to_string(needed) + " bytes, the file has " +
                     std::to_string(inputSize_) + " (an incomplete download or copy?)");
            }
        }
    }
}

std::unique_ptr<WorkerHandle> Session::openWorker(unsigned decodeThreads) {
    auto worker = std::make_unique<WorkerHandle>();
    worker->host.allocator().shareBudgetWith(&host_.allocator());
    std::string why;
    if (spoolFd_ >= 0) {
        worker->input = std::make_unique<veskhost::FileInputStream>(::dup(spoolFd_), "standard input");
    } else if (!volumes_.empty()) {
        auto concat = std::make_unique<veskhost::ConcatInputStream>(volumes_);
        if (!concat->openFiles(&why))
            return nullptr;
        worker->input = std::move(concat);
    } else {
        auto file = std::make_unique<veskhost::FileInputStream>(options_.archive);
        if (!file->openFile(&why))
            return nullptr;
        worker->input = std::move(file);
    }
    worker->archive = std::make_unique<veskhost::Archive>(plugin_, worker->host.context());
    worker->archive->setEntryDetails(true);
    worker->archive->setSequential(kWholeFolderLimit);
    worker->archive->setThreads(decodeThreads);
    // The header the session has parsed serves the worker too.
    worker->archive->setShareWith(archive_.get());
    countDecoded(*worker->archive);
    if (worker->archive->open(worker->input->hostStream(), passwords_, options_.root ? RootEntryFlag : 0) !=
            StatusOk ||
        worker->archive->entryCount() != archive_->entryCount())
        return nullptr;
    return worker;
}

WorkerHandle::~WorkerHandle() {
    archive.reset();  // the handle goes before its stream and host
    input.reset();
}

bool Session::canAskPassword() const { return !options_.passwordsGiven && !asked_ && ::isatty(0); }

// Entries stored without a name (an archive made from a stream) take the
// archive's file name without .7z, and ~1, ~2, ... when several have none.
void Session::nameUnnamedEntries() {
    size_t unnamed = 0;
    for (const veskhost::EntryDetails &e : entries_)
        if (e.index >= 0 && !e.isRoot && (!e.hasName || e.name.empty()))
            ++unnamed;
    if (unnamed == 0)
        return;
    std::string base = options_.archive.substr(options_.archive.rfind('/') + 1);
    if (!volumes_.empty())
        base.erase(base.rfind('.'));
    if (EndsWithNoCase(base, ".7z"))
        base.erase(base.size() - 3);
    if (base.empty() || base == "." || base == ".." || options_.archive == "-")
        base = "unnamed";
    size_t k = 0;
    for (veskhost::EntryDetails &e : entries_) {
        if (e.index < 0 || e.isRoot || (e.hasName && !e.name.empty()))
            continue;
        std::string name = e.parentIndex == 0 ? "root/" : "";
        name += base;
        if (unnamed > 1) {
            name += '~';
            name += std::to_string(++k);
        }
        e.name = std::move(name);
        e.hasName = true;
    }
}

void Session::countDecoded(veskhost::Archive &archive) {
    archive.setProgress([this](uint64_t newly, uint64_t, uint64_t) {
        if (Progress *progress = progress_.load())
            progress->addBytes(newly);
        return true;
    });
}

Session::Failure Session::folderFailure(const veskhost::EntryDetails &e, int32_t status, uint64_t *others) {
    *others = 0;
    const size_t f = static_cast<size_t>(e.folderIndex);
    if (status != StatusUnsupported || e.folderIndex < 0 || f >= folderFiles_.size())
        return Failure::Alone;
    std::lock_guard<std::mutex> lock(toldMutex_);
    if (!toldFolders_.insert(e.folderIndex).second)
        return Failure::Repeat;
    *others = folderFiles_[f] - 1;
    return Failure::First;
}

uint64_t Session::decodeWork(const std::vector<const veskhost::EntryDetails *> &chosen) const {
    std::unordered_map<int64_t, uint64_t> need;  // per folder: the bytes decoded from its start
    uint64_t loose = 0;
    for (const veskhost::EntryDetails *e : chosen) {
        if (e->index < 0 || e->isDirectory || e->anti())
            continue;
        const size_t f = static_cast<size_t>(e->folderIndex);
        const size_t i = static_cast<size_t>(e->index);
        if (e->folderIndex < 0 || f >= folderBytes_.size() || i >= entryEnds_.size()) {
            loose += e->size;
            continue;
        }
        const uint64_t end = folderBytes_[f] <= kWholeFolderLimit ? folderBytes_[f] : entryEnds_[i];
        uint64_t &n = need[e->folderIndex];
        n = std::max(n, end);
    }
    for (const auto &[folder, bytes] : need)
        loose += bytes;
    return loose;
}

bool Session::open() {
    std::string pluginPath = options_.pluginPath.empty() ? veskhost::Plugin::besideExecutable() : options_.pluginPath;
    if (!plugin_.load(pluginPath)) {
        error(plugin_.error() + (options_.pluginPath.empty() ? " (use --plugin PATH to name another build)" : ""));
        return false;
    }
    memoryLimit_ = options_.memoryLimit != 0 ? options_.memoryLimit : DefaultMemoryLimit();
    host_.allocator().setBudget(memoryLimit_);
    if (!openInput())
        return false;
    passwords_ = options_.passwords;
    int32_t status = openWith(passwords_);
    // The entry list itself is encrypted: ask, up to three times.
    for (int tries = 0; status == StatusPasswordError && !options_.passwordsGiven && tries < 3 && ::isatty(0);
         ++tries) {
        if (tries > 0)
            note("wrong password");
        std::string typed;
        asked_ = true;
        if (!promptPassword("Password for " + displayName(options_.archive) + ": ", &typed) || typed.empty())
            break;
        ++typedTries_;
        passwords_ = {typed};
        std::fill(typed.begin(), typed.end(), '\0');
        status = openWith(passwords_);
    }
    if (status != StatusOk) {
        explainOpenFailure(status);
        return false;
    }
    // The tool's own list of entries counts against the same budget: a small
    // header can declare tens of millions of entries.
    uint64_t count = static_cast<uint64_t>(std::max(archive_->entryCount(), 0));
    uint64_t perEntry = sizeof(veskhost::EntryDetails) + 64;
    uint64_t used = host_.allocator().liveBytes();
    if (count * perEntry > (memoryLimit_ > used ? memoryLimit_ - used : 0)) {
        error("cannot open " + displayName(options_.archive) + ": the archive lists " + std::to_string(count) +
              " entries; describing them takes about " + humanBytes(count * perEntry) +
              ", more than is left of the memory limit of " + humanBytes(memoryLimit_) +
              " (--memory-limit SIZE sets another)");
        return false;
    }
    entries_.clear();
    entries_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < archive_->entryCount(); ++i) {
        veskhost::EntryDetails details;
        int32_t s = archive_->entry(i, &details);
        if (s != StatusOk) {
            std::string reason = hostReason(s);
            error("cannot describe entry " + std::to_string(i) + ": " +
                  (reason.empty() ? veskhost::statusMessage(s) : reason) + " (" + veskhost::statusName(s) + " " +
                  std::to_string(s) + ")");
            details.index = -1;  // marks an entry the commands count as failed
        }
        uint64_t end = 0;
        if (details.folderIndex >= 0) {
            size_t f = static_cast<size_t>(details.folderIndex);
            if (f >= folderBytes_.size() && f <= 2 * entries_.capacity() + 1024) {
                folderBytes_.resize(f + 1, 0);
                folderFiles_.resize(f + 1, 0);
            }
            if (f < folderBytes_.size()) {
                end = folderBytes_[f] += details.size;
                ++folderFiles_[f];
            }
        }
        entryEnds_.push_back(end);
        entries_.push_back(std::move(details));
    }
    nameUnnamedEntries();
    return true;
}

bool Session::askPasswordForEntries(int32_t status) {
    if ((status != StatusPasswordError && status != StatusDataError) || !canAskPassword())
        return false;
    asked_ = true;
    std::string typed;
    std::string prompt = status == StatusPasswordError
                             ? "Password for " + displayName(options_.archive) + ": "
                             : "Damaged data or a missing password. Password for " + displayName(options_.archive) +
                                   " (Enter if it has none): ";
    if (!promptPassword(prompt, &typed) || typed.empty())
        return false;
    passwords_ = {typed};
    std::fill(typed.begin(), typed.end(), '\0');
    int32_t reopened = openWith(passwords_);
    if (reopened != StatusOk) {
        explainOpenFailure(reopened);
        return false;
    }
    return true;
}

}  // namespace vesk7z

int main(int argc, char **argv) {
    using namespace vesk7z;
    // The tool's own allocations (the entry list of a hostile header, long
    // names) may fail too: a message and exit 2, never an abort.
    try {
        Options options = ParseArguments(argc, argv);
        installSignalHandlers();
        Session session(options);
        if (!session.open())
            return ExitCannotOpen;
        switch (options.command) {
        case Command::List: return runList(session);
        case Command::Test: return runTest(session);
        case Command::Extract: return runExtract(session);
        case Command::None: break;
        }
    } catch (const std::bad_alloc &) {
        error("out of memory: vesk7z could not allocate memory for its own work");
    } catch (const std::length_error &) {
        error("out of memory: vesk7z could not allocate memory for its own work");
    }
    return ExitCannotOpen;
}
