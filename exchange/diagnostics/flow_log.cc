// The two flow logs: FlowLog.txt, written when the exchange's flags ask for it (kept open with 0x2,
// opened per report with 0x4), and FLowLogAll.txt, written whenever that file already exists.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/diagnostic_files.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/diagnostics/flow_internal.h"
#include "exchange/diagnostics/text_sink.h"
#include "foundation/values/rdatetime_types.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/xml_render.h"

namespace lw::exchange::internal {

namespace {

constexpr const char* kFlowLogName = "FlowLog.txt";
constexpr const char* kAllLogName = "FLowLogAll.txt";
// While FlowLog.txt stays open its size is learnt from the file again every this many writes, so that
// other processes appending to it cannot push it far past the cap unnoticed.
constexpr u32 kSizeRecheckWrites = 256;

struct FlowLogState {
  std::mutex lock;
  FILE* stream = nullptr;
  i64 size = 0;  // as far as this process knows
  u32 writesSinceCheck = 0;
};

struct AllLogState {
  std::mutex lock;
  std::atomic<i32> skips{0};
};

FlowLogState& FlowLog() {
  static FlowLogState* state = new FlowLogState;
  return *state;
}

AllLogState& AllLog() {
  static AllLogState* state = new AllLogState;
  return *state;
}

// The flush draws of the logs: one in 12 (kept-open log) and one in 5 (FLowLogAll.txt) on average. A
// per-thread generator, so that drawing takes no lock.
u32 Draw() {
  thread_local u32 state = 0;
  if (state == 0) state = 0x9E3779B9u ^ static_cast<u32>(reinterpret_cast<uintptr_t>(&state));
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state >> 1;
}

// Set while this thread writes a log: a report made meanwhile (by a frame's describe callback) must not
// wait for the lock this thread holds.
thread_local bool t_inLog = false;

struct InLog {
  InLog() { t_inLog = true; }
  ~InLog() { t_inLog = false; }
};

const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void TwoDigits(char* out, u32 v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// The date text of the report's second, cached per thread: the local-time conversion is the expensive
// part of a line and changes once a second. The report's own time serves (read once for the record
// and the line).
const char* CurrentDate(i64 reportMs, size_t* length) {
  thread_local i64 cachedSecond = -1;
  thread_local char cached[32];
  thread_local size_t cachedLength = 0;
  const i64 ms = reportMs;
  const i64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (second != cachedSecond) {
    cachedLength = FormatLogDate(ms, cached);
    cachedSecond = second;
  }
  *length = cachedLength;
  return cached;
}

void BuildLine(const FlowLine& line, LineBuilder* out) {
  size_t dateLength = 0;
  const char* date = CurrentDate(line.nowMs, &dateLength);
  out->Str("\n\n").Str(date, dateLength).Char(',').Unsigned(line.threadId).Char(',').Unsigned(line.flowPoint);
  out->Str(",E,").Dec(line.code).Char(',').Dec(line.kind).Char('\n');
}

struct FrameWriter {
  FILE* stream;
  int fd;
  i64 written;
};

bool WriteFrameText(records::QornLibClient* record, void* context) {
  auto* w = static_cast<FrameWriter*>(context);
  foundation::RString xml = ToXmlIndented(*record);
  const size_t n = static_cast<size_t>(xml.GetLength());
  const TextSink sink = w->stream != nullptr ? TextSink::ToStream(w->stream) : TextSink::ToFd(w->fd);
  sink.Write(xml.GetText(), n);
  sink.Write("\n", 1);
  w->written += static_cast<i64>(n) + 1;
  return true;
}

// The calling thread's frames as indented XML, last slot first.
i64 WriteFrames(FILE* stream, int fd) {
  records::QornLibClient record;
  FrameWriter w{stream, fd, 0};
  ForEachThreadFrame(&record, &WriteFrameText, &w);
  return w.written;
}

i64 FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<i64>(st.st_size) : 0;
}

void CloseFlowLog(FlowLogState& s) {
  if (s.stream != nullptr) std::fclose(s.stream);
  s.stream = nullptr;
}

}  // namespace

size_t FormatLogDate(i64 epochMs, char* out) {
  const foundation::SystemTime t = foundation::EpochMsToSystemTime(epochMs, 1);
  LineBuilder b;
  b.Unsigned(t.day / 10 % 10).Unsigned(t.day % 10).Char('-');
  b.Str(t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???").Char('-');
  b.Unsigned(t.year).Char(' ');
  char two[2];
  TwoDigits(two, t.hour);
  b.Str(two, 2).Char(':');
  TwoDigits(two, t.minute);
  b.Str(two, 2).Char('.');
  TwoDigits(two, t.second);
  b.Str(two, 2);
  const size_t n = b.size() < 23 ? b.size() : 23;
  std::memcpy(out, b.data(), n);
  out[n] = 0;
  return n;
}

void WriteFlowLog(const FlowLine& line, u32 flags) {
  if (t_inLog) return;
  InLog guard;
  LineBuilder text;
  BuildLine(line, &text);
  FlowLogState& s = FlowLog();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.stream == nullptr) {
    const int fd = OpenDiagnosticFile(kFlowLogName, DiagnosticOpen::kAppend);
    if (fd < 0) return;
    s.size = FileSize(fd);
    s.stream = ::fdopen(fd, "a");
    if (s.stream == nullptr) {
      ::close(fd);
      return;
    }
    s.writesSinceCheck = 0;
  } else if (++s.writesSinceCheck >= kSizeRecheckWrites) {
    // What still waits in the stream's buffer is counted from the file's size on the next check.
    const i64 onDisk = FileSize(fileno(s.stream));
    if (onDisk > s.size) s.size = onDisk;
    s.writesSinceCheck = 0;
  }
  // Emptied when above the cap: a file of exactly the cap is left as it is.
  if (s.size > kFlowLogCap) {
    std::fflush(s.stream);
    if (::ftruncate(fileno(s.stream), 0) == 0) s.size = 0;
  }
  std::fwrite(text.data(), 1, text.size(), s.stream);
  s.size += static_cast<i64>(text.size());
  if ((flags & kFlowFlagLogFrames) != 0) s.size += WriteFrames(s.stream, -1);
  if ((flags & kFlowFlagLogKeptOpen) != 0) {
    if (Draw() % 12 == 3) std::fflush(s.stream);
  } else {
    CloseFlowLog(s);
  }
}

void WriteAllLog(const FlowLine& line) {
  if (t_inLog) return;
  AllLogState& s = AllLog();
  // The count-down is shared without a lock: a decrement lost to a concurrent report only moves the
  // next attempt one report later, where a locked exchange would cost every report on the way.
  const i32 skips = s.skips.load(std::memory_order_relaxed);
  if (skips > 0) {
    s.skips.store(skips - 1, std::memory_order_relaxed);
    return;
  }
  InLog guard;
  std::lock_guard<std::mutex> hold(s.lock);
  const int fd = OpenDiagnosticFile(kAllLogName, DiagnosticOpen::kAppendExisting);
  if (fd < 0) {
    s.skips.store(kAllLogSkips, std::memory_order_relaxed);
    return;
  }
  if (FileSize(fd) > kFlowLogCap) (void)::ftruncate(fd, 0);
  LineBuilder text;
  BuildLine(line, &text);
  text.FlushTo(TextSink::ToFd(fd));
  WriteFrames(nullptr, fd);
  ::close(fd);
}

}  // namespace lw::exchange::internal

namespace lw::exchange::testing {

void ResetFlowLogs() {
  {
    internal::FlowLogState& s = internal::FlowLog();
    std::lock_guard<std::mutex> hold(s.lock);
    internal::CloseFlowLog(s);
  }
  internal::AllLog().skips.store(0, std::memory_order_relaxed);
}

i32 AllLogSkipsLeft() { return internal::AllLog().skips.load(std::memory_order_relaxed); }

}  // namespace lw::exchange::testing
