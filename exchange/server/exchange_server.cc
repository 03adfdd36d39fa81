#include "exchange/server/exchange_server.h"

#include <sys/stat.h>

#include <cstring>

#include "exchange/billboard/billboard_layout.h"
#include "exchange/billboard/member_sweep.h"
#include "exchange/diagnostics/flow_error.h"
#include "exchange/mall/mall.h"
#include "exchange/mall/mall_layout.h"
#include "exchange/mall/placed_ring_views_internal.h"
#include "exchange/request/side_files.h"
#include "exchange/server/server_settings.h"
#include "exchange/server/serving_step.h"
#include "platform/process_alive.h"
#include "platform/clock.h"

namespace lw::exchange {
namespace {

constexpr int kBucketBuck0 = 0;
constexpr int kBucketDati0 = 4;
constexpr int kBucketOthr0 = 8;
constexpr int kBucketRepl = 12;
constexpr i32 kIdleBudget = 5;
constexpr size_t kMaxClaimedElsewhere = 256;
constexpr u64 kSweepEveryNs = 2000000000ull;
// A reply file whose server has ended is left this long for a client that may still take it.
constexpr u32 kReplyFileGraceMs = 5000;
constexpr size_t kMaxWrittenFiles = 4096;

// Whether the process `pid` that started at `start` still runs (a pid taken up by another process is not it).
bool StillRuns(u32 pid, u64 start) {
  return pid != 0 && plat::ProcessIsAlive(static_cast<plat::ProcessId>(pid)) &&
         plat::ProcessStartTime(static_cast<plat::ProcessId>(pid)) == start;
}

const u8* TxOf(records::QornLibClient* c) { return c != nullptr ? c->GetTxBuffer() : nullptr; }
size_t TxLen(records::QornLibClient* c) {
  return c != nullptr && c->GetTxLength() > 0 ? static_cast<size_t>(c->GetTxLength()) : 0;
}

// The server whose look began with its last reply on this thread and has not ended since: its first look
// for the next request needs no fresh start (each start reads the clock for every event it waits on).
// A server used by one thread at a time keeps no state for it, so the note is the thread's, and so are
// the snapshots of its events that the look began with, which the server's waits go on from.
thread_local const ExchangeServer* t_looking_since_reply = nullptr;
thread_local u32 t_look_snapshots[plat::NamedEvent::kMaxWaitAny];

// Whether the mall's run control says stop. A triple that agrees is a whole value whatever a writer
// is about to store, so it is read first; the wait for the write guards is left to a triple that does
// not agree (a writer is at it).
bool StopOrdered(const Mall& mall) {
  u32 control = 0;
  if (!Mall::ReadTriple(mall.base(), mall::kRunControl, &control)) control = mall.GetRunControl();
  return (control & 3) == 3;
}

}  // namespace

ExchangeServer::ExchangeServer(QueryExchangeBillboard* billboard) : billboard_(billboard) {}

ExchangeServer::~ExchangeServer() { ForgetTakenReplyFiles(); }

void ExchangeServer::ForgetTakenReplyFiles() {
  // erase_if moves an entry only to an earlier place, never onto itself: a string moved onto itself may
  // be left empty, and an emptied path would read as taken at the next sweep, its file left behind.
  std::erase_if(written_, [](const WrittenFile& f) {
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0) return true;  // taken
    if (StillRuns(f.client_pid, f.client_start)) return false;
    (void)RemoveUntakenReplyFile(f.path);
    return true;
  });
}

void ExchangeServer::SweepWhenIdle() {
  const u64 now = plat::MonotonicNs();
  if (now < next_sweep_ns_) return;
  next_sweep_ns_ = now + kSweepEveryNs;
  ForgetTakenReplyFiles();
  (void)RemoveSideFilesOfEndedProcesses(kReplyFileGraceMs);
  (void)RemoveObjectsOfEndedMembers();
}

