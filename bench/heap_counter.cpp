/*
 * Routes the global operator new and delete to malloc, aligned_alloc and free, and tallies each
 * successful allocation and each non-null release in four process-wide counters. The throwing
 * forms of new call Allocate or AllocateAligned directly, the nothrow forms run the same two
 * inside NoThrow, and the delete forms end in Release. A measurement takes HeapNow before and
 * after the work and subtracts the first reading from the second. Direct calls of malloc bypass
 * the counters.
 */
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace orvane_bench {
namespace {

// Relaxed counters: a reading is taken on the thread that did the work, and
// the counts only ever need to be exact there.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_releases{0};
std::atomic<std::uint64_t> g_requested{0};
// Signed, because the difference of two readings goes below zero when the work between them frees
// more than it allocates.
std::atomic<std::int64_t> g_live{0};

void CountAllocation(void* p, std::size_t requested)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_requested.fetch_add(requested, std::memory_order_relaxed);
    // Release subtracts the same malloc_usable_size, so a block's share cancels out exactly when
    // it is freed; the usable size can be larger than the size requested.
    g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* Allocate(std::size_t size)
{
    // operator new(0) must still return a unique pointer.
    const std::size_t n = size == 0 ? 1 : size;
    for (;;) {
        if (void* p = std::malloc(n)) {
            CountAllocation(p, size);
            return p;
        }
        // The handler may free some memory, so malloc is tried again after it; the loop ends with
        // a block, with no handler installed, or with an exception from the handler.
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment)
{
    // For example, 20 bytes at alignment 32 become (20 + 31) / 32 * 32 = 32 bytes, and a request
    // for 0 counts as 1 and also takes 32.
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t n = ((size == 0 ? 1 : size) + align - 1) / align * align;
    for (;;) {
        if (void* p = std::aligned_alloc(align, n)) {
            // The tally gets the caller's own size, not the rounded one.
            CountAllocation(p, size);
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void Release(void* p) noexcept
{
    if (p == nullptr) return;
    g_releases.fetch_add(1, std::memory_order_relaxed);
    // The usable size must be read before free, as the block may not be touched afterwards.
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

// Catches bad_alloc alone; any other exception, such as one from a new handler, meets the noexcept
// and ends the program.
template <typename F>
void* NoThrow(F allocate) noexcept
{
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

HeapTally HeapNow()
{
    HeapTally t;
    t.allocations = g_allocations.load(std::memory_order_relaxed);
    t.releases = g_releases.load(std::memory_order_relaxed);
    t.requested_bytes = g_requested.load(std::memory_order_relaxed);
    t.live_bytes = g_live.load(std::memory_order_relaxed);
    return t;
}

HeapTally operator-(const HeapTally& later, const HeapTally& earlier)
{
    // The order matters: three of the fields are unsigned and would wrap if the earlier reading
    // came first.
    HeapTally d;
    d.allocations = later.allocations - earlier.allocations;
    d.releases = later.releases - earlier.releases;
    d.requested_bytes = later.requested_bytes - earlier.requested_bytes;
    d.live_bytes = later.live_bytes - earlier.live_bytes;
    return d;
}

}  // namespace orvane_bench

using orvane_bench::Allocate;
using orvane_bench::AllocateAligned;
using orvane_bench::NoThrow;
using orvane_bench::Release;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return NoThrow([&] { return Allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return NoThrow([&] { return Allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return NoThrow([&] { return AllocateAligned(size, a); });
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return NoThrow([&] { return AllocateAligned(size, a); });
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
