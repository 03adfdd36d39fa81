/*
 * Turns waits and wakes on 32-bit words into raw futex system calls. A caller makes one deadline
 * with FutexDeadline and passes it to each repeated wait; the public waits compare it with the
 * clock, then hand over to the functions in internal, which go to the kernel. Single-word deadline
 * waits drop the kernel's result, so the caller has to look at the word again. The state shared
 * between calls is one atomic word of two flag bits.
 */
#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/futex_internal.h"

namespace plat {
namespace internal {

// Kernel probing and tests each own one bit, so writers use fetch_or and fetch_and to leave the
// other's bit alone. Relaxed order is enough, since the word publishes no other data.
std::atomic<u32> g_wait_any_in_slices{0};

void FutexWaitUntilFrom(u32* addr, u32 expected, u64 deadline_ns, u64 now_ns) {
  timespec rel{};
  const timespec* rel_ptr = nullptr;
  if (deadline_ns != 0) {
    // The subtraction is unsigned, so now_ns must not be past the deadline or it wraps to a huge
    // sleep. With 2,500,000,000 ns left, tv_sec is 2 and tv_nsec is 500,000,000.
    const u64 left = deadline_ns - now_ns;
    rel.tv_sec = static_cast<time_t>(left / 1000000000u);
    rel.tv_nsec = static_cast<decltype(rel.tv_nsec)>(left % 1000000000u);
    rel_ptr = &rel;
  }
  ::syscall(SYS_futex, addr, FUTEX_WAIT, expected, rel_ptr, nullptr, 0);
}

}  // namespace internal

u64 FutexDeadline(u32 timeout_ms) {
  // Widening before the multiplication matters: 5000 ms is 5,000,000,000 ns, more than 32 bits
  // hold.
  return timeout_ms == kFutexInfinite ? 0 : MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000u;
}

bool FutexWaitUntil(u32* addr, u32 expected, u64 deadline_ns) {
  // One clock reading serves both the check and the subtraction, so the time left cannot go
  // negative between them.
  const u64 now = deadline_ns != 0 ? MonotonicNs() : 0;
  if (deadline_ns != 0 && now >= deadline_ns) return false;
  internal::FutexWaitUntilFrom(addr, expected, deadline_ns, now);
  return true;
}

bool FutexWaitRealUs(u32* addr, u32 expected, u32 timeout_us) {
  timespec rel{};
  rel.tv_sec = static_cast<time_t>(timeout_us / 1000000u);
  rel.tv_nsec = static_cast<decltype(rel.tv_nsec)>(timeout_us % 1000000u) * 1000;
  // The kernel measures a relative FUTEX_WAIT time-out on the monotonic clock.
  const i64 r = ::syscall(SYS_futex, addr, FUTEX_WAIT, expected, &rel, nullptr, 0);
  return !(r != 0 && errno == ETIMEDOUT);
}

namespace {
#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
// The kernel's multi-word wait entry (linux/futex.h of older headers lacks it).
struct WaitvEntry {
  // Field order and widths are the kernel's ABI: 8 + 8 + 4 + 4 bytes without padding, and reserved
  // has to be zero.
  u64 val;
  u64 uaddr;
  u32 flags;
  u32 reserved;
};
constexpr u32 kFutexSize32 = 2;

bool KernelLacksWaitAny() {
  return (internal::g_wait_any_in_slices.load(std::memory_order_relaxed) & internal::kKernelLacksWaitAny) != 0;
}
}  // namespace

namespace internal {

int FutexSleepAnyUntil(u32* const* addrs, const u32* expected, int count, u64 deadline_ns) {
  // Once the kernel has said it has no multi-word wait, every later wait goes to the caller's fallback
  // without first building the call.
  if (KernelLacksWaitAny()) return kFutexUnsupported;
  // Callers must keep count within 128; FutexWaitAnyUntil checks this before calling.
  WaitvEntry entries[128];
  for (int i = 0; i < count; ++i) {
    entries[i] = WaitvEntry{expected[i], reinterpret_cast<u64>(addrs[i]), kFutexSize32, 0};
  }
  timespec abs{};
  const timespec* abs_ptr = nullptr;
  // This call takes an absolute time, so the deadline is split without subtracting the clock.
  if (deadline_ns != 0) {
    abs.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
    abs.tv_nsec = static_cast<decltype(abs.tv_nsec)>(deadline_ns % 1000000000u);
    abs_ptr = &abs;
  }
  const i64 r = ::syscall(SYS_futex_waitv, entries, count, 0, abs_ptr, CLOCK_MONOTONIC);
  if (r >= 0 && r < count) return static_cast<int>(r);
  if (r < 0 && errno == ENOSYS) {
    g_wait_any_in_slices.fetch_or(kKernelLacksWaitAny, std::memory_order_relaxed);
    return kFutexUnsupported;
  }
  if (r < 0 && errno == ETIMEDOUT) return kFutexTimedOut;
  return kFutexRecheck;
}

void FutexSleepBitsUntil(u32* addr, u32 expected, u64 deadline_ns, u32 bits) {
  // The kernel rejects an empty bit set, so 0 is taken as every bit.
  if (bits == 0) bits = FUTEX_BITSET_MATCH_ANY;
  timespec abs{};
  const timespec* abs_ptr = nullptr;
  if (deadline_ns != 0) {
    abs.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
    abs.tv_nsec = static_cast<decltype(abs.tv_nsec)>(deadline_ns % 1000000000u);
    abs_ptr = &abs;
  }
  // The bitset wait takes an absolute CLOCK_MONOTONIC deadline.
  ::syscall(SYS_futex, addr, FUTEX_WAIT_BITSET, expected, abs_ptr, nullptr, bits);
}

}  // namespace internal

int FutexWaitAnyUntil(u32* const* addrs, const u32* expected, int count, u64 deadline_ns) {
  if (count <= 0 || count > 128) return kFutexRecheck;
  if (deadline_ns != 0 && MonotonicNs() >= deadline_ns) return kFutexTimedOut;
  return internal::FutexSleepAnyUntil(addrs, expected, count, deadline_ns);
}

void FutexWake(u32* addr, int count) { ::syscall(SYS_futex, addr, FUTEX_WAKE, count, nullptr, nullptr, 0); }

bool FutexWaitBitsUntil(u32* addr, u32 expected, u64 deadline_ns, u32 bits) {
  if (deadline_ns != 0 && MonotonicNs() >= deadline_ns) return false;
  internal::FutexSleepBitsUntil(addr, expected, deadline_ns, bits);
  return true;
}

void FutexWakeBits(u32* addr, int count, u32 bits) {
  if (bits == 0) bits = FUTEX_BITSET_MATCH_ANY;
  ::syscall(SYS_futex, addr, FUTEX_WAKE_BITSET, count, nullptr, nullptr, bits);
}

}  // namespace plat

namespace plat::testing {

void SetSlicedWaitAny(bool sliced) {
  if (sliced) {
    internal::g_wait_any_in_slices.fetch_or(internal::kSlicesAsked, std::memory_order_relaxed);
  } else {
    internal::g_wait_any_in_slices.fetch_and(~internal::kSlicesAsked, std::memory_order_relaxed);
  }
}

}  // namespace plat::testing
