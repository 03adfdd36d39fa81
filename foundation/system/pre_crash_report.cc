#include "foundation/system/pre_crash_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/own_file.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "platform/unique_fd.h"

namespace lw::foundation {

namespace {
std::atomic<PreCrashReportFn> g_writer{nullptr};
}  // namespace

PreCrashReportFn SetPreCrashReportWriter(PreCrashReportFn writer) {
  return g_writer.exchange(writer, std::memory_order_acq_rel);
}

void WritePreCrashReport(const char* label, const void* target, i32 targetLength, const void* source,
                         i32 sourceLength) {
  PreCrashReportFn writer = g_writer.load(std::memory_order_acquire);
  if (writer == nullptr) writer = &WriteDefaultPreCrashReport;
  writer(label, target, targetLength, source, sourceLength);
}

void WriteDefaultPreCrashReport(const char* label, const void* target, i32 targetLength, const void* source,
                                i32 sourceLength) {
  i32 pid = static_cast<i32>(plat::CurrentProcessId());
  char name[64];
  std::snprintf(name, sizeof name, "CrashPre_%" PRId32 ".txt", pid);
  // Each report replaces the previous one; a planted link, pipe or foreign file must not take the write.
  plat::UniqueFd fd;
  if (plat::OpenOwnFile(name, plat::OwnFileOpen::kReplace, &fd).ok()) {
    if (FILE* f = ::fdopen(fd.Get(), "w")) {
      (void)fd.Release();  // the stream owns it now
      std::fprintf(f, "*********************************\n%s\n\n", label != nullptr ? label : "");
      std::fprintf(f, "Pid=%" PRId32 " Tid=%8.8" PRIx32 "\n", pid, plat::CurrentThreadId());
      std::fprintf(f, "pTrg=%16.16" PRIxPTR " TrgLen=%" PRId32 " pSrc=%16.16" PRIxPTR " SrcLen=%" PRId32 "\n",
                   reinterpret_cast<uintptr_t>(target), targetLength, reinterpret_cast<uintptr_t>(source),
                   sourceLength);
      std::fprintf(f, "QeDebug FlowDataBase\n");
      // The registers and stack of the thread are read by the diagnostics' own writer only.
      std::fprintf(f, "GetThreadContext GLE=%" PRId32 "\n", static_cast<i32>(ENOSYS));
      std::fclose(f);
    }
  }
  std::fflush(nullptr);
  plat::SleepMs(2000);
}

}  // namespace lw::foundation
