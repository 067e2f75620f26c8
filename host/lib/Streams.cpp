// Streams.cpp -- the host's stream records: trampolines, files, memory,
// volumes, sinks and temporary streams.
#include "Streams.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "Crc32.h"

// Turns C-style stream records into calls on C++ objects. Each record carries a pointer to its
// Stream; a static trampoline finds the object through it, counts or logs the call, applies the
// fault plan and then runs the virtual do... function. Input classes keep their own position and
// share ReadFullyAt and SeekTarget, so a seek just changes a number. Sinks take bytes into a file,
// a vector or a CRC, and FileSink can hand its blocks to a writing thread that finish() must join.
// TempStream writes at its end, reads anywhere, and deletes itself when destroyed through its
// record.
static_assert(sizeof(off_t) == 8, "the host needs 64-bit file offsets");

namespace veskhost {

const char *slotName(Slot slot) {
    switch (slot) {
    case Slot::Open: return "open";
    case Slot::Read: return "read";
    case Slot::Write: return "write";
    case Slot::Seek: return "seek";
    case Slot::Tell: return "tell";
    case Slot::Close: return "close";
    case Slot::Destroy: return "destroy";
    }
    // Reached for a value outside the enumeration. With no default label in the switch, a
    // compiler's -Wswitch can point out a Slot added later.
    return "?";
}

// ---- Stream: the record and its trampolines ----

Stream::Stream() {
    // The wipe has to come before the assignments below; fields not set here stay zero.
    std::memset(&record_, 0, sizeof record_);
    // This is the link fromHostStream follows back, so the word must keep its value as long as the
    // record is in use.
    record_.hostWords[0] = this;
    record_.open = &Stream::openSlot;
    record_.read = &Stream::readSlot;
    record_.write = &Stream::writeSlot;
    record_.seek = &Stream::seekSlot;
    record_.tell = &Stream::tellSlot;
    record_.close = &Stream::closeSlot;
    record_.destroy = &Stream::destroySlot;
}

Stream::~Stream() = default;

// Valid for records built by the Stream constructor; on another record hostWords[0] need not point
// to a Stream.
Stream *Stream::fromHostStream(HostStream *record) {
    return static_cast<Stream *>(record->hostWords[0]);
}

// Counts in the call log, so it finds just the calls made while recording was on. The opens_,
// reads_ and similar counters run regardless.
size_t Stream::callCount(Slot slot) const {
    return static_cast<size_t>(
        std::count_if(calls_.begin(), calls_.end(), [slot](const StreamCall &c) { return c.slot == slot; }));
}

std::vector<int64_t> Stream::amounts(Slot slot) const {
    std::vector<int64_t> out;
    for (const StreamCall &c : calls_)
        if (c.slot == slot)
            out.push_back(c.amount);
    return out;
}

// The log is left alone. Because fault plans compare against these counters, their positions count
// from the latest reset: failWriteAt 2 then means the second write after it.
void Stream::resetCounts() { opens_ = reads_ = writes_ = seeks_ = closes_ = 0; }

void Stream::note(Slot slot, int64_t amount, int32_t origin, int64_t result) {
    if (recording_)
        calls_.push_back(StreamCall{slot, amount, origin, result});
}

// Counters are raised before the test, so the first call is number 1 and an at of 0 switches the
// fault off. With at = 3, call 3 is hit; with fromThereOn, calls 4, 5 and later are hit too.
static bool Hits(uint64_t counter, uint64_t at, bool fromThereOn) {
    return at != 0 && (counter == at || (fromThereOn && counter > at));
}

int32_t Stream::openSlot(HostStream *s) {
    Stream *self = fromHostStream(s);
    ++self->opens_;
    // An injected failure skips doOpen, so the underlying object stays as it was.
    int32_t r = self->faults_.failOpen ? 0 : self->doOpen();
    self->note(Slot::Open, 0, 0, r);
    return r;
}

int32_t Stream::readSlot(HostStream *s, void *buffer, int32_t count) {
    Stream *self = fromHostStream(s);
    ++self->reads_;
    // The log keeps the amount the caller asked for, not the shortened one. A request for 4096
    // with shortReadBytes 10 is logged as amount 4096 with a result of at most 10.
    int32_t asked = count;
    const FaultPlan &f = self->faults_;
    // A negative shortReadBytes is raised to 0, which the caller sees as a read of nothing, like
    // the end of the stream.
    if (Hits(self->reads_, f.shortReadAt, f.shortReadsFromThereOn))
        count = std::min(count, std::max<int32_t>(f.shortReadBytes, 0));
    // Zero and negative counts stop here, so doRead gets a positive count through this slot.
    // MemoryInputStream::doRead depends on that, as it casts the count to size_t.
    int32_t r = count > 0 ? self->doRead(buffer, count) : 0;
    self->note(Slot::Read, asked, 0, r);
    return r;
}

int32_t Stream::writeSlot(HostStream *s, const void *buffer, int32_t count) {
    Stream *self = fromHostStream(s);
    ++self->writes_;
    const FaultPlan &f = self->faults_;
    // A planned failure returns 0 without calling doWrite, so none of the bytes reach the target.
    int32_t r = Hits(self->writes_, f.failWriteAt, f.failWritesFromThereOn) ? 0 : self->doWrite(buffer, count);
    self->note(Slot::Write, count, 0, r);
    return r;
}

int32_t Stream::seekSlot(HostStream *s, int64_t offset, int32_t origin) {
    Stream *self = fromHostStream(s);
    ++self->seeks_;
    const FaultPlan &f = self->faults_;
    int32_t r = Hits(self->seeks_, f.failSeekAt, f.failSeeksFromThereOn) ? 0 : self->doSeek(offset, origin);
    self->note(Slot::Seek, offset, origin, r);
    return r;
}

int64_t Stream::tellSlot(HostStream *s) {
    Stream *self = fromHostStream(s);
    int64_t r = self->doTell();
    self->note(Slot::Tell, 0, 0, r);
    return r;
}

int32_t Stream::closeSlot(HostStream *s) {
    Stream *self = fromHostStream(s);
    ++self->closes_;
    int32_t r = self->doClose();
    self->note(Slot::Close, 0, 0, r);
    return r;
}

void Stream::destroySlot(HostStream *s) {
    Stream *self = fromHostStream(s);
    // Logged before the call because doDestroy may free the object, and nothing may touch self
    // afterwards.
    self->note(Slot::Destroy, 0, 0, 0);
    self->doDestroy();  // may delete self
}

// ---- helpers on descriptors ----

namespace {

// Reads up to count bytes at offset, retrying partial reads and EINTR.
int32_t ReadFullyAt(int fd, void *buffer, int32_t count, int64_t offset) {
    auto *p = static_cast<uint8_t *>(buffer);
    int32_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, p + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes gathered before an error are still returned, and the next call then meets the
        // error at its first pread.
        if (n <= 0)
            break;
        done += static_cast<int32_t>(n);
    }
    return done;
}

// Repeats short writes until the whole buffer is out. On failure some leading bytes may already be
// in the file, and *error is set; on success it is left untouched.
bool WriteFully(int fd, const void *buffer, size_t count, int *error) {
    const auto *p = static_cast<const uint8_t *>(buffer);
    while (count > 0) {
        ssize_t n = ::write(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so it is reported as a full disk; treating it as
        // progress would loop forever.
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Opens path for reading; it must be a regular file.
int OpenRegular(const std::string &path, uint64_t *size, std::string *error) {
    // The file is opened first and examined through its descriptor, so the check applies to the
    // very file that will be read, even if the path is replaced meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
        ::close(fd);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// The new position of a seek, or -1 when it would be negative or the
// origin is unknown.
int64_t SeekTarget(int64_t position, uint64_t size, int64_t offset, int32_t origin) {
    // For a size of 100, offset -30 from the end (origin 2) gives 70, and offset -130 gives -1. A
    // target beyond the size is accepted; reads there return 0 bytes.
    int64_t base;
    switch (origin) {
    case 0: base = 0; break;
    case 1: base = position; break;
    case 2: base = static_cast<int64_t>(size); break;
    default: return -1;
    }
    // Tested before adding, since signed overflow is undefined. Positions and sizes are not
    // negative, so a negative offset cannot overflow the sum.
    if ((offset > 0 && base > INT64_MAX - offset))
        return -1;
    int64_t target = base + offset;
    return target < 0 ? -1 : target;
}

}  // namespace

// ---- FileInputStream ----

FileInputStream::FileInputStream(std::string path) : path_(std::move(path)) {}

// Takes over the descriptor: it is closed here if it is not a regular file and by the destructor
// otherwise, so the caller must not close it. In this form path_ starts out as just the given
// name.
FileInputStream::FileInputStream(int fd, std::string name) : path_(std::move(name)), fd_(fd) {
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = static_cast<uint64_t>(st.st_size);
    } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

FileInputStream::~FileInputStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool FileInputStream::openFile(std::string *error) {
    // An open file is kept with its position; doOpen does the rewinding itself.
    if (fd_ >= 0)
        return true;
    fd_ = OpenRegular(path_, &size_, error);
    position_ = 0;
    return fd_ >= 0;
}

// The open slot rewinds: whoever read the stream before (the host sniffing
// it, an earlier handle) leaves no position behind for the reader.
int32_t FileInputStream::doOpen() {
    if (!openFile(nullptr))
        return 0;
    position_ = 0;
    return 1;
}

int32_t FileInputStream::doRead(void *buffer, int32_t count) {
    if (fd_ < 0)
        return 0;
    int32_t n = ReadFullyAt(fd_, buffer, count, position_);
    position_ += n;
    return n;
}

int32_t FileInputStream::doSeek(int64_t offset, int32_t origin) {
    if (fd_ < 0)
        return 0;
    int64_t target = SeekTarget(position_, size_, offset, origin);
    if (target < 0)
        return 0;
    position_ = target;
    return 1;
}

// The position is the object's own number, so it can be told even when no file is open.
int64_t FileInputStream::doTell() { return position_; }

// ---- MemoryInputStream ----

MemoryInputStream::MemoryInputStream(std::vector<uint8_t> bytes)
    : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}

// The bytes are not copied, so the caller must keep them alive and unchanged while the stream is
// read.
MemoryInputStream::MemoryInputStream(const void *data, size_t size)
    : data_(static_cast<const uint8_t *>(data)), size_(size) {}

int32_t MemoryInputStream::doOpen() {
    position_ = 0;
    return 1;
}

int32_t MemoryInputStream::doRead(void *buffer, int32_t count) {
    // A seek may have gone past the end. Checking first keeps the unsigned subtraction below from
    // wrapping to a huge length.
    if (static_cast<uint64_t>(position_) >= size_)
        return 0;
    size_t n = std::min<size_t>(static_cast<size_t>(count), size_ - static_cast<size_t>(position_));
    std::memcpy(buffer, data_ + position_, n);
    position_ += static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
}

int32_t MemoryInputStream::doSeek(int64_t offset, int32_t origin) {
    int64_t target = SeekTarget(position_, size_, offset, origin);
    if (target < 0)
        return 0;
    position_ = target;
    return 1;
}

// ---- ConcatInputStream ----

ConcatInputStream::ConcatInputStream(std::vector<std::string> paths) : paths_(std::move(paths)) {}

ConcatInputStream::~ConcatInputStream() {
    for (Part &p : parts_)
        if (p.fd >= 0)
            ::close(p.fd);
}

// All volumes are opened or none: one failure closes those already open and leaves the list empty,
// so a later call starts afresh.
bool ConcatInputStream::openFiles(std::string *error) {
    if (opened_)
        return true;
    for (Part &p : parts_)
        if (p.fd >= 0)
            ::close(p.fd);
    parts_.clear();
    total_ = 0;
    for (const std::string &path : paths_) {
        Part part;
        part.fd = OpenRegular(path, &part.size, error);
        if (part.fd < 0) {
            for (Part &p : parts_)
                ::close(p.fd);
            parts_.clear();
            total_ = 0;
            return false;
        }
        // Each part records where it begins in the joined stream. Sizes 100 and 50 give starts 0
        // and 100 and a total of 150.
        part.start = total_;
        total_ += part.size;
        parts_.push_back(part);
    }
    opened_ = true;
    position_ = 0;
    return true;
}

int32_t ConcatInputStream::doOpen() {
    if (!openFiles(nullptr))
        return 0;
    position_ = 0;
    return 1;
}

int32_t ConcatInputStream::doRead(void *buffer, int32_t count) {
    auto *out = static_cast<uint8_t *>(buffer);
    int32_t done = 0;
    // One pass is enough because the parts lie in ascending order and position_ moves on with each
    // piece. With parts of 100 and 50 bytes, reading 30 at position 90 takes 10 from the first
    // part, then 20 from the start of the second. Empty parts are skipped.
    for (const Part &p : parts_) {
        if (done == count)
            break;
        uint64_t pos = static_cast<uint64_t>(position_);
        if (pos >= p.start + p.size || pos < p.start)
            continue;
        uint64_t inPart = pos - p.start;
        int32_t want = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(count - done), p.size - inPart));
        int32_t n = ReadFullyAt(p.fd, out + done, want, static_cast<int64_t>(inPart));
        done += n;
        position_ += n;
        if (n < want)
            break;  // the part got shorter under us; stop rather than skip bytes
    }
    return done;
}

int32_t ConcatInputStream::doSeek(int64_t offset, int32_t origin) {
    if (!opened_)
        return 0;
    int64_t target = SeekTarget(position_, total_, offset, origin);
    if (target < 0)
        return 0;
    position_ = target;
    return 1;
}

// Judges the name alone: at least three characters after the last dot, all digits. "a.7z.001"
// passes, "a.7z.01" and "a.7z" do not.
bool ConcatInputStream::looksLikeVolume(const std::string &path) {
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot - 1 < 3)
        return false;
    for (size_t i = dot + 1; i < path.size(); ++i)
        if (path[i] < '0' || path[i] > '9')
            return false;
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash < dot;
}

