// RSSemaphore: a semaphore with one count (initial 1, maximum 1), and RSSemaphoreLock, its scoped holder.
// Waits report the system's wait results: 0 signalled, 258 timed out; 128 (abandoned) never happens here
// but is still accepted as held.
#pragma once

#include "platform/named_semaphore.h"
#include "platform/types.h"

namespace lw::foundation {

constexpr u32 kWaitSignalled = 0;
constexpr u32 kWaitAbandoned = 128;
constexpr u32 kWaitTimedOut = 258;
constexpr u32 kWaitInfinite = 0xFFFFFFFFu;

// 1 when a wait result means "abandoned", else 0.
inline i32 IsWaitAbandoned(u32 result) { return result == kWaitAbandoned ? 1 : 0; }

class RSSemaphore {
 public:
  RSSemaphore();
  ~RSSemaphore() { Close(); }
  RSSemaphore(const RSSemaphore&) = delete;
  RSSemaphore& operator=(const RSSemaphore&) = delete;

  // Drops the semaphore; later waits fail and releases do nothing.
  void Close();
  // Gives one count back (kept at most 1) when the semaphore is open; returns 1.
  i32 Release();
  // Waits up to `timeout_ms`; kWaitSignalled or kWaitTimedOut (also when closed).
  u32 WaitResult(u32 timeout_ms);
  bool is_open() const { return sem_ != nullptr; }

  // The two process-wide instances (index 0 and 1), made before main and closed at exit.
  static RSSemaphore& ProcessWide(i32 index);

 private:
  plat::BinarySemaphore* sem_;
};

class RSSemaphoreLock {
 public:
  // Waits for the semaphore without time limit (null: holds nothing).
  explicit RSSemaphoreLock(RSSemaphore* semaphore);
  // Releases the count when held.
  ~RSSemaphoreLock() { Unlock(); }
  RSSemaphoreLock(const RSSemaphoreLock&) = delete;
  RSSemaphoreLock& operator=(const RSSemaphoreLock&) = delete;

  // Waits up to `timeout_ms`; sets and returns the held flag.
  i32 Wait(u32 timeout_ms);
  // When held, releases the count and clears the flag; returns 1.
  i32 Unlock();
  i32 IsLocked() const { return held_; }

 private:
  RSSemaphore* semaphore_;
  i32 held_ = 0;
};

}  // namespace lw::foundation
