// The full pre-crash report, written when a checked copy is refused: which copy, what the thread was
// doing (its debug frames), its registers and its call stack, in "CrashPre_<pid>.txt" of the
// diagnostics folder. InstallDiagnostics puts it in place of the foundation's short default.
//
// Refusals can be caused by malformed outside input (datagrams, replies), so a process writes at most one
// report, and pauses (2 s, for its other streams to reach their files) at most once, per 60 seconds;
// refusals in between are not reported. The caller always goes on without the copy.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// Installs the diagnostics of this library in the process (the pre-crash writer). Programs call it first
// thing in main; calling it again changes nothing.
void InstallDiagnostics();

void WriteFullPreCrashReport(const char* label, const void* target, i32 targetLength, const void* source,
                             i32 sourceLength);

namespace internal {

constexpr i64 kReportIntervalMs = 60000;

}  // namespace internal
}  // namespace lw::exchange