bool ConcatInputStream::findVolumes(const std::string &firstPath, std::vector<std::string> *paths,
                                    std::string *error) {
    paths->clear();
    if (!looksLikeVolume(firstPath)) {
        *error = firstPath + ": not the name of a volume (name.7z.001)";
        return false;
    }
    size_t dot = firstPath.rfind('.');
    std::string stem = firstPath.substr(0, dot + 1);
    // The number of digits in the given name sets the padding for all names built below. With
    // width 3, 12 becomes "012" and 1000 stays "1000".
    size_t width = firstPath.size() - dot - 1;
    unsigned long long first = std::strtoull(firstPath.c_str() + dot + 1, nullptr, 10);
    auto nameOf = [&](unsigned long long k) {
        std::string digits = std::to_string(k);
        if (digits.size() < width)
            digits.insert(0, width - digits.size(), '0');
        return stem + digits;
    };
    if (first != 1) {
        *error = firstPath + ": this is volume " + std::to_string(first) + "; start from the first one, " +
                 nameOf(1);
        return false;
    }
    struct stat st;
    unsigned long long k = 1;
    // Probes names in order and stops at the first that stat cannot find, so k ends as the number
    // of the first missing volume.
    for (;; ++k) {
        std::string name = nameOf(k);
        if (::stat(name.c_str(), &st) != 0)
            break;
        paths->push_back(name);
    }
    // Not even volume 1 was found, so errno still holds the reason from that one stat.
    if (paths->empty()) {
        *error = firstPath + ": " + std::strerror(errno);
        return false;
    }
    // A gap: any volume with a higher number than the first missing one.
    std::string dir = ".", base = stem;
    // Splits the stem into the directory to list and the file name prefix to match: "/d/a.7z."
    // gives "/d" and "a.7z.". A stem without a slash is looked for in ".".
    size_t slash = stem.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : stem.substr(0, slash);
        base = stem.substr(slash + 1);
    }
    unsigned long long highest = 0;
    // If the directory cannot be listed, highest stays 0 and the volumes found so far are accepted
    // without the gap check.
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() <= base.size() || n.compare(0, base.size(), base) != 0)
                continue;
            std::string rest = n.substr(base.size());
            // Suffixes over 18 digits are skipped; 18 digits always fit the 64 bits strtoull
            // returns here.
            if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 18)
                continue;
            highest = std::max(highest, std::strtoull(rest.c_str(), nullptr, 10));
        }
        ::closedir(d);
    }
    // With 001, 002 and 004 present, k is 3 and highest is 4, so volume 003 is reported missing.
    // Without a gap highest is k - 1.
    if (highest > k) {
        *error = "volume " + nameOf(k) + " is missing (found volumes up to " + nameOf(highest) + ")";
        paths->clear();
        return false;
    }
    return true;
}

