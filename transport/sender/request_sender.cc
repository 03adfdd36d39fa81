/*
 * Builds a request record, sends it through a transact and copies the answer into the caller's
 * record. An asynchronous Send puts the sender's pointer into a slot under the queue lock; a
 * detached worker, or ServeOne, takes it out and calls Send again without the queue flags, so both
 * ways end in SendSync. The slots and the worker count are shared by the whole process, and a
 * worker decides to end under the same lock that guards queuing. A queued sender must stay alive
 * until it is sent.
 */
#include "transport/sender/request_sender.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread_start.h"
#include "records/client/qorn_lib_reply_set.h"
#include "transport/client_transact.h"

namespace lw::transport {
namespace {

std::timed_mutex g_queue_lock;
RequestSender* g_slots[kSenderQueueSlots] = {};
// The _any form is needed because std::condition_variable waits only with a std::mutex, not with a
// timed one.
std::condition_variable_any g_queued;  // notified when a sender is queued
// Counts workers from the moment they are asked for, before their threads run.
std::atomic<i32> g_workers{0};
std::atomic<SenderTransact> g_transact{nullptr};
std::mutex g_settings_lock;
SenderQueueSettings g_settings;

bool LockQueue(u32 wait_ms) { return plat::LockWithin(g_queue_lock, wait_ms); }

// Takes the first queued sender (clearing its slot); null when none. Under the queue lock.
RequestSender* TakeFirst() {
  // Lowest slot, not oldest sender: with slots 0 to 2 filled and 0 taken, a new sender goes into
  // slot 0 and is taken before those in 1 and 2.
  for (RequestSender*& s : g_slots) {
    if (s != nullptr) {
      RequestSender* taken = s;
      s = nullptr;
      return taken;
    }
  }
  return nullptr;
}

i32 CountQueued() {
  i32 n = 0;
  for (RequestSender* s : g_slots) n += s != nullptr ? 1 : 0;
  return n;
}

// Both queue flags must go, or Send would queue the sender again; kSelfDelete stays, so flags 6
// become 2 and such a sender is gone when this returns.
void SendTaken(RequestSender* s, records::QornLibClient* reply) {
  (void)s->Send(reply, s->send_flags() & ~(RequestSender::kAsync | RequestSender::kAlsoAsync));
}

void Worker();
// A worker that cannot start is not counted: the next queued request asks for one again.
void StartWorkers(i32 n) {
  for (i32 i = 0; i < n; ++i) {
    if (!plat::Thread::StartDetached([] { Worker(); }).ok()) g_workers.fetch_sub(1);
  }
}

void Worker() {
  u32 idle = 0;
  for (;;) {
    const SenderQueueSettings settings = GetSenderQueueSettings();
    if (!plat::LockWithin(g_queue_lock, settings.lock_wait_ms)) {
      plat::SleepMs(settings.lock_wait_ms);
      if (++idle >= settings.idle_passes) {
        // The end is decided under the lock, after a last look at the slots.
        std::lock_guard<std::timed_mutex> hold(g_queue_lock);
        if (CountQueued() == 0) {
          g_workers.fetch_sub(1);
          return;
        }
        idle = 0;
      }
      continue;
    }
    std::unique_lock<std::timed_mutex> lock(g_queue_lock, std::adopt_lock);
    RequestSender* s = TakeFirst();
    if (s == nullptr) {
      // With a budget of 5, four empty waits raise idle to 4 and the fifth empty look ends the
      // worker; a budget of 1 ends it at the first.
      if (idle + 1 >= settings.idle_passes) {
        // Nothing queued, and the lock is still held: no sender can have queued and seen this worker.
        g_workers.fetch_sub(1);
        return;
      }
      // An idle pass: a sender queued meanwhile wakes the worker at once instead of at the next poll.
      plat::WaitAtMost(g_queued, lock, std::chrono::milliseconds(settings.lock_wait_ms));
      s = TakeFirst();
      if (s == nullptr) {
        ++idle;
        continue;
      }
    }
    // The lock is released before the transact, so a slow send does not hold up queuing or the
    // other workers.
    lock.unlock();
    idle = 0;
    SendTaken(s, s->queued_reply());
  }
}

}  // namespace

SenderQueueSettings GetSenderQueueSettings() {
  std::lock_guard<std::mutex> hold(g_settings_lock);
  return g_settings;
}

i32 ActiveSenderWorkers() { return g_workers.load(); }

i32 QueuedSenders() {
  std::lock_guard<std::timed_mutex> hold(g_queue_lock);
  return CountQueued();
}

RequestSender::RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* name)
    : RequestSender(desc, "BUCK", name) {}

RequestSender::RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* name,
                             const RequestField& extra)
    : RequestSender(desc, "BUCK", name, extra) {}

RequestSender::RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* tag, const char* name)
    : RequestSender(desc, tag, name, RequestField()) {}

RequestSender::RequestSender(const exchange::QueryExchangeRequestDesc* desc, const char* tag, const char* name,
                             const RequestField& extra) {
  Build(desc);
  char t[5] = {' ', ' ', ' ', ' ', 0};
  // Copies at most four characters over the spaces: a two-letter tag keeps two trailing spaces,
  // and a null tag stays four spaces.
  if (tag != nullptr) std::memcpy(t, tag, strnlen(tag, 4));
  request_->StartRecord(t);
  request_->AddCString(std::strcmp(t, "DATI") == 0 ? 8 : 3, name != nullptr ? name : "");
  AddExtra(extra);
}

