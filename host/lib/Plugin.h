/*
 * Plugin.h -- loading libveskrd.so and obtaining its table of operations.
 *
 * Plugin::load dlopens the library (RTLD_NOW | RTLD_LOCAL), looks up
 * veskGetContainerReaderInterfaceEx, calls it on a zeroed seven-word table
 * and checks the result: the same pointer back, six non-null operations, a
 * zero seventh word.  Every failure leaves a sentence in error() that names
 * the path and what was wrong.
 *
 * The library stays loaded until the Plugin is destroyed; handles opened
 * through table() must be closed before that.
 *
 * Threads: load once, then table() may be used from any thread.
 */
#ifndef VESKHOST_PLUGIN_H
#define VESKHOST_PLUGIN_H

#include <string>

#include "veskrd/ReaderInterface.h"

namespace veskhost {

class Plugin {
public:
    Plugin() = default;
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    /* Loads the plug-in at path. Returns false (and sets error()) when the
     * library cannot be loaded, lacks the export, or fills a bad table. A
     * Plugin that is already loaded unloads first. */
    bool load(const std::string &path);
    void unload();

    bool loaded() const { return library_ != nullptr; }
    /* The filled table; only valid after a successful load. */
    const ReaderInterface &table() const { return table_; }
    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

    /* libveskrd.so in the directory of the running executable (found through
     * /proc/self/exe), as in a build tree; failing that, in the plug-in
     * directory of the installation (../lib/veskrd/ from there); "" if the executable's path cannot be read. */
    static std::string besideExecutable();

private:
    void *library_ = nullptr;
    ReaderInterface table_{};
    std::string path_;
    std::string error_;
};

}  // namespace veskhost

#endif