// ---- FileSink ----

// The writing thread of a FileSink and the blocks it writes from. The
// caller fills one block at a time; full blocks wait in `full` in order
// and come back through `free` once written. Each side is woken only when
// it waits, and the caller only once half of the blocks are free again, so
// that the hand-offs cost the writing thread (the slower side) little.
struct FileSink::Behind {
    // Guards the two queues, the waiting flags, stopping, written and error. Block contents and
    // sizes are used outside it, because a block belongs to one side at a time: the caller while
    // current, the thread once taken from full.
    std::mutex mutex;
    std::condition_variable filled;   // the thread waits on it for a full block
    std::condition_variable emptied;  // the caller waits on it for a free one
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<size_t> sizes;  // bytes in each block
    std::deque<size_t> full;
    std::vector<size_t> free;
    size_t current = 0;  // the block the caller fills
    size_t blockSize = 0;
    bool stopping = false;
    bool threadWaits = false;
    bool callerWaits = false;
    std::atomic<bool> failed{false};  // a write failed: nothing more is taken or written
    uint64_t written = 0;
    int error = 0;
    std::thread thread;

    void run(int fd) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // When stopping is set the loop still empties the queue before it returns, so blocks
            // queued before finish() get written.
            if (full.empty() && !stopping) {
                threadWaits = true;
                filled.wait(lock, [&] { return stopping || !full.empty(); });
                threadWaits = false;
            }
            if (full.empty())
                return;
            const size_t b = full.front();
            full.pop_front();
            // After a failure the remaining blocks are just recycled. Writing them would leave a
            // hole where the failed block belonged.
            if (!failed) {
                // The lock is released for the slow write, so the caller can go on queueing blocks
                // meanwhile.
                lock.unlock();
                int err = 0;
                const bool ok = WriteFully(fd, blocks[b].get(), sizes[b], &err);
                lock.lock();
                if (ok) {
                    written += sizes[b];
                } else {
                    failed = true;
                    error = err;
                }
            }
            free.push_back(b);
            // With 8 blocks the caller is woken once 4 are free (2 * 4 >= 7); with 2 blocks, one
            // is enough. A failure wakes it at once, since it must stop waiting and refuse the
            // write.
            if (callerWaits && (failed || 2 * free.size() >= blocks.size() - 1 || full.empty()))
                emptied.notify_one();
        }
    }

    // Hands the caller's block to the thread (under the lock).
    void queueCurrent() {
        // The block now belongs to the thread, so the caller must pick another before it copies
        // more bytes.
        full.push_back(current);
        if (threadWaits)
            filled.notify_one();
    }
};

