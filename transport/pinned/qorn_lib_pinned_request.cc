// The pinned request's handle, its job and the worker that sends the record in the background.
#include "transport/pinned/qorn_lib_pinned_request.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "exchange/perf/performance_block.h"
#include "exchange/perf/performance_clock.h"
#include "platform/clock.h"
#include "platform/thread_start.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_reply_set.h"
#include "transport/client_transact.h"
#include "transport/pinned/pinned_reply_walk.h"
#include "transport/qorn_lib_host.h"

namespace lw::transport {
namespace {

// Longest name or text accepted. The checks scan at most 133 characters, so 132 pass while 133 or
// more are refused whole, not cut.
constexpr i32 kMaxNamedText = 132;
std::atomic<i32> g_liveJobs{0};

// The default starter. The thread is detached and nothing joins it, so whatever run captures must
// keep the job alive by itself.
bool StartThread(std::function<void()> run) {
  return plat::Thread::StartDetached([run = std::move(run)] { run(); }).ok();
}

// Returns a copy, so the bytes stay usable after the lock is released or the client's buffer is
// replaced. A missing or empty buffer gives an empty vector.
std::vector<u8> TxBytes(const records::QornLibClient& c) {
  const u8* p = c.GetTxBuffer();
  const i32 n = c.GetTxLength();
  return p && n > 0 ? std::vector<u8>(p, p + n) : std::vector<u8>();
}

// What one send step works on, taken from the job under its lock.
struct StepInput {
  std::vector<u8> record;
  records::QornLibRequestAddress address;
  QornLibHost* host = nullptr;
  i32 mode = 0;
  bool timing = false;
  std::string name;
  u32 environment = 0;
  u8 identity[records::QornLibClient::kIdentitySize] = {};
  u32 traceFlags = 0;
  i32 receiveTimeout = 0;
};

// Needs job.mu held. Everything a send uses is copied here, so the program may change the host,
// the address or the record while the send runs unlocked; such changes count from the next step.
StepInput TakeStepInput(QornLibPinnedJob& job) {
  StepInput in;
  // Written back to the job as well, so it holds for later steps until SetCacheMode sets another
  // mode.
  if (job.mode != QornLibPinnedJob::kCacheNone) job.mode = QornLibPinnedJob::kCacheLookup;
  if (job.field32) job.request.AddLong(32, job.field32);
  in.record = TxBytes(job.request);
  in.address = job.sendAddress;
  in.host = job.transportHost;
  in.mode = job.mode;
  in.timing = job.timing != 0;
  in.name = job.GetName();
  in.environment = job.request.GetEnvironment();
  std::memcpy(in.identity, job.request.GetIdentity(), sizeof in.identity);
  in.traceFlags = job.request.GetTraceFlags();
  in.receiveTimeout = job.request.GetReceiveTimeout();
  return in;
}

// Sends the record (or finds its reply in the host's cache) without the job's lock. Result above 0 is
// success; *hit tells that the reply came from the cache.
i32 SendStep(const StepInput& in, records::QornLibClient* send, bool* hit) {
  *hit = false;
  send->SetHost(in.host);
  send->SetEnvironment(in.environment);
  send->SetIdentity(in.identity);
  send->SetTraceFlags(in.traceFlags);
  send->SetReceiveTimeout(in.receiveTimeout);
  send->AttachTxBuffer(const_cast<u8*>(in.record.data()), static_cast<i32>(in.record.size()), 1);
  exchange::QornLibPerformanceBlock* block = nullptr;
  // Without timing, a host or a name the block stays null, and every measuring step below is
  // skipped.
  if (in.timing && in.host && !in.name.empty()) block = exchange::FindOrCreateBlock(in.name.c_str());
  if (in.host && in.mode != QornLibPinnedJob::kCacheNone && in.host->LookupReply(send)) {
    if (block) block->Hit();
    *hit = true;
    // Returns before the clock is read, so a cached reply counts as a hit and adds no duration to
    // the block.
    return 1;
  }
  records::QornLibErrorBlock status;
  // Transact takes a pointer it may write through, so it gets a copy and the step's input stays as
  // it was taken.
  records::QornLibRequestAddress address = in.address;
  const u64 started = block ? exchange::PerformanceCounterNow() : 0;
  const i32 result = Transact(send, &status, &address);
  if (block) block->Stop(started);
  if (result > 0 && in.mode == QornLibPinnedJob::kCacheStore && in.host) in.host->StoreReply(send);
  return result;
}

// Puts the reply of a send into the job's client, keeping the record as it is now (the program may have
// added to it during the send). Rebuilding the client also drops the replies it kept from earlier sends,
// so a request that runs for days does not pile them up.
void InstallReply(QornLibPinnedJob& job, records::QornLibClient& send) {
  // Runs with job.mu held. The record is copied out first because attaching a buffer to the client
  // replaces the one it is read from.
  records::QornLibClient& c = job.request;
  std::vector<u8> record = TxBytes(c);
  c.AttachTxBuffer(record.data(), static_cast<i32>(record.size()), 1);
  // A send that ended without a reply gives 0 here and SetReply is skipped, yet the status below
  // is still copied, so the program can read why it failed.
  const i32 n = send.GetRxEnd() && send.GetRxBuffer() ? send.GetRxLength() : 0;
  if (n > 0) c.SetReply(send.GetRxBuffer(), n);
  // A reply closes the open record; the record stays open so that later writers extend it.
  if (record.size() >= 8) c.AttachTxBuffer(c.GetTxBuffer(), c.GetTxLength(), 0);
  c.SetStatus(send.GetStatus());
  c.SetResultWord(send.GetResultWord());
  c.SetReplyKind(send.GetReplyKind());
}

// wParam carries the handle's address, which tells the receiver which request finished; lParam is
// 0 for success and -1 for failure. Without a queue nothing is announced. The worker calls this
// with job.mu held, so a receiver that reads the reply at once waits until the worker lets go.
void Post(QornLibPinnedJob& job, intptr_t lParam) {
  if (!job.target.queue) return;
  plat::Message m;
  m.hwnd = job.target.window;
  m.message = job.message;
  m.wParam = job.handleAddress;
  m.lParam = lParam;
  m.time = plat::TickCount();
  job.target.queue->Post(m);
}

// Sends whenever the sequence differs from the last one taken, and otherwise sleeps until a Start,
// a stop or the idle end. Starts made during a send merge: if 5 is being sent and two more bring
// the sequence to 7, a successful reply to 5 is installed without a message and 7 goes next; 6
// gets no send of its own. A failure is posted even when a newer record waits.
void Worker(const std::shared_ptr<QornLibPinnedJob>& shared) {
  QornLibPinnedJob& job = *shared;
  std::unique_lock<std::mutex> lock(job.mu);
  // Start stores values in the i32 range, so none equals this and a new worker sends at once.
  i64 last = std::numeric_limits<i64>::min();
  auto idleUntil = plat::MonotonicClock::now() + job.idleEnd;
  while (!job.stop) {
    if (job.sequence != last) {
      last = job.sequence;
      StepInput in = TakeStepInput(job);
      lock.unlock();
      records::QornLibClient send;
      bool hit = false;
      const i32 result = SendStep(in, &send, &hit);
      lock.lock();
      // The handle was destroyed during the send. Its address is no longer valid for a message, so
      // the reply is dropped.
      if (job.stop) break;
      InstallReply(job, send);
      if (result > 0) {
        // Only a success moves the idle end; after failures the earlier deadline still counts.
        idleUntil = plat::MonotonicClock::now() + job.idleEnd;
        if (job.sequence != last) continue;  // the newer record goes next; this reply is not announced
        if (in.host && !hit) in.host->StoreReply(&send);
        Post(job, 0);
      } else {
        Post(job, -1);
      }
      continue;
    }
    if (!plat::WaitUntil(job.wake, lock, idleUntil, [&] { return job.stop || job.sequence != last; })) {
      // Cleared under the same lock under which Start tests it, so a Start either is seen by this
      // worker or launches a new one; none can signal a worker that is already leaving.
      job.running = false;
      break;
    }
  }
}

}  // namespace

// Counts jobs, not handles: a job whose handle is gone still counts while a worker holds it.
QornLibPinnedJob::QornLibPinnedJob() : starter(StartThread) { ++g_liveJobs; }
QornLibPinnedJob::~QornLibPinnedJob() { --g_liveJobs; }
i32 QornLibPinnedJob::LiveCount() { return g_liveJobs.load(); }

namespace {
// The descriptor when given, else the parent request: the parent never overrides a descriptor.
void TakeRequestIdentity(records::QornLibClient* request, const u32* environment, const u8* descriptor,
                         records::QornLibClient* parent) {
  // A temporary client works out the environment and identity, and only these two are copied, so
  // nothing else of the parent reaches the request.
  records::QornLibClient from(environment, descriptor, descriptor != nullptr ? nullptr : parent);
  request->SetEnvironment(from.GetEnvironment());
  request->SetIdentity(from.GetIdentity());
}
}  // namespace

QornLibPinnedRequest::QornLibPinnedRequest(QornLibHost* host, const char* name, const u8* descriptor,
                                           records::QornLibClient* parent) {
  Init(host, name);
  TakeRequestIdentity(&Job().request, nullptr, descriptor, parent);
}

QornLibPinnedRequest::QornLibPinnedRequest(const u8* descriptor, const u32* environment,
                                           records::QornLibClient* parent) {
  Init(nullptr, nullptr);
  TakeRequestIdentity(&Job().request, environment, descriptor, parent);
}

QornLibPinnedRequest::QornLibPinnedRequest(QornLibHost* host, const char* name, const PinnedContext& context)
    : QornLibPinnedRequest(host, name, context.descriptor, context.parent) {}

QornLibPinnedRequest::QornLibPinnedRequest(const char* name, const PinnedContext& context)
    : QornLibPinnedRequest(nullptr, name, context.descriptor, context.parent) {}

void QornLibPinnedRequest::Init(QornLibHost* host, const char* name) {
  shared_ = std::make_shared<QornLibPinnedJob>();
  job = shared_.get();
  QornLibPinnedJob& j = Job();
  j.refCount = 1;
  // Posted as wParam later, so the handle has to stay at this address for as long as messages are
  // expected.
  j.handleAddress = reinterpret_cast<uintptr_t>(this);
  j.host = host;
  j.transportHost = host;
  j.request.SetHost(host);
  if (name) {
    // Cuts a name that is too long for the array and always terminates it. The label is then set
    // from the job's copy, not from the caller's text.
    std::snprintf(j.constructionName, sizeof j.constructionName, "%s", name);
    j.request.SetLabel(j.constructionName);
  }
  j.request.StartRecord("PINB");
}

// Does not wait for the worker. An idle one wakes and leaves; one inside a send finds the stop
// flag when it takes the lock again.
QornLibPinnedRequest::~QornLibPinnedRequest() {
  {
    // The inner scope releases the mutex before the shared pointer is dropped, since that may
    // destroy the job and the mutex with it.
    std::lock_guard<std::mutex> lock(Job().mu);
    Job().stop = true;
    Job().running = false;
  }
  Job().wake.notify_all();
  job = nullptr;
  shared_.reset();  // a worker still inside a send frees the job when the send ends
}

// Returns 1 once the record is handed to a worker, not when it is sent; the outcome arrives as the
// message. It returns 0 only when no worker could be started.
i32 QornLibPinnedRequest::Start(PostTarget target, u32 message) {
  QornLibPinnedJob& j = Job();
  {
    std::lock_guard<std::mutex> lock(j.mu);
    j.field32 = static_cast<u32>(dataType);
    j.timing = perfFlags;
    if (j.field32) j.request.AddLong(32, j.field32);
    j.target = target;
    j.message = message;
    j.sendAddress = address;
    // Added as unsigned so that the count wraps instead of overflowing: 2147483647 is followed by
    // -2147483648. The worker tests only for a difference, so order does not matter.
    j.sequence = static_cast<i32>(static_cast<u32>(j.sequence) + 1u);
    if (!j.running) {
      j.running = true;
      // The worker gets its own share of the job and not the handle, which may be destroyed while
      // a send runs.
      std::shared_ptr<QornLibPinnedJob> shared = shared_;
      // Called with job.mu held, and Worker locks that mutex first. A starter must therefore run
      // it on another thread, never inside this call.
      if (!j.starter([shared] { Worker(shared); })) {
        j.running = false;
        return 0;
      }
    }
  }
  j.wake.notify_all();
  return 1;
}

// Messages go to the queue of the calling thread, so call this from the thread that is to receive
// them.
i32 QornLibPinnedRequest::Start(uintptr_t window, u32 message) {
  return Start(PostTarget{&plat::ThisThreadQueue(), window}, message);
}

void QornLibPinnedRequest::SetHost(QornLibHost* host) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().host = host;
  Job().transportHost = host;
  Job().request.SetHost(host);
}

