/*
 * Joins crash points, a trace ring, a text trace and a list of request descriptors in one debug
 * object. The Log calls end in LogText, which builds a "DATS" record that WriteRecord offers to
 * both traces. The ring decides: until StartTrace succeeds the Log calls return early, even if the
 * text file is open. Descriptors are held as plain pointers that are not owned, so each must be
 * removed before it is destroyed. The descriptor list and the name prefix have separate locks.
 */
#include "exchange/debug/query_exchange_debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exchange/billboard/billboard.h"
#include "exchange/crash/crash_helper.h"
#include "exchange/debug/control_file.h"
#include "exchange/request/request_desc.h"
#include "foundation/system/rsplatform.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

constexpr size_t kOptionTextMax = 50000;  // option texts of more characters are ignored
constexpr const char* kCrashPointsWarning = "WARNING. CrashPoints Active";
constexpr const char* kCrashPointsNotice = "WARNING. CrashPoints Active. Do not use for production work";

u32 RandomForSleep() { return foundation::RSPlatform::FastRandom32(); }

}  // namespace

QueryExchangeDebug::QueryExchangeDebug(QueryExchangeBillboard* billboard)
    : QueryExchangeDebug(billboard, Options()) {}

QueryExchangeDebug::QueryExchangeDebug(QueryExchangeBillboard* billboard, const Options& options)
    : billboard_(billboard) {
  // Five values of eight hex digits each, 40 characters in all: three random numbers, the time in
  // seconds and the process id.
  std::snprintf(id_text_, sizeof id_text_, "%8.8x%8.8x%8.8x%8.8x%8.8x",
                static_cast<unsigned>(foundation::RSPlatform::Random32()),
                static_cast<unsigned>(foundation::RSPlatform::Random32()),
                static_cast<unsigned>(foundation::RSPlatform::Random32()), static_cast<unsigned>(plat::WallClockSeconds()),
                static_cast<unsigned>(plat::CurrentProcessId()));
  // The crash page is reserved now, so that a forced crash maps nothing.
  ReserveCrashPage();
  ReadControlFile(options.control_file);
  // While it lives, a crash report carries this object's state.
  SetQeDebugSectionWriter(&QueryExchangeDebug::WriteCrashSectionOf, this);
}

QueryExchangeDebug::~QueryExchangeDebug() {
  // Another debug object may have registered itself since, and its writer must stay. This comes
  // first, so that a crash during the teardown does not report from a half-destroyed object.
  if (CrashDebugObject() == this) SetQeDebugSectionWriter(nullptr, nullptr);
  StopService();
  // The descriptors outlive this object: each is told to report to no debug object, so none keeps a
  // pointer to it. The list is taken out first, as SetDebug comes back to RemoveDescriptor.
  std::vector<QueryExchangeRequestDesc*> descs;
  {
    // Held for the swap only: RemoveDescriptor takes this same mutex, which is not recursive, so
    // calling SetDebug under it would deadlock.
    std::lock_guard<std::mutex> hold(descs_lock_);
    descs.swap(request_descs_);
  }
  for (QueryExchangeRequestDesc* desc : descs) {
    // A descriptor that now reports elsewhere is left alone; the others keep their debug state and
    // lose only the pointer.
    if (desc->debug_sink() == this) desc->SetDebug(nullptr, desc->debug_state());
  }
}

void QueryExchangeDebug::ReadControlFile(const std::string& path) {
  if (path.empty()) return;
  // Never blocks on a FIFO planted under the name; only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  FILE* file = nullptr;
  // Once fdopen succeeds the stream owns the descriptor and fclose ends both; until then it has to
  // be closed by hand.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = fdopen(fd, "r");
  if (file == nullptr) {
    ::close(fd);
    return;
  }
  lw::exchange::ReadControlFile(file, &crash_points_);
  std::fclose(file);
}

i32 QueryExchangeDebug::AcceptRequest(i32, i32) { return 1; }

i32 QueryExchangeDebug::HandleRequest(i32, i32, records::QornLibClient&) { return 0; }

// Each trace tests for itself whether it is on, so a record may reach both, one or neither.
void QueryExchangeDebug::WriteRecord(records::QornLibClient& record) {
  trace_ring_.Append(record);
  trace_text_.Write(record);
}

void QueryExchangeDebug::LogNumber(i64 code, i32 value) {
  if (!trace_ring_.started()) return;
  char text[16];
  std::snprintf(text, sizeof text, "%" PRId32, value);
  LogText(code, text);
}

// Name and value are joined with nothing between them, so "rows=" and "5" give "rows=5". If only
// one has text it is logged alone, and if neither has, a record with an empty text is still
// written.
void QueryExchangeDebug::LogPair(i64 code, const char* name, const char* value) {
  if (!trace_ring_.started()) return;
  const bool has_name = name != nullptr && name[0] != 0;
  const bool has_value = value != nullptr && value[0] != 0;
  if (!has_name || !has_value) {
    LogText(code, has_name ? name : has_value ? value : "");
    return;
  }
  const std::string joined = std::string(name) + value;
  LogText(code, joined.c_str());
}

