// Input.cpp -- opening archive inputs (files, volumes, descriptors, pipes,
// caller streams) and finding the plug-in.
#include "Input.h"

#include "Names.h"
#include "veskrd/reader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#ifndef VESKREADER_INSTALLED_PLUGIN
// Appended to the executable's directory, which already ends in a slash, so the value has to be a
// relative path. A build may define its own.
#define VESKREADER_INSTALLED_PLUGIN "../lib/veskrd/libveskrd.so"
#endif

namespace veskreader {
namespace {

// Copies everything read gives to an unnamed temporary file (where TMPDIR
// says): the descriptor, or -1 with *message. what names the input.
int Spool(const Input::ReadFn &read, const std::string &what, int *code, std::string *message) {
    // On success the caller owns the descriptor returned. Every failure after this point closes it
    // first, so -1 never leaves a file open.
    int fd = veskhost::makeUnnamedTempFile();
    if (fd < 0) {
        *code = VSKR_ERR_TEMP;
        *message = "cannot read the archive from " + what + ": no temporary file in " +
                   displayName(veskhost::TempStream::directory()) + ": " + std::strerror(errno) +
                   " (TMPDIR names the directory)";
        return -1;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        int64_t n = read(buffer.data(), buffer.size());
        if (n < 0) {
            *code = VSKR_ERR_READ;
            *message = "cannot read the archive from " + what +
                       (errno != 0 ? ": " + std::string(std::strerror(errno)) : "");
            ::close(fd);
            return -1;
        }
        // The descriptor's offset is left at the end of the copy and is not rewound here; the
        // streams made on it read through pread, which takes explicit offsets.
        if (n == 0)
            return fd;
        // write may take only part of the block, so done advances by what was accepted. An
        // interrupted call is repeated from the same place.
        for (int64_t done = 0; done < n;) {
            ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            // A write that takes nothing sets no errno, so it is reported as a full disk. Looping
            // on it instead might never end.
            if (w <= 0) {
                *code = VSKR_ERR_TEMP;
                *message = "cannot read the archive from " + what + ": the temporary file in " +
                           displayName(veskhost::TempStream::directory()) + " cannot take it: " +
                           std::strerror(w < 0 ? errno : ENOSPC) + " (TMPDIR names another directory)";
                ::close(fd);
                return -1;
            }
            done += w;
        }
    }
}

// The lambda holds only the number of fd: it neither duplicates nor closes it, so the descriptor
// must stay open while the reader is in use.
Input::ReadFn DescriptorReader(int fd) {
    return [fd](void *buffer, size_t size) -> int64_t {
        for (;;) {
            ssize_t n = ::read(fd, buffer, size);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    };
}

// The slash is kept so that a file name can be appended directly: "/usr/bin/tool" gives
// "/usr/bin/", and a bare "tool" gives an empty string.
std::string Directory(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool Exists(const std::string &path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// The stream goes before the descriptor it may have been duplicated from. fd_ is -1 for plain
// files, volumes and callers' streams, which leave nothing to close here.
Input::~Input() {
    stream_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

int Input::fromPath(const std::string &path, std::unique_ptr<Input> *out, std::string *message) {
    std::unique_ptr<Input> input(new Input());
    input->path_ = path;
    std::string why;
    // Tested before any file lookup, so a file really called "-" has to be given as "./-".
    if (path == "-") {
        int code = VSKR_OK;
        int fd = Spool(DescriptorReader(0), "standard input", &code, message);
        if (fd < 0)
            return code;
        input->kind_ = Kind::Descriptor;
        input->fd_ = fd;
        // The stream works on a duplicate, while fd_ stays with the Input so that another() can
        // duplicate it again later.
        auto spooled = std::make_unique<veskhost::FileInputStream>(::dup(fd), "standard input");
        // The size must be read before the move, which leaves spooled null.
        input->size_ = spooled->size();
        input->stream_ = std::move(spooled);
        *out = std::move(input);
        return VSKR_OK;
    }
    // A FIFO or a device would block in open or read without end.
    struct stat st;
    // A failed stat is let through, as is a directory, so that the open further down gives the
    // reason. stat follows symbolic links, so a link to a FIFO is refused too.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        const char *kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
        *message = "cannot open " + displayName(path) + ": it is " + kind + ", not an archive file";
        return VSKR_ERR_OPEN;
    }
    if (veskhost::ConcatInputStream::looksLikeVolume(path)) {
        size_t dot = path.rfind('.');
        unsigned long long number = std::strtoull(path.c_str() + dot + 1, nullptr, 10);
        // Builds the first volume's name with the same number of digits: for "a.003" the dot is at
        // 1 and the size is 5, so two zeros and "1" give "a.001". At least one character must
        // follow the dot, or the count of zeros would wrap around.
        std::string first = path.substr(0, dot + 1) + std::string(path.size() - dot - 2, '0') + "1";
        // A numeric ending alone does not make a split archive: "log.005" with no "log.001" beside
        // it falls through and is opened as a plain file.
        if (number == 1 || ::stat(first.c_str(), &st) == 0) {
            if (!veskhost::ConcatInputStream::findVolumes(path, &input->volumes_, &why)) {
                *message = "cannot open " + displayName(path) + ": " + displayName(why);
                return VSKR_ERR_OPEN;
            }
            auto concat = std::make_unique<veskhost::ConcatInputStream>(input->volumes_);
            if (!concat->openFiles(&why)) {
                *message = "cannot open " + displayName(why);
                return VSKR_ERR_OPEN;
            }
            input->kind_ = Kind::Volumes;
            input->size_ = concat->size();
            input->stream_ = std::move(concat);
            *out = std::move(input);
            return VSKR_OK;
        }
    }
    auto file = std::make_unique<veskhost::FileInputStream>(path);
    if (!file->openFile(&why)) {
        *message = "cannot open " + displayName(why);
        return VSKR_ERR_OPEN;
    }
    input->kind_ = Kind::File;
    input->size_ = file->size();
    input->stream_ = std::move(file);
    *out = std::move(input);
    return VSKR_OK;
}

int Input::fromDescriptor(int fd, const std::string &name, std::unique_ptr<Input> *out, std::string *message) {
    struct stat st;
    // fstat is skipped for a negative fd, so errno would be stale; the message uses EBADF in that
    // case.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *message = "cannot read the archive from " + name + ": " + std::strerror(fd < 0 ? EBADF : errno);
        return VSKR_ERR_OPEN;
    }
    if (S_ISDIR(st.st_mode)) {
        *message = "cannot read the archive from " + name + ": it is a directory";
        return VSKR_ERR_OPEN;
    }
    if (::isatty(fd)) {
        *message = "cannot read the archive from " + name + ": it is a terminal";
        return VSKR_ERR_OPEN;
    }
    std::unique_ptr<Input> input(new Input());
    input->kind_ = Kind::Descriptor;
    if (S_ISREG(st.st_mode)) {
        // The duplicate leaves the caller's descriptor open and the caller's to close. It is also
        // closed on exec, so child programs do not inherit it.
        input->fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } else {
        int code = VSKR_OK;
        input->fd_ = Spool(DescriptorReader(fd), name, &code, message);
        if (input->fd_ < 0)
            return code;
    }
    // Only a failed fcntl gets here, since a failed Spool has already returned with its own code
    // and message.
    if (input->fd_ < 0) {
        *message = "cannot read the archive from " + name + ": " + std::strerror(errno);
        return VSKR_ERR_OPEN;
    }
    auto stream = std::make_unique<veskhost::FileInputStream>(::dup(input->fd_), name);
    input->size_ = stream->size();
    input->stream_ = std::move(stream);
    *out = std::move(input);
    return VSKR_OK;
}

int Input::fromStream(std::unique_ptr<veskhost::Stream> seekable, uint64_t size, std::unique_ptr<Input> *out) {
    std::unique_ptr<Input> input(new Input());
    // This kind makes reopenable() false and another() fail, because there is neither a path nor a
    // descriptor to open again.
    input->kind_ = Kind::Caller;
    input->size_ = size;
    input->stream_ = std::move(seekable);
    *out = std::move(input);
    return VSKR_OK;
}

int Input::fromReader(const ReadFn &read, const std::string &name, std::unique_ptr<Input> *out,
                      std::string *message) {
    std::unique_ptr<Input> input(new Input());
    // Once copied, the bytes sit in an ordinary descriptor, so this input can give further
    // streams, unlike one from fromStream.
    input->kind_ = Kind::Descriptor;
    int code = VSKR_OK;
    input->fd_ = Spool(read, name, &code, message);
    if (input->fd_ < 0)
        return code;
    auto stream = std::make_unique<veskhost::FileInputStream>(::dup(input->fd_), name);
    input->size_ = stream->size();
    input->stream_ = std::move(stream);
    *out = std::move(input);
    return VSKR_OK;
}

std::unique_ptr<veskhost::Stream> Input::another(std::string *why) const {
    switch (kind_) {
    case Kind::Descriptor: {
        int fd = ::dup(fd_);
        if (fd < 0) {
            *why = std::strerror(errno);
            return nullptr;
        }
        return std::make_unique<veskhost::FileInputStream>(fd, path_.empty() ? "the archive" : path_);
    }
    case Kind::Volumes: {
        auto concat = std::make_unique<veskhost::ConcatInputStream>(volumes_);
        if (!concat->openFiles(why))
            return nullptr;
        return concat;
    }
    // The file is opened again by name, so path_ must still lead to the same file; a relative path
    // also depends on the working directory staying unchanged.
    case Kind::File: {
        auto file = std::make_unique<veskhost::FileInputStream>(path_);
        if (!file->openFile(why))
            return nullptr;
        return file;
    }
    case Kind::Caller: break;
    }
    *why = "the caller's stream cannot be read twice at once";
    return nullptr;
}

std::string findPlugin(const std::string &override) {
    if (!override.empty())
        return override;
    // A variable that is set but empty counts as unset. Like override, a value from here is
    // returned without checking that the file exists, so a wrong path shows up when loading.
    if (const char *env = std::getenv("VESKRD_PLUGIN"); env != nullptr && *env != '\0')
        return env;
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating NUL, so the string is built from the returned length. On
    // failure exeDir stays empty and the steps based on it are skipped.
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    std::string exeDir = n > 0 ? Directory(std::string(buffer, static_cast<size_t>(n))) : std::string();
    std::string beside = exeDir.empty() ? std::string() : exeDir + "libveskrd.so";
    if (Exists(beside))
        return beside;
    // This library's own file: LIBDIR/libveskrd-reader.so beside
    // LIBDIR/veskrd/libveskrd.so when installed, beside libveskrd.so in a
    // build tree. (Linked statically into a program, that is the program.)
    Dl_info info;
    // dladdr finds the loaded object that contains this function's own address, and returns zero
    // on failure.
    if (::dladdr(reinterpret_cast<void *>(&findPlugin), &info) != 0 && info.dli_fname != nullptr) {
        std::string libDir = Directory(info.dli_fname);
        if (!libDir.empty()) {
            for (const char *tail : {"veskrd/libveskrd.so", "libveskrd.so"})
                if (Exists(libDir + tail))
                    return libDir + tail;
        }
    }
    std::string installed = exeDir.empty() ? std::string() : exeDir + VESKREADER_INSTALLED_PLUGIN;
    if (Exists(installed))
        return installed;
    // Nothing was found, but this path still gives the loader something to name in its error. It
    // is empty when the executable's path could not be read, which loadPlugin reports separately.
    return beside;
}

const veskhost::Plugin *loadPlugin(const std::string &path, std::string *message) {
    static std::mutex mutex;
    // The map is keyed by the path's exact text, so two spellings of one file get separate
    // entries.
    static std::map<std::string, std::unique_ptr<veskhost::Plugin>> *loaded =
        new std::map<std::string, std::unique_ptr<veskhost::Plugin>>();  // kept to the end, never unloaded
    // Held during the load as well, so two threads asking for the same path cannot both load it.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = loaded->find(path);
    if (found != loaded->end())
        return found->second.get();
    auto plugin = std::make_unique<veskhost::Plugin>();
    if (path.empty()) {
        *message = "cannot find libveskrd.so (the path of the running program cannot be read)";
        return nullptr;
    }
    // A failed plug-in is not stored, so a later call with the same path tries again.
    if (!plugin->load(path)) {
        *message = plugin->error();
        return nullptr;
    }
    // Taken before the move empties plugin. The object itself stays where it is on the heap, so
    // the pointer remains valid as the map grows.
    const veskhost::Plugin *kept = plugin.get();
    (*loaded)[path] = std::move(plugin);
    return kept;
}

uint64_t defaultMemoryLimit() {
    long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // Both factors are widened before multiplying, as long may have 32 bits. If the system gives
    // no figures, 1 GiB is assumed, which leads to a limit of 256 MiB.
    uint64_t physical = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                                  : uint64_t{1} << 30;
    // With 8 GiB of memory the limit is 2 GiB; with 128 MiB a quarter would be 32 MiB, so it is
    // raised to 64 MiB.
    uint64_t limit = std::max<uint64_t>(physical / 4, uint64_t{64} << 20);
    // A 32-bit process has no more than a few GiB of address space.
    if (sizeof(void *) == 4)
        limit = std::min<uint64_t>(limit, uint64_t{2} << 30);
    return limit;
}

std::string humanBytes(uint64_t bytes) {
    static const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stopping at 5 keeps the index inside units, so larger values remain in PiB.
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    char buffer[32];
    // Fewer decimals as the value grows: 1536 gives "1.50 KiB" and 10240 gives "10.0 KiB".
    // Rounding comes after the unit is chosen, so 1048575 shows as "1024 KiB".
    std::snprintf(buffer, sizeof buffer, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value,
                  units[unit]);
    return buffer;
}

}  // namespace veskreader