FileSink::FileSink(std::string path) : path_(std::move(path)) {}

FileSink::FileSink(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) {}

FileSink::~FileSink() {
    finish();
    if (fd_ >= 0 && ownsFd_)
        ::close(fd_);
}

// Returns whether writing behind is on. Two blocks are the minimum, one to fill while the other is
// written. If memory runs out the partial set is dropped and the sink keeps writing directly.
bool FileSink::writeBehind(size_t blockSize, unsigned blocks) {
    if (behind_ != nullptr || blockSize == 0 || blocks < 2)
        return behind_ != nullptr;
    auto behind = std::make_unique<Behind>();
    behind->blockSize = blockSize;
    for (unsigned b = 0; b < blocks; ++b) {
        behind->blocks.emplace_back(new (std::nothrow) uint8_t[blockSize]);
        if (behind->blocks.back() == nullptr)
            return false;
        behind->sizes.push_back(0);
        // Block 0 is already current, so it must not be in the free list as well.
        if (b != 0)
            behind->free.push_back(b);
    }
    // The thread starts at the first write, once the descriptor is open.
    behind_ = std::move(behind);
    return true;
}

// Flushes and ends the writing thread. Afterwards behind_ is gone, so a second call just reports
// the state and later writes go straight to the descriptor.
bool FileSink::finish() {
    if (behind_ == nullptr)
        return error_ == 0;
    Behind &w = *behind_;
    if (w.thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            // The last block is usually part full and was never queued. After a failure it may
            // already have been queued, so it is left out.
            if (w.sizes[w.current] != 0 && !w.failed)
                w.full.push_back(w.current);
            w.stopping = true;
            w.filled.notify_one();
        }
        // Once the thread has ended, its written and error can be read without the lock. The join
        // must also come before behind_ is reset, as the thread works on that object.
        w.thread.join();
        written_ += w.written;
        if (error_ == 0)
            error_ = w.error;
    }
    behind_.reset();
    return error_ == 0;
}

