// The exception of a fatal signal, in the shape the crash report prints: an exception code of the
// design's numbering, the faulting address and up to four parameters.
//
//   SIGSEGV  c0000005 access violation, P0 = 0 read / 1 write / 8 execute, P1 = the address;
//            c00000fd when the address lies in the guard area below the thread's stack (overflow)
//   SIGBUS   80000002 misaligned access (BUS_ADRALN), else c0000006 in-page error (P0, P1 as SIGSEGV)
//   SIGILL   c000001d   SIGTRAP 80000003   SIGABRT 40000015
//   SIGFPE   by si_code: c0000094 integer divide by zero, c0000095 integer overflow, c000008e float
//            divide by zero, c0000091 overflow, c0000093 underflow, c000008f inexact, c0000090 invalid
//   an uncaught C++ exception: e06d7363 with P0 = 19930520, P1 = the object, P2 = its type information
#pragma once

#include <csignal>

#include "platform/types.h"

namespace lw::exchange {

constexpr u32 kAccessViolation = 0xC0000005u;
constexpr u32 kStackOverflow = 0xC00000FDu;
constexpr u32 kMisalignedData = 0x80000002u;
constexpr u32 kInPageError = 0xC0000006u;
constexpr u32 kIllegalInstruction = 0xC000001Du;
constexpr u32 kBreakpoint = 0x80000003u;
constexpr u32 kAbort = 0x40000015u;
constexpr u32 kIntegerDivideByZero = 0xC0000094u;
constexpr u32 kCxxException = 0xE06D7363u;
constexpr u64 kCxxExceptionMagic = 0x19930520u;

struct CrashException {
  static constexpr u32 kMaxParams = 4;
  u32 code = 0;
  uintptr_t address = 0;  // where it happened (the instruction pointer)
  u32 paramCount = 0;
  u64 params[kMaxParams] = {};
};

// What the mapping needs of the signal, taken from siginfo and the interrupted context.
struct FaultFacts {
  int signal = 0;
  int siCode = 0;
  uintptr_t faultAddress = 0;  // si_addr
  u64 pageFaultError = 0;      // REG_ERR: bit 1 write, bit 4 instruction fetch
  uintptr_t pc = 0;
  uintptr_t sp = 0;
  uintptr_t stackLow = 0;  // the faulting thread's stack, 0 when unknown
};

CrashException ExceptionFromFault(const FaultFacts& facts);

// The facts of a signal delivered to a handler (info and context may be null).
FaultFacts FaultFactsOf(int signal, const siginfo_t* info, const void* ucontext);

}  // namespace lw::exchange
