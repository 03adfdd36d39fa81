// The member list (copies of the other processes' "BBED" records) and the member table.
#include <algorithm>
#include <cstring>
#include <set>

#include "exchange/billboard/billboard.h"
#include "exchange/billboard/member_record.h"
#include "exchange/ring/ring_records.h"
#include "records/tools/record_checks.h"

namespace lw::exchange {

using namespace billboard;

namespace {

// Copies the word out with memcpy, so the address needs no particular alignment.
u32 GetU32(const u8* at) {
  u32 v;
  std::memcpy(&v, at, 4);
  return v;
}

}  // namespace

// Gathers records from the member ring first, without members_lock_, and then merges them into the
// list under that lock. The list outlives a refresh: a pid already listed keeps its old record,
// even if the ring holds a newer one, until a gone record drops it.
void QueryExchangeBillboard::RefreshMembers() {
  if (mall_ == nullptr) return;
  // Newest first: a "gone" record of an id is met before the older records of that id.
  std::set<std::string> gone;
  std::vector<std::unique_ptr<records::QornLibClient>> fresh;
  std::set<u32> fresh_pids;
  Ring ring = mall_->MemberRing();
  ring.Collect(TagWord("BBED"), false, [&](u32, const std::vector<u8>& body) {
    auto record = std::make_unique<records::QornLibClient>();
    record->AttachTxBuffer(const_cast<u8*>(body.data()), static_cast<i32>(body.size()), 1);
    MemberFacts facts;
    if (!ReadMemberFacts(*record, &facts)) return;
    if (facts.state == kStateGone) {
      gone.insert(facts.id);
      return;
    }
    // Only gone records met so far, which are the newer ones, shut this one out. A present record
    // newer than its id's gone record is still taken.
    if (facts.state != kStatePresent || facts.pid == 0 || gone.count(facts.id) != 0) return;
    // The first record met for a pid is its newest, so later ones with that pid are passed over.
    if (!fresh_pids.insert(facts.pid).second) return;
    fresh.push_back(std::move(record));
  });
  std::lock_guard<std::mutex> hold(members_lock_);
  // A listed member whose id has gone is dropped, so that a later process with its pid can be listed.
  members_.erase(std::remove_if(members_.begin(), members_.end(),
                                [&](const std::unique_ptr<records::QornLibClient>& m) {
                                  return gone.count(RecordText(*m, kBbedId, 64)) != 0;
                                }),
                 members_.end());
  if (!gone.empty()) {
    // Here bells_lock_ is taken inside members_lock_. Code that needs both must keep this order,
    // or two threads could block each other.
    std::lock_guard<std::mutex> bells(bells_lock_);
    for (const std::string& id : gone) bells_.erase(id);
  }
  std::set<u32> listed;
  for (const auto& m : members_) listed.insert(static_cast<u32>(RecordNumber(*m, kBbedPid, 0)));
  for (auto& record : fresh) {
    const u32 pid = static_cast<u32>(RecordNumber(*record, kBbedPid, 0));
    if (listed.insert(pid).second) members_.push_back(std::move(record));
  }
}

// With no members the result is still a started ARAY record, just with nothing embedded.
void QueryExchangeBillboard::ListRecords(records::QornLibClient* out) {
  out->Clear();
  out->StartRecord("ARAY");
  std::lock_guard<std::mutex> hold(members_lock_);
  for (const auto& m : members_) out->EmbedRecordBytes(m->GetTxBuffer(), m->GetTxLength());
}

i32 QueryExchangeBillboard::MemberRecordCount() {
  std::lock_guard<std::mutex> hold(members_lock_);
  return static_cast<i32>(members_.size());
}

bool QueryExchangeBillboard::MemberRecord(i32 index, records::QornLibClient* out) {
  std::lock_guard<std::mutex> hold(members_lock_);
  // A bad index returns before Clear, so the caller's record stays as it was.
  if (index < 0 || static_cast<size_t>(index) >= members_.size()) return false;
  out->Clear();
  out->AttachTxBuffer(members_[index]->GetTxBuffer(), members_[index]->GetTxLength(), 1);
  return true;
}

void QueryExchangeBillboard::AddMember(const Member& member) {
  std::lock_guard<std::mutex> hold(table_lock_);
  // At 1024 entries a further member is dropped without notice.
  if (table_.size() < 1024) table_.push_back(member);
}

// Reads one text field from the record a member keeps in its area. Returns 0 for a bad index, an
// area too short for the header words, or a record that fails the checks.
i32 QueryExchangeBillboard::GetMemberText(i32 index, u32 field, char* buffer, i32 size) {
  Member m;
  {
    std::lock_guard<std::mutex> hold(table_lock_);
    if (index < 0 || static_cast<size_t>(index) >= table_.size()) return 0;
    m = table_[index];
  }
  if (m.area == nullptr || m.area_bytes < kAreaKeptRecordLengthAt + 4) return 0;
  // The offset and length are the other process's words: the record must lie inside its mapping.
  const u64 offset = GetU32(m.area + kAreaKeptRecordOffsetAt);
  const u64 length = GetU32(m.area + kAreaKeptRecordLengthAt);
  // Both words were read once into locals, so the values checked are the values used even if their
  // owner changes them. Testing offset first keeps the subtraction from wrapping: offset 301668 in
  // an area of 301672 leaves 4 bytes, so length 16 is refused.
  if (length < 8 || offset > m.area_bytes || length > m.area_bytes - offset) return 0;
  records::QornLibClient record;
  record.AttachTxBuffer(const_cast<u8*>(m.area + offset), static_cast<i32>(length), 1);
  if (!IsValidRecord(record)) return 0;
  return record.GetText(field, buffer, size, 1);
}

// Finds the area whose slot table has a slot starting exactly at `header`. The pointer is only
// compared, never read, so any address may be passed.
const u8* QueryExchangeBillboard::FindAreaOfHeader(const u8* header) {
  std::lock_guard<std::mutex> hold(table_lock_);
  for (const Member& m : table_) {
    // The slot offsets end where the slots begin (1156 + 600 x 4 = 3556), so this size test covers
    // every offset read below.
    if (m.area == nullptr || m.area >= header || m.area_bytes < kAreaSlotsAt) continue;
    const u32 count = std::min(GetU32(m.area + kAreaSlotCountAt), kAreaSlotOffsetCount);
    for (u32 i = 0; i < count; ++i) {
      i32 offset;
      std::memcpy(&offset, m.area + kAreaSlotOffsetsAt + 4 * i, 4);
      if (offset < 0) continue;
      // Summed in 64 bits so that a large offset cannot wrap. Offset 111792, slot 3 in the usual
      // layout, gives 115348.
      const u64 at = static_cast<u64>(kAreaSlotsAt) + static_cast<u64>(offset);
      if (at >= m.area_bytes) continue;
      if (m.area + at == header) return m.area;
    }
  }
  return nullptr;
}

i32 QueryExchangeBillboard::Sync() {
  std::lock_guard<std::mutex> hold(table_lock_);
  return 0;
}

}  // namespace lw::exchange
