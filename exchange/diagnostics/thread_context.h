// A thread's context as the crash texts print it: its registers, and the frames the compiler runtime's
// unwinder walked on that thread when the context was taken (return address and canonical frame address
// of each), with the bounds of the thread's stack for the frame-pointer fallback.
#pragma once

#include <ucontext.h>

#include "platform/types.h"

namespace lw::exchange {

struct ThreadContext {
  static constexpr u32 kMaxFrames = 64;

  // x86-64 general registers under the names the register lines use.
  u64 rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0, rip = 0, eflags = 0;
  u64 r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  u16 cs = 0, gs = 0, fs = 0, ss = 0;

  struct Frame {
    uintptr_t pc;
    uintptr_t cfa;
  };
  Frame frames[kMaxFrames] = {};
  u32 frameCount = 0;

  // The thread's stack, [stackLow, stackHigh); both 0 when unknown.
  uintptr_t stackLow = 0;
  uintptr_t stackHigh = 0;
};

// The calling thread's context, taken here: registers of this call, frames from the caller of this
// function outward. False when the registers cannot be read (errno tells why).
bool CaptureThreadContext(ThreadContext* out);

// The context of a thread interrupted by a signal, from the handler's ucontext: the interrupted
// registers, and the unwound frames from the interrupted instruction outward (frames of the handler
// itself are left out). The stack bounds are not known here and stay 0 unless the caller sets them.
void CaptureSignalContext(const ucontext_t* uc, ThreadContext* out);

}  // namespace lw::exchange
