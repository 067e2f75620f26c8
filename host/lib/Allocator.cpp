// Allocator.cpp -- counting allocator on malloc with budget and planned refusals.
#include "Allocator.h"

#include <cstdlib>
#include <cstring>

namespace veskhost {
namespace {

// Every block is preceded by this header; 16 bytes keep the caller's block as
// aligned as malloc's own.
struct alignas(16) BlockHeader {
    uint64_t size;
    uint64_t marker;
};
static_assert(sizeof(BlockHeader) == 16, "block header is 16 bytes");

constexpr uint64_t LiveMarker = 0x7665736b686f7374ull;  // "veskhost"
constexpr uint64_t DeadMarker = 0x64656164626c6f63ull;

}  // namespace

Allocator::Allocator() = default;
Allocator::~Allocator() = default;

void Allocator::wire(HostAllocator *record) {
    record->hostWord = this;
    record->allocate = &Allocator::allocateSlot;
    record->release = &Allocator::releaseSlot;
}

void *Allocator::allocateSlot(HostAllocator *record, uint32_t byteCount) {
    return static_cast<Allocator *>(record->hostWord)->allocate(byteCount);
}

void Allocator::releaseSlot(HostAllocator *record, void *block) {
    static_cast<Allocator *>(record->hostWord)->release(block);
}

bool Allocator::charge(uint64_t bytes) {
    const uint64_t cap = budgetCap_.load(std::memory_order_relaxed);
    uint64_t now = charged_.load(std::memory_order_relaxed);
    do {
        if (cap != NoBudget && (now > cap || bytes > cap - now)) {
            budgetRefused_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!charged_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void *Allocator::allocate(uint32_t byteCount) {
    bool scribble;
    Allocator *pool;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        if (byteCount > largest_)
            largest_ = byteCount;
        bool refuse = byteCount >= RefusedSize || (refuseFrom_ != 0 && byteCount >= refuseFrom_);
        if (failAt_ != 0 && (requests_ == failAt_ || (failFromThereOn_ && requests_ > failAt_)))
            refuse = true;
        if (refuse) {
            ++refused_;
            return nullptr;
        }
        pool = pool_;
        scribble = scribble_;
    }
    // The budgets: this allocator's, then the pool's; a refusal by either
    // counts in both.
    const bool granted = charge(byteCount);
    if (!granted || (pool != nullptr && !pool->charge(byteCount))) {
        if (granted) {
            discharge(byteCount);
            budgetRefused_.fetch_add(1, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++refused_;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++liveBlocks_;
        liveBytes_ += byteCount;
        if (liveBytes_ > peakLiveBytes_)
            peakLiveBytes_ = liveBytes_;
    }
    auto *header = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + byteCount));
    if (header == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        --liveBlocks_;
        liveBytes_ -= byteCount;
        ++refused_;
        discharge(byteCount);
        if (pool != nullptr)
            pool->discharge(byteCount);
        return nullptr;
    }
    header->size = byteCount;
    header->marker = LiveMarker;
    void *block = header + 1;
    if (scribble)
        std::memset(block, 0xA5, byteCount);
    return block;
}

void Allocator::release(void *block) {
    if (block == nullptr)
        return;
    auto *header = static_cast<BlockHeader *>(block) - 1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (header->marker != LiveMarker) {
        ++badReleases_;
        return;
    }
    header->marker = DeadMarker;
    --liveBlocks_;
    liveBytes_ -= header->size;
    discharge(header->size);
    if (pool_ != nullptr)
        pool_->discharge(header->size);
    std::free(header);
}

void Allocator::shareBudgetWith(Allocator *pool) {
    std::lock_guard<std::mutex> lock(mutex_);
    pool_ = pool;
}

void Allocator::refuseRequestsFrom(uint64_t byteCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseFrom_ = byteCount;
}

void Allocator::setBudget(uint64_t budget) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = budget;
    budgetCap_.store(budget, std::memory_order_relaxed);
}

void Allocator::failRequest(uint64_t k, bool fromThereOn) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAt_ = k;
    failFromThereOn_ = fromThereOn;
}

void Allocator::resetRequestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_ = 0;
}

void Allocator::setScribble(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    scribble_ = on;
}

uint64_t Allocator::liveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return liveBlocks_;
}
uint64_t Allocator::liveBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return liveBytes_;
}
uint64_t Allocator::peakLiveBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peakLiveBytes_;
}
uint64_t Allocator::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
uint64_t Allocator::refusedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}
uint64_t Allocator::largestRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return largest_;
}
uint64_t Allocator::budgetRefusals() const { return budgetRefused_.load(std::memory_order_relaxed); }
uint64_t Allocator::budget() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_;
}
uint64_t Allocator::badReleases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badReleases_;
}

}  // namespace veskhost
