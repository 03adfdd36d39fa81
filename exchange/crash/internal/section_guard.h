// A fault inside a section of the crash report ends that section only: the section runs under
// sigsetjmp, and the crash handler, entered again by the same thread, jumps back here instead of
// starting over. Outside a crash (tests) the guard costs one sigsetjmp.
#pragma once

#include <setjmp.h>

#include <atomic>

#include "exchange/crash/crash_helper.h"
#include "platform/types.h"

namespace lw::exchange::internal {

struct SectionJump {
  sigjmp_buf buffer;
  std::atomic<u32> tid{0};  // the thread inside a guarded section, 0 when none
};

SectionJump& CurrentSectionJump();
u32 SectionThreadId();

// Called by the crash handler when it is entered by a thread that is already reporting: jumps back into
// the guarded section (and does not return) when that thread is inside one.
void RecoverInSection();

template <class F>
void RunGuardedSection(CrashHelper& helper, F&& section) {
  SectionJump& jump = CurrentSectionJump();
  const u32 previous = jump.tid.load(std::memory_order_relaxed);
  if (previous != 0) {  // nested: the outer guard covers it
    section();
    return;
  }
  if (sigsetjmp(jump.buffer, 1) == 0) {
    jump.tid.store(SectionThreadId(), std::memory_order_release);
    section();
    jump.tid.store(0, std::memory_order_release);
  } else {
    jump.tid.store(0, std::memory_order_release);
    helper.Emit("\n** Section ended by a fault\n");
  }
}

}  // namespace lw::exchange::internal
