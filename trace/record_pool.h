// Memory for trace records on their way to the worker: blocks that the
// calling thread takes and the worker gives back, without a lock and, in
// the steady state, without the heap.
//
// Each calling thread draws on a cache of its own. The worker returns
// blocks to the cache they came from a chain at a time (one compare-and-
// swap per chain); the cache's thread takes all returned blocks at once
// when its own are used up, and its own blocks go straight back. A
// cache keeps at most kRetainedBytes of free blocks: what a burst needs
// beyond that is carved from slabs whose pages are resident from the start,
// and a slab goes back to the system once all its blocks are let go, so the
// memory held after a burst stays small. Caches outlive their threads (a new
// thread takes over a free one), so a block may come back at any time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tracepool {

// Room for nBytes, aligned for any object; throws std::bad_alloc when the
// heap has none, as new does.
void* Allocate(std::size_t nBytes);
// Gives back a block of Allocate, from any thread. Null does nothing. A
// block of another thread's cache may wait on the calling thread until
// FlushReleased, its thread's end, or a few dozen more of its kind.
void Release(void* pBlock) noexcept;
// Gives back the blocks that wait on the calling thread.
void FlushReleased() noexcept;

// The free bytes a cache keeps at most.
inline constexpr std::size_t kRetainedBytes = 1 << 20;
// The largest request served from the caches; larger ones go to the heap.
inline constexpr std::size_t kLargestPooled = 2048;

// After a burst: lets go of the blocks given back that their threads have
// not taken again (a thread that has stopped tracing never will), so that
// their slabs go back to the system. Any thread, any time.
void TrimReturned() noexcept;

// The free bytes the caches keep now.
std::size_t RetainedBytes();
// Bytes given back to the heap so far (blocks past what the caches keep).
std::uint64_t HeapReleasedBytes();

}  // namespace tracepool
