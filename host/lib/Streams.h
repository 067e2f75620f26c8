/*
 * Streams.h -- HostStream records for archive inputs, entry sinks and
 * temporary streams.
 *
 * Every stream is a C++ object derived from Stream.  Stream owns the
 * HostStream record the plug-in sees (hostStream()); the record's seven slots
 * lead to the virtual functions doOpen, doRead, ... of the object, found
 * through the record's first host word.  Between the slot and the virtual
 * function sit two things every stream has, so tests need no wrapper for
 * them:
 *
 *   - call recording (record(true)): every slot call is appended to calls()
 *     with its count/offset, origin and result;
 *   - fault injection (faults()): open fails, the n-th read delivers fewer
 *     bytes, the n-th seek fails, the n-th write is refused.  Counts start at 1
 *     and run from construction or resetCounts().
 *
 * ForwardingStream puts the same recording and faults in front of a
 * HostStream that is not one of ours.
 *
 * Positions are 64-bit throughout; files above 4 GiB work on 32-bit builds
 * (the library is compiled with 64-bit off_t).
 *
 * Threads: a stream is used by one thread at a time, like the archive handle
 * that reads it.
 */
#ifndef VESKHOST_STREAMS_H
#define VESKHOST_STREAMS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "veskrd/ReaderInterface.h"

namespace veskhost {

/* The slots of a HostStream, for call records. */
enum class Slot { Open, Read, Write, Seek, Tell, Close, Destroy };

/* Name of a slot ("open", "read", ...). */
const char *slotName(Slot slot);

/* One recorded slot call. */
struct StreamCall {
    Slot slot;
    int64_t amount = 0;   /* read/write: the count asked for; seek: the offset */
    int32_t origin = 0;   /* seek only */
    int64_t result = 0;   /* what the slot returned (tell: the position) */
};

/* Faults a stream injects; all counts start at 1, 0 means never. */
struct FaultPlan {
    bool failOpen = false;            /* open returns 0 */
    uint64_t shortReadAt = 0;         /* the n-th read delivers at most shortReadBytes */
    int32_t shortReadBytes = 0;
    bool shortReadsFromThereOn = false; /* ... and every read after it too */
    uint64_t failSeekAt = 0;          /* the n-th seek returns 0 and does not move */
    bool failSeeksFromThereOn = false;
    uint64_t failWriteAt = 0;         /* the n-th write returns 0 and stores nothing */
    bool failWritesFromThereOn = false;
};

class Stream {
public:
    Stream();
    virtual ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    /* The record to hand to the plug-in. Valid as long as the object lives. */
    HostStream *hostStream() { return &record_; }

    /* The Stream behind a record made by this library. */
    static Stream *fromHostStream(HostStream *record);

    /* Call recording; off by default. */
    void record(bool on) { recording_ = on; }
    const std::vector<StreamCall> &calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    /* Number of recorded calls of one slot. */
    size_t callCount(Slot slot) const;
    /* The counts of the recorded calls of one slot, in order (writes: sizes). */
    std::vector<int64_t> amounts(Slot slot) const;

    /* Fault injection; the plan may be changed between calls. */
    FaultPlan &faults() { return faults_; }
    /* Restarts the per-slot counters that the fault plan counts against. */
    void resetCounts();

    /* Counters of slot calls since construction or resetCounts(). */
    uint64_t opens() const { return opens_; }
    uint64_t reads() const { return reads_; }
    uint64_t writes() const { return writes_; }
    uint64_t seeks() const { return seeks_; }
    uint64_t closes() const { return closes_; }

protected:
    /* What the stream really does. Arguments and results as the HostStream
     * slot of the same name (ReaderInterface.h). */
    virtual int32_t doOpen() { return 1; }
    virtual int32_t doRead(void *, int32_t) { return 0; }
    virtual int32_t doWrite(const void *, int32_t) { return 0; }
    virtual int32_t doSeek(int64_t, int32_t) { return 0; }
    virtual int64_t doTell() { return 0; }
    virtual int32_t doClose() { return 1; }
    /* destroy: by default nothing (streams owned by the host's code). */
    virtual void doDestroy() {}

private:
    static int32_t openSlot(HostStream *s);
    static int32_t readSlot(HostStream *s, void *buffer, int32_t count);
    static int32_t writeSlot(HostStream *s, const void *buffer, int32_t count);
    static int32_t seekSlot(HostStream *s, int64_t offset, int32_t origin);
    static int64_t tellSlot(HostStream *s);
    static int32_t closeSlot(HostStream *s);
    static void destroySlot(HostStream *s);
    void note(Slot slot, int64_t amount, int32_t origin, int64_t result);

