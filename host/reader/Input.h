/*
 * Input.h -- where an archive's bytes come from, and the reader to decode them.
 *
 * Input opens the bytes once and can hand out further streams on the same
 * bytes for other handles (extraction threads, stream readers): a path
 * (a split archive's volumes read as one), a descriptor read in place, or
 * anything that cannot seek (standard input, a pipe, a caller's stream
 * without seek) copied first into an unnamed temporary file.  A caller's
 * stream that can seek is read in place and gives no second stream.
 *
 * findPlugin and loadPlugin locate and load libveskrd.so; a plug-in stays
 * loaded, shared by every archive, until the process ends.
 *
 * Threads: an Input is used by one thread at a time, except another(),
 * whose streams are independent (reads through pread).  loadPlugin may be
 * called from any thread.
 */
#ifndef VESKREADER_INPUT_H
#define VESKREADER_INPUT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Plugin.h"
#include "Streams.h"

namespace veskreader {

class Input {
public:
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    /* Opens path: "-" is standard input (copied to a temporary file; the
     * caller refuses a terminal first if it wants to), a name ending in a
     * volume number opens the split archive from its first volume, a FIFO,
     * socket or device is refused. Returns a vskr_error code with *message
     * ("cannot open NAME: why") on failure. */
    static int fromPath(const std::string &path, std::unique_ptr<Input> *out, std::string *message);
    /* Reads descriptor fd (duplicated): a regular file in place from its
     * start, anything else copied to a temporary file first; a terminal is
     * refused. name is for messages. */
    static int fromDescriptor(int fd, const std::string &name, std::unique_ptr<Input> *out, std::string *message);
    /* A stream of the caller's: read in place when it can seek (then
     * another() gives nothing), else copied to a temporary file through
     * read (which returns the bytes read, 0 at the end, -1 on failure). */
    using ReadFn = std::function<int64_t(void *buffer, size_t size)>;
    static int fromStream(std::unique_ptr<veskhost::Stream> seekable, uint64_t size, std::unique_ptr<Input> *out);
    static int fromReader(const ReadFn &read, const std::string &name, std::unique_ptr<Input> *out,
                          std::string *message);

    veskhost::Stream &stream() { return *stream_; }
    /* Another stream on the same bytes, or nullptr (*why) when there can be none. */
    std::unique_ptr<veskhost::Stream> another(std::string *why) const;
    bool reopenable() const { return kind_ != Kind::Caller; }

    uint64_t size() const { return size_; }
    /* The path as given ("-" for standard input, "" without a path). */
    const std::string &path() const { return path_; }
    const std::vector<std::string> &volumes() const { return volumes_; }
    size_t volumeCount() const { return volumes_.empty() ? 1 : volumes_.size(); }
    /* Descriptors one stream holds open (one per volume). */
    size_t filesPerStream() const { return volumeCount(); }

private:
    enum class Kind { File, Volumes, Descriptor, Caller };
    Input() = default;
    Kind kind_ = Kind::File;
    std::string path_;
    std::vector<std::string> volumes_;
    int fd_ = -1;  // the descriptor read in place, or the temporary copy
    uint64_t size_ = 0;
    std::unique_ptr<veskhost::Stream> stream_;
};

/* The plug-in to load: override when not empty, else $VESKRD_PLUGIN, else
 * libveskrd.so beside the executable, else the installed one relative to
 * this library (LIBDIR/veskrd/libveskrd.so) or to the executable
 * (../LIBDIR/veskrd/libveskrd.so). The first that exists; the one beside
 * the executable when none does. */
std::string findPlugin(const std::string &override);
/* The plug-in at path, loaded once and kept; nullptr with *message. */
const veskhost::Plugin *loadPlugin(const std::string &path, std::string *message);

/* The memory budget when none is given: a quarter of the physical memory,
 * at least 64 MiB, at most 2 GiB in a 32-bit process. */
uint64_t defaultMemoryLimit();

/* Human-readable byte count, e.g. "1.5 MiB". */
std::string humanBytes(uint64_t bytes);

}  // namespace veskreader

#endif
