#include "exchange/diagnostics/flow_error.h"

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "exchange/diagnostics/flow_internal.h"
#include "foundation/shared/flow_error_hook.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::exchange {

namespace {

struct FlowRecord {
  FlowRecordSnapshot data;
  FlowRecord* next = nullptr;
};

// The records of one flow point, and whether the flow point has been reported in this process (a record
// made by GetFlowRecord alone does not make a later report less of a first one).
struct FlowChain {
  FlowRecord* head = nullptr;
  bool reported = false;
};

// Process-wide and never destroyed: threads may still report while the process exits. One lock and one
// lookup serve the record and the first-report question of a report.
struct FlowTables {
  std::mutex flowLock;  // the map, every record's count, thread and times, and the reported flags
  std::unordered_map<u32, FlowChain> records;
  std::atomic<i32> forwarding{0};
  std::atomic<FlowFlagsProvider> provider{nullptr};
};

FlowTables& Tables() {
  static FlowTables* tables = new FlowTables;
  return *tables;
}

i64 NowMs() { return plat::CurrentClock().WallNowCoarse().Milliseconds(); }

// Under flowLock: the chain of the flow point. A thread that reports the same flow point again finds its
// chain without hashing: map entries never move nor go, so the chain it found last time is still it.
FlowChain& ChainOf(FlowTables& t, u32 flowPoint) {
  thread_local u32 lastFlowPoint = 0;
  thread_local FlowChain* lastChain = nullptr;
  if (lastChain == nullptr || lastFlowPoint != flowPoint) {
    lastChain = &t.records[flowPoint];
    lastFlowPoint = flowPoint;
  }
  return *lastChain;
}

// Under flowLock: the record of the key, created when missing (null when no memory).
FlowRecord* FindOrCreate(FlowChain& chain, u32 flowPoint, i32 code, i32 kind, i64 now) {
  FlowRecord** link = &chain.head;
  for (FlowRecord* r = chain.head; r != nullptr; r = r->next) {
    if (r->data.code == code && r->data.kind == kind) return r;
    link = &r->next;
  }
  auto* r = new (std::nothrow) FlowRecord;
  if (r == nullptr) return nullptr;
  r->data.flowPoint = flowPoint;
  r->data.code = code;
  r->data.kind = kind;
  r->data.firstTimeMs = r->data.lastTimeMs = now;
  *link = r;
  return r;
}

struct SqliteName {
  i32 code;
  const char* text;
};

constexpr SqliteName kSqliteNames[] = {
    {1, "SQLITE_ERROR Generic error"},
    {2, "SQLITE_INTERNAL Internal logic error in SQLite"},
    {3, "SQLITE_PERM Access permission denied"},
    {4, "SQLITE_ABORT Callback routine requested an abort"},
    {5, "SQLITE_BUSY The database file is locked"},
    {6, "SQLITE_LOCKED A table in the database is locked"},
    {7, "SQLITE_NOMEM A malloc() failed"},
    {8, "SQLITE_READONLY Attempt to write a readonly database"},
    {9, "SQLITE_INTERRUPT Operation terminated by sqlite3_interrupt()"},
    {10, "SQLITE_IOERR Some kind of disk I/O error occurred"},
    {11, "SQLITE_CORRUPT The database disk image is malformed"},
    {12, "SQLITE_NOTFOUND Unknown opcode in sqlite3_file_control()"},
    {13, "SQLITE_FULL Insertion failed because database is full"},
    {14, "SQLITE_CANTOPEN Unable to open the database file"},
    {15, "SQLITE_PROTOCOL Database lock protocol error"},
    {16, "SQLITE_EMPTY Internal use only"},
    {17, "SQLITE_SCHEMA The database schema changed"},
    {18, "SQLITE_TOOBIG String or BLOB exceeds size limit"},
    {19, "SQLITE_CONSTRAINT Abort due to constraint violation"},
    {20, "SQLITE_MISMATCH Data type mismatch"},
    {21, "SQLITE_MISUSE Library used incorrectly"},
    {22, "SQLITE_NOLFS Uses OS features not supported on host"},
    {23, "SQLITE_AUTH Authorization denied"},
    {24, "SQLITE_FORMAT Not used"},
    {25, "SQLITE_RANGE 2nd parameter to sqlite3_bind out of range"},
    {26, "SQLITE_NOTADB File opened that is not a database file"},
    {27, "SQLITE_NOTICE Notifications from sqlite3_log()"},
    {28, "SQLITE_WARNING Warnings from sqlite3_log()"},
    {100, "SQLITE_ROW sqlite3_step() has another row ready"},
    {101, "SQLITE_DONE sqlite3_step() has finished executing"},
};

// strerror_r comes in two shapes; both are handled so the text never depends on which one is in use.
[[maybe_unused]] const char* PickText(int result, const char* buffer) { return result == 0 ? buffer : ""; }
[[maybe_unused]] const char* PickText(const char* result, const char*) { return result != nullptr ? result : ""; }

}  // namespace