bool FileSink::writeOut(const void *buffer, size_t count) {
    int err = 0;
    if (!WriteFully(fd_, buffer, count, &err)) {
        // The first error is kept; later ones are often just its consequences.
        if (error_ == 0)
            error_ = err;
        return false;
    }
    written_ += static_cast<uint64_t>(count);
    return true;
}

int32_t FileSink::doOpen() {
    // An open descriptor is used as it is, without truncation or rewinding. Opening by path
    // empties an existing file, also when the sink is opened again after a close.
    if (fd_ >= 0)
        return 1;
    if (path_.empty())
        return 0;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        if (error_ == 0)
            error_ = errno;
        return 0;
    }
    ownsFd_ = true;
    return 1;
}

int32_t FileSink::doWrite(const void *buffer, int32_t count) {
    if (count < 0 || fd_ < 0)
        return 0;
    if (behind_ == nullptr)
        return writeOut(buffer, static_cast<size_t>(count)) ? 1 : 0;
    Behind &w = *behind_;
    // An early look without the lock; the flag alone is needed here, and finish() collects the
    // error code after the join.
    if (w.failed.load(std::memory_order_relaxed))
        return 0;
    if (!w.thread.joinable()) {
        try {
            // The lambda keeps a reference to the Behind object, which stays put on the heap until
            // finish() has joined the thread.
            w.thread = std::thread([&w, fd = fd_] { w.run(fd); });
        } catch (const std::system_error &) {
            // No thread to be had: this one writes, as without writeBehind.
            behind_.reset();
            return writeOut(buffer, static_cast<size_t>(count)) ? 1 : 0;
        }
    }
    const auto *p = static_cast<const uint8_t *>(buffer);
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        size_t &used = w.sizes[w.current];
        // With blocks of 100 bytes and 70 used, a write of 50 copies 30, queues the block, then
        // puts 20 in the next one.
        const size_t n = std::min(left, w.blockSize - used);
        std::memcpy(w.blocks[w.current].get() + used, p, n);
        used += n;
        p += n;
        left -= n;
        // Room is left, so all input has been copied and no lock was needed. A success here means
        // buffered, not yet written to the file.
        if (used < w.blockSize)
            break;
        std::unique_lock<std::mutex> lock(w.mutex);
        if (w.failed)
            return 0;
        w.queueCurrent();
        if (w.free.empty()) {
            w.callerWaits = true;
            w.emptied.wait(lock, [&] { return w.failed || !w.free.empty(); });
            w.callerWaits = false;
        }
        if (w.failed)
            return 0;
        w.current = w.free.back();
        w.free.pop_back();
        w.sizes[w.current] = 0;
    }
    // A failure seen late still refuses this write, so the producer stops
    // soon after the file does.
    return w.failed.load(std::memory_order_relaxed) ? 0 : 1;
}

