// Allocator.cpp -- counting allocator on malloc with budget and planned refusals.
#include "Allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace veskhost {
namespace {

// Every block is preceded by this header; 16 bytes keep the caller's block as
// aligned as malloc's own.
struct alignas(16) BlockHeader {
    // The byte count charged for the block; release gets only a pointer and takes from here how
    // much to give back.
    uint64_t size;
    // LiveMarker while the caller holds the block, DeadMarker from just before it is freed.
    uint64_t marker;
};
static_assert(sizeof(BlockHeader) == 16, "block header is 16 bytes");

constexpr uint64_t LiveMarker = 0x7665736b686f7374ull;  // "veskhost"
constexpr uint64_t DeadMarker = 0x64656164626c6f63ull;

}  // namespace

Allocator::Allocator() = default;

// Spare bytes are still charged to the pool, so they go back here; the pool must therefore outlive
// this allocator.
Allocator::~Allocator() {
    if (Allocator *pool = pool_.load(std::memory_order_relaxed))
        returnToPool(pool, 0);
}

// The record keeps a plain pointer to this allocator, which must stay in place for as long as the
// record is used.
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

namespace {

// Raises a maximum kept in an atomic to value.
void RaiseTo(std::atomic<uint64_t> &maximum, uint64_t value) {
    uint64_t seen = maximum.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop also ends once another thread has stored a
    // larger maximum.
    while (value > seen && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Takes bytes from an atomic amount when it holds that many.
bool TakeFrom(std::atomic<uint64_t> &amount, uint64_t bytes) {
    uint64_t now = amount.load(std::memory_order_relaxed);
    do {
        // Checked again after each failed exchange, so the amount can't wrap below zero.
        if (now < bytes)
            return false;
    } while (!amount.compare_exchange_weak(now, now - bytes, std::memory_order_relaxed));
    return true;
}

}  // namespace

bool Allocator::charge(uint64_t bytes, bool countRefusal) {
    const uint64_t cap = budgetCap_.load(std::memory_order_relaxed);
    uint64_t now = charged_.load(std::memory_order_relaxed);
    do {
        // Written as a subtraction so that now + bytes can't overflow; now > cap comes first
        // because setBudget may lower the cap below what is already charged. With a cap of 100 and
        // 90 charged, 10 more pass and 11 are refused.
        if (cap != NoBudget && (now > cap || bytes > cap - now)) {
            if (countRefusal)
                budgetRefused_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!charged_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

uint64_t Allocator::grantPiece() const {
    constexpr uint64_t kLargestGrant = 1u << 20;
    const uint64_t cap = budgetCap_.load(std::memory_order_relaxed);
    // A 256th of the budget, at most 1 MiB: 256 MiB or more gives 1 MiB, 64 MiB gives 256 KiB. A
    // budget under 256 bytes gives 0, and drawOnPool then asks for just what is missing.
    return cap == NoBudget || cap / 256 >= kLargestGrant ? kLargestGrant : cap / 256;
}

// Serves a request from spare_, bytes already charged to the pool, so that most small requests
// needn't touch the pool's counters. Only refilling takes the lock, and the spare is tried again
// under it because another thread may have refilled it meanwhile.
bool Allocator::drawOnPool(Allocator *pool, uint64_t bytes) {
    if (TakeFrom(spare_, bytes))
        return true;
    std::lock_guard<std::mutex> lock(holdMutex_);
    for (;;) {
        if (TakeFrom(spare_, bytes))
            return true;
        // A grant of a piece, or of just what is missing when the pool has
        // no piece left (so the budget refuses nothing it would have given
        // request by request, but for what the other allocators hold spare).
        const uint64_t missing = bytes - std::min(bytes, spare_.load(std::memory_order_relaxed));
        // With 10 KiB spare, a request for 30 KiB and a piece of 1 MiB, 20 KiB are missing but 1
        // MiB is granted.
        const uint64_t piece = std::max(missing, pool->grantPiece());
        uint64_t grant = piece;
        // A refusal is counted here only if no smaller attempt follows, so one failed request
        // counts once in the pool.
        if (!pool->charge(grant, piece == missing)) {
            grant = missing;
            if (piece == missing || !pool->charge(grant))
                return false;
        }
        // The grant is first made spare and then taken at the top of the loop; a thread on the
        // unlocked path may take it first, and then the loop draws again.
        spare_.fetch_add(grant, std::memory_order_relaxed);
    }
}

void Allocator::returnToPool(Allocator *pool, uint64_t keep) {
    std::lock_guard<std::mutex> lock(holdMutex_);
    uint64_t spare = spare_.load(std::memory_order_relaxed);
    do {
        if (spare <= keep)
            return;
    } while (!spare_.compare_exchange_weak(spare, keep, std::memory_order_relaxed));
    // Discharged only after the bytes have left spare_, so they can't be spent here and in the
    // pool at once.
    pool->discharge(spare - keep);
}

void *Allocator::allocate(uint32_t byteCount) {
    // Refused requests count too, and numbering starts at 1, which leaves 0 free to mean no
    // planned failure.
    const uint64_t request = requests_.fetch_add(1, std::memory_order_relaxed) + 1;
    RaiseTo(largest_, byteCount);
    const uint64_t refuseFrom = refuseFrom_.load(std::memory_order_relaxed);
    // Number and flag share one atomic, so a concurrent failRequest can't be seen half done.
    const uint64_t plan = failPlan_.load(std::memory_order_relaxed);
    const uint64_t failAt = plan & ~kFromThereOn;
    if (byteCount >= RefusedSize || (refuseFrom != 0 && byteCount >= refuseFrom) ||
        (failAt != 0 && (request == failAt || ((plan & kFromThereOn) != 0 && request > failAt)))) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // The budgets: this allocator's, then the pool's; a refusal by either
    // counts in both.
    Allocator *pool = pool_.load(std::memory_order_relaxed);
    // Both budgets are charged before malloc, so that concurrent requests can't exceed them
    // together.
    const bool granted = charge(byteCount);
    if (!granted || (pool != nullptr && !drawOnPool(pool, byteCount))) {
        // Only the pool refused: its own charge has counted that, so this side undoes its charge
        // and counts it here.
        if (granted) {
            discharge(byteCount);
            budgetRefused_.fetch_add(1, std::memory_order_relaxed);
        }
        refused_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    liveBlocks_.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the old total, hence the second addition.
    RaiseTo(peakLiveBytes_, liveBytes_.fetch_add(byteCount, std::memory_order_relaxed) + byteCount);
    auto *header = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + byteCount));
    if (header == nullptr) {
        liveBlocks_.fetch_sub(1, std::memory_order_relaxed);
        liveBytes_.fetch_sub(byteCount, std::memory_order_relaxed);
        refused_.fetch_add(1, std::memory_order_relaxed);
        discharge(byteCount);
        // The pool's share stays here as spare for the next request; it was charged and remains
        // so.
        if (pool != nullptr)
            spare_.fetch_add(byteCount, std::memory_order_relaxed);
        return nullptr;
    }
    header->size = byteCount;
    header->marker = LiveMarker;
    void *block = header + 1;
    if (scribble_.load(std::memory_order_relaxed))
        std::memset(block, 0xA5, byteCount);
    return block;
}

void Allocator::release(void *block) {
    if (block == nullptr)
        return;
    auto *header = static_cast<BlockHeader *>(block) - 1;
    if (header->marker != LiveMarker) {
        badReleases_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    header->marker = DeadMarker;
    // Read before the free, as the header goes with the block.
    const uint64_t size = header->size;
    std::free(header);
    liveBlocks_.fetch_sub(1, std::memory_order_relaxed);
    liveBytes_.fetch_sub(size, std::memory_order_relaxed);
    discharge(size);
    if (Allocator *pool = pool_.load(std::memory_order_relaxed)) {
        // Spare beyond two grants goes back, so that what this allocator
        // keeps from the others stays small.
        const uint64_t piece = pool->grantPiece();
        // With a piece of 1 MiB, 1.5 MiB spare and 1 MiB released, 2.5 MiB exceeds 2 MiB, so 1.5
        // MiB go back and 1 MiB stays. The gap between the two limits keeps alternating requests
        // and releases from going to the pool each time.
        if (spare_.fetch_add(size, std::memory_order_relaxed) + size > 2 * piece)
            returnToPool(pool, piece);
    }
}

// Null detaches from the pool. Switch while no blocks are live, since release credits whichever
// pool is set at that moment.
void Allocator::shareBudgetWith(Allocator *pool) {
    Allocator *before = pool_.exchange(pool, std::memory_order_relaxed);
    if (before != nullptr && before != pool)
        returnToPool(before, 0);
}

// Sizes of byteCount and above are refused; 0 turns this off.
void Allocator::refuseRequestsFrom(uint64_t byteCount) { refuseFrom_.store(byteCount, std::memory_order_relaxed); }

void Allocator::setBudget(uint64_t budget) { budgetCap_.store(budget, std::memory_order_relaxed); }

// Refuses request k, or k and all later ones: 5 with fromThereOn lets four through. Numbers run
// from the last resetRequestCount, and k of 0 clears the plan.
void Allocator::failRequest(uint64_t k, bool fromThereOn) {
    failPlan_.store(k == 0 ? 0 : (k & ~kFromThereOn) | (fromThereOn ? kFromThereOn : 0), std::memory_order_relaxed);
}

void Allocator::resetRequestCount() { requests_.store(0, std::memory_order_relaxed); }

void Allocator::setScribble(bool on) { scribble_.store(on, std::memory_order_relaxed); }

uint64_t Allocator::liveBlocks() const { return liveBlocks_.load(std::memory_order_relaxed); }
uint64_t Allocator::liveBytes() const { return liveBytes_.load(std::memory_order_relaxed); }
uint64_t Allocator::peakLiveBytes() const { return peakLiveBytes_.load(std::memory_order_relaxed); }
uint64_t Allocator::requestCount() const { return requests_.load(std::memory_order_relaxed); }
uint64_t Allocator::refusedCount() const { return refused_.load(std::memory_order_relaxed); }
uint64_t Allocator::largestRequest() const { return largest_.load(std::memory_order_relaxed); }
uint64_t Allocator::budgetRefusals() const { return budgetRefused_.load(std::memory_order_relaxed); }
uint64_t Allocator::budget() const { return budgetCap_.load(std::memory_order_relaxed); }
uint64_t Allocator::badReleases() const { return badReleases_.load(std::memory_order_relaxed); }

}  // namespace veskhost
