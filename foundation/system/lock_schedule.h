// The waiting schedule of the cross-process locks: without end, a first batch of 150,000 attempts with
// the processor's pause hint, then batches after sleeps of 1 ms (104 batches of 1000 attempts), 10 ms
// (up to batch 3000, 1000 each) and 2000 ms (10 attempts each). Sleeps go through plat::SleepMs, so tests
// can count them instead of waiting.
#pragma once

#include "platform/clock.h"
#include "platform/types.h"

namespace lw::foundation {

inline void LockPauseHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Calls attempt() by the schedule until it returns true.
template <typename Attempt>
void WaitByLockSchedule(Attempt&& attempt) {
  constexpr i32 kFirstBatch = 150000;
  for (i32 i = 0; i < kFirstBatch; ++i) {
    if (attempt()) return;
    LockPauseHint();
  }
  for (u64 batch = 1;; ++batch) {
    const u32 sleep_ms = batch <= 104 ? 1 : batch <= 3000 ? 10 : 2000;
    const i32 attempts = batch <= 3000 ? 1000 : 10;
    plat::SleepMs(sleep_ms);
    for (i32 i = 0; i < attempts; ++i) {
      if (attempt()) return;
      LockPauseHint();
    }
  }
}

}  // namespace lw::foundation