void ExchangeServer::OpenEvents() {
  if (opened_ || billboard_ == nullptr || billboard_->mall() == nullptr) return;
  opened_ = true;
  Mall* mall = billboard_->mall();
  wait_count_ = 0;
  for (int b : {kBucketBuck0, kBucketDati0, kBucketOthr0}) {
    if (mall->bucket(b).valid()) waits_[wait_count_++] = &mall->bucket(b);
  }
  if (!mall->doorbell_name().empty() && plat::NamedEvent::OpenExisting(mall->doorbell_name(), &doorbell_).ok()) {
    reset_after_[wait_count_] = true;
    waits_[wait_count_++] = &doorbell_;
  }
  if (!billboard_->event_name().empty() &&
      plat::NamedEvent::OpenExisting(billboard_->event_name(), &billboard_event_).ok()) {
    reset_after_[wait_count_] = true;
    waits_[wait_count_++] = &billboard_event_;
  }
  (void)plat::NamedMutex::OpenExisting(MallNames::ReplyMutex(mall->global()), &reply_mutex_);
  (void)plat::NamedEvent::OpenExisting(MallNames::ReplyPacing(mall->global()), &pacing_);
}

void ExchangeServer::BeginLook() { plat::NamedEvent::BeginLookOnEach(waits_, wait_count_, t_look_snapshots); }

void ExchangeServer::EndLook() {
  t_looking_since_reply = nullptr;
  // Read once: the compiler cannot tell that an event's EndLook leaves this server's list alone.
  plat::NamedEvent* const* const waits = waits_;
  const int count = wait_count_;
  for (int i = 0; i < count; ++i) waits[i]->EndLook();
}

u32 ExchangeServer::StartCursor() const {
  if (billboard_ == nullptr || billboard_->mall() == nullptr) return 0;
  return billboard_->mall()->RequestRing().OldestReadable();
}

i32 ExchangeServer::GetNextRequest(u32* cursor, records::QornLibClient* buffer, QueryExchangeRequestDesc* desc,
                                   i32* stop) {
  for (;;) {
    *stop = 0;
    if (billboard_ != nullptr && billboard_->mall() != nullptr && StopOrdered(*billboard_->mall())) {
      buffer->Clear();
      *stop = 1;
      return 1;
    }
    desc->ring_pos_valid = false;
    desc->ring_len = 0;
    desc->lock_state = QueryExchangeRequestDesc::kNotClaimed;
    EnvelopeFields fields;
    const i32 taken = WaitForRequest(cursor, buffer, &desc->ring_pos, &fields);
    desc->root = buffer;
    if (desc->billboard == nullptr) desc->billboard = billboard_;
    if (taken == 0) {
      SweepWhenIdle();
      return 0;
    }
    i32 ring_len = 0;
    // Most envelopes name no request file, which the look's check already says: no call to find that out.
    const bool names_no_file =
        fields.known && fields.request_file_at < 0 && fields.length == buffer->GetTxLength();
    const SideFileRead read = names_no_file ? SideFileRead::kNone : ReadRequestSideFile(buffer, &ring_len, fields);
    if (read != SideFileRead::kUnreadable) {
      desc->ring_pos_valid = true;
      desc->ring_len = ring_len;
      return 1;
    }
    // Its request is not to be had (the requester ended, the file went or was refused): passed over
    // like a record that is not sound, and the cursor is already past it.
    ReportFlowPoint(kFlowRequestUnreadable);
    buffer->Clear();
  }
}

i32 ExchangeServer::WaitForRequest(u32* cursor, records::QornLibClient* buffer, u32* pos) {
  EnvelopeFields unused;
  return WaitForRequest(cursor, buffer, pos, &unused);
}