    HostStream record_;
    bool recording_ = false;
    std::vector<StreamCall> calls_;
    FaultPlan faults_;
    uint64_t opens_ = 0, reads_ = 0, writes_ = 0, seeks_ = 0, closes_ = 0;
};

/* ---- Archive inputs ----
 *
 * Every input's open slot positions it at its first byte (the reader seeks
 * before it reads as well, but a host should not hand over a stream left
 * anywhere else). */

/* A file read through a descriptor with 64-bit positions. The file is opened
 * by openFile() or, if that was not called, by the open slot. */
class FileInputStream : public Stream {
public:
    explicit FileInputStream(std::string path);
    /* Reads an open descriptor (a regular file, e.g. an unnamed temporary
     * file), which the stream owns and closes; name is for messages. Reads
     * use pread, so several streams may share one file through dup(). */
    FileInputStream(int fd, std::string name);
    ~FileInputStream() override;

    /* Opens the file now. Returns false and sets *error (strerror text, with
     * the path) when it cannot be opened or is not a regular file. */
    bool openFile(std::string *error);
    /* Size in bytes after a successful openFile, else 0. */
    uint64_t size() const { return size_; }
    const std::string &path() const { return path_; }

protected:
    int32_t doOpen() override;
    int32_t doRead(void *buffer, int32_t count) override;
    int32_t doSeek(int64_t offset, int32_t origin) override;
    int64_t doTell() override;

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    int64_t position_ = 0;
};

/* Bytes held in memory (copied at construction, or viewed when constructed
 * from a pointer and the caller keeps them alive). */
class MemoryInputStream : public Stream {
public:
    explicit MemoryInputStream(std::vector<uint8_t> bytes);
    MemoryInputStream(const void *data, size_t size); /* view; not copied */

    size_t size() const { return size_; }
    int64_t position() const { return position_; }

protected:
    int32_t doOpen() override;
    int32_t doRead(void *buffer, int32_t count) override;
    int32_t doSeek(int64_t offset, int32_t origin) override;
    int64_t doTell() override { return position_; }

private:
    std::vector<uint8_t> owned_;
    const uint8_t *data_;
    size_t size_;
    int64_t position_ = 0;
};

/* Several files read one after the other as one input (the volumes of a
 * split archive: name.7z.001, name.7z.002, ...). */
class ConcatInputStream : public Stream {
public:
    explicit ConcatInputStream(std::vector<std::string> paths);
    ~ConcatInputStream() override;

    /* Opens every part. Returns false and sets *error (naming the part) when
     * one cannot be opened. */
    bool openFiles(std::string *error);
    uint64_t size() const { return total_; }
    const std::vector<std::string> &paths() const { return paths_; }

    /* Finds the volumes of a split archive from the path of its first one
     * (ending in .001, any number of digits): the same name with .002, .003,
     * ... while they exist. Returns false with *error when path does not end
     * in a volume number, names a volume other than the first, or when a gap
     * is found (a later volume exists after a missing one). */
    static bool findVolumes(const std::string &firstPath, std::vector<std::string> *paths,
                            std::string *error);
    /* True when path ends in ".<digits>" with at least 3 digits. */
    static bool looksLikeVolume(const std::string &path);

protected:
    int32_t doOpen() override;
    int32_t doRead(void *buffer, int32_t count) override;
    int32_t doSeek(int64_t offset, int32_t origin) override;
    int64_t doTell() override { return position_; }

private:
    struct Part {
        int fd = -1;
        uint64_t start = 0;
        uint64_t size = 0;
    };
    std::vector<std::string> paths_;
    std::vector<Part> parts_;
    uint64_t total_ = 0;
    int64_t position_ = 0;
    bool opened_ = false;
};

/* ---- Entry sinks ---- */

/* Writes to a file: a path opened (created, truncated) by the open slot, or a
 * descriptor given by the caller. */
class FileSink : public Stream {
public:
    explicit FileSink(std::string path);
    /* Writes to fd; closes it at the close slot when ownsFd. */
    FileSink(int fd, bool ownsFd);
    ~FileSink() override;

