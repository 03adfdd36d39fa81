// The crash report: what a dying process writes about itself — the exception, its registers and code
// bytes, the named call stack, every thread, the memory map and status, raw stack words — and, through
// a hook, the exchange's debug state.
//
// Every writer here allocates nothing and takes no lock that another thread could hold, so the crash
// handler can run them in a signal handler; memory is read only through the safe reads of the
// diagnostics. The report is cut at a size limit (default 32 MiB) with "\n** Report truncated\n".
// A CrashHelper is used by one thread.
#pragma once

#include "exchange/crash/exception_code.h"
#include "exchange/diagnostics/text_sink.h"
#include "exchange/diagnostics/thread_context.h"
#include "platform/types.h"

namespace lw::exchange {

class Mall;
class QueryExchangeDebug;

constexpr u64 kDefaultCrashReportLimit = 32ull * 1024 * 1024;

class CrashHelper {
 public:
  CrashHelper() = default;
  virtual ~CrashHelper();
  CrashHelper(const CrashHelper&) = delete;
  CrashHelper& operator=(const CrashHelper&) = delete;

  // Opens `path` for a report, emptying it: a missing file is created owner-only; an existing one is
  // replaced only when it is a regular file of ours with a single link (never through a symbolic link).
  // 1 when open, 0 when not.
  i32 Open(const char* path);
  // A new report file "Crash_<pid>.txt" (then "Crash_<pid>_1.txt" .. "_99") in the diagnostics folder,
  // created exclusively: an existing file is never written. 1 when open, 0 when not.
  i32 OpenNewReport();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Bytes after which the report is cut (tests set a small one).
  void SetLimit(u64 bytes) { limit_ = bytes; }
  bool Truncated() const { return truncated_; }

  // "\n\n************** Crash at Y-M-D h:m:s **************\n" in UTC.
  void WriteBanner();
  // The ten sections of the report for an exception and the faulting thread's context (null: the report
  // ends after the thread line). The faulting thread is `tid`.
  void WriteReport(const CrashException& exception, const ThreadContext* context, u32 tid);
  // The exchange's debug state, written by the section writer the debug object registers (below); nothing
  // without an open file, a debug object or a writer.
  void WriteQeDebug(QueryExchangeDebug* debug);
  // The mall's header, its ring directory and, with withMemberRing non-zero, its member ring (records
  // rendered, secrets masked). Nothing for a null mall.
  void WriteMall(Mall* mall, i32 withMemberRing);

  // Output for section writers: text goes through Emit/Sink, and each write ends with Settle so that the
  // limit holds.
  void Emit(LineBuilder& line);
  void Emit(const char* text);
  TextSink Sink() const { return TextSink::ToFd(truncated_ ? -1 : fd_); }
  void Settle();

 private:
  friend class CrashHelperTestAccess;  // the tests' access to single sections (exchange/testing)

  // Single sections of WriteReport.
  void WriteExceptionLine(const CrashException& exception);
  void WriteCodeBytes(uintptr_t pc);
  void WriteNamedCallStack(const ThreadContext& context);
  void WriteThreads(u32 faultingTid, const ThreadContext* faultingContext);
  void WriteMemoryOverview();
  void WriteStackDump(uintptr_t address, u64 byteCount);

  int fd_ = -1;
  u64 limit_ = kDefaultCrashReportLimit;
  bool truncated_ = false;
  u64 commitTotal_ = 0;
  u64 reserveTotal_ = 0;
};

// The debug object's part of the report. The debug object registers it (and itself) at start; the
// crash handler then calls WriteQeDebug with it after the ten sections.
using QeDebugSectionWriter = void (*)(CrashHelper& helper, QueryExchangeDebug* debug);
void SetQeDebugSectionWriter(QeDebugSectionWriter writer, QueryExchangeDebug* debug);
QueryExchangeDebug* CrashDebugObject();

// A frame parameter as the call stack prints it: "%ld" for -1..9, else "%ld (%8.8x)".
void AppendFrameParam(LineBuilder& line, i64 value);

}  // namespace lw::exchange