// A new record is opened at once so that later setters have one to extend. dataType is kept, so if
// it is not zero the next Start writes field 32 again.
void QornLibPinnedRequest::Reset() {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().request.Clear();
  Job().request.StartRecord("PINB");
}

// The name is kept twice: in the job, where it selects the performance block, and in the record as
// field 19.
void QornLibPinnedRequest::SetName(const char* text) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().records::QornLibPipeJob::SetName(text);
  Job().request.AddCString(19, text ? text : "");
}

void QornLibPinnedRequest::SetKey32(const u8* key) {
  if (!key) return;
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().request.AddEightLongs(18, key);
}

void QornLibPinnedRequest::AddNamedValue(const char* name, const char* value) {
  const size_t n = name ? strnlen(name, kMaxNamedText + 1) : 0;
  if (n < 1 || n > kMaxNamedText) return;
  // Both fields are added under one lock, so a worker cannot take a record that has the name
  // without its value.
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().request.AddCString(70, name);
  Job().request.AddCString(71, value ? value : "");
}

void QornLibPinnedRequest::SetText66(const char* text) {
  const size_t n = text ? strnlen(text, kMaxNamedText + 1) : 0;
  if (n < 1 || n > kMaxNamedText) return;
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().request.AddCString(66, text);
}

void QornLibPinnedRequest::AddText(u32 field, const char* text) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().request.AddCString(field, text ? text : "");
}