i32 ExchangeServer::WaitForRequest(u32* cursor, records::QornLibClient* buffer, u32* pos, EnvelopeFields* fields) {
  *fields = EnvelopeFields();
  if (billboard_ == nullptr || billboard_->mall() == nullptr) return 0;
  OpenEvents();
  Mall* mall = billboard_->mall();
  Ring ring = RequestRingOf(*mall);
  u32 idle_wait_ms = 0;  // the settings' bound of an idle wait, read at the first one
  bool idle_wait_read = false;
  i32 budget = kIdleBudget;
  u32 passes = 0;
  std::vector<u8>& envelope = envelope_;
  // The snapshots are taken as each look begins, before it looks, so a pulse for a record appended after
  // them is not lost. Right after a reply the look it began still stands (it lasts a few milliseconds, and
  // a lapsed one only costs an appending client a wake-up), with its snapshots.
  u32* const snapshots = t_look_snapshots;
  bool looking = t_looking_since_reply == this;
  t_looking_since_reply = nullptr;
  for (;;) {
    ++passes;
    const i32 noted = budget--;
    if (!looking) BeginLook();
    looking = false;
    SheddingView shedding;
    shedding.mode = billboard_->shedding_mode;
    shedding.max_level = billboard_->shedding_max_level;
    shedding.percent = billboard_->shedding_percent;
    const Look look = internal::LookAtNext(ring, cursor, shedding, ServerRandom32, buffer, &envelope, pos, fields);
    switch (look) {
      case Look::kTaken:
        EndLook();
        return 1;
      case Look::kClaimed:
        if (claimed_elsewhere_.size() >= kMaxClaimedElsewhere) claimed_elsewhere_.pop_front();
        claimed_elsewhere_.push_back(*pos);
        budget = noted;
        continue;
      case Look::kPassedOver:
        budget = noted;
        continue;
      case Look::kOutside:
        EndLook();
        if (passes % 6 == 0) plat::SleepMs(1);
        if (passes % 217 == 0) plat::SleepMs(100);
        *cursor = ring.OldestReadable();
        budget = 1;
        break;
      case Look::kNothing:
      case Look::kBeingWritten:
        if (look == Look::kNothing && billboard_->shedding_mode != 0) billboard_->shedding_mode = 1;
        if (look == Look::kNothing && !claimed_elsewhere_.empty() && TakePutBack(ring, &envelope, pos, fields)) {
          EndLook();
          internal::CopyEnvelopeInto(buffer, envelope.data(), static_cast<i32>(envelope.size()));
          return 1;
        }
        EndLook();
        if (budget <= 0) return 0;
        if (wait_count_ == 0) {
          plat::SleepMs(10);
        } else {
          if (!idle_wait_read) {
            idle_wait_ms = GetServerSettings().idle_wait_ms;
            idle_wait_read = true;
          }
          const int woke = plat::NamedEvent::WaitAnySince(waits_, snapshots, wait_count_, idle_wait_ms);
          if (woke >= 0 && reset_after_[woke]) waits_[woke]->Reset();
        }
        break;
    }
    if (budget == 0) {
      EndLook();
      return 0;
    }
  }
}

bool ExchangeServer::TakePutBack(Ring& ring, std::vector<u8>* envelope, u32* pos) {
  EnvelopeFields unused;
  return TakePutBack(ring, envelope, pos, &unused);
}

bool ExchangeServer::TakePutBack(Ring& ring, std::vector<u8>* envelope, u32* pos, EnvelopeFields* fields) {
  SheddingView shedding;
  shedding.mode = billboard_->shedding_mode;
  shedding.max_level = billboard_->shedding_max_level;
  shedding.percent = billboard_->shedding_percent;
  for (size_t i = 0; i < claimed_elsewhere_.size();) {
    u32 at = claimed_elsewhere_[i];
    const Look look = LookAtNext(ring, &at, shedding, ServerRandom32, envelope, pos, fields);
    if (look == Look::kClaimed || look == Look::kBeingWritten) {
      ++i;
      continue;
    }
    claimed_elsewhere_.erase(claimed_elsewhere_.begin() + static_cast<std::ptrdiff_t>(i));
    if (look == Look::kTaken) return true;
  }
  return false;
}

