// The debug object's service thread and the requests it serves.
//
// Requests come from fixed ring 3 of the mall, which any process of the machine can write: every record
// is checked before a field is read, keys are cut to 187 characters, unknown codes are dropped, and every
// wait of the thread is bounded so that it sees its stop flag within one pass.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "exchange/billboard/billboard.h"
#include "exchange/billboard/billboard_layout.h"
#include "exchange/debug/describe_process.h"
#include "exchange/debug/query_exchange_debug.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/ring/ring_records.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"

namespace lw::exchange {

namespace {

constexpr size_t kServiceStackBytes = 2u << 20;
constexpr u32 kPassPauseMs = 100;       // between passes over the ring
constexpr u32 kBusyRetries = 200;       // 1 ms apart, for a record still being written
constexpr u32 kRecordsPerPass = 10000;  // then the stop flag is looked at again
constexpr u32 kStopBoundMs = 5000;      // how long StopService waits for the thread
constexpr u32 kFlowServiceNotStopped = 991170206;

std::atomic_ref<u8> StopByte(u8* area) { return std::atomic_ref<u8>(area[billboard::kAreaDebugStopByte]); }

}  // namespace

// Shared by the object and its thread, so that a thread that outlives StopService's wait never touches
// the object again.
struct QueryExchangeDebug::ServiceState {
  QueryExchangeDebug* owner = nullptr;
  Mall* mall = nullptr;
  u8* area = nullptr;
  u32 start_cursor = 0;  // ring 3's write position when the service was started
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  bool done = false;
  bool abandoned = false;
};

bool QueryExchangeDebug::StartService() {
  std::lock_guard<std::mutex> hold(service_lock_);
  if (service_ != nullptr && ServiceRunning()) return false;
  // A thread that ended on its own (someone else set the stop flag) is reaped first.
  if (service_ != nullptr) StopServiceLocked();
  if (billboard_ == nullptr) return false;
  Mall* mall = billboard_->mall();
  u8* area = billboard_->area();
  if (mall == nullptr || area == nullptr) return false;
  auto state = std::make_shared<ServiceState>();
  state->owner = this;
  state->mall = mall;
  state->area = area;
  // Taken here, not on the thread: every request posted after StartService returns is served.
  state->start_cursor = mall->FixedRing(3).WritePos();
  StopByte(area).fetch_and(static_cast<u8>(~billboard::kAreaDebugStopBit), std::memory_order_acq_rel);
  // The thread holds the state alive while it runs.
  if (!service_thread_.Start([state] { ServiceMain(state); }, plat::ThreadOptions{kServiceStackBytes}).ok()) {
    return false;
  }
  service_ = std::move(state);
  service_running_.store(true, std::memory_order_release);
  return true;
}

void QueryExchangeDebug::StopService() {
  std::lock_guard<std::mutex> hold(service_lock_);
  StopServiceLocked();
}

void QueryExchangeDebug::StopServiceLocked() {
  if (service_ == nullptr) return;
  std::shared_ptr<ServiceState> state = std::move(service_);
  StopByte(state->area).fetch_or(billboard::kAreaDebugStopBit, std::memory_order_acq_rel);
  std::unique_lock<std::mutex> lock(state->lock);
  state->stop = true;
  state->changed.notify_all();
  const bool ended =
      plat::WaitFor(state->changed, lock, kStopBoundMs, [&] { return state->done; });
  if (!ended) state->abandoned = true;
  lock.unlock();
  if (ended) {
    service_thread_.join();
  } else {
    // A request handler is stuck: the thread is left to end on its own and will not touch this object.
    service_thread_.detach();
    ReportFlowPoint(kFlowServiceNotStopped);
  }
  service_running_.store(false, std::memory_order_release);
}

bool QueryExchangeDebug::StopRequested(const ServiceState* state) const {
  {
    // The object's own flag first: once it is set the billboard (and its area) may be gone.
    std::lock_guard<std::mutex> hold(const_cast<ServiceState*>(state)->lock);
    if (state->stop) return true;
  }
  return (StopByte(state->area).load(std::memory_order_acquire) & billboard::kAreaDebugStopBit) != 0;
}

void QueryExchangeDebug::ServiceMain(std::shared_ptr<ServiceState> state) {
  state->owner->ServeRequests(state.get());
  std::lock_guard<std::mutex> hold(state->lock);
  if (!state->abandoned) state->owner->service_running_.store(false, std::memory_order_release);
  state->done = true;
  state->changed.notify_all();
}

void QueryExchangeDebug::ServeRequests(ServiceState* state) {
  Ring ring = state->mall->FixedRing(3);
  if (!ring.valid()) return;
  // Requests posted before the service started are not served.
  u32 cursor = state->start_cursor;
  while (!StopRequested(state)) {
    u32 busy = 0;
    for (u32 n = 0; n < kRecordsPerPass && cursor != ring.WritePos(); ++n) {
      if (StopRequested(state)) return;
      records::QornLibClient request;
      const i32 result = ReadNextRecord(ring, &cursor, &request, 0);
      if (result == kReadDelivered) {
        DispatchRequest(request);
      } else if (result == kReadOutside) {
        // Lapped by writers (or a damaged record): go on at the oldest record left, or at the end when
        // that gives no progress.
        const u32 oldest = ring.OldestReadable();
        cursor = oldest != cursor ? oldest : ring.WritePos();
      } else if (result == kReadBeingWritten) {
        if (++busy > kBusyRetries) break;
        plat::SleepMs(1);
      } else if (result == kReadNothing) {
        break;
      }
    }
    std::unique_lock<std::mutex> lock(state->lock);
    plat::WaitFor(state->changed, lock, kPassPauseMs, [&] { return state->stop; });
  }
}

i32 QueryExchangeDebug::DispatchRequest(records::QornLibClient& request) {
  if (request.GetTxLength() < 8 || IsValidRecord(request) == 0) return 0;
  i32 target = 0;
  request.GetLong(kDebugPidField, &target, 0);
  if (target != 0 && static_cast<u32>(target) != plat::CurrentProcessId()) return 0;
  i32 function = 0;
  i32 code = 0;
  request.GetLong(kDebugFunctionField, &function, 0);
  request.GetLong(kDebugCodeField, &code, 0);
  if (AcceptRequest(function, code) == 0) return 0;
  if (HandleRequest(function, code, request) > 0) return 1;
  return HandleBuiltIn(function, code, request);
}

void QueryExchangeDebug::StartReply(i32 code, records::QornLibClient* reply) const {
  reply->StartRecord("DATS");
  reply->AddLong(kDebugCodeField, static_cast<u32>(code));
  reply->AddLong(kDebugPidField, plat::CurrentProcessId());
  const std::string prefix = name_prefix();
  if (!prefix.empty()) reply->AddCString(kDebugPrefixField, prefix.c_str());
  reply->AddLong(kDebugThreadField, plat::CurrentThreadId());
}

i32 QueryExchangeDebug::HandleBuiltIn(i32 function, i32 code, records::QornLibClient& request) {
  if (function != 0) return 0;
  records::QornLibClient reply;
  switch (code) {
    case kDebugTraceRing:
      StartReply(code, &reply);
      if (trace_ring_.started()) {
        // The descriptor number: another process of the user opens the ring as /proc/<pid>/fd/<n>.
        reply.AddLong(kDebugRingFdField, static_cast<u32>(trace_ring_.fd()));
        reply.AddLong(kDebugRingSizeField, trace_ring_.ring_size());
        reply.AddLong(kDebugMapSizeField, trace_ring_.map_size());
      } else {
        reply.AddLong(kDebugRingSizeField, 0);
      }
      PostReply(request, reply);
      return 1;
    case kDebugIgnoreList:
      if (ignore_list_.Size() == 0) return 0;
      StartReply(code, &reply);
      ignore_list_.EmbedInto(&reply);
      PostReply(request, reply);
      return 1;
    case kDebugCrashPoint: {
      if (!remote_crash_points_.load(std::memory_order_relaxed)) {
        LogText(kDebugCrashPoint, "Crash point request refused: this process does not take them");
        return 0;
      }
      char routine[CrashPoint::kNameMax + 1] = {};
      char detail[CrashPoint::kNameMax + 1] = {};
      request.GetText(kDebugRoutineField, routine, sizeof routine, 1);
      request.GetText(kDebugDetailField, detail, sizeof detail, 1);
      if (routine[0] == 0) return 0;
      CrashPoint point;
      point.kind = CrashPoint::kCrash;
      point.routine = routine;
      point.detail = detail;
      request.GetLong(kDebugLimitField, &point.limit, 0);
      crash_points_.ApplyRemote(point);
      return 1;
    }
    default: {
      const std::string prefix = name_prefix();
      if (DescribeProcess(function, code, request, &reply, prefix.empty() ? nullptr : prefix.c_str()) == 0) return 0;
      PostReply(request, reply);
      return 1;
    }
  }
}

void QueryExchangeDebug::PostReply(records::QornLibClient& request, records::QornLibClient& reply) {
  if (reply.HasField(kDebugKeyField) == 0) {
    char key[kDebugKeyMax + 1] = {};
    if (request.GetText(kDebugKeyField, key, sizeof key, 1) != 0 && key[0] != 0) {
      reply.AddNamedCString(kDebugKeyField, "RequestKey", key);
    }
  }
  if (billboard_ != nullptr && billboard_->mall() != nullptr) billboard_->mall()->PostFixedRing(4, reply);
}

}  // namespace lw::exchange
