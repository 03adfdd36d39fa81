/*
 * Reports a refused copy as text and limits how often that happens. InstallDiagnostics registers
 * WriteFullPreCrashReport with the foundation; a call first claims the interval, then opens the
 * file and lets WriteReport fill it through a TextSink, and last flushes the stdio streams and
 * sleeps. The time of the last claim is the state that threads share, held in an atomic so that no
 * lock is needed.
 */
#include "exchange/diagnostics/pre_crash_writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "exchange/diagnostics/crash_text.h"
#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/diagnostic_files.h"
#include "exchange/diagnostics/text_sink.h"
#include "exchange/diagnostics/thread_context.h"
#include "foundation/system/pre_crash_report.h"
#include "foundation/values/rstring.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

namespace lw::exchange {

namespace {

// Marks that nothing was reported yet. Zero would not do: with a monotonic clock still under 60000
// ms, the first report would be held back.
constexpr i64 kNever = LLONG_MIN;

std::atomic<i64> g_lastReportMs{kNever};

i64 NowMs() { return static_cast<i64>(plat::MonotonicNs() / 1000000); }

// Claims the report slot of the current interval; false when a report was written less than 60 s ago.
bool ClaimReport() {
  const i64 now = NowMs();
  i64 last = g_lastReportMs.load(std::memory_order_acquire);
  for (;;) {
    // The kNever test comes first because now - LLONG_MIN would overflow. After a report at 5000
    // ms, 64999 is refused and 65000 passes.
    if (last != kNever && now - last < internal::kReportIntervalMs && now >= last) return false;
    // A failed exchange loads the stored value into last, so the loop judges the interval again
    // with the time another thread has just claimed.
    if (g_lastReportMs.compare_exchange_weak(last, now, std::memory_order_acq_rel)) return true;
  }
}

bool WriteFrame(records::QornLibClient* record, void* context) {
  const auto* sink = static_cast<const TextSink*>(context);
  foundation::RString xml = ToXmlIndented(*record);
  sink->Write("\n", 1);
  sink->Write(xml.GetText(), static_cast<size_t>(xml.GetLength()));
  sink->Write("\n", 1);
  return true;
}

void WriteReport(const TextSink& sink, const char* label, const void* target, i32 targetLength,
                 const void* source, i32 sourceLength) {
  sink.Write("*********************************\n");
  sink.Write(label != nullptr ? label : "");
  sink.Write("\n\n");
  LineBuilder line;
  line.Str("Pid=").Dec(plat::CurrentProcessId()).Str(" Tid=").Hex(plat::CurrentThreadId(), 8, false).Char('\n');
  line.Str("pTrg=").Ptr(reinterpret_cast<uintptr_t>(target)).Str(" TrgLen=").Dec(targetLength);
  line.Str(" pSrc=").Ptr(reinterpret_cast<uintptr_t>(source)).Str(" SrcLen=").Dec(sourceLength).Char('\n');
  line.Str("QeDebug FlowDataBase\n");
  line.FlushTo(sink);
  // Rendering a frame may throw; caught here, that costs the remaining frames but not the
  // registers below.
  try {
    records::QornLibClient record;
    ForEachThreadFrame(&record, &WriteFrame, const_cast<TextSink*>(&sink));
  } catch (...) {
    sink.Write("#QeDebug FlowDataBase Exception\n");
  }
  ThreadContext context;
  if (CaptureThreadContext(&context)) {
    WriteContextRegisters(sink, &context);
  } else {
    line.Str("GetThreadContext GLE=").Dec(errno).Char('\n');
    line.FlushTo(sink);
  }
}

}  // namespace

void WriteFullPreCrashReport(const char* label, const void* target, i32 targetLength, const void* source,
                             i32 sourceLength) {
  if (!ClaimReport()) return;
  char name[64];
  std::snprintf(name, sizeof name, "CrashPre_%" PRIu32 ".txt", plat::CurrentProcessId());
  const int fd = OpenDiagnosticFile(name, DiagnosticOpen::kReplace);
  // Without a file the claim stays used, and the flush and the pause still follow.
  if (fd >= 0) {
    WriteReport(TextSink::ToFd(fd), label, target, targetLength, source, sourceLength);
    ::close(fd);
  }
  std::fflush(nullptr);
  plat::SleepMs(2000);
}

void InstallDiagnostics() { foundation::SetPreCrashReportWriter(&WriteFullPreCrashReport); }

namespace internal {

}  // namespace internal
}  // namespace lw::exchange

namespace lw::exchange::testing {

void ResetReportLimit() { g_lastReportMs.store(kNever, std::memory_order_release); }

}  // namespace lw::exchange::testing
