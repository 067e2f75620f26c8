// Arguments.cpp -- vesk7z's command line: options, their checks, --help.
#include "Tool.h"

#include "Cpus.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VESK7Z_VERSION
// Used when the build defines no version of its own; --version then prints "vesk7z 0".
#define VESK7Z_VERSION "0"
#endif

namespace vesk7z {
namespace {

// The --help text; host/vesk7z/help.txt is its one source, which the
// manual page's OPTIONS and EXIT STATUS sections are made from too.
const char kUsage[] =
#include "vesk7z-help.inc"
    ;

// A command line that cannot run: the message, and exit status 2.
Parsed Refused(const std::string &message) {
    Parsed p;
    p.exitStatus = ExitCannotOpen;
    p.error = message;
    return p;
}

// For mistakes in the command line itself. A password or name file that cannot be read goes
// through Refused directly, since --help would not explain it.
Parsed UsageError(const std::string &message) { return Refused(message + " (see vesk7z --help)"); }

Parsed Printed(const std::string &text) {
    Parsed p;
    p.out = text;
    return p;
}

// Lines of a file ('-': stdin), without CR before the LF and without empty
// lines. wipe: clear the buffer as it goes (passwords).
bool ReadLines(const std::string &path, std::vector<std::string> *out, bool wipe, std::string *why) {
    // Standard input is borrowed, not opened here, so it is left open at the end. Only a file
    // opened by path is closed.
    FILE *f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    std::string line;
    // An int, not a char, so that a byte 0xFF in the file stays distinct from EOF.
    int c;
    // Ends the current line. One CR at most is dropped, and spaces are kept, since they can be
    // part of a password or a name. The wipe has to come after push_back, which stores its own
    // copy, and before clear(), after which the string has no characters left to overwrite.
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
    // Takes a last line that has no LF. After a final LF the line is empty and nothing is added.
    flush();
    // The error flag has to be read before fclose, which ends the stream's life. Lines read before
    // an error stay in *out; both callers then refuse the command line and drop them.
    bool failed = std::ferror(f) != 0;
    if (f != stdin)
        std::fclose(f);
    if (failed) {
        *why = "read error";
        return false;
    }
    return true;
}

// Words match exactly, in lower case. "e" is Extract with *flat set, so every later check on
// Extract covers it too.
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
    // Fifteen digits stay below 2^50, so strtoull cannot overflow and its errors need no check.
    // Text without a leading digit, such as "-1" or "G", ends here as well.
    if (digits == 0 || digits > 15)
        return 0;
    uint64_t value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    std::string unit = text.substr(digits);
    for (char &c : unit)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "MIB" and "MB" both shrink to "M", so MB means 2^20 bytes here, not 10^6. A lone "B" is left
    // for the next step, which gives it no shift.
    if (unit.size() > 1 && (unit.substr(1) == "IB" || unit.substr(1) == "B"))
        unit.resize(1);
    int shift = unit.empty() || unit == "B" ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30
                                                : unit == "T" ? 40 : -1;
    // The negative shift is tested first, because shifting by it would be undefined. The second
    // test catches overflow: for "16777216T", UINT64_MAX >> 40 is 16777215, so the value is
    // refused, while "512M" passes and gives 536870912.
    if (shift < 0 || value > (UINT64_MAX >> shift))
        return 0;
    return value << shift;
}

// Numbered from 256, above every character code, so a value of 256 or more can only be an option
// without a short letter.
enum LongOnly {
    OptOverwrite = 256, OptSkipExisting, OptPasswordFile, OptJson, OptRoot, OptPlugin, OptStdout, OptExclude,
    OptFilesFrom, OptMemoryLimit
};

// An entry that carries a short letter as its value lands in the same case as that letter. The
// all-null entry is the end mark getopt_long needs.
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

}  // namespace

