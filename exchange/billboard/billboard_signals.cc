// Member signalling: notices to listening members, doorbell calls answered through fixed rings 5 and 6.
#include <sched.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exchange/billboard/billboard.h"
#include "exchange/billboard/event_names.h"
#include "exchange/billboard/member_record.h"
#include "exchange/ring/ring_records.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::exchange {

using namespace billboard;

namespace {

constexpr u32 kCallRing = 5;
constexpr u32 kAnswerRing = 6;
constexpr u32 kNoticeRing = 0;
// Bounds one scan, so that writers who keep adding records cannot hold a caller in it.
constexpr u32 kScanCap = 5000;
constexpr u32 kYieldPolls = 50000;
constexpr u32 kPollSleepMs = 10;
constexpr i32 kCallIdMax = 65;
// In a BBED record the same number, 101, is the member's state. Which meaning holds depends on the
// record being read.
constexpr u32 kCallIdField = 101;  // the call id a request carries and its answers repeat

// One read of the answer ring: 1 when a record came (into *out), else 0. A cursor the writers lapped
// starts again at the oldest record still there.
i32 ReadAnswer(Ring& ring, u32* cursor, records::QornLibClient* out) {
  const i32 r = ReadNextRecord(ring, cursor, out, 0);
  if (r == kReadOutside) {
    *cursor = ring.OldestReadable();
    // A lapped cursor counts as no record this time, so a scan ends here and the next read goes on
    // from the oldest record.
    return 0;
  }
  return r & 1;
}

bool IsAnswerTo(records::QornLibClient& answer, const std::string& call_id) {
  return RecordText(answer, kCallIdField, kCallIdMax) == call_id;
}

// Reads answers from *cursor while records come, at most kScanCap; `take` gets each answer to the call
// and returns true to end the scan.
template <typename Take>
bool ScanAnswers(Ring& ring, u32* cursor, const std::string& call_id, records::QornLibClient* buffer, Take take) {
  // Answers to other calls use up the cap too. False means the ring ran dry, the cursor was lapped
  // or the cap was reached; the cursor keeps its place for the next scan. The buffer is
  // overwritten by each read and is sure to hold the wanted answer only after true.
  for (u32 i = 0; i < kScanCap; ++i) {
    if (!ReadAnswer(ring, cursor, buffer)) return false;
    if (IsAnswerTo(*buffer, call_id) && take(*buffer)) return true;
  }
  return false;
}

}  // namespace

// Returns copies of id and doorbell name, so callers can ring and scan without holding
// members_lock_. `select` runs under that lock and must not call a method that takes it.
std::vector<std::pair<std::string, std::string>> QueryExchangeBillboard::Doorbells(
    const std::function<bool(records::QornLibClient&)>& select) {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard<std::mutex> hold(members_lock_);
  for (const auto& m : members_) {
    if (select(*m)) out.emplace_back(RecordText(*m, kBbedId, 64), RecordText(*m, kBbedDoorbell, 87));
  }
  return out;
}

void QueryExchangeBillboard::RingMemberDoorbell(const std::string& id, const std::string& name) {
  // The name comes from a record another process wrote, so its form is checked before anything is
  // opened by it.
  if (!IsDoorbellEventName(name)) return;
  std::lock_guard<std::mutex> hold(bells_lock_);
  auto it = bells_.find(id);
  // An opened event is kept per member id and reused until that id shows up with another name.
  if (it == bells_.end() || it->second.first != name) {
    plat::NamedEvent event;
    if (!plat::NamedEvent::OpenExisting(name, &event).ok()) return;
    // A full cache is emptied whole. That invalidates `it`, which is therefore taken anew from
    // insert_or_assign.
    if (bells_.size() >= 1024) bells_.clear();
    it = bells_.insert_or_assign(id, std::make_pair(name, std::move(event))).first;
  }
  it->second.second.Set();
}

// The notice is in the ring before any doorbell sounds, so a woken member can find it. Returns 1
// once it is posted, even if no member listens.
i32 QueryExchangeBillboard::PostNotice(const records::QornLibClient& record) {
  if (mall_ == nullptr) return 0;
  if (mall_->PostFixedRing(kNoticeRing, record) != 1) return 0;
  RefreshMembers();
  for (const auto& [id, name] : Doorbells([](records::QornLibClient& m) { return RecordNumber(m, kBbedListener, 0) > 0; })) {
    RingMemberDoorbell(id, name);
  }
  return 1;
}