void QornLibPinnedRequest::AddLong(u32 field, u32 value) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().request.AddLong(field, value);
}

void QornLibPinnedRequest::SetLong(u32 field, u32 value) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().request.AddLong(field, value);
  // Start overwrites the job's field32 from dataType, so both are set here. AddLong with field 32
  // changes neither.
  if (field == 32) {
    dataType = static_cast<i32>(value);
    Job().field32 = value;
  }
}

void QornLibPinnedRequest::Flood() {
  std::lock_guard<std::mutex> lock(Job().mu);
  if (dataType) Job().request.AddLong(32, static_cast<u32>(dataType));
  FloodClient(&Job().request);
}

void QornLibPinnedRequest::SetCacheMode(i32 mode) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().mode = mode;
}

// Needs no lock because the worker never reads perfFlags; Start copies it into the job, so a
// change counts from the next Start.
void QornLibPinnedRequest::SetTiming(u32 on) { perfFlags = on; }

// Read when a worker begins and after each success, so a wait already under way keeps its old
// deadline.
void QornLibPinnedRequest::SetIdleEnd(std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().idleEnd = idle;
}

void QornLibPinnedRequest::SetWorkerStarter(QornLibPinnedJob::WorkerStarter starter) {
  std::lock_guard<std::mutex> lock(Job().mu);
  Job().starter = std::move(starter);
}

