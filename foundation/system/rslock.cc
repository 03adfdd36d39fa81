/*
 * Holds the waiting, switching and bookkeeping parts of a lock whose word stores the address of
 * the holding object. Taking a new word always starts with Release, so one object holds at most
 * one word. A successful attempt is recorded with NoteHeld and followed by the fence. In debug
 * builds that per-thread record lets SlowAcquire detect a wait on the thread's own lock.
 */
#include "foundation/system/rslock.h"

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"

namespace lw::foundation {

void RSLock::SlowAcquire(RSLockWord* word) {
  // Checked once, before the first sleep: a word held by this thread cannot become free while it
  // waits here.
  CheckNotHeldByThisThread(word);
  // Yield the processor for 1 ms per attempt; acquisition is unfair by design.
  do {
    plat::SleepMs(1);
  } while (!TryOnce(word));
}

bool RSLock::TimedAcquire() {
  if (primary_ == nullptr) return false;
  // After 66 failures 1000 - 66 * 15 = 10 is left, so it sleeps once more; the 67th failure gives
  // -5 and returns without sleeping.
  i32 budget = 1000;
  for (;;) {
    if (TryOnce(primary_)) {
      NoteHeld(primary_, Self());
      RSPlatformLockFence();
      return true;
    }
    budget -= 15;
    if (budget <= 0) return false;
    plat::SleepMs(1);
  }
}

void RSLock::Release() {
  // Must come before the fields are cleared, since it finds the word through them.
  ReleaseWord();
  primary_ = nullptr;
  alternate_ = nullptr;
  RSPlatformLockFence();
}

void RSLock::Lock(RSLockWord* word) {
  Release();
  primary_ = word;
  if (word != nullptr) AcquireLoop(word);
}

void RSLock::LockAlt(RSLockWord* word) {
  Release();
  alternate_ = word;
  if (word != nullptr) AcquireLoop(word);
}

i32 RSLock::TryLock(RSLockWord* word) {
  Release();
  primary_ = word;
  if (word == nullptr || !TryOnce(word)) return 0;
  NoteHeld(word, Self());
  RSPlatformLockFence();
  return 1;
}

i32 RSLock::TryLockAlt(RSLockWord* word) {
  Release();
  alternate_ = word;
  if (word == nullptr || !TryOnce(word)) return 0;
  NoteHeld(word, Self());
  RSPlatformLockFence();
  return 1;
}

#ifndef NDEBUG
namespace {
struct HeldEntry {
  RSLockWord* word;
  RSLockWord holder;
};
// Few locks are ever nested; entries beyond the table are simply not tracked.
constexpr int kTrackedLocks = 32;
thread_local HeldEntry t_held[kTrackedLocks];
}  // namespace

void RSLock::NoteHeld(RSLockWord* word, RSLockWord holder) {
  for (HeldEntry& e : t_held) {
    if (e.word == nullptr) {
      e = {word, holder};
      return;
    }
  }
}

void RSLock::NoteReleased(RSLockWord* word, RSLockWord holder) {
  for (HeldEntry& e : t_held) {
    if (e.word == word && e.holder == holder) {
      e = {nullptr, 0};
      return;
    }
  }
}

void RSLock::CheckNotHeldByThisThread(RSLockWord* word) {
  RSLockWord now = std::atomic_ref<RSLockWord>(*word).load(std::memory_order_acquire);
  for (const HeldEntry& e : t_held) {
    // Comparing the holder with the word's current value keeps a stale entry from aborting after
    // another object has taken the word.
    if (e.word == word && e.holder == now) {
      std::fprintf(stderr, "RSLock: this thread already holds the lock word %p; waiting would never end\n",
                   static_cast<void*>(word));
      std::abort();
    }
  }
}
#else
void RSLock::NoteHeld(RSLockWord*, RSLockWord) {}
void RSLock::NoteReleased(RSLockWord*, RSLockWord) {}
void RSLock::CheckNotHeldByThisThread(RSLockWord*) {}
#endif

}  // namespace lw::foundation
