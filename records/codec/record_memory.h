// Heap blocks of the record buffers, behind one seam so tests can make allocation fail.
//
// Thread safety: Alloc/Free are safe from any thread; the test hooks are meant for single-threaded
// tests and are not synchronised with allocations running on other threads.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "records/codec/foundation_names.h"

namespace lw::records::wire {

// A block of n bytes (uninitialised), or null when none could be had (or a failure is injected).
void* Alloc(size_t n);
void Free(void* p);

// The pause between allocation retries (the process clock's sleep, which tests make cost no time).
void RetrySleep(u32 milliseconds);
// A small pseudo-random number for retry pauses (jitter only; not for anything secret).
u32 RetryJitter();

// Test hooks: the next `count` calls of Alloc fail (count < 0: every call fails until reset with 0).
void FailNextAllocations(i32 count);
// Number of Alloc calls that returned a block since the last reset (for "no heap block" checks).
i32 AllocationCount();
void ResetAllocationCount();

}  // namespace lw::records::wire