namespace {

// Needs job.mu held. The result points into the client's own buffers and copies nothing, so it is
// good only until the reply is replaced. Only reply set 0 is looked at.
pinned::ReplyBytes ReplyOf(records::QornLibClient& c) {
  pinned::ReplyBytes r;
  if (c.GetRxFields() && c.GetRxEnd() && c.GetRxEnd() >= c.GetRxFields()) {
    // The walk's start lies eight bytes before the first field.
    r.start = c.GetRxFields() - 8;
    r.end = c.GetRxEnd();
  }
  if (c.GetReplySetCount() > 0) {
    if (records::QornLibReplySet* set = c.GetReplySet(0)) {
      if (set->GetFlags() & records::QornLibReplySet::kPending) set->Pack();
      r.set0 = set->GetData();
      r.set0Length = r.set0 ? set->GetLength() : 0;
    }
  }
  return r;
}

}  // namespace

// Reply fields alone are enough; without them, a set 0 that has data or is still pending also
// counts.
i32 QornLibPinnedRequest::HasReply() {
  std::lock_guard<std::mutex> lock(Job().mu);
  pinned::ReplyBytes r = ReplyOf(Job().request);
  if (r.HasFields()) return 1;
  records::QornLibReplySet* set = Job().request.GetReplySetCount() > 0 ? Job().request.GetReplySet(0) : nullptr;
  return set && (set->GetLength() > 0 || (set->GetFlags() & records::QornLibReplySet::kPending)) ? 1 : 0;
}