RequestSender::RequestSender(const exchange::QueryExchangeRequestDesc* desc, const records::QornLibClient& source) {
  Build(desc);
  if (source.GetTxLength() > 0) request_->AttachTxBuffer(source.GetTxBuffer(), source.GetTxLength(), 1);
}

RequestSender::~RequestSender() = default;

void RequestSender::Build(const exchange::QueryExchangeRequestDesc* desc) {
  error_ = std::make_unique<records::QornLibErrorBlock>();
  if (desc == nullptr) {
    request_ = std::make_unique<records::QornLibClient>();
    return;
  }
  // Work done for an incoming request carries that request's environment and caller identity.
  const u32 environment = static_cast<u32>(desc->GetEnvironment());
  request_ = std::make_unique<records::QornLibClient>(&environment, nullptr, desc->root);
}

void RequestSender::AddExtra(const RequestField& extra) {
  if (extra.id < 1) return;
  if (extra.type == 'E') {
    request_->AddLong(static_cast<u32>(extra.id), extra.number);
  } else if (extra.type == 's' && extra.data != nullptr && extra.length >= 0) {
    request_->AddString(static_cast<u32>(extra.id), static_cast<const u8*>(extra.data), extra.length);
  }
}

i32 RequestSender::SendSync(records::QornLibClient* reply, i32) {
  if (!request_) return 0;
  // A sender can be sent more than once, and the errors of the last send must not show in this
  // one.
  error_->Reset();
  records::QornLibRequestAddress address;
  SenderTransact transact = g_transact.load(std::memory_order_acquire);
  transact_result_ = transact != nullptr ? transact(request_.get(), error_.get(), &address)
                                         : Transact(request_.get(), error_.get(), &address);
  if (reply != nullptr) {
    const u8* answer = nullptr;
    i32 n = 0;
    u8* rx = request_->GetRxBuffer();
    const i32 rx_len = request_->GetRxLength();
    // The receive buffer comes first; the first reply set is used only when that buffer is empty.
    if (rx != nullptr && rx_len > 0) {
      answer = rx;
      n = rx_len;
    } else if (request_->GetReplySetCount() > 0 && request_->GetReplySet(0) != nullptr) {
      answer = request_->GetReplySet(0)->GetData();
      n = request_->GetReplySet(0)->GetLength();
    }
    // Cleared even when there is no answer, so an earlier reply cannot pass for this one.
    reply->Clear();
    if (answer != nullptr && n > 0) {
      reply->GrowTx(n + 1, 0);
      reply->AttachTxBuffer(const_cast<u8*>(answer), n, 1);
    }
  }
  return 1;
}

i32 RequestSender::Send(records::QornLibClient* reply, u32 flags) {
  if (!request_) {
    if ((flags & kSelfDelete) != 0) delete this;
    return 0;
  }
  if ((flags & kAlsoAsync) != 0) flags |= kAsync;
  if ((flags & kAsync) != 0) {
    flags_ = flags;
    reply_ = reply;
    const SenderQueueSettings settings = GetSenderQueueSettings();
    if (LockQueue(settings.lock_wait_ms)) {
      i32 slot = -1;
      for (i32 i = 0; i < kSenderQueueSlots; ++i) {
        if (g_slots[i] == nullptr) {
          slot = i;
          break;
        }
      }
      if (slot >= 0) {
        g_slots[slot] = this;
        i32 start = 0;
        // Decided and counted under the lock, so senders queued at the same time do not each start
        // a first worker. At slot 8 one worker becomes three, two become four, and three stay
        // three.
        if (g_workers.load() == 0) start = 1;
        if (slot == 8 && g_workers.load() + start < 3) start += 2;
        g_workers.fetch_add(start);
        // From here on a worker may already have sent and deleted this sender, so what follows
        // touches no member.
        g_queue_lock.unlock();
        StartWorkers(start);
        g_queued.notify_one();
        return 2;
      }
      g_queue_lock.unlock();
    }
  }
  // Reached by a synchronous send, and by an asynchronous one when the lock was not had in time or
  // every slot was full.
  flags_ = flags;
  SendSync(reply);
  if ((flags & kSelfDelete) != 0) delete this;
  return 1;
}

i32 RequestSender::ServeOne() {
  if (!LockQueue(GetSenderQueueSettings().lock_wait_ms)) return 0;
  RequestSender* s = TakeFirst();
  g_queue_lock.unlock();
  if (s == nullptr) return 0;
  SendTaken(s, s->queued_reply());
  return 1;
}

}  // namespace lw::transport

// Declared in transport/testing/transport_test_access.h; nothing of the product calls them.
namespace lw::transport::testing {

SenderTransact SetSenderTransact(SenderTransact transact) { return g_transact.exchange(transact); }

// Workers read the settings anew on every pass, so a change reaches the running ones too.
void SetSenderQueueSettings(const SenderQueueSettings& settings) {
  std::lock_guard<std::mutex> hold(g_settings_lock);
  g_settings = settings;
}

}  // namespace lw::transport::testing