namespace {

std::string EnsureCallId(records::QornLibClient* request) {
  if (!request->HasField(kCallIdField)) {
    // Three 32-bit numbers of up to 10 digits and two dots take at most 32 characters, so 48 bytes
    // suffice.
    char id[48];
    std::snprintf(id, sizeof id, "%" PRIu32 ".%" PRIu32 ".%" PRIu32, plat::CurrentProcessId(),
                  plat::CurrentThreadId(), plat::TickCountMs());
    request->AddCString(kCallIdField, id);
  }
  // Read back with the same limit as in IsAnswerTo, so both sides of the comparison come from the
  // same kind of reading. An id the caller set is kept.
  return RecordText(*request, kCallIdField, kCallIdMax);
}

}  // namespace

// Posts the request and returns 1 with the first answer in *answer, or 0 when none came. On 0,
// *answer may hold a record meant for another call.
i32 QueryExchangeBillboard::CallMembers(records::QornLibClient* request, records::QornLibClient* answer,
                                         i32 timeout_ms, i32) {
  if (mall_ == nullptr || request == nullptr || answer == nullptr) return 0;
  const std::string call_id = EnsureCallId(request);
  Ring answers = mall_->FixedRing(kAnswerRing);
  // The cursor is taken before the request is posted; taken afterwards, it could skip a quick
  // answer.
  u32 cursor = answers.WritePos();
  mall_->PostFixedRing(kCallRing, *request);
  RefreshMembers();
  auto found = [](records::QornLibClient&) { return true; };
  if (ScanAnswers(answers, &cursor, call_id, answer, found)) return 1;
  auto answering = [](records::QornLibClient& m) {
    return (static_cast<u32>(RecordNumber(m, kBbedFlags, 0)) & kFlagAnswersCalls) != 0;
  };
  // Members are rung one at a time with a scan after each, so an early answer spares the rest.
  for (const auto& [id, name] : Doorbells(answering)) {
    RingMemberDoorbell(id, name);
    if (ScanAnswers(answers, &cursor, call_id, answer, found)) return 1;
  }
  // Without a timeout the call has still been posted, the doorbells rung and the ring scanned.
  if (timeout_ms < 1) return 0;
  // Polls without sleeping at first (an answer usually comes within microseconds), then in 10 ms steps.
  const u64 deadline = plat::MonotonicNs() + static_cast<u64>(timeout_ms) * 1000000ull;
  for (u32 polls = 0; plat::MonotonicNs() < deadline; ++polls) {
    if (ReadAnswer(answers, &cursor, answer)) {
      if (IsAnswerTo(*answer, call_id)) return 1;
      // Another call's answer is skipped without a pause but counts as a poll.
      continue;
    }
    if (polls < kYieldPolls) {
      sched_yield();
    } else {
      plat::SleepMs(kPollSleepMs);
    }
  }
  return 0;
}

// Gathers every answer found into an ARAY record and returns the count negated, so three answers
// give -3. Unlike CallMembers it does not stop at the first.
i32 QueryExchangeBillboard::CallMembersCollect(records::QornLibClient* request, records::QornLibClient* answers,
                                                i32 timeout_ms, u32 flag_mask) {
  if (mall_ == nullptr || request == nullptr || answers == nullptr) return 0;
  const std::string call_id = EnsureCallId(request);
  Ring ring = mall_->FixedRing(kAnswerRing);
  u32 cursor = ring.WritePos();
  mall_->PostFixedRing(kCallRing, *request);
  // With a mask of 0 no member can be selected, so no refresh is needed and no doorbell rings.
  if (flag_mask != 0) RefreshMembers();
  answers->Clear();
  answers->StartRecord("ARAY");
  i32 count = 0;
  records::QornLibClient buffer;
  auto take = [&](records::QornLibClient& a) {
    answers->EmbedRecordBytes(a.GetTxBuffer(), a.GetTxLength());
    ++count;
    // False keeps the scan going past each match.
    return false;
  };
  auto selected = [flag_mask](records::QornLibClient& m) {
    return (static_cast<u32>(RecordNumber(m, kBbedFlags, 0)) & flag_mask) != 0;
  };
  for (const auto& [id, name] : Doorbells(selected)) {
    RingMemberDoorbell(id, name);
    ScanAnswers(ring, &cursor, call_id, &buffer, take);
  }
  // Each round costs 10 ms of the budget plus 1 for every answer. With 100 ms and 25 answers in
  // the first round, 65 are left after it; with no answers there are 10 rounds.
  for (i32 left = timeout_ms; left > 0; left -= static_cast<i32>(kPollSleepMs)) {
    const i32 before = count;
    ScanAnswers(ring, &cursor, call_id, &buffer, take);
    left -= count - before;
    plat::SleepMs(kPollSleepMs);
  }
  return -count;
}

}  // namespace lw::exchange