u32* ExchangeServer::ReplyCounterWord() const {
  Mall* mall = billboard_->mall();
  u32 at = 0;
  std::memcpy(&at, mall->base() + mall::kReplyRingOffset, 4);
  if (at % 4 != 0 || static_cast<size_t>(at) + sizeof(RingHeader) > mall->bytes()) return nullptr;
  return reinterpret_cast<u32*>(mall->base() + at + offsetof(RingHeader, reply_counter));
}

i32 ExchangeServer::Reply(records::QornLibClient* request, records::QornLibClient* reply, u32 pos, bool mark,
                          records::QornLibClient* side, ReplyOutcome* outcome) {
  if (billboard_ == nullptr || billboard_->mall() == nullptr) return 0;
  OpenEvents();
  // The reply wakes its client, which may take this server's processor at once and send its next
  // request before this server looks again: that request is this server's, not another's to be woken for.
  BeginLook();
  t_looking_since_reply = this;
  Mall* mall = billboard_->mall();
  auto [requests, replies] = RequestAndReplyRingsOf(*mall);
  if (outcome == nullptr && TxLen(side) <= 8) {
    // Most replies: no reply file is written, so there is no list to add to, and no pacing to set up.
    const i32 r = internal::PostReplyWithoutOutcome(requests, replies, &mall->bucket(kBucketRepl), TxOf(request),
                                                    TxLen(request), TxOf(reply), TxLen(reply), pos, mark);
    if (r >= 0) {
      if (!written_.empty() && plat::MonotonicNs() >= next_sweep_ns_) SweepWhenIdle();
      return r;
    }
  }
  ReplyChannel ch;
  ch.requests = &requests;
  ch.replies = &replies;
  ch.repl = &mall->bucket(kBucketRepl);
  ch.mutex = reply_mutex_.valid() ? &reply_mutex_ : nullptr;
  ch.pacing = pacing_.valid() ? &pacing_ : nullptr;
  ch.reply_counter = ReplyCounterWord();
  ReplyOutcome local;
  ReplyOutcome& out = outcome != nullptr ? *outcome : local;
  const i32 r = PostReply(ch, TxOf(request), TxLen(request), TxOf(reply), TxLen(reply), pos, mark, TxOf(side),
                          TxLen(side), &out);
  // A server that never idles sweeps its list between replies instead (only while it holds entries).
  if (!written_.empty() && plat::MonotonicNs() >= next_sweep_ns_) SweepWhenIdle();
  // Its client deletes a reply file once it has read it; one whose client ends first is removed here.
  if (out.client_pid != 0 && (!out.body_file.empty() || !out.side_file.empty())) {
    const u64 start = plat::ProcessStartTime(static_cast<plat::ProcessId>(out.client_pid));
    for (const std::string* path : {&out.body_file, &out.side_file}) {
      if (path->empty()) continue;
      if (written_.size() >= kMaxWrittenFiles) ForgetTakenReplyFiles();
      if (written_.size() < kMaxWrittenFiles) written_.push_back({*path, out.client_pid, start});
    }
  }
  return r;
}

i32 ExchangeServer::ReplyToDesc(const QueryExchangeRequestDesc& desc, records::QornLibClient* reply,
                                records::QornLibClient* side, ReplyOutcome* outcome) {
  return Reply(desc.root, reply, desc.ring_pos, desc.ring_pos_valid, side, outcome);
}

void ExchangeServer::ClearThreadSlots(u32 tid) {
  if (billboard_ == nullptr || !billboard_->published() || billboard_->area() == nullptr) return;
  u8* slots = billboard_->area() + billboard::kAreaSlotsAt;
  for (u32 i = 0; i < billboard::kRequestSlotCount; ++i) {
    u8* header = slots + i * billboard::kRequestSlotBytes;
    u32* state = reinterpret_cast<u32*>(header + request::kLockStateAt);
    const u32 owner_tid = request::LoadWord(header, request::kAddressAt + 8);
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) != 0 && owner_tid == tid) __atomic_store_n(state, 0u, __ATOMIC_RELEASE);
  }
}

}  // namespace lw::exchange
