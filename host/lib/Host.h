/*
 * Host.h -- a HostContext with its services, ready to hand to the plug-in.
 *
 * Host owns a zeroed HostContext whose allocator slots lead to an Allocator,
 * whose createTempStream slot leads to a TempStreamFactory, and whose
 * documentPath, password and lastError are set and read through member
 * functions.  One Host serves any number of archive handles (they share the
 * allocator's counters).
 *
 * OutputBlocks is the OutputAllocator of an EntryInfoRequest: it hands out
 * blocks that the host owns (entry names, child lists) and frees them all
 * when it is cleared or destroyed.
 *
 * Threads: Allocator and TempStreamFactory counters are safe to use from
 * several threads; the HostContext fields themselves (lastError) are written
 * by the plug-in without locks, as the interface has it.
 */
#ifndef VESKHOST_HOST_H
#define VESKHOST_HOST_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Allocator.h"
#include "veskrd/ReaderInterface.h"
#include "Streams.h"

namespace veskhost {

/* The createTempStream service. By default every call returns a fresh
 * TempStream; tests can make it refuse or hand out faulty streams. */
class TempStreamFactory {
public:
    enum class Behaviour {
        Normal,        /* a working temporary stream */
        ReturnNull,    /* createTempStream returns null */
        FailOpen,      /* a stream whose open slot returns 0 */
        FailWrite      /* a stream whose failWriteAt-th write returns 0 */
    };

    /* Sets what the next calls return. failWriteAt counts the writes of each
     * stream made from then on (1 = its first write). */
    void setBehaviour(Behaviour behaviour, uint64_t failWriteAt = 1);

    /* Makes a stream as the behaviour says; called by the createTempStream
     * slot. mode is recorded. */
    HostStream *create(const char *mode);

    uint64_t created() const;    /* streams handed out (null results not counted) */
    uint64_t destroyed() const;  /* of those, how many the plug-in destroyed */
    uint64_t requests() const;   /* calls of createTempStream, null results included */
    /* Modes of all requests, in order. */
    std::vector<std::string> modes() const;
    /* When on, streams made from then on record their calls; see lastStream(). */
    void recordStreams(bool on);
    /* The last stream handed out if it has not been destroyed yet, else null. */
    Stream *lastStream() const;
    /* Called with the byte count of every write the plug-in makes to a
     * temporary stream (from the thread that writes), for progress shown
     * while a folder is unpacked into one. Set before streams are made. */
    void setWriteObserver(std::function<void(uint64_t)> observer);
    /* errno of the latest temporary stream that could not be made or
     * written (ENOSPC when the file system is full), 0 if none failed. */
    int lastFailure() const;

private:
    static void onDestroy(void *self, TempStream *stream);
    static void onEvent(void *self, uint64_t written, int failure);
    std::function<void(uint64_t)> writeObserver_;
    int lastFailure_ = 0;
    mutable std::mutex mutex_;
    Behaviour behaviour_ = Behaviour::Normal;
    uint64_t failWriteAt_ = 1;
    uint64_t created_ = 0, destroyed_ = 0, requests_ = 0;
    bool record_ = false;
    std::vector<std::string> modes_;
    TempStream *last_ = nullptr;
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    /* The record to pass to OpenArchive. */
    HostContext *context() { return context_.get(); }
    Allocator &allocator() { return allocator_; }
    TempStreamFactory &tempStreams() { return tempStreams_; }

    /* Copies path into documentPath, cut to 259 bytes and a terminator. */
    void setDocumentPath(const std::string &path);
    /* Sets the default password (cut to 255 bytes and a terminator); "" clears it. */
    void setPassword(const std::string &password);
    /* Wipes the default password from the record. */
    void clearPassword();
    int32_t lastError() const { return context_->lastError; }
    void setLastError(int32_t value) { context_->lastError = value; }

    /* The Host that owns a context (as seen by the createTempStream slot). */
    static Host *fromContext(HostContext *context);

private:
    static HostStream *createTempStreamSlot(HostContext *context, int32_t zero, const char *mode);
    Allocator allocator_;
    TempStreamFactory tempStreams_;
    std::unique_ptr<HostContext> context_;
};

/* The OutputAllocator of an EntryInfoRequest. */
class OutputBlocks {
public:
    OutputBlocks();
    ~OutputBlocks();
    OutputBlocks(const OutputBlocks &) = delete;
    OutputBlocks &operator=(const OutputBlocks &) = delete;

    /* A request record pointing at this allocator. */
    EntryInfoRequest *request() { return &request_; }
    /* Refuses the k-th allocation from now (1 = the next); 0 removes the plan. */
    void failAllocation(uint64_t k);
    /* Frees every block handed out so far. */
    void clear();
    uint64_t allocations() const { return allocations_; }
    /* The size of each allocation asked for, in order (refused ones included). */
    const std::vector<uint32_t> &sizes() const { return sizes_; }

private:
    static void *allocateSlot(OutputAllocator *allocator, uint32_t byteCount);
    OutputAllocator allocator_;
    EntryInfoRequest request_;
    std::vector<void *> blocks_;
    std::vector<uint32_t> sizes_;
    uint64_t allocations_ = 0;
    uint64_t failAt_ = 0;
};

}  // namespace veskhost

#endif
