// Main.cpp -- vesk7z: command line, reader loading, opening the archive.
#include "Tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef VESK7Z_VERSION
#define VESK7Z_VERSION "0"
#endif

namespace vesk7z {
namespace {

const char kUsage[] =
    "Usage: vesk7z COMMAND ARCHIVE [OPTIONS] [PATTERN...]\n"
    "\n"
    "Commands:\n"
    "  list, l      list the entries: size, modification time (UTC), name\n"
    "  test, t      decode every entry and check it, writing nothing\n"
    "  extract, x   write the entries under the output directory\n"
    "\n"
    "PATTERNs select entries by name; shell wildcards (*, ?, [...]) match\n"
    "across '/', and a directory's name selects everything under it.\n"
    "\n"
    "Options:\n"
    "  -o, --output DIR        extract into DIR (default: the current directory;\n"
    "                          created when missing)\n"
    "      --overwrite         replace files that already exist\n"
    "      --skip-existing     keep files that already exist and go on\n"
    "  -p, --password PASSWORD a password to try; repeat for more candidates\n"
    "      --password-file FILE  passwords to try, one per line ('-': stdin)\n"
    "      --json              list: print one JSON object\n"
    "      --root              show the entries under one synthetic 'root/' directory\n"
    "      --plugin PATH       use this libveskrd.so instead of the one beside vesk7z\n"
    "  -q, --quiet             print only errors; no progress line\n"
    "  -v, --verbose           list: show indexes and full times; test/extract:\n"
    "                          name each entry\n"
    "  -h, --help              show this help\n"
    "  -V, --version           show the version\n"
    "\n"
    "Without -p, vesk7z asks for a password when the archive needs one and\n"
    "stdin is a terminal. Existing files are never replaced unless --overwrite\n"
    "is given; each file is written under a temporary name and renamed into\n"
    "place only after it has been checked. Split archives: give the first\n"
    "volume (name.7z.001).\n"
    "\n"
    "Exit status: 0 success, 1 some entries failed, 2 the archive could not be\n"
    "opened or the command line is wrong.\n";

[[noreturn]] void UsageError(const std::string &message) {
    error(message + " (see vesk7z --help)");
    std::exit(ExitCannotOpen);
}

bool ReadPasswordFile(const std::string &path, std::vector<std::string> *out, std::string *why) {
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

Command ParseCommand(const std::string &word) {
    if (word == "list" || word == "l")
        return Command::List;
    if (word == "test" || word == "t")
        return Command::Test;
    if (word == "extract" || word == "x")
        return Command::Extract;
    return Command::None;
}

Options ParseArguments(int argc, char **argv) {
    Options o;
    bool outputGiven = false;
    std::vector<std::string> positional;
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (endOfOptions || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        auto value = [&](const std::string &name, std::string inlineValue, bool hasInline) {
            if (hasInline)
                return inlineValue;
            if (i + 1 >= argc)
                UsageError("option " + name + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg.compare(0, 2, "--") == 0) {
            size_t eq = arg.find('=');
            std::string name = arg.substr(0, eq);
            bool hasInline = eq != std::string::npos;
            std::string inlineValue = hasInline ? arg.substr(eq + 1) : "";
            auto noValue = [&] {
                if (hasInline)
                    UsageError("option " + name + " takes no value");
            };
            if (name == "--output") {
                o.outputDir = value(name, inlineValue, hasInline);
                outputGiven = true;
            } else if (name == "--password") {
                o.passwords.push_back(value(name, inlineValue, hasInline));
                o.passwordsGiven = true;
            } else if (name == "--password-file") {
                std::string path = value(name, inlineValue, hasInline), why;
                if (!ReadPasswordFile(path, &o.passwords, &why)) {
                    error("cannot read the password file " + displayName(path) + ": " + why);
                    std::exit(ExitCannotOpen);
                }
                o.passwordsGiven = true;
            } else if (name == "--plugin") {
                o.pluginPath = value(name, inlineValue, hasInline);
            } else if (name == "--overwrite") {
                noValue();
                o.overwrite = true;
            } else if (name == "--skip-existing") {
                noValue();
                o.skipExisting = true;
            } else if (name == "--root") {
                noValue();
                o.root = true;
            } else if (name == "--json") {
                noValue();
                o.json = true;
            } else if (name == "--quiet") {
                noValue();
                o.quiet = true;
            } else if (name == "--verbose") {
                noValue();
                ++o.verbose;
            } else if (name == "--help") {
                std::fputs(kUsage, stdout);
                std::exit(ExitOk);
            } else if (name == "--version") {
                std::printf("vesk7z %s\n", VESK7Z_VERSION);
                std::exit(ExitOk);
            } else {
                UsageError("unknown option " + displayName(name));
            }
            continue;
        }
        // Short options, which may be bundled (-qv); -o and -p take the rest
        // of the word or the next argument.
        for (size_t k = 1; k < arg.size(); ++k) {
            char c = arg[k];
            std::string rest = arg.substr(k + 1);
            if (c == 'o' || c == 'p') {
                std::string v = value(std::string("-") + c, rest, !rest.empty());
                if (c == 'o') {
                    o.outputDir = v;
                    outputGiven = true;
                } else {
                    o.passwords.push_back(v);
                    o.passwordsGiven = true;
                }
                break;
            }
            if (c == 'q')
                o.quiet = true;
            else if (c == 'v')
                ++o.verbose;
            else if (c == 'h') {
                std::fputs(kUsage, stdout);
                std::exit(ExitOk);
            } else if (c == 'V') {
                std::printf("vesk7z %s\n", VESK7Z_VERSION);
                std::exit(ExitOk);
            } else {
                UsageError(std::string("unknown option -") + (c >= 0x20 && c < 0x7F ? std::string(1, c) : "?"));
            }
        }
    }
    if (positional.empty()) {
        std::fputs(kUsage, stderr);
        std::exit(ExitCannotOpen);
    }
    o.command = ParseCommand(positional[0]);
    if (o.command == Command::None)
        UsageError("unknown command " + displayName(positional[0]) + "; use list, test or extract");
    if (positional.size() < 2)
        UsageError("the " + positional[0] + " command needs an archive");
    o.archive = positional[1];
    o.patterns.assign(positional.begin() + 2, positional.end());
    if (o.command != Command::Extract) {
        if (outputGiven)
            UsageError("-o applies only to extract");
        if (o.overwrite || o.skipExisting)
            UsageError("--overwrite and --skip-existing apply only to extract");
    }
    if (o.json && o.command != Command::List)
        UsageError("--json applies only to list");
    if (o.overwrite && o.skipExisting)
        UsageError("--overwrite and --skip-existing exclude each other");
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

Session::~Session() {
    archive_.reset();  // close the handle before the reader goes
    for (std::string &p : passwords_)
        std::fill(p.begin(), p.end(), '\0');
}

bool Session::openInput() {
    const std::string &path = options_.archive;
    std::string why;
    if (veskhost::ConcatInputStream::looksLikeVolume(path)) {
        size_t dot = path.rfind('.');
        unsigned long long number = std::strtoull(path.c_str() + dot + 1, nullptr, 10);
        std::string first = path.substr(0, dot + 1) + std::string(path.size() - dot - 2, '0') + "1";
        struct stat st;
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
    return archive_->open(input_->hostStream(), passwords, options_.root ? RootEntryFlag : 0);
}

void Session::explainOpenFailure(int32_t status) {
    std::string name = displayName(options_.archive);
    std::string tag = " (" + veskhost::statusName(status) + " " + std::to_string(status) + ")";
    if (status == StatusPasswordError && passwords_.empty()) {
        error("cannot open " + name +
              ": its list of entries is encrypted; give the password with -p PASSWORD or --password-file FILE" +
              tag);
    } else if (status == StatusPasswordError) {
        error("cannot open " + name + ": " + veskhost::statusMessage(status) + tag + "; " +
              (typedTries_ > 0 ? Plural(typedTries_, "password", "passwords") + " typed"
                               : Plural(passwords_.size(), "password", "passwords") + " tried"));
    } else {
        error("cannot open " + name + ": " + veskhost::statusMessage(status) + tag);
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

bool Session::canAskPassword() const { return !options_.passwordsGiven && !asked_ && ::isatty(0); }

bool Session::open() {
    std::string pluginPath = options_.pluginPath.empty() ? veskhost::Plugin::besideExecutable() : options_.pluginPath;
    if (!plugin_.load(pluginPath)) {
        error(plugin_.error() + (options_.pluginPath.empty() ? " (use --plugin PATH to name another build)" : ""));
        return false;
    }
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
    entries_.clear();
    for (int32_t i = 0; i < archive_->entryCount(); ++i) {
        veskhost::EntryDetails details;
        int32_t s = archive_->entry(i, &details);
        if (s != StatusOk) {
            error("cannot describe entry " + std::to_string(i) + ": " + veskhost::statusMessage(s) + " (" +
                  veskhost::statusName(s) + " " + std::to_string(s) + ")");
            details.index = -1;  // marks an entry the commands count as failed
        }
        entries_.push_back(std::move(details));
    }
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
    return ExitCannotOpen;
}
