// What the events know of the futex layer beyond its interface: whether this kernel has the multi-word
// wait, and the sleeps of a waiter that knows its deadline is still ahead (it has just read the clock).
#pragma once

#include <atomic>

#include "platform/futex.h"

namespace plat::internal {

// Why waits on several words go in slices on one word: the kernel said it has no multi-word wait (it
// will not gain one while the process runs), or a test asked for that road (platform_test_access.h).
inline constexpr u32 kKernelLacksWaitAny = 1;
inline constexpr u32 kSlicesAsked = 2;
extern std::atomic<u32> g_wait_any_in_slices;

inline bool FutexWaitAnyInSlices() { return g_wait_any_in_slices.load(std::memory_order_relaxed) != 0; }

// As FutexWaitUntil, for a caller that read the monotonic clock as `now` (before the deadline) with
// nothing between that reading and this call.
void FutexWaitUntilFrom(u32* addr, u32 expected, u64 deadline_ns, u64 now_ns);
// As FutexWaitBitsUntil and FutexWaitAnyUntil, for a deadline (0: none) the caller knows to be ahead.
void FutexSleepBitsUntil(u32* addr, u32 expected, u64 deadline_ns, u32 bits);
int FutexSleepAnyUntil(u32* const* addrs, const u32* expected, int count, u64 deadline_ns);

}  // namespace plat::internal