namespace internal {

bool ReadFlowFlags(u32* flags, u8 installationId[16]) {
  *flags = 0;
  std::memset(installationId, 0, 16);
  FlowFlagsProvider provider = Tables().provider.load(std::memory_order_acquire);
  if (provider == nullptr) return false;
  if (!provider(flags, installationId)) {
    *flags = 0;
    std::memset(installationId, 0, 16);
    return false;
  }
  return true;
}

}  // namespace internal

void SetFlowFlagsProvider(FlowFlagsProvider provider) {
  Tables().provider.store(provider, std::memory_order_release);
}

void FlowError(u32 flowPoint, i32 code, i32 kind) {
  FlowTables& t = Tables();
  const i64 now = NowMs();
  const internal::FlowLine line{flowPoint, code, kind, plat::CurrentThreadId(), now};
  bool first;
  {
    std::lock_guard<std::mutex> hold(t.flowLock);
    FlowChain& chain = ChainOf(t, flowPoint);
    first = !chain.reported;
    chain.reported = true;
    if (FlowRecord* r = FindOrCreate(chain, flowPoint, kind == kFlowKindOsUnkeyed ? 0 : code, kind, now)) {
      ++r->data.count;
      r->data.lastThreadId = line.threadId;
      r->data.lastTimeMs = now;
    }
  }

  u32 flags = 0;
  u8 installationId[16];
  const bool known = internal::ReadFlowFlags(&flags, installationId);
  if (known && (flags & (kFlowFlagLogKeptOpen | kFlowFlagLogPerReport)) != 0) internal::WriteFlowLog(line, flags);
  internal::WriteAllLog(line);

  // One report of the process forwards at a time; a report arriving meanwhile (another thread, or one
  // nested in a frame's description or the library call) is still marked as seen. Only a report that
  // could forward takes a turn: the others never forward, so they need not touch the shared counter.
  if (first && known && (flags & kFlowFlagEvents) != 0) {
    if (t.forwarding.fetch_add(1, std::memory_order_acq_rel) == 0) internal::ForwardFirstReport(line, installationId);
    t.forwarding.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void ReportError(u32 flowPoint, i32 code, i32 kind) {
  if (foundation::ForwardFlowError(static_cast<i32>(flowPoint), code, kind)) return;
  FlowError(flowPoint, code, kind);
}

void ReportWinSockError(u32 flowPoint) { ReportError(flowPoint, errno, kFlowKindSocket); }
void ReportLastError() { ReportError(kLastErrorFlowPoint, errno, kFlowKindOs); }
void ReportFlowPoint(u32 flowPoint) { ReportError(flowPoint, 0, kFlowKindNone); }
void ReportErrno(u32 flowPoint) { ReportError(flowPoint, errno, kFlowKindErrno); }

bool GetFlowRecord(u32 flowPoint, i32 code, i32 kind, FlowRecordSnapshot* out) {
  FlowTables& t = Tables();
  std::lock_guard<std::mutex> hold(t.flowLock);
  FlowRecord* r = FindOrCreate(ChainOf(t, flowPoint), flowPoint, kind == kFlowKindOsUnkeyed ? 0 : code, kind, NowMs());
  if (r == nullptr) return false;
  if (out != nullptr) *out = r->data;
  return true;
}

void ForEachFlowRecord(bool (*visit)(const FlowRecordSnapshot&, void*), void* context) {
  FlowTables& t = Tables();
  std::lock_guard<std::mutex> hold(t.flowLock);
  for (const auto& [flowPoint, chain] : t.records) {
    for (FlowRecord* r = chain.head; r != nullptr; r = r->next) {
      if (!visit(r->data, context)) return;
    }
  }
}

void CopyErrorText(char* buffer, const char* text) {
  if (buffer == nullptr) return;
  if (text == nullptr) text = "";
  const size_t n = strnlen(text, kErrorTextSize - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

void FormatErrorText(char* buffer, const char* format, ...) {
  if (buffer == nullptr) return;
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(buffer, kErrorTextSize, format, args) < 0) buffer[0] = 0;
  va_end(args);
}

void ErrorTextFor(i32 code, i32 kind, char* buffer) {
  buffer[0] = 0;
  if (code == 0 || kind == kFlowKindNone || kind == kFlowKindErrno) return;
  if (kind == kFlowKindSqlite) {
    for (const SqliteName& n : kSqliteNames) {
      if (n.code == code) {
        CopyErrorText(buffer, n.text);
        return;
      }
    }
    FormatErrorText(buffer, "SQLITE other error %" PRId32, code);
    return;
  }
  char scratch[kErrorTextSize];
  scratch[0] = 0;
  const char* text = PickText(strerror_r(code, scratch, sizeof scratch), scratch);
  // The C library's answer for a code it does not know means "no text".
  if (std::strncmp(text, "Unknown error", 13) == 0) text = "";
  CopyErrorText(buffer, text);
}

}  // namespace lw::exchange
