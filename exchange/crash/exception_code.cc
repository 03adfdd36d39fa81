#include "exchange/crash/exception_code.h"

#include <ucontext.h>

namespace lw::exchange {

namespace {

// A fault this close below the stack pointer, or below the known stack, is the stack running out: a
// call or push just below the lowest page of the stack.
constexpr uintptr_t kGuardWindow = 64 * 1024;

bool IsStackOverflow(const FaultFacts& f) {
  if (f.faultAddress == 0) return false;
  if (f.stackLow != 0) return f.faultAddress < f.stackLow && f.stackLow - f.faultAddress <= kGuardWindow;
  // Stack unknown: a push or call faults on the word just below the stack pointer.
  return f.sp != 0 && f.faultAddress < f.sp + 256 && f.sp - f.faultAddress <= 4096;
}

u64 AccessKind(u64 pageFaultError) {
  if (pageFaultError & 0x10) return 8;  // instruction fetch
  if (pageFaultError & 0x2) return 1;   // write
  return 0;
}

u32 FloatingCode(int siCode) {
  switch (siCode) {
    case FPE_INTDIV: return kIntegerDivideByZero;
    case FPE_INTOVF: return 0xC0000095u;
    case FPE_FLTDIV: return 0xC000008Eu;
    case FPE_FLTOVF: return 0xC0000091u;
    case FPE_FLTUND: return 0xC0000093u;
    case FPE_FLTRES: return 0xC000008Fu;
    default: return 0xC0000090u;
  }
}

}  // namespace

CrashException ExceptionFromFault(const FaultFacts& f) {
  CrashException e;
  e.address = f.pc;
  switch (f.signal) {
    case SIGSEGV:
      e.code = IsStackOverflow(f) ? kStackOverflow : kAccessViolation;
      e.paramCount = 2;
      e.params[0] = AccessKind(f.pageFaultError);
      e.params[1] = f.faultAddress;
      break;
    case SIGBUS:
      if (f.siCode == BUS_ADRALN) {
        e.code = kMisalignedData;
      } else {
        e.code = kInPageError;
        e.paramCount = 2;
        e.params[0] = AccessKind(f.pageFaultError);
        e.params[1] = f.faultAddress;
      }
      break;
    case SIGILL: e.code = kIllegalInstruction; break;
    case SIGFPE: e.code = FloatingCode(f.siCode); break;
    case SIGTRAP: e.code = kBreakpoint; break;
    case SIGABRT: e.code = kAbort; break;
    default: e.code = 0xC0000001u; break;  // not one of ours: an unsuccessful status
  }
  return e;
}

FaultFacts FaultFactsOf(int signal, const siginfo_t* info, const void* ucontext) {
  FaultFacts f;
  f.signal = signal;
  if (info != nullptr) {
    f.siCode = info->si_code;
    f.faultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
  }
  if (ucontext != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    f.pageFaultError = static_cast<u64>(uc->uc_mcontext.gregs[REG_ERR]);
    f.pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    f.sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  }
  return f;
}

}  // namespace lw::exchange
