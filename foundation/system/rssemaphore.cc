/*
 * Wraps a one-count platform semaphore in the library's wait results and adds a scoped holder. The
 * holder records whether its last wait took the count, and Unlock gives back only a count so
 * recorded.
 */
#include "foundation/system/rssemaphore.h"

namespace lw::foundation {

RSSemaphore::RSSemaphore() : sem_(new plat::BinarySemaphore(1)) {}

void RSSemaphore::Close() {
  delete sem_;
  // Null marks the semaphore closed, which also makes the destructor's second Close harmless.
  sem_ = nullptr;
}

i32 RSSemaphore::Release() {
  if (sem_ != nullptr) sem_->Post();
  return 1;
}

u32 RSSemaphore::WaitResult(u32 timeout_ms) {
  if (sem_ == nullptr) return kWaitTimedOut;
  return sem_->Wait(timeout_ms == kWaitInfinite ? plat::BinarySemaphore::kInfinite : timeout_ms) ? kWaitSignalled
                                                                                               : kWaitTimedOut;
}

RSSemaphore& RSSemaphore::ProcessWide(i32 index) {
  static RSSemaphore instances[2];
  // Any index other than 0 selects the second instance.
  return instances[index == 0 ? 0 : 1];
}

namespace {
// Made during static initialisation, as the diagnostics expect them to exist before main.
struct MakeProcessWideSemaphores {
  // One call builds both, as they are elements of the same static array.
  MakeProcessWideSemaphores() { (void)RSSemaphore::ProcessWide(0); }
} const g_make_process_wide;
}  // namespace

RSSemaphoreLock::RSSemaphoreLock(RSSemaphore* semaphore) : semaphore_(semaphore) {
  if (semaphore_ != nullptr) Wait(kWaitInfinite);
}

i32 RSSemaphoreLock::Wait(u32 timeout_ms) {
  if (semaphore_ == nullptr) return held_ = 0;
  u32 result = semaphore_->WaitResult(timeout_ms);
  held_ = (result == kWaitSignalled || result == kWaitAbandoned) ? 1 : 0;
  return held_;
}

i32 RSSemaphoreLock::Unlock() {
  if (held_) {
    if (semaphore_ != nullptr) semaphore_->Release();
    held_ = 0;
  }
  return 1;
}

}  // namespace lw::foundation