int32_t FileSink::doClose() {
    // Must come before the close, since the thread may still be writing to the descriptor.
    finish();
    if (fd_ >= 0 && ownsFd_) {
        // Some file systems report a failed write only at close, so the result is kept in error_.
        // A descriptor the sink does not own stays open and in use.
        if (::close(fd_) != 0 && error_ == 0)
            error_ = errno;
        fd_ = -1;
    }
    return 1;
}

// ---- MemorySink, CheckingSink ----

int32_t MemorySink::doWrite(const void *buffer, int32_t count) {
    if (count < 0)
        return 0;
    const auto *p = static_cast<const uint8_t *>(buffer);
    bytes_.insert(bytes_.end(), p, p + count);
    return 1;
}

// No final inversion is needed: crc32Update takes and returns finished values, so state_ is the
// CRC of the bytes so far, and 0 for none.
uint32_t CheckingSink::crc() const { return state_; }

void CheckingSink::reset() {
    state_ = 0;
    count_ = 0;
}

int32_t CheckingSink::doWrite(const void *buffer, int32_t count) {
    if (count < 0)
        return 0;
    state_ = crc32Update(state_, buffer, static_cast<size_t>(count));
    count_ += static_cast<uint64_t>(count);
    return 1;
}

// ---- TempStream ----

TempStream::TempStream(std::string mode) : mode_(std::move(mode)) {}

TempStream::~TempStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

void TempStream::setOnDestroy(void (*callback)(void *, TempStream *), void *argument) {
    onDestroy_ = callback;
    onDestroyArgument_ = argument;
}

void TempStream::setObserver(void (*callback)(void *, uint64_t, int), void *argument) {
    observer_ = callback;
    observerArgument_ = argument;
}

// An empty TMPDIR counts as unset.
std::string TempStream::directory() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Stores the first error for this stream but tells the observer of each one, with a byte count of
// 0 to mark a failure.
void TempStream::fail(int error) {
    if (error_ == 0)
        error_ = error;
    if (observer_ != nullptr)
        observer_(observerArgument_, 0, error);
}

