#include "exchange/diagnostics/thread_context.h"

#include <pthread.h>
#include <unwind.h>

#include <cerrno>
#include <cstring>

namespace lw::exchange {

namespace {

struct WalkState {
  ThreadContext* context;
  u32 skip;  // frames to leave out before recording
};

_Unwind_Reason_Code RecordFrame(_Unwind_Context* uc, void* arg) {
  auto* state = static_cast<WalkState*>(arg);
  ThreadContext* c = state->context;
  int beforeInstruction = 0;
  const uintptr_t pc = _Unwind_GetIPInfo(uc, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  if (c->frameCount >= ThreadContext::kMaxFrames) return _URC_END_OF_STACK;
  c->frames[c->frameCount++] = {pc, static_cast<uintptr_t>(_Unwind_GetCFA(uc))};
  return _URC_NO_REASON;
}

void CopyRegisters(const mcontext_t& m, ThreadContext* out) {
  out->rax = static_cast<u64>(m.gregs[REG_RAX]);
  out->rbx = static_cast<u64>(m.gregs[REG_RBX]);
  out->rcx = static_cast<u64>(m.gregs[REG_RCX]);
  out->rdx = static_cast<u64>(m.gregs[REG_RDX]);
  out->rsi = static_cast<u64>(m.gregs[REG_RSI]);
  out->rdi = static_cast<u64>(m.gregs[REG_RDI]);
  out->rbp = static_cast<u64>(m.gregs[REG_RBP]);
  out->rsp = static_cast<u64>(m.gregs[REG_RSP]);
  out->rip = static_cast<u64>(m.gregs[REG_RIP]);
  out->eflags = static_cast<u64>(m.gregs[REG_EFL]);
  out->r8 = static_cast<u64>(m.gregs[REG_R8]);
  out->r9 = static_cast<u64>(m.gregs[REG_R9]);
  out->r10 = static_cast<u64>(m.gregs[REG_R10]);
  out->r11 = static_cast<u64>(m.gregs[REG_R11]);
  out->r12 = static_cast<u64>(m.gregs[REG_R12]);
  out->r13 = static_cast<u64>(m.gregs[REG_R13]);
  out->r14 = static_cast<u64>(m.gregs[REG_R14]);
  out->r15 = static_cast<u64>(m.gregs[REG_R15]);
  // REG_CSGSFS packs cs, gs and fs (16 bits each) with ss in the top word.
  const u64 seg = static_cast<u64>(m.gregs[REG_CSGSFS]);
  out->cs = static_cast<u16>(seg);
  out->gs = static_cast<u16>(seg >> 16);
  out->fs = static_cast<u16>(seg >> 32);
  out->ss = static_cast<u16>(seg >> 48);
}

void StackBounds(ThreadContext* out) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
    out->stackLow = reinterpret_cast<uintptr_t>(base);
    out->stackHigh = out->stackLow + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

__attribute__((noinline)) bool CaptureThreadContext(ThreadContext* out) {
  *out = ThreadContext{};
  ucontext_t uc;
  std::memset(&uc, 0, sizeof uc);
  if (getcontext(&uc) != 0) return false;
  CopyRegisters(uc.uc_mcontext, out);
  // getcontext leaves the segment selectors and the flags out; they are read directly.
  u16 cs = 0, ss = 0, fs = 0, gs = 0;
  asm volatile("mov %%cs, %0\n\tmov %%ss, %1\n\tmov %%fs, %2\n\tmov %%gs, %3"
               : "=r"(cs), "=r"(ss), "=r"(fs), "=r"(gs));
  out->cs = cs;
  out->ss = ss;
  out->fs = fs;
  out->gs = gs;
  u64 flags = 0;
  asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
  out->eflags = flags;
  WalkState state{out, 1};  // this function's own frame is not the caller's business
  _Unwind_Backtrace(&RecordFrame, &state);
  StackBounds(out);
  return true;
}

void CaptureSignalContext(const ucontext_t* uc, ThreadContext* out) {
  *out = ThreadContext{};
  if (uc == nullptr) return;
  CopyRegisters(uc->uc_mcontext, out);
  // The unwinder steps through the signal frame; frames up to the interrupted instruction belong to the
  // handler and are dropped once the interrupted pc is met.
  ThreadContext all{};
  WalkState state{&all, 0};
  _Unwind_Backtrace(&RecordFrame, &state);
  u32 first = all.frameCount;
  for (u32 i = 0; i < all.frameCount; ++i) {
    if (all.frames[i].pc == out->rip || all.frames[i].pc == out->rip + 1) {
      first = i;
      break;
    }
  }
  if (first == all.frameCount) first = 0;  // not met: keep everything rather than nothing
  for (u32 i = first; i < all.frameCount; ++i) out->frames[out->frameCount++] = all.frames[i];
}

}  // namespace lw::exchange
