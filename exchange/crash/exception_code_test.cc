/*
 * Feeds hand-built fault facts through ExceptionFromFault, one table row per case, and compares
 * the resulting code, address and parameters. No signal is raised, so each row fixes exactly the
 * inputs that choose a branch.
 */
#include "exchange/crash/exception_code.h"

#include <gtest/gtest.h>

namespace lw::exchange {
namespace {

TEST(ExceptionCode, SignalsMapToTheirCodesAndParameters) {
  struct Row {
    const char* what;
    FaultFacts facts;
    u32 code;
    u32 params;
    u64 p0;
  };
  // Lies far above low fault addresses such as 0x10 and 0x5000, so with stackLow 0 those rows stay
  // access violations; only a fault just under it, such as sp - 8, counts as overflow.
  const uintptr_t sp = 0x7ffd00010000;
  // Facts follow FaultFacts' member order. Page fault error 0x15 has bit 4 set and gives P0 = 8,
  // 0x6 has bit 1 and gives 1, 0x4 has neither and gives 0.
  const Row rows[] = {
      {"read", {SIGSEGV, SEGV_MAPERR, 0x10, 0x4, 0x401000, sp, 0}, kAccessViolation, 2, 0},
      {"write", {SIGSEGV, SEGV_ACCERR, 0x5000, 0x6, 0x401000, sp, 0}, kAccessViolation, 2, 1},
      {"execute", {SIGSEGV, SEGV_ACCERR, 0x5000, 0x15, 0x5000, sp, 0}, kAccessViolation, 2, 8},
      {"push below the stack pointer", {SIGSEGV, SEGV_MAPERR, sp - 8, 0x6, 0x401000, sp, 0}, kStackOverflow, 2, 1},
      {"below a known stack", {SIGSEGV, SEGV_MAPERR, 0x6ffff000, 0x6, 0x401000, 0x70000010, 0x70000000}, kStackOverflow, 2, 1},
      {"inside a known stack", {SIGSEGV, SEGV_ACCERR, 0x70000100, 0x6, 0x401000, 0x70010000, 0x70000000}, kAccessViolation, 2, 1},
      {"misaligned", {SIGBUS, BUS_ADRALN, 0x1001, 0, 0x401000, sp, 0}, kMisalignedData, 0, 0},
      {"past a file's end", {SIGBUS, BUS_ADRERR, 0x9000, 0x4, 0x401000, sp, 0}, kInPageError, 2, 0},
      {"illegal", {SIGILL, ILL_ILLOPN, 0, 0, 0x401000, sp, 0}, kIllegalInstruction, 0, 0},
      {"divide", {SIGFPE, FPE_INTDIV, 0, 0, 0x401000, sp, 0}, kIntegerDivideByZero, 0, 0},
      {"overflow", {SIGFPE, FPE_INTOVF, 0, 0, 0x401000, sp, 0}, 0xC0000095u, 0, 0},
      {"float invalid", {SIGFPE, FPE_FLTINV, 0, 0, 0x401000, sp, 0}, 0xC0000090u, 0, 0},
      {"breakpoint", {SIGTRAP, TRAP_BRKPT, 0, 0, 0x401000, sp, 0}, kBreakpoint, 0, 0},
      {"abort", {SIGABRT, SI_TKILL, 0, 0, 0x401000, sp, 0}, kAbort, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const CrashException e = ExceptionFromFault(r.facts);
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.address, r.facts.pc);
    ASSERT_EQ(e.paramCount, r.params);
    // Rows without parameters leave p0 unchecked.
    if (r.params == 2) {
      EXPECT_EQ(e.params[0], r.p0);
      EXPECT_EQ(e.params[1], r.facts.faultAddress);
    }
  }
}

}  // namespace
}  // namespace lw::exchange