// The returned pointer outlives the lock and refers to the reply or to number_, so use or copy the
// value before another Start can bring a new reply.
const u8* QornLibPinnedRequest::GetValueByName(const char* name, i32* length) {
  i32 ignored = 0;
  if (!length) length = &ignored;
  *length = 0;
  if (!name || !*name) return nullptr;
  std::lock_guard<std::mutex> lock(Job().mu);
  pinned::ReplyBytes r = ReplyOf(Job().request);
  pinned::ReplyField f;
  // A miss gives the reply's start with length 0, so test the length, not the pointer. An empty
  // value also has length 0; FindNamedField tells the two apart.
  if (!pinned::FindNamedValue(r, name, static_cast<i32>(strnlen(name, 1 << 20)), &f)) return r.start;
  if (f.type == 'E') {
    // Numbers are returned as decimal text in a buffer the next numeric lookup overwrites. 32
    // bytes are enough: the longest, -2147483648, takes 11 characters and the terminator.
    if (number_.size() < 32) number_.assign(32, 0);
    const i32 value = records::QornLibClient::FieldToLong(f.data, f.length, f.type);
    *length = std::snprintf(number_.data(), number_.size(), "%" PRId32, value);
    return reinterpret_cast<const u8*>(number_.data());
  }
  *length = f.length;
  return f.data;
}

// Each output may be null, and a miss leaves them all untouched. Unlike GetValueByName, a number
// comes back as its raw bytes with its type.
i32 QornLibPinnedRequest::FindNamedField(const char* name, u32* field, const u8** data, i32* length, u8* type) {
  if (!name || !*name) return 0;
  std::lock_guard<std::mutex> lock(Job().mu);
  pinned::ReplyField f;
  if (!pinned::FindNamedValue(ReplyOf(Job().request), name, static_cast<i32>(strnlen(name, 1 << 20)), &f)) {
    return 0;
  }
  if (field) *field = f.id;
  if (data) *data = f.data;
  if (length) *length = f.length;
  if (type) *type = f.type;
  return 1;
}

const u8* QornLibPinnedRequest::GetValueByIndex(i32 n, i32* length) {
  i32 ignored = 0;
  if (!length) length = &ignored;
  std::lock_guard<std::mutex> lock(Job().mu);
  return pinned::ValueByIndex(ReplyOf(Job().request), n, length);
}

std::vector<u8> QornLibPinnedRequest::RecordBytes() {
  std::lock_guard<std::mutex> lock(Job().mu);
  return TxBytes(Job().request);
}

// False before the first Start, after the idle end and after a failed thread start. True does not
// mean that a send is in progress, as the worker may be waiting.
bool QornLibPinnedRequest::WorkerRunning() {
  std::lock_guard<std::mutex> lock(Job().mu);
  return Job().running;
}

}  // namespace lw::transport