// Works in stages: options, then command and archive, then the checks between them. The first
// problem found returns at once. Password and name files are read during the option loop, so their
// errors come before any about the command. getopt keeps its position in globals that are not
// reset here, so this is meant to run once per process.
Parsed ParseArguments(int argc, char **argv) {
    Parsed parsed;
    Options &o = parsed.options;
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
    // The leading ':' makes getopt return ':' for a missing value instead of '?', which gives the
    // two mistakes separate messages.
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
        // Help and version return from inside the loop, so later arguments are neither read nor
        // checked.
        case 'h': return Printed(kUsage);
        case 'V': return Printed(std::string("vesk7z ") + VESK7Z_VERSION + "\n");
        case 'y':
        case OptOverwrite: o.overwrite = true; break;
        case OptSkipExisting: o.skipExisting = true; break;
        case OptPasswordFile: {
            std::string why;
            if (std::strcmp(::optarg, "-") == 0)
                stdinTakenBy = "--password-file -";
            if (!ReadLines(::optarg, &o.passwords, true, &why))
                return Refused("cannot read the password file " + displayName(::optarg) + ": " + why);
            // Set even when the file held no lines, so it tells that the option was used, not that
            // there is a candidate.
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
            if (!ReadLines(::optarg, &o.patterns, false, &why))
                return Refused("cannot read the list of names " + displayName(::optarg) + ": " + why);
            break;
        }
        case 'j': {
            char *end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(::optarg, &end, 10);
            // strtoul alone would accept leading spaces and signs and turn "-1" into a huge
            // number, hence the test of the first character. The bound is checked on the unsigned
            // long, before the cast could cut it down.
            if (::optarg[0] < '0' || ::optarg[0] > '9' || *end != '\0' || errno != 0 || n == 0 ||
                n > kMaxThreads)
                return UsageError("-j needs a thread count from 1 to " + std::to_string(kMaxThreads) + ", not " +
                           displayName(::optarg));
            o.threads = static_cast<unsigned>(n);
            break;
        }
        case OptMemoryLimit:
            o.memoryLimit = ParseSize(::optarg);
            // Zero stands for unreadable text and for a written 0 alike; both are refused.
            if (o.memoryLimit == 0)
                return UsageError("--memory-limit needs a size such as 512M or 4G, not " + displayName(::optarg));
            break;
        case ':':
            // A long option may share its value with a letter, so the spelling decides the name
            // shown: a final "--password" and a final "-p" both leave 'p' in optopt.
            return UsageError("option " + (::optopt >= 256 || given.compare(0, 2, "--") == 0
                                        ? LongName(::optopt)
                                        : std::string("-") + static_cast<char>(::optopt)) +
                       " needs a value");
        default:
            if (::optopt >= 256 || (::optopt != 0 && given.compare(0, 2, "--") == 0))
                return UsageError("option " + LongName(::optopt) + " takes no value");
            // Only printable ASCII is echoed; a single byte of a multibyte letter would garble the
            // message, so it shows as "?".
            if (::optopt != 0)
                return UsageError(std::string("unknown option -") +
                           (::optopt >= 0x20 && ::optopt < 0x7F ? std::string(1, static_cast<char>(::optopt)) : "?"));
            // Cut at the '=', so the message does not repeat the value.
            return UsageError("unknown option " + displayName(given.substr(0, given.find('='))));
        }
    }
    std::vector<std::string> positional(args.begin() + ::optind, args.begin() + count);
    if (positional.empty()) {
        parsed.exitStatus = ExitCannotOpen;
        parsed.usage = kUsage;
        return parsed;
    }
    o.command = ParseCommand(positional[0], &o.flat);
    if (o.command == Command::None)
        return UsageError("unknown command " + displayName(positional[0]) + "; use list, test, extract or e");
    if (positional.size() < 2)
        return UsageError("the " + positional[0] + " command needs an archive");
    o.archive = positional[1];
    // Checked only now because the archive's name is known after the loop, when the list has
    // already consumed standard input.
    if (o.archive == "-" && !stdinTakenBy.empty())
        return UsageError("the archive \"-\" is read from standard input, which " + stdinTakenBy + " reads already");
    o.patterns.insert(o.patterns.end(), positional.begin() + 2, positional.end());
    // Options may stand before or after the command, so whether they fit it can be judged only
    // once all are read.
    if (o.command != Command::Extract) {
        if (outputGiven)
            return UsageError("-o applies only to extract");
        if (o.overwrite || o.skipExisting)
            return UsageError("--overwrite and --skip-existing apply only to extract");
        if (o.toStdout)
            return UsageError("--stdout applies only to extract");
    }
    if (o.toStdout && outputGiven)
        return UsageError("-o and --stdout exclude each other");
    if (o.json && o.command != Command::List)
        return UsageError("--json applies only to list");
    if (o.overwrite && o.skipExisting)
        return UsageError("--overwrite and --skip-existing exclude each other");
    // -j refuses 0, so 0 here means that no count was given.
    if (o.threads == 0)
        o.threads = std::min(veskhost::usableCpus(), kMaxThreads);
    // Set on this path alone; every earlier return leaves run as Parsed initialises it.
    parsed.run = true;
    return parsed;
}

}  // namespace vesk7z
