// The scheduled all-stop: once the data server has armed it (run control bit 2) and its time has come,
// every member that has not exempted itself is ended. A pid read from the member ring is never
// believed alone: pids are reused, and anyone who can write the ring can name any pid.
#include <ctime>
#include <cstring>
#include <set>

#include "exchange/billboard/billboard.h"
#include "exchange/billboard/member_record.h"
#include "platform/process_alive.h"
#include "platform/process_terminate.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

namespace lw::exchange {

using namespace billboard;

namespace {

constexpr u32 kArmAllStop = 2;
constexpr u32 kFirstPauseMs = 2000;
constexpr u32 kSecondPauseMs = 1000;
constexpr u32 kStopTimeTries = 1000;  // 1 ms apart

u32 GetU32(const u8* at) {
  u32 v;
  std::memcpy(&v, at, 4);
  return v;
}

// A billboard section name as Publish makes them, for process `pid`.
bool IsSectionNameOf(const std::string& name, u32 pid) {
  const std::string digits = std::to_string(pid);
  auto letter_in = [&](const std::string& stem, char lo, char hi, bool optional) {
    if (name.compare(0, stem.size(), stem) != 0) return false;
    const std::string rest = name.substr(stem.size());
    if (optional && rest.empty()) return true;
    return rest.size() == 1 && rest[0] >= lo && rest[0] <= hi;
  };
  return letter_in("Global\\ZunBB_" + digits, 'B', 'P', true) || letter_in("ZunBB2_" + digits, 'P', '_', false);
}

// year, month, day, hour, minute, second of a 16-byte system time.
u64 TimeKey(const u16 t[8]) {
  return (static_cast<u64>(t[0]) << 40) | (static_cast<u64>(t[1]) << 32) | (static_cast<u64>(t[3]) << 24) |
         (static_cast<u64>(t[4]) << 16) | (static_cast<u64>(t[5]) << 8) | t[6];
}

u64 LocalNowKey() {
  const time_t now = static_cast<time_t>(plat::WallClockSeconds());
  struct tm t;
  localtime_r(&now, &t);
  const u16 st[8] = {static_cast<u16>(t.tm_year + 1900), static_cast<u16>(t.tm_mon + 1), 0,
                     static_cast<u16>(t.tm_mday),        static_cast<u16>(t.tm_hour),    static_cast<u16>(t.tm_min),
                     static_cast<u16>(t.tm_sec),         0};
  return TimeKey(st);
}

}  // namespace

// The member `pid` with id text `id` is the process its record says, and may be stopped: its newest
// record is not "gone", its section is held by a live process, names it in the area's pid word, and
// the area does not exempt it.
bool QueryExchangeBillboard::VerifiedMember(const std::string& id, u32 pid) {
  if (mall_ == nullptr || pid == 0 || pid == plat::CurrentProcessId()) return false;
  MemberFacts newest;
  bool found = false;
  Ring ring = mall_->MemberRing();
  ring.Collect(TagWord("BBED"), false, [&](u32, const std::vector<u8>& body) {
    MemberFacts facts;
    if (found || !ReadMemberFacts(body.data(), body.size(), &facts) || facts.id != id) return;
    newest = facts;
    found = true;
  });
  if (!found || newest.state != kStatePresent || newest.pid != pid) return false;
  if (!IsSectionNameOf(newest.section, pid)) return false;
  plat::SharedMemory section;
  const size_t bytes = section_.valid() ? section_.size() : SectionBytes(4096);
  // Opening only: a section its processes have all left counts as absent.
  if (!plat::SharedMemory::Open(newest.section, bytes, plat::ShmMode::kOpenExisting, &section).ok()) return false;
  const u32 at = GetU32(section.data() + 4);
  if (at != 64 && at != 128 && at != 192) return false;
  const u8* area = section.data() + at;
  return GetU32(area + kAreaPidAt) == pid && (GetU32(area + kAreaFlagsAt) & kAreaFlagExempt) == 0;
}

void QueryExchangeBillboard::AllStopCheck() {
  if (area_ == nullptr) return;
  __atomic_or_fetch(reinterpret_cast<u32*>(area_ + kAreaFlagsAt), kAreaFlagExempt, __ATOMIC_ACQ_REL);
  if (mall_ == nullptr) return;
  if ((mall_->GetRunControl() & kArmAllStop) == 0) return;
  u8 raw[16];
  bool agreed = false;
  for (u32 i = 0; i < kStopTimeTries && !agreed; ++i) {
    agreed = Mall::ReadTimeTriple(mall_->base(), mall::kAllStopTime, raw);
    if (!agreed) plat::SleepMs(1);
  }
  if (!agreed) return;
  u16 stop[8];
  std::memcpy(stop, raw, 16);
  if (LocalNowKey() < TimeKey(stop)) return;

  const u32 own = plat::CurrentProcessId();
  auto stop_member = [&](const std::string& id, u32 pid) {
    if (pid == 0 || pid == own || !plat::ProcessIsAlive(pid)) return;
    (void)plat::TerminateProcessIf(pid, [&] { return VerifiedMember(id, pid); });
  };
  // Listed id of a pid, for the member table, whose entries carry no id.
  auto listed = [&] {
    std::vector<std::pair<std::string, u32>> out;
    std::lock_guard<std::mutex> hold(members_lock_);
    for (const auto& m : members_) {
      out.emplace_back(RecordText(*m, kBbedId, 64), static_cast<u32>(RecordNumber(*m, kBbedPid, 0)));
    }
    return out;
  };

  plat::SleepMs(kFirstPauseMs);
  std::vector<u32> table_pids;
  {
    std::lock_guard<std::mutex> hold(table_lock_);
    for (const Member& m : table_) {
      if (m.area != nullptr && m.area_bytes >= kAreaFlagsAt + 4 &&
          (GetU32(m.area + kAreaFlagsAt) & kAreaFlagExempt) == 0) {
        table_pids.push_back(m.pid);
      }
    }
  }
  for (const auto& [id, pid] : listed()) {
    for (u32 p : table_pids) {
      if (p == pid) stop_member(id, pid);
    }
  }

  plat::SleepMs(kSecondPauseMs);
  RefreshMembers();
  for (const auto& [id, pid] : listed()) stop_member(id, pid);
}

}  // namespace lw::exchange
