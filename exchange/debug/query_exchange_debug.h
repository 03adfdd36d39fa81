// QueryExchangeDebug: a process's debug object. It gives the process an identity for diagnostics, a
// flow ring, a trace ring that other processes can map, an optional text trace, crash and sleep points,
// and a service thread that answers debug requests other processes post into the mall (fixed ring 3;
// replies go to fixed ring 4).
//
// An owner may derive from it to take requests over (AcceptRequest, HandleRequest) or to log elsewhere
// (WriteRecord, LogNumber, LogPair, LogText, StartTrace). A derived class that overrides the request
// operations calls StopService() in its own destructor, so that the service thread never calls into a
// half-destroyed object.
//
// Thread safety: every operation may be called from any thread; requests are served on the service
// thread.
#pragma once


#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/debug/crash_points.h"
#include "exchange/debug/debug_flow_ring.h"
#include "exchange/debug/debug_trace_ring.h"
#include "exchange/debug/debug_trace_text.h"
#include "exchange/debug/ignore_list.h"
#include "exchange/request/request_debug_sink.h"
#include "platform/thread_start.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class CrashHelper;
class QueryExchangeBillboard;
class QueryExchangeRequestDesc;

// Built-in debug request codes (function 0).
enum DebugRequestCode : i32 {
  kDebugTraceRing = 300,
  kDebugIgnoreList = 70000,
  kDebugCrashPoint = 82010,
};

// Request and reply fields.
enum DebugField : u32 {
  kDebugCodeField = 100,
  kDebugFunctionField = 101,
  kDebugKeyField = 102,
  kDebugPidField = 110,
  kDebugPrefixField = 111,
  kDebugThreadField = 112,
  kDebugRingSizeField = 120,
  kDebugMapSizeField = 121,
  kDebugRingFdField = 510,
  kDebugRoutineField = 1200,
  kDebugDetailField = 1201,
  kDebugLimitField = 1202,
};

constexpr size_t kDebugKeyMax = 187;
constexpr size_t kNamePrefixMax = 43;
constexpr i32 kDebugInitialLevel = 2;

class QueryExchangeDebug : public RequestDebugSink {
 public:
  struct Options {
    std::string control_file = "QueryExchangeDebug.ctl";  // relative: in the working folder
  };

  // `billboard` (may be null: no mall) must outlive the object. Reads the control file once.
  explicit QueryExchangeDebug(QueryExchangeBillboard* billboard);
  QueryExchangeDebug(QueryExchangeBillboard* billboard, const Options& options);
  QueryExchangeDebug(const QueryExchangeDebug&) = delete;
  QueryExchangeDebug& operator=(const QueryExchangeDebug&) = delete;

  // ---- Operations an owner may take over, in this order ----
  // Whether this object takes the request at all; the base takes every one.
  virtual i32 AcceptRequest(i32 function, i32 code);
  // Positive when an override answered the request; the base answers none (built-ins come next).
  virtual i32 HandleRequest(i32 function, i32 code, records::QornLibClient& request);
  // Stops the service thread (bounded), closes the traces; registered descriptors are detached (they
  // report to no debug object afterwards).
  ~QueryExchangeDebug() override;
  // Appends the record to the trace ring and writes it to the text trace.
  virtual void WriteRecord(records::QornLibClient& record);
  // LogText of the value as decimal text.
  virtual void LogNumber(i64 code, i32 value);
  // LogText of name and value joined; an empty or null one logs the other alone.
  virtual void LogPair(i64 code, const char* name, const char* value);
  // A "DATS" {110 code, 111 local date-time, 112 thread, 120 text} into WriteRecord; idle until the trace
  // ring is started.
  void LogText(i64 code, const char* text) override;
  // Makes the trace ring (see DebugTraceRing::Start); 1 on success, 0 otherwise.
  virtual i32 StartTrace(const char* name, u32 size);

  // ---- What request descriptors need ----
  i32 DebugLevel() const override { return level_.load(std::memory_order_relaxed); }
  void SetLevel(i32 level) { level_.store(level, std::memory_order_relaxed); }
  void AddDescriptor(QueryExchangeRequestDesc* desc) override;
  void RemoveDescriptor(QueryExchangeRequestDesc* desc) override;
  std::vector<QueryExchangeRequestDesc*> Descriptors() const;
  // The requests in progress, read by crash reports (none at construction).
  std::atomic<QueryExchangeRequestDesc*> active_requests[8] = {};

