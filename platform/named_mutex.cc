#include "platform/named_mutex.h"

#include <cerrno>
#include <ctime>

#include <atomic>

#include "platform/clock.h"

#if defined(__SANITIZE_THREAD__)
#define LW_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LW_THREAD_SANITIZER 1
#endif
#endif
#ifdef LW_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {
namespace {

// The thread sanitizer's runtime does not see pthread_mutex_clocklock (it has no interceptor for it):
// without being told, it misses the lock taken there, takes the later unlock for one of a mutex nobody
// holds, and loses the ordering the mutex gives. A bounded wait is told as a try-lock.
int ClockLock(pthread_mutex_t* m, const timespec* deadline) {
#ifdef LW_THREAD_SANITIZER
  __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
  const int r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
  const bool held = r == 0 || r == EOWNERDEAD;
  __tsan_mutex_post_lock(m, __tsan_mutex_try_lock | (held ? 0u : __tsan_mutex_try_lock_failed), 0);
  return r;
#else
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline);
#endif
}

bool SetUpMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 && pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

Status OpenBlock(std::string_view name, ShmMode mode, const ShmAccess& access, SharedMemory* segment,
                 NamedMutexBlock** block) {
  const std::string segment_name = NamedMutex::SegmentName(name);
  Status st = SharedMemory::Open(
      segment_name, sizeof(NamedMutexBlock), mode, segment,
      [](u8* data, size_t) {
        auto* b = reinterpret_cast<NamedMutexBlock*>(data);
        // Marked usable only once set up: a failed set-up leaves a segment every opener refuses.
        if (SetUpMutex(&b->mutex)) std::atomic_ref<u32>(b->magic).store(NamedMutex::kMagic, std::memory_order_release);
      },
      access);
  if (!st.ok()) return st;
  auto* b = reinterpret_cast<NamedMutexBlock*>(segment->data());
  if (std::atomic_ref<u32>(b->magic).load(std::memory_order_acquire) != NamedMutex::kMagic) {
    segment->Close();
    return Status::Error("not a mutex: " + segment_name);
  }
  *block = b;
  return Status::Ok();
}

}  // namespace

std::string NamedMutex::SegmentName(std::string_view name) { return std::string(name) + ".mtx"; }

Status NamedMutex::Create(std::string_view name, NamedMutex* out, const ShmAccess& access) {
  NamedMutex m;
  Status st = OpenBlock(name, ShmMode::kOpenOrCreate, access, &m.segment_, &m.block_);
  if (st.ok()) *out = std::move(m);
  return st;
}

Status NamedMutex::OpenExisting(std::string_view name, NamedMutex* out) {
  NamedMutex m;
  Status st = OpenBlock(name, ShmMode::kOpenExisting, ShmAccess(), &m.segment_, &m.block_);
  if (st.ok()) *out = std::move(m);
  return st;
}

Status NamedMutex::Unlink(std::string_view name) { return SharedMemory::Unlink(SegmentName(name)); }

NamedMutex::LockResult NamedMutex::Lock(u32 timeout_ms) {
  if (block_ == nullptr) return LockResult::kFailed;
  int r;
  if (timeout_ms == kInfinite) {
    r = pthread_mutex_lock(&block_->mutex);
  } else {
    const u64 deadline = MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000u;
    timespec abs{};
    abs.tv_sec = static_cast<time_t>(deadline / 1000000000u);
    abs.tv_nsec = static_cast<decltype(abs.tv_nsec)>(deadline % 1000000000u);
    r = ClockLock(&block_->mutex, &abs);
  }
  switch (r) {
    case 0:
      return LockResult::kAcquired;
    case EOWNERDEAD:
      // The holder died: whatever it guarded is the caller's to check; the mutex itself is fine again.
      pthread_mutex_consistent(&block_->mutex);
      return LockResult::kAbandoned;
    case ETIMEDOUT:
      return LockResult::kTimedOut;
    default:
      return LockResult::kFailed;
  }
}

bool NamedMutex::Unlock() { return block_ != nullptr && pthread_mutex_unlock(&block_->mutex) == 0; }

}  // namespace plat
