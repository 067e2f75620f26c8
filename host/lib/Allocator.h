/*
 * Allocator.h -- the host allocator handed to the plug-in.
 *
 * The plug-in takes every block it uses from HostContext.allocator.  This
 * allocator sits on malloc and adds what a host must guarantee and what the
 * tests need to watch:
 *
 *   - requests of 0x80000000 bytes or more are refused (the plug-in forms
 *     every oversized request as exactly 0x80000000 and relies on the refusal);
 *   - a request of 0 bytes returns a distinct non-null block;
 *   - release(NULL) does nothing;
 *   - live blocks, live bytes and requests are counted, and the largest
 *     request seen is kept (refused ones included);
 *   - a byte budget caps the total of live bytes, and the k-th request after
 *     a reset point can be refused, so tests can walk an allocation failure
 *     through every request of an operation.
 *
 * Each block carries a small header with its size and a marker word; a
 * release of a pointer without the marker (one this allocator did not hand
 * out) is counted in badReleases() and not passed to free.  A second release
 * of a freed block is not detectable this way; AddressSanitizer builds catch
 * it.
 *
 * Threads: every member function may be called from any thread; the
 * counters are atomic, so different archive handles sharing one allocator
 * stay consistent without a lock. Allocators that share a pool's budget
 * (one per thread) take it from the pool in grants of up to 1 MiB (a 256th
 * of the budget at most) and serve their requests from them: only a
 * request that finds its grant used up goes to the pool (the pool gives a
 * grant, or just what is missing when no whole one is left), and what an
 * allocator holds beyond two grants' worth goes back when its blocks are
 * released, all of it when it is destroyed or stops sharing. So threads on
 * one budget touch the shared total rarely, and what all of them hold
 * stays within the budget.
 */
#ifndef VESKHOST_ALLOCATOR_H
#define VESKHOST_ALLOCATOR_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "veskrd/ReaderInterface.h"

namespace veskhost {

class Allocator {
public:
    /* Requests at or above this size are always refused. */
    static constexpr uint32_t RefusedSize = 0x80000000u;

    Allocator();
    ~Allocator();
    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;

    /* Fills a HostAllocator record (the one inside a HostContext) so that its
     * allocate and release slots reach this object. */
    void wire(HostAllocator *record);

    /* Returns a block of byteCount bytes, or nullptr when refused (size rule,
     * budget, or the planned failure). Counts the request either way. */
    void *allocate(uint32_t byteCount);

    /* Takes back a block from allocate. nullptr is accepted and ignored. */
    void release(void *block);

    /* Caps the total of live bytes: a request that would take the live total
     * above budget is refused. Pass NoBudget to lift the cap. */
    static constexpr uint64_t NoBudget = UINT64_MAX;
    void setBudget(uint64_t budget);
    /* Makes every block of this allocator count against pool's budget too
     * (pool's own live total plus the blocks of all allocators sharing it),
     * so handles on several threads, each with its own allocator, keep
     * within one budget. A refusal for that reason counts in the
     * budgetRefusals() of both. pool must outlive this allocator; nullptr
     * ends the sharing (only while no block is live). */
    void shareBudgetWith(Allocator *pool);

    /* Refuses every single request of at least byteCount bytes (0 removes
     * the rule), as a host short of large blocks would: tests use it to send
     * one folder through the temporary stream while smaller working blocks
     * are still granted. */
    void refuseRequestsFrom(uint64_t byteCount);

    /* Refuses the k-th request counted from the last resetRequestCount()
     * (k = 1 is the next request after the reset). With fromThereOn, every
     * request from the k-th on is refused. k = 0 removes the plan. */
    void failRequest(uint64_t k, bool fromThereOn = false);

    /* Starts counting requests (for failRequest and requestCount) from 0. */
    void resetRequestCount();

    /* When on, every new block is filled with 0xA5 so code that relies on
     * fresh memory being zero shows itself. Off by default (costs time on
     * large blocks). */
    void setScribble(bool on);

    uint64_t liveBlocks() const;     /* blocks allocated and not yet released */
    uint64_t liveBytes() const;      /* their total size */
    uint64_t peakLiveBytes() const;  /* highest liveBytes() since construction */
    uint64_t requestCount() const;   /* requests since the last reset, refused included */
    uint64_t refusedCount() const;   /* refused requests since construction */
    uint64_t largestRequest() const; /* largest byteCount asked for, refused included */
    uint64_t badReleases() const;    /* releases of pointers this allocator did not hand out */
    uint64_t budgetRefusals() const; /* requests refused because of the budget alone */
    uint64_t budget() const;         /* the cap set by setBudget, NoBudget without one */

private:
    static void *allocateSlot(HostAllocator *record, uint32_t byteCount);
    static void releaseSlot(HostAllocator *record, void *block);
    /* Adds bytes to charged_ unless that would pass the budget; a refusal
     * counts in budgetRefusals() when countRefusal. */
    bool charge(uint64_t bytes, bool countRefusal = true);
    void discharge(uint64_t bytes) { charged_.fetch_sub(bytes, std::memory_order_relaxed); }
    /* The pool's side of a request of bytes more: takes them from what
     * this allocator holds of the pool's budget, asking the pool for more
     * when that is used up. */
    bool drawOnPool(Allocator *pool, uint64_t bytes);
    /* Gives back what this allocator holds of the pool's budget beyond
     * keep bytes more than its blocks use. */
    void returnToPool(Allocator *pool, uint64_t keep);
    /* The size of a grant from this allocator when it is a pool. */
    uint64_t grantPiece() const;
    /* The planned failure (failRequest) as one word: the request number,
     * and the top bit for "from there on". */
    static constexpr uint64_t kFromThereOn = uint64_t{1} << 63;

    std::atomic<Allocator *> pool_{nullptr};
    /* This allocator's live bytes plus what the allocators drawing on its
     * budget hold of it: what the budget caps. */
    std::atomic<uint64_t> charged_{0};
    std::atomic<uint64_t> budgetCap_{NoBudget};
    std::atomic<uint64_t> budgetRefused_{0};
    /* The part of the pool's budget this allocator holds that its live
     * blocks do not use. Requests take from it with one compare-and-swap;
     * the mutex is taken only to draw more from the pool or give some back. */
    std::atomic<uint64_t> spare_{0};
    std::mutex holdMutex_;

    std::atomic<uint64_t> refuseFrom_{0};
    std::atomic<uint64_t> failPlan_{0};
    std::atomic<bool> scribble_{false};
    std::atomic<uint64_t> liveBlocks_{0};
    std::atomic<uint64_t> liveBytes_{0};
    std::atomic<uint64_t> peakLiveBytes_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> largest_{0};
    std::atomic<uint64_t> badReleases_{0};
};

}  // namespace veskhost

#endif
