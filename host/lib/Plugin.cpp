// Plugin.cpp -- dlopen of the reader and the check of its table.
#include "Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

namespace veskhost {

// Loads a reader library with dlopen, has its exported function fill a table of operations, and
// accepts it only when the table passes every check. load works on local variables and stores the
// handle and the table last, so a failed load leaves the object unloaded with the reason in
// error_. The destructor and load both release an earlier library through unload.
Plugin::~Plugin() { unload(); }

void Plugin::unload() {
    if (library_ != nullptr)
        ::dlclose(library_);
    library_ = nullptr;
    // The function pointers lead into the closed library, so they are cleared together with the
    // handle.
    table_ = ReaderInterface{};
}

bool Plugin::load(const std::string &path) {
    unload();
    path_ = path;
    error_.clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error_ = "cannot load the reader library " + path + ": " + std::strerror(errno);
        return false;
    }
    // A path without a slash would make dlopen search the library path.
    std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves all symbols here, so an unresolved one fails the load and not some later
    // call.
    void *library = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = ::dlerror();
        error_ = "cannot load the reader library " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    ::dlerror();
    void *symbol = ::dlsym(library, VESKRD_EXPORT_NAME);
    if (symbol == nullptr) {
        error_ = path + " is not a veskrd reader: it does not export " VESKRD_EXPORT_NAME;
        ::dlclose(library);
        return false;
    }
    auto get = reinterpret_cast<GetContainerReaderInterfaceFn>(symbol);
    ReaderInterface table{};
    table.end = reinterpret_cast<void *>(static_cast<uintptr_t>(1));  // must come back as 0
    // The table lives in this stack frame and is copied to table_ after the checks; its address is
    // dead once load returns.
    ReaderInterface *result = get(&table);
    const char *problem = nullptr;
    if (result != &table)
        problem = "returned a different table";
    else if (!table.openArchive || !table.closeArchive || !table.getArchiveInfo || !table.getEntryInfo ||
             !table.reservedOperation || !table.extractEntry)
        problem = "left an operation empty";
    else if (table.end != nullptr)
        problem = "did not clear the seventh word";
    if (problem != nullptr) {
        error_ = path + ": " VESKRD_EXPORT_NAME " " + problem;
        ::dlclose(library);
        return false;
    }
    library_ = library;
    table_ = table;
    return true;
}

std::string Plugin::besideExecutable() {
    char buffer[PATH_MAX + 1];
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return "";
    std::string exe(buffer, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return "";
    std::string dir = exe.substr(0, slash + 1);
    std::string beside = dir + "libveskrd.so";
    std::string installed = dir + VESKHOST_INSTALLED_PLUGIN;
    // With neither file present the path beside the executable is returned, so a later load error
    // names that one.
    if (::access(beside.c_str(), F_OK) != 0 && ::access(installed.c_str(), F_OK) == 0)
        return installed;
    return beside;
}

}  // namespace veskhost
