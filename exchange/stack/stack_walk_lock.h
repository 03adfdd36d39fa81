// The process-wide stack-walk lock. Every module of the process (each with its own copy of this library)
// finds the one lock word through slot 112 of the slot table, so walks of all threads are serialised.
// The lock is a word holding the owner's thread id: a crash handler can see that its own thread holds
// it (a crash inside a walk) and wait only a bounded time for any other holder.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

class StackWalkLock {
 public:
  // How long the crash path waits for another holder before it walks without the lock.
  static constexpr u32 kCrashWaitMs = 200;

  // Waits without time-out (the normal path); not at all when the calling thread holds the lock
  // already (held() is then false and the outer holder keeps it).
  StackWalkLock();
  // Crash path: waits at most kCrashWaitMs, and not at all when the calling thread holds the lock.
  struct CrashPath {};
  explicit StackWalkLock(CrashPath);
  ~StackWalkLock();
  StackWalkLock(const StackWalkLock&) = delete;
  StackWalkLock& operator=(const StackWalkLock&) = delete;

  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace lw::exchange
