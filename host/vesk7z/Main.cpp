// Main.cpp -- vesk7z: the command line, the archive, the command.
#include "Tool.h"

#include <cstdio>
#include <new>
#include <stdexcept>

int main(int argc, char **argv) {
    using namespace vesk7z;
    // The tool's own allocations (the entry list of a hostile header, long
    // names) may fail too: a message and exit 2, never an abort.
    try {
        const Parsed parsed = ParseArguments(argc, argv);
        if (!parsed.run) {
            std::fputs(parsed.out.c_str(), stdout);
            std::fputs(parsed.usage.c_str(), stderr);
            if (!parsed.error.empty())
                error(parsed.error);
            return parsed.exitStatus;
        }
        const Options &options = parsed.options;
        installSignalHandlers();
        vesk7z::Session session(options);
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
