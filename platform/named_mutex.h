// Named mutexes between processes: the stand-in for named mutexes that are abandoned when their holder
// dies. A robust, process-shared, recursive pthread mutex in a named segment of its own (the event name
// with ".mtx" after it; the shared-memory layer adds the instance prefix). The mutex is set up by the
// segment's creator while it holds the segment's layout lock, so no other process sees it half made.
//
// A holder that ends (or is killed) without unlocking leaves the mutex abandoned: the next Lock gets it,
// made consistent again, and hears kAbandoned; the caller holds it exactly as after kAcquired.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/futex.h"
#include "platform/shared_memory.h"
#include "platform/status.h"
#include "platform/types.h"

namespace plat {

struct NamedMutexBlock {
  u32 magic;
  u32 reserved;
  pthread_mutex_t mutex;
};

class NamedMutex {
 public:
  static constexpr u32 kInfinite = kFutexInfinite;
  static constexpr u32 kMagic = 0x4C574D58u;

  enum class LockResult { kAcquired, kAbandoned, kTimedOut, kFailed };

  NamedMutex() = default;
  // A moved-from object is closed (its block pointer goes with the mapping).
  NamedMutex(NamedMutex&& other) noexcept : block_(other.block_), segment_(std::move(other.segment_)) { other.block_ = nullptr; }
  NamedMutex& operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
      segment_ = std::move(other.segment_);
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }

  // Opens the mutex, creating it (not held) when it does not exist.
  static Status Create(std::string_view name, NamedMutex* out, const ShmAccess& access = ShmAccess());
  // Opens an existing mutex only (for names read from shared memory or records).
  static Status OpenExisting(std::string_view name, NamedMutex* out);
  static Status Unlink(std::string_view name);
  static std::string SegmentName(std::string_view name);

  bool valid() const { return block_ != nullptr; }

  // Waits up to `timeout_ms` (monotonic clock; kInfinite: no limit) for the mutex. The holding thread
  // may lock again; every successful Lock needs its Unlock.
  LockResult Lock(u32 timeout_ms);
  // true when this thread held it and now holds it one level less.
  bool Unlock();

 private:
  NamedMutexBlock* block_ = nullptr;
  SharedMemory segment_;
};

// Whether the result means the caller now holds the mutex.
inline bool Holds(NamedMutex::LockResult r) {
  return r == NamedMutex::LockResult::kAcquired || r == NamedMutex::LockResult::kAbandoned;
}

}  // namespace plat
