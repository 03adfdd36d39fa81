// Crash reports of this process: after InstallCrashReports, a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP, SIGABRT) or an uncaught C++ exception writes "Crash_<pid>.txt" in the diagnostics
// folder, and the process then dies by the same signal as it would have without us (an uncaught
// exception by SIGABRT), so exit status and core dumps stay as they were.
//
// The handler runs on an alternate signal stack (the main thread's, and each plat::Thread's), reports
// once (a second thread that faults meanwhile parks), and is bounded by an 8 s alarm that re-raises the
// signal should the report hang.
#pragma once

#include "platform/types.h"

namespace lw::exchange {

// Installs the handlers, the main thread's alternate stack and the terminate handler. Called first
// thing in main, on the main thread; calling it again changes nothing.
void InstallCrashReports();

// The size at which a report is cut (32 MiB unless set).
void SetCrashReportLimit(u64 bytes);

class Mall;
// The mall whose header and rings the report ends with (null: none), and whether its member ring is
// dumped too. The process's exchange registers it when it opens the mall.
void SetCrashReportMall(Mall* mall, bool withMemberRing);
Mall* CrashReportMall();

}  // namespace lw::exchange
