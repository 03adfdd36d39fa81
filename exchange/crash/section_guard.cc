/*
 * Keeps one jump record for the process; RecoverInSection jumps only if the record carries the
 * calling thread's id, and otherwise simply returns.
 */
#include "exchange/crash/internal/section_guard.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace lw::exchange::internal {

namespace {
SectionJump g_jump;
}  // namespace

SectionJump& CurrentSectionJump() { return g_jump; }

u32 SectionThreadId() { return static_cast<u32>(::syscall(SYS_gettid)); }

void RecoverInSection() {
  SectionJump& jump = CurrentSectionJump();
  if (jump.tid.load(std::memory_order_acquire) == SectionThreadId()) siglongjmp(jump.buffer, 1);
}

}  // namespace lw::exchange::internal