  // ---- Flow ring ----
  void RecordFlow(u32 flow_point) { flow_ring_.Record(flow_point); }
  void WriteFlowRing(records::QornLibClient* record) const { flow_ring_.Write(record); }
  DebugFlowRing& flow_ring() { return flow_ring_; }

  // ---- Text trace and options ----
  // Opens the text trace (a bare file name in the diagnostics folder; null: the default) unless open.
  void OpenTraceFile(const char* name);
  // "name=value": "tracefile" opens the text trace, "traceflush" sets the flush interval when above 0;
  // other names, and texts of 50,001 characters or more, change nothing.
  void ApplyOption(const char* text);
  DebugTraceText& trace_text() { return trace_text_; }
  DebugTraceRing& trace_ring() { return trace_ring_; }

  // ---- Debug requests ----
  // Gives the reply the request's key (named 102 "RequestKey") unless it has a field 102, then posts it
  // to the mall's debug-reply ring (fixed ring 4) when there is a mall.
  void PostReply(records::QornLibClient& request, records::QornLibClient& reply);
  // Starts the service thread (2 MiB stack). Needs a billboard whose mall is open; false otherwise or
  // when it runs already. Requests posted before the start are not served.
  bool StartService();
  // Sets the stop flag and waits (bounded) for the thread to end. Safe to call when it is not running.
  void StopService();
  bool ServiceRunning() const { return service_running_.load(std::memory_order_acquire); }
  // Serves one request record ("DATS"): the target process, AcceptRequest, HandleRequest, then the
  // built-ins. Returns 1 when it was answered or applied.
  i32 DispatchRequest(records::QornLibClient& request);
  // 1 when a built-in request was answered or applied; 0 for a function other than 0, an unknown code,
  // an empty ignore list, or a crash point request this process does not allow.
  i32 HandleBuiltIn(i32 function, i32 code, records::QornLibClient& request);
  // Starts a reply to `code`: "DATS" {100 code, 110 pid, 111 name prefix when set, 112 thread}.
  void StartReply(i32 code, records::QornLibClient* reply) const;

  // ---- Crash and sleep points ----
  // The hook library code calls at a named place. Costs one relaxed load while no point is set.
  void CheckCrashPoint(i64 code, const char* routine, const char* detail) {
    if (crash_points_.Empty()) return;
    CheckCrashPointSlow(code, routine, detail);
  }
  // Crash point requests from other processes (82010) are refused until the owner allows them: any
  // writer of the mall could otherwise end this process.
  void AllowRemoteCrashPoints(bool allow) { remote_crash_points_.store(allow, std::memory_order_relaxed); }
  CrashPointList& crash_points() { return crash_points_; }

  // ---- Crash reports ----
  // This object's part of a crash report: the active requests, "QEDB" flow ring, the descriptors (from
  // 16 on after an overflow line, last), the trace ring newest first. Records are masked; locks are
  // taken by bounded attempts only. Registered with the crash reports from construction to destruction.
  void WriteCrashSection(CrashHelper& helper);
  static void WriteCrashSectionOf(CrashHelper& helper, QueryExchangeDebug* debug);

  // ---- Identity ----
  // At most 43 characters are kept.
  void SetNamePrefix(const char* prefix);
  std::string name_prefix() const;
  const char* id_text() const { return id_text_; }
  QueryExchangeBillboard* billboard() const { return billboard_; }
  IgnoreList& ignore_list() { return ignore_list_; }

 private:
  struct ServiceState;
  static void ServiceMain(std::shared_ptr<ServiceState> state);
  void StopServiceLocked();
  void ServeRequests(ServiceState* state);
  bool StopRequested(const ServiceState* state) const;
  void CheckCrashPointSlow(i64 code, const char* routine, const char* detail);
  void ReadControlFile(const std::string& path);

  std::atomic<i32> level_{kDebugInitialLevel};
  DebugTraceText trace_text_;
  DebugFlowRing flow_ring_;
  QueryExchangeBillboard* billboard_ = nullptr;
  mutable std::mutex prefix_lock_;
  std::string name_prefix_;
  char id_text_[41] = {};
  DebugTraceRing trace_ring_;
  IgnoreList ignore_list_;
  CrashPointList crash_points_;
  std::atomic<bool> remote_crash_points_{false};
  mutable std::mutex descs_lock_;
  std::vector<QueryExchangeRequestDesc*> request_descs_;  // never owned

  std::mutex service_lock_;  // StartService / StopService
  std::shared_ptr<ServiceState> service_;
  std::atomic<bool> service_running_{false};
  plat::Thread service_thread_;
};

}  // namespace lw::exchange