int makeUnnamedTempFile() {
    std::string dir = TempStream::directory();
    // The file never has a name, so it vanishes when its descriptor is closed; O_EXCL also keeps
    // it from being linked into a directory later.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    // These four errors concern the directory or the space on it, so a named file would hardly
    // fare better and the errno is passed on.
    if (fd < 0 && errno != ENOENT && errno != ENOSPC && errno != EACCES && errno != EROFS) {
        // No O_TMPFILE on this file system: a unique name, unlinked at once.
        std::string path = dir + "/vesk7z-spill-XXXXXX";
        // mkostemp overwrites the X characters in place, so path holds the real name for the
        // unlink below.
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(path.c_str());
    }
    return fd;
}

int32_t TempStream::doOpen() {
    // An already open stream keeps its contents and position. After a close the old file is gone,
    // and this makes a new, empty one.
    if (fd_ < 0) {
        fd_ = makeUnnamedTempFile();
        if (fd_ < 0) {
            fail(errno);
            return 0;
        }
        position_ = 0;
        size_ = 0;
    }
    return 1;
}

int32_t TempStream::doRead(void *buffer, int32_t count) {
    if (fd_ < 0 || count < 0)
        return 0;
    int32_t n = ReadFullyAt(fd_, buffer, count, position_);
    position_ += n;
    return n;
}

int32_t TempStream::doWrite(const void *buffer, int32_t count) {
    if (fd_ < 0 || count < 0)
        return 0;
    // Append mode: every write goes to the end, and the position follows.
    const auto *p = static_cast<const uint8_t *>(buffer);
    size_t left = static_cast<size_t>(count);
    while (left > 0) {
        // Writes at size_, whatever position_ says, so a read elsewhere in between does not
        // disturb the order. size_ grows with each piece, and a short write continues right behind
        // the last byte.
        ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC);
            return 0;
        }
        p += n;
        left -= static_cast<size_t>(n);
        size_ += static_cast<uint64_t>(n);
    }
    position_ = static_cast<int64_t>(size_);
    if (observer_ != nullptr && count > 0)
        observer_(observerArgument_, static_cast<uint64_t>(count), 0);
    return 1;
}

int32_t TempStream::doSeek(int64_t offset, int32_t origin) {
    if (fd_ < 0)
        return 0;
    int64_t target = SeekTarget(position_, size_, offset, origin);
    if (target < 0)
        return 0;
    position_ = target;
    return 1;
}

int64_t TempStream::doTell() { return fd_ < 0 ? -1 : position_; }

int32_t TempStream::doClose() {
    if (fd_ >= 0) {
        ::close(fd_);
        // The marker lets the destructor skip the descriptor and makes later reads, writes and
        // seeks return 0.
        fd_ = -1;
    }
    return 1;
}

// The callback runs while the object is still whole, so it can read from it. The object must have
// been made with new, and the record must not be used after this.
void TempStream::doDestroy() {
    if (onDestroy_ != nullptr)
        onDestroy_(onDestroyArgument_, this);
    delete this;
}

// ---- ForwardingStream ----

int32_t ForwardingStream::doOpen() { return inner_->open ? inner_->open(inner_) : 0; }
// Calls arrive through the wrapper's own trampolines, so its log and fault plan apply to a foreign
// stream too. A null slot in the inner record gives the failure value: 0, or -1 for tell.
int32_t ForwardingStream::doRead(void *buffer, int32_t count) {
    return inner_->read ? inner_->read(inner_, buffer, count) : 0;
}
int32_t ForwardingStream::doWrite(const void *buffer, int32_t count) {
    return inner_->write ? inner_->write(inner_, buffer, count) : 0;
}
int32_t ForwardingStream::doSeek(int64_t offset, int32_t origin) {
    return inner_->seek ? inner_->seek(inner_, offset, origin) : 0;
}
int64_t ForwardingStream::doTell() { return inner_->tell ? inner_->tell(inner_) : -1; }
int32_t ForwardingStream::doClose() { return inner_->close ? inner_->close(inner_) : 0; }
// Destroys the inner stream but not the wrapper, which remains with its owner; inner_ must not be
// used after this.
void ForwardingStream::doDestroy() {
    if (inner_->destroy)
        inner_->destroy(inner_);
}

}  // namespace veskhost