    /* Hands the writing to a thread of the sink's own: from then on each
     * write is copied into one of `blocks` blocks of blockSize bytes, and
     * the thread writes the full ones to the file in order while the caller
     * goes on producing (a large file then costs its producer no more than
     * the copy: most of a write to a memory file system is the kernel's
     * page allocation). A write the file refuses makes every later one
     * refuse; finish() waits for the thread. False (the sink writes on the
     * caller's thread, as before) when the blocks or the thread cannot be
     * had. Call before the first write. */
    bool writeBehind(size_t blockSize, unsigned blocks);
    /* Waits until every byte taken has reached the file, or failed to;
     * true when all did. The close slot and the destructor do it too. */
    bool finish();

    /* Bytes that reached the file (with writeBehind: once finished). */
    uint64_t bytesWritten() const { return written_; }
    /* errno of the first failed open/write/close, 0 if none (with
     * writeBehind: once finished). */
    int error() const { return error_; }

protected:
    int32_t doOpen() override;
    int32_t doWrite(const void *buffer, int32_t count) override;
    int32_t doClose() override;

private:
    struct Behind;
    bool writeOut(const void *buffer, size_t count);
    std::string path_;
    int fd_ = -1;
    bool ownsFd_ = true;
    uint64_t written_ = 0;
    int error_ = 0;
    std::unique_ptr<Behind> behind_;
};

/* Collects the bytes into a vector. */
class MemorySink : public Stream {
public:
    MemorySink() = default;
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }
    void clear() { bytes_.clear(); }

protected:
    int32_t doWrite(const void *buffer, int32_t count) override;

private:
    std::vector<uint8_t> bytes_;
};

/* Keeps only the CRC-32 and the number of bytes written. */
class CheckingSink : public Stream {
public:
    CheckingSink() = default;
    uint32_t crc() const;
    uint64_t byteCount() const { return count_; }
    void reset();

protected:
    int32_t doWrite(const void *buffer, int32_t count) override;

private:
    uint32_t state_ = 0;
    uint64_t count_ = 0;
};

/* ---- Temporary streams ---- */

/* A temporary stream on an anonymous file in the directory TMPDIR names
 * (/tmp without it): opened with O_TMPFILE where the file system has it,
 * else created under a unique name and unlinked at once, so it never shows
 * under a name and goes when it is closed. Made by the open slot. Writes go
 * to the end of the file ("a+" semantics, for both "a+b" and "a+"); reads
 * and seeks work anywhere. destroy deletes the object. A TempStreamFactory
 * hands out faulty ones through faults(). */
class TempStream : public Stream {
public:
    explicit TempStream(std::string mode);
    ~TempStream() override;
    const std::string &mode() const { return mode_; }
    /* Called from doDestroy just before the object is deleted. */
    void setOnDestroy(void (*callback)(void *argument, TempStream *stream), void *argument);
    /* Called after every write with the bytes taken (failure 0), and when
     * the file cannot be made or written (written 0, failure = errno). */
    void setObserver(void (*callback)(void *argument, uint64_t written, int failure), void *argument);
    /* errno of the first failure to make or write the file, 0 if none. */
    int error() const { return error_; }
    /* The directory temporary files go to: $TMPDIR, or /tmp. */
    static std::string directory();

protected:
    int32_t doOpen() override;
    int32_t doRead(void *buffer, int32_t count) override;
    int32_t doWrite(const void *buffer, int32_t count) override;
    int32_t doSeek(int64_t offset, int32_t origin) override;
    int64_t doTell() override;
    int32_t doClose() override;
    void doDestroy() override;

private:
    void fail(int error);
    std::string mode_;
    int fd_ = -1;
    int64_t position_ = 0;
    uint64_t size_ = 0;
    int error_ = 0;
    void (*onDestroy_)(void *, TempStream *) = nullptr;
    void *onDestroyArgument_ = nullptr;
    void (*observer_)(void *, uint64_t, int) = nullptr;
    void *observerArgument_ = nullptr;
};

/* An anonymous read-write file in TempStream::directory(), as temporary
 * streams use: the descriptor, or -1 with errno set. */
int makeUnnamedTempFile();

/* ---- A foreign stream behind recording and faults ---- */

class ForwardingStream : public Stream {
public:
    explicit ForwardingStream(HostStream *inner) : inner_(inner) {}

protected:
    int32_t doOpen() override;
    int32_t doRead(void *buffer, int32_t count) override;
    int32_t doWrite(const void *buffer, int32_t count) override;
    int32_t doSeek(int64_t offset, int32_t origin) override;
    int64_t doTell() override;
    int32_t doClose() override;
    void doDestroy() override;

private:
    HostStream *inner_;
};

}  // namespace veskhost

#endif
