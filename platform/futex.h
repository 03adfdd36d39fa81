// Futex waits and wakes on a 32-bit word, in process-private or shared memory, with a millisecond
// time-out turned into one monotonic deadline so that early wake-ups never stretch the total wait.
// Thread-safe: these are plain system calls.
#pragma once

#include "platform/types.h"

namespace plat {

inline constexpr u32 kFutexInfinite = 0xFFFFFFFFu;

// The monotonic deadline of a wait of `timeout_ms`; 0 (no deadline) for kFutexInfinite.
u64 FutexDeadline(u32 timeout_ms);

// Sleeps while *addr still holds `expected`, until woken, interrupted or the deadline (0: none).
// Returns false, without sleeping, once the deadline has passed; true otherwise (the caller re-checks).
bool FutexWaitUntil(u32* addr, u32 expected, u64 deadline_ns);

// Wakes up to `count` threads sleeping on addr.
void FutexWake(u32* addr, int count);

// Sleeps while *addr still holds `expected`, for at most `timeout_us` of real time (never the clock a
// test installed: a waiter that must notice a dead peer needs its bound to run out). False when the
// time ran out; true when woken, interrupted or the word differed (the caller re-checks).
bool FutexWaitRealUs(u32* addr, u32 expected, u32 timeout_us);

// As FutexWaitUntil, but among targeted wakes (FutexWakeBits) only those whose bits share one with
// `bits` end the sleep; every plain wake ends it.
bool FutexWaitBitsUntil(u32* addr, u32 expected, u64 deadline_ns, u32 bits);
// Wakes up to `count` threads sleeping on addr whose bits share one with `bits` (plain sleepers count
// as having every bit).
void FutexWakeBits(u32* addr, int count, u32 bits);

// Sleeps while every addrs[i] (shared memory words; at most 128) still holds expected[i], until one is
// woken, the call is interrupted or the deadline (0: none) passes. Returns the index of the word whose
// wake ended the sleep, kFutexRecheck when the caller should look again (a word differed, a signal,
// a spurious wake), kFutexTimedOut, or kFutexUnsupported when the kernel has no multi-word wait.
inline constexpr int kFutexRecheck = -1;
inline constexpr int kFutexTimedOut = -2;
inline constexpr int kFutexUnsupported = -3;
int FutexWaitAnyUntil(u32* const* addrs, const u32* expected, int count, u64 deadline_ns);

}  // namespace plat