void QueryExchangeDebug::LogText(i64 code, const char* text) {
  if (!trace_ring_.started()) return;
  records::QornLibClient record;
  record.StartRecord("DATS");
  record.AddLong(110, static_cast<u32>(code));
  record.AddDateTimeNow(111);
  record.AddLong(112, plat::CurrentThreadId());
  record.AddCString(120, text != nullptr ? text : "");
  WriteRecord(record);
}

// The sweep runs on about one call in eight, when the low three random bits equal 1, and its
// result does not affect the start.
i32 QueryExchangeDebug::StartTrace(const char* name, u32 size) {
  // Now and then leftovers of earlier runs (files whose owner died before unlinking them) are removed.
  if ((foundation::RSPlatform::FastRandom32() & 7u) == 1u) SweepTraceFiles(name_prefix(), 5000);
  if (!trace_ring_.Start(name, name_prefix(), size)) return 0;
  // This has to follow the start of the ring, as LogText drops everything before it. The notice
  // goes to the mall as well, where there is one.
  if (!crash_points_.Empty()) {
    LogText(0, kCrashPointsWarning);
    if (billboard_ != nullptr && billboard_->mall() != nullptr) {
      records::QornLibClient notice;
      notice.StartRecord("DATS");
      notice.AddCString(110, kCrashPointsNotice);
      notice.AddLong(111, plat::CurrentProcessId());
      billboard_->mall()->PostFixedRing(1, notice);
    }
  }
  return 1;
}

void QueryExchangeDebug::AddDescriptor(QueryExchangeRequestDesc* desc) {
  if (desc == nullptr) return;
  std::lock_guard<std::mutex> hold(descs_lock_);
  request_descs_.push_back(desc);
}

void QueryExchangeDebug::RemoveDescriptor(QueryExchangeRequestDesc* desc) {
  std::lock_guard<std::mutex> hold(descs_lock_);
  auto it = std::find(request_descs_.begin(), request_descs_.end(), desc);
  if (it != request_descs_.end()) request_descs_.erase(it);
}

// Returns a copy, so the caller can walk it without the lock, but a descriptor in it may be
// removed or destroyed meanwhile.
std::vector<QueryExchangeRequestDesc*> QueryExchangeDebug::Descriptors() const {
  std::lock_guard<std::mutex> hold(descs_lock_);
  return request_descs_;
}

void QueryExchangeDebug::OpenTraceFile(const char* name) { trace_text_.Open(name); }

void QueryExchangeDebug::ApplyOption(const char* text) {
  // The bounded count reads at most 50,001 characters, however long the text is.
  if (text == nullptr || strnlen(text, kOptionTextMax + 1) > kOptionTextMax) return;
  const char* equals = std::strchr(text, '=');
  // Only the first '=' splits the text: "tracefile=a=b.txt" has the value "a=b.txt".
  const std::string name = equals != nullptr ? std::string(text, equals) : std::string(text);
  const char* value = equals != nullptr ? equals + 1 : "";
  if (strcasecmp(name.c_str(), "tracefile") == 0) {
    OpenTraceFile(value[0] != 0 ? value : nullptr);
  } else if (strcasecmp(name.c_str(), "traceflush") == 0) {
    // Text without a leading number reads as 0 and changes nothing. Large values are capped:
    // 3000000000 becomes 2147483647.
    const i64 lines = std::strtoll(value, nullptr, 10);
    if (lines > 0) trace_text_.set_flush_lines(static_cast<i32>(std::min<i64>(lines, INT32_MAX)));
  }
}

void QueryExchangeDebug::SetNamePrefix(const char* prefix) {
  std::lock_guard<std::mutex> hold(prefix_lock_);
  // Bounding the length cuts a longer prefix at kNamePrefixMax without reading beyond it.
  name_prefix_ = prefix != nullptr ? std::string(prefix, strnlen(prefix, kNamePrefixMax)) : std::string();
}

// A copy is returned, since a reference could be changed by SetNamePrefix once the lock is gone.
std::string QueryExchangeDebug::name_prefix() const {
  std::lock_guard<std::mutex> hold(prefix_lock_);
  return name_prefix_;
}

void QueryExchangeDebug::CheckCrashPointSlow(i64 code, const char* routine, const char* detail) {
  const CrashPointAction action = crash_points_.Check(routine, detail, RandomForSleep);
  // All sleeps are served before the crash is considered, so one check can delay and then crash.
  for (u32 ms : action.sleeps_ms) plat::SleepMs(ms);
  if (!action.crash) return;
  char text[96];
  // Long names are cut so that the line fits 95 characters.
  std::snprintf(text, sizeof text, "Forced Crash at %s.%s", action.routine.c_str(), action.detail.c_str());
  LogText(code, text);
  // The line must survive the crash that follows.
  trace_text_.Flush();
  ForceAccessViolation();
}

}  // namespace lw::exchange
