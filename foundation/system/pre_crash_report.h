// The pre-crash report: the one trace left by a refused buffer copy or a failed pool allocation. The
// diagnostics subsystem installs its full writer (debug frames, registers, call stack) at start-up;
// until then a small default writes the essentials, so a refusal is never silent.
#pragma once

#include "platform/types.h"

namespace lw::foundation {

using PreCrashReportFn = void (*)(const char* label, const void* target, i32 targetLength, const void* source,
                                  i32 sourceLength);

// Writes the report through the installed writer (or the default) and returns; the caller goes on.
void WritePreCrashReport(const char* label, const void* target, i32 targetLength, const void* source,
                         i32 sourceLength);

// Installs a writer (nullptr restores the default); returns the previous one.
PreCrashReportFn SetPreCrashReportWriter(PreCrashReportFn writer);

// The default writer: replaces "CrashPre_<pid>.txt" in the working folder (created 0600, never through a
// symbolic link) with a banner line of 33 '*', the label, the process and thread ids, the four copy
// arguments (pointers with all 16 hex digits), the debug-frame heading and a note that the thread
// context is not read here; then flushes all streams and waits 2000 ms (plat::SleepMs, so tests skip it).
void WriteDefaultPreCrashReport(const char* label, const void* target, i32 targetLength, const void* source,
                                i32 sourceLength);

}  // namespace lw::foundation
