// Host.cpp -- the HostContext, the temporary-stream factory and the output allocator.
#include "Host.h"

#include <cstdlib>
#include <cstring>

namespace veskhost {

// ---- TempStreamFactory ----

void TempStreamFactory::setBehaviour(Behaviour behaviour, uint64_t failWriteAt) {
    // Applies to streams created from now on; existing ones keep the faults they were given.
    // failWriteAt has an effect only with Behaviour::FailWrite.
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = behaviour;
    failWriteAt_ = failWriteAt;
}

HostStream *TempStreamFactory::create(const char *mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the behaviour is looked at, so a request answered with null appears in
    // requests() and modes() but not in created().
    ++requests_;
    modes_.push_back(mode ? mode : "");
    if (behaviour_ == Behaviour::ReturnNull)
        return nullptr;
    auto *stream = new TempStream(mode ? mode : "");
    if (behaviour_ == Behaviour::FailOpen)
        stream->faults().failOpen = true;
    if (behaviour_ == Behaviour::FailWrite)
        stream->faults().failWriteAt = failWriteAt_;
    stream->record(record_);
    stream->setOnDestroy(&TempStreamFactory::onDestroy, this);
    stream->setObserver(&TempStreamFactory::onEvent, this);
    ++created_;
    // A pointer for observation only; the factory does not delete the stream, and onDestroy clears
    // this when the stream goes.
    last_ = stream;
    return stream->hostStream();
}

void TempStreamFactory::onDestroy(void *self, TempStream *stream) {
    auto *factory = static_cast<TempStreamFactory *>(self);
    std::lock_guard<std::mutex> lock(factory->mutex_);
    ++factory->destroyed_;
    // Only the newest stream is tracked. If A and then B were created, destroying A leaves B in
    // place, while destroying B gives null and not A.
    if (factory->last_ == stream)
        factory->last_ = nullptr;
}

void TempStreamFactory::onEvent(void *self, uint64_t written, int failure) {
    auto *factory = static_cast<TempStreamFactory *>(self);
    // Zero means no failure and leaves the last recorded one standing, so lastFailure() survives
    // later successful writes.
    if (failure != 0) {
        std::lock_guard<std::mutex> lock(factory->mutex_);
        factory->lastFailure_ = failure;
    }
    if (written != 0 && factory->writeObserver_)
        factory->writeObserver_(written);
}

void TempStreamFactory::setWriteObserver(std::function<void(uint64_t)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeObserver_ = std::move(observer);
}

int TempStreamFactory::lastFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastFailure_;
}

uint64_t TempStreamFactory::created() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}
uint64_t TempStreamFactory::destroyed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
}
uint64_t TempStreamFactory::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
std::vector<std::string> TempStreamFactory::modes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modes_;
}
void TempStreamFactory::recordStreams(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    record_ = on;
}
// The pointer is good only as long as the stream lives; the lock covers reading it, not its later
// use.
Stream *TempStreamFactory::lastStream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

// ---- Host ----

Host::Host() : context_(new HostContext) {
    // Must come before the slots are filled, as it would wipe them.
    std::memset(context_.get(), 0, sizeof(HostContext));
    // The static slots get only the context and find their Host through this word, so the Host
    // must stay at one address while the context is in use.
    context_->hostWords0[0] = this;
    context_->createTempStream = &Host::createTempStreamSlot;
    allocator_.wire(&context_->allocator);
}

Host::~Host() { clearPassword(); }

Host *Host::fromContext(HostContext *context) { return static_cast<Host *>(context->hostWords0[0]); }

HostStream *Host::createTempStreamSlot(HostContext *context, int32_t, const char *mode) {
    return fromContext(context)->tempStreams_.create(mode);
}

void Host::setDocumentPath(const std::string &path) {
    // Longer paths are cut to leave room for the terminating zero, which the memset over the whole
    // field supplies.
    size_t n = std::min(path.size(), sizeof(context_->documentPath) - 1);
    std::memset(context_->documentPath, 0, sizeof(context_->documentPath));
    std::memcpy(context_->documentPath, path.data(), n);
}

void Host::setPassword(const std::string &password) {
    // Clearing first removes the tail of a longer earlier password and leaves the terminator
    // behind the new one, which is cut to fit.
    clearPassword();
    size_t n = std::min(password.size(), sizeof(context_->password) - 1);
    std::memcpy(context_->password, password.data(), n);
}

void Host::clearPassword() {
    // Writing through volatile keeps the compiler from dropping the loop as dead stores when the
    // destructor calls this just before the context is freed.
    volatile char *p = context_->password;
    for (size_t i = 0; i < sizeof(context_->password); ++i)
        p[i] = 0;
}

// ---- OutputBlocks ----

OutputBlocks::OutputBlocks() {
    allocator_.hostWord = this;
    allocator_.allocate = &OutputBlocks::allocateSlot;
    request_.hostWord = nullptr;
    // Points at this object's own member, so a bytewise copy of the object would still refer to
    // the original.
    request_.outputAllocator = &allocator_;
    request_.details = nullptr;
}

OutputBlocks::~OutputBlocks() { clear(); }

// k counts from the next allocation: after 5 allocations, k = 2 sets failAt_ to 7. Just that one
// fails and later ones succeed again.
void OutputBlocks::failAllocation(uint64_t k) { failAt_ = k == 0 ? 0 : allocations_ + k; }

void OutputBlocks::clear() {
    for (void *b : blocks_)
        std::free(b);
    // Only the blocks go; the allocation count and recorded sizes carry on, so a planned failure
    // still hits the intended request.
    blocks_.clear();
}

void *OutputBlocks::allocateSlot(OutputAllocator *allocator, uint32_t byteCount) {
    auto *self = static_cast<OutputBlocks *>(allocator->hostWord);
    // Refused requests are counted and their sizes recorded too.
    ++self->allocations_;
    self->sizes_.push_back(byteCount);
    if (self->failAt_ != 0 && self->allocations_ == self->failAt_)
        return nullptr;
    if (byteCount >= 0x80000000u)
        return nullptr;
    // malloc(0) may return null, which the caller would take for a failure, so at least one byte
    // is requested.
    void *block = std::malloc(byteCount == 0 ? 1 : byteCount);
    if (block != nullptr)
        self->blocks_.push_back(block);
    return block;
}

}  // namespace veskhost
