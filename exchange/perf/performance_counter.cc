/*
 * Measures named activities and writes the results into records. A scope's constructor raises its
 * counter's active count through StartRun; its destructor clears the slot, classifies the run and
 * lowers the count through EndActive, taking the counter's lock only where slots or the slowest
 * and interesting runs are involved. Counters link themselves into a process-wide list on
 * construction and unlink on destruction, and the list writer walks them in creation order. The
 * lock order is list lock first, then counter lock. A counter must outlive its scopes, which hold
 * a bare pointer to it.
 */
#include "exchange/perf/performance_counter.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "exchange/perf/performance_clock.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/values/rdatetime_types.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

// The build of this module. Counters join a list only when it was made by a module of the same build:
// the list's layout and lock are those of the build that made it.
constexpr char kBuildStamp[] = __DATE__ " " __TIME__;
// 11 characters of date, a space, 8 of time and the terminating zero make 21, which fits the
// 32-byte stamp field with zeros to spare.
static_assert(sizeof kBuildStamp == 21);

// The process's counter list, behind slot 96. The word 1 and the stamp keep their historic places
// (offsets 0 and 20) so that a module of any build can read the stamp before trusting the rest.
struct CounterList {
  // 4 bytes here and 16 in the next field put the stamp at offset 20; changing either size moves
  // it and trips the assertion below.
  u32 one = 1;
  u8 zero[16] = {};
  char stamp[32] = {};
  ZunPerformanceCounter* first = nullptr;  // guarded by lock
  std::mutex lock;
};
static_assert(offsetof(CounterList, stamp) == 20);

std::atomic<CounterList*> g_list{nullptr};  // this module's cached list (of this build)

// The comparison is bounded by the field size, so a foreign stamp without a terminating zero is
// not read past its 32 bytes.
bool SameBuild(const CounterList* list) {
  return std::strncmp(list->stamp, kBuildStamp, sizeof list->stamp) == 0;
}

// The list from the slot, made when missing; null when the slot table cannot be had or the list is of
// another build.
CounterList* GetCounterList(bool create) {
  // Acquire pairs with the release store at the end, so a thread that takes the cached pointer
  // also sees the list fully built.
  CounterList* list = g_list.load(std::memory_order_acquire);
  if (list != nullptr) return list;
  using foundation::JovpIndex;
  auto* found = reinterpret_cast<CounterList*>(JovpIndex::GetSlot(JovpIndex::kSlotCounterList));
  if (found == nullptr) {
    // With create false an empty slot stays empty: asking for the list, leaving it or writing it
    // does not make one.
    if (!create || JovpIndex::View() == nullptr) return nullptr;
    auto* fresh = new CounterList;
    // The stamp must be complete before the exchange below, because another module may read it as
    // soon as the pointer is in the slot.
    std::memcpy(fresh->stamp, kBuildStamp, sizeof kBuildStamp);
    // The exchange returns the slot's previous value: 0 means this list went in, anything else is
    // the address of the list that got there first.
    const uintptr_t winner =
        JovpIndex::CompareExchangeSlot(JovpIndex::kSlotCounterList, 0, reinterpret_cast<uintptr_t>(fresh));
    if (winner == 0) {
      found = fresh;
    } else {
      delete fresh;  // another module made it first
      found = reinterpret_cast<CounterList*>(winner);
    }
  }
  // A list of another build is not cached, so the next call looks at the slot again.
  if (!SameBuild(found)) return nullptr;
  g_list.store(found, std::memory_order_release);
  return found;
}

// Stores a stamp only when it changes: on a busy counter the idle and active stamps flip many times per
// millisecond, and a store to a shared line costs far more than the load that saves it.
void Stamp(std::atomic<u32>* stamp, u32 tick) {
  if (stamp->load(std::memory_order_relaxed) != tick) stamp->store(tick, std::memory_order_relaxed);
}

// A stored 0 means the event has not happened and gives an empty time; converting it would show
// the start of 1970 as if it were a real moment.
foundation::SystemTime LocalTime(i64 ms) {
  if (ms == 0) return foundation::SystemTime{};
  return foundation::EpochMsToSystemTime(ms, 1);
}

void AddText(records::QornLibClient* record, u32 id, const char* name, const foundation::RString& text) {
  record->AddNamedString(id, name, reinterpret_cast<const u8*>(text.GetText()), text.GetLength());
}

}  // namespace

// Holds the list operations in one friend of the counter, since they need its private next_ and
// inList_. Join and Leave take the list lock alone; WriteAll holds it while each counter's own
// lock is taken inside, so code holding a counter's lock must not ask for the list lock.
struct CounterListAccess {
  static void Join(ZunPerformanceCounter* counter) {
    CounterList* list = GetCounterList(true);
    if (list == nullptr) return;
    std::lock_guard<std::mutex> hold(list->lock);
    // Walking the address of the link instead of the node treats an empty list and a tail alike:
    // the new counter goes into whichever link is null.
    ZunPerformanceCounter** at = &list->first;
    while (*at != nullptr) at = &(*at)->next_;
    *at = counter;
    counter->inList_ = true;
  }
  // Waits for the list lock, so a counter being destroyed cannot disappear under a lister that is
  // writing it.
  static void Leave(ZunPerformanceCounter* counter) {
    CounterList* list = GetCounterList(false);
    if (list == nullptr) return;
    std::lock_guard<std::mutex> hold(list->lock);
    for (ZunPerformanceCounter** at = &list->first; *at != nullptr; at = &(*at)->next_) {
      if (*at == counter) {
        *at = counter->next_;
        break;
      }
    }
    counter->inList_ = false;
  }
  static i32 WriteAll(records::QornLibClient* record, i32 limit) {
    CounterList* list = GetCounterList(false);
    if (list == nullptr) return 0;
    i32 n = 0;
    std::lock_guard<std::mutex> hold(list->lock);
    // The length is tested before each counter, so the last one embedded may carry the record past
    // the limit; a limit already reached embeds none.
    for (ZunPerformanceCounter* c = list->first; c != nullptr && record->GetTxLength() < limit; c = c->next_) {
      records::QornLibClient one;
      WriteCounterRecord(c, &one);
      record->EmbedRecord(&one);
      ++n;
    }
    return n;
  }
};

ZunPerformanceCounter::ZunPerformanceCounter(const char* name) {
  if (name != nullptr && name[0] != '\0') {
    // Copies at most 47 bytes into the zeroed 48-byte array, so a longer name is cut and still
    // terminated.
    std::strncpy(Name, name, kNameMax);
  } else {
    std::snprintf(Name, sizeof Name, "Unnamed.%p", static_cast<void*>(this));
  }
  IdleSince.store(PerformanceTickCount(), std::memory_order_relaxed);
  // Joining comes last because listers on other threads can reach the counter from here on.
  CounterListAccess::Join(this);
}

ZunPerformanceCounter::~ZunPerformanceCounter() {
  if (inList_) CounterListAccess::Leave(this);
}

// Adds state 0 from the high half of activity_ to states 1 to 9. The loads are separate, so while
// runs are ending the sum is not a snapshot of one instant.
u32 ZunPerformanceCounter::GetCount() const {
  u32 n = static_cast<u32>(activity_.load(std::memory_order_relaxed) >> 32);
  for (i32 s = 1; s < kReturnStates; ++s) n += ReturnState[s].load(std::memory_order_relaxed);
  return n;
}

u32 ZunPerformanceCounter::GetReturnState(i32 state) const {
  if (state < 0 || state >= kReturnStates) return 0;
  // Element 0 of the array is not written anywhere; reading it would report 0 for the commonest
  // result.
  if (state == 0) return static_cast<u32>(activity_.load(std::memory_order_relaxed) >> 32);
  return ReturnState[state].load(std::memory_order_relaxed);
}

void ZunPerformanceCounter::AddUserCounter(i32 index, i64 amount) {
  if (index < 0 || index >= kReturnStates) return;
  UserCounter[index].fetch_add(amount, std::memory_order_relaxed);
}

// fetch_add returns the old value, hence the + 1. The run that finds the counter idle stamps
// ActiveSince.
void ZunPerformanceCounter::StartRun(bool stampMaxActive, u32 tick) {
  const u32 active = static_cast<u32>(activity_.fetch_add(1, std::memory_order_relaxed)) + 1;
  if (active == 1) Stamp(&ActiveSince, tick);
  u32 highest = MaxActive.load(std::memory_order_relaxed);
  // A failed exchange reloads highest, so the loop ends once another thread has recorded an equal
  // or higher peak, and a smaller value cannot overwrite a larger one.
  while (active > highest) {
    if (MaxActive.compare_exchange_weak(highest, active, std::memory_order_relaxed)) {
      if (stampMaxActive) MaxActiveTime.store(PerformanceTimeNowMs(), std::memory_order_relaxed);
      break;
    }
  }
}

// Changes both halves in one addition. With 4 finished and 2 active, adding 2^32 - 1 gives 5
// finished and 1 active; adding all ones, which is minus 1, gives 4 and 1.
void ZunPerformanceCounter::EndActive(bool countStateZero, u32 tick) {
  // CurActive is at least 1 here, so taking 1 off the low half never borrows from the high half.
  const u64 change = countStateZero ? (u64{1} << 32) - 1 : ~u64{0};
  // The old low half being 1 means this was the last active run, so the counter turns idle now.
  if (static_cast<u32>(activity_.fetch_add(change, std::memory_order_relaxed)) == 1) Stamp(&IdleSince, tick);
}

// Takes no active slot, so a lister sees this run in the active count but not its evidence until
// the run ends.
ZunPerformanceScope::ZunPerformanceScope(ZunPerformanceCounter* counter, const char* evidence) : counter_(counter) {
  if (counter_ == nullptr) {
    ReturnState = kDisabled;
    return;
  }
  start_ = PerformanceTickCount();
  if (evidence != nullptr) Evidence = evidence;
  counted_ = true;
  counter_->StartRun(true, start_);
}

ZunPerformanceScope::ZunPerformanceScope(ZunPerformanceCounter* counter) : counter_(counter) {
  if (counter_ == nullptr) {
    ReturnState = kDisabled;
    return;
  }
  start_ = PerformanceTickCount();
  counted_ = true;
  for (u32& fp : flow_) fp = 0;
  // The active count rises before the slot is sought, so a run that finds no slot is still
  // counted.
  counter_->StartRun(true, start_);
  std::lock_guard<std::mutex> hold(counter_->lock_);
  for (i32 k = 0; k < 3; ++k) {
    if (counter_->ActiveSlots[k] == nullptr) {
      counter_->ActiveSlots[k] = this;
      slotted_ = true;
      return;
    }
  }
  // Replaces whatever scope holds the fourth slot, so long-running scopes cannot keep newer ones
  // from being sampled. Tick 7001 leaves remainder 1 and takes the slot, tick 7000 does not.
  if (PerformanceTickCount() % 7 == 1) {
    counter_->ActiveSlots[3] = this;
    slotted_ = true;
  }
}

ZunPerformanceScope::ZunPerformanceScope(ZunPerformanceCounter* counter, i32 enable) : counter_(counter) {
  if (counter_ == nullptr || enable == 0) {
    ReturnState = kDisabled;
    return;
  }
  start_ = PerformanceTickCount();
  counted_ = true;
  counter_->StartRun(false, start_);
}

ZunPerformanceScope::~ZunPerformanceScope() {
  ZunPerformanceCounter* c = counter_;
  if (c == nullptr) return;
  // The slot is cleared first, under the lock, so no lister can hold a pointer to a scope whose
  // members are about to be destroyed.
  if (slotted_) {
    std::lock_guard<std::mutex> hold(c->lock_);
    for (auto& slot : c->ActiveSlots) {
      // The comparison matters for the fourth slot, which a later scope may have taken over; that
      // entry has to stay.
      if (slot == this) slot = nullptr;
    }
  }
  if (!counted_) return;
  // Lowers the active count but adds neither time nor a finished run, so the average is
  // unaffected.
  if (ReturnState == kGivenUp) {
    c->EndActive(false, PerformanceTickCount());
    return;
  }
  // Unsigned 32-bit difference: right across a wrap of the tick count.
  const u32 now = PerformanceTickCount();
  const u32 elapsed = now - start_;
  // Any value outside 0 to 9 falls back to 0, which keeps the array index in range: 12 counts as
  // state 0.
  const i32 state = ReturnState >= 0 && ReturnState < ZunPerformanceCounter::kReturnStates ? ReturnState : 0;
  if (elapsed == 0) {
    // Neither the slowest run nor one that raised the average: only the counts change (the common
    // case on hot paths, kept free of the lock).
    if (state != 0) c->ReturnState[state].fetch_add(1, std::memory_order_relaxed);
    c->EndActive(state == 0, now);
    return;
  }
  std::lock_guard<std::mutex> hold(c->lock_);
  // Must be read before this run is counted below, since the average comparison needs the count
  // without it.
  const u64 oldCount = c->GetCount();
  const u64 oldTicks = c->Ticks.fetch_add(elapsed, std::memory_order_relaxed);
  if (state != 0) c->ReturnState[state].fetch_add(1, std::memory_order_relaxed);
  c->EndActive(state == 0, now);
  const u64 newCount = oldCount + 1;
  const u64 newTicks = oldTicks + elapsed;
  // With >= a later run of equal length replaces the earlier one. SlowestTicks starts at 0, so the
  // first run with measurable time lands here and not in the average test. That test
  // cross-multiplies to avoid division: 10 ticks in 2 runs, then a run of 5, compares 15 * 2 with
  // 10 * 3, and equality counts as interesting.
  if (elapsed >= c->SlowestTicks) {
    c->SlowestTicks = elapsed;
    c->SlowestTime = PerformanceTimeNowMs();
    c->SlowestEvidence = Evidence;
  } else if (newCount >= 2 && newTicks > 0 &&
             static_cast<unsigned __int128>(newTicks) * oldCount >= static_cast<unsigned __int128>(oldTicks) * newCount) {
    // The new average newTicks / newCount is not below the previous oldTicks / oldCount.
    c->InterestingTime = PerformanceTimeNowMs();
    c->InterestingTicks = elapsed;
    c->InterestingEvidence = Evidence;
  }
}

// The first point goes to slot 1 and the 32nd to slot 0. Because 32 divides 2^32, the sequence
// stays unbroken when the index wraps.
void ZunPerformanceScope::RecordFlow(u32 flowPoint) {
  const u32 i = (flowIndex_.fetch_add(1, std::memory_order_relaxed) + 1) % kFlowSlots;
  std::atomic_ref<u32>(flow_[i]).store(flowPoint, std::memory_order_relaxed);
}

void WriteCounterRecord(ZunPerformanceCounter* counter, records::QornLibClient* record) {
  if (counter == nullptr || record == nullptr) return;
  if (record->GetTxLength() < 8) record->StartRecord("ZSTA");
  ZunPerformanceCounter& c = *counter;
  // Held to the end, so the slowest and interesting groups each belong to one run; the atomics may
  // still move between fields.
  std::lock_guard<std::mutex> hold(c.lock_);
  record->AddNamedCString(110, "Name", c.Name);
  record->AddNamedLong(111, "Count", static_cast<i32>(c.GetCount()));
  record->AddNamedLong(112, "Ticks", static_cast<i32>(static_cast<u32>(c.Ticks.load(std::memory_order_relaxed))));
  record->AddNamedLong(113, "MaxActive", static_cast<i32>(c.MaxActive.load(std::memory_order_relaxed)));
  record->AddNamedLong(114, "CurActive", static_cast<i32>(c.GetCurActive()));
  foundation::SystemTime t = LocalTime(c.MaxActiveTime.load(std::memory_order_relaxed));
  record->AddNamedTime(115, "MaxActiveTime", &t);
  record->AddNamedLong(120, "SlowestTicks", static_cast<i32>(c.SlowestTicks));
  t = LocalTime(c.SlowestTime);
  record->AddNamedTime(121, "SlowestTime", &t);
  AddText(record, 122, "SlowestEvidence", c.SlowestEvidence);
  record->AddNamedLong(130, "InterestingTicks", static_cast<i32>(c.InterestingTicks));
  t = LocalTime(c.InterestingTime);
  record->AddNamedTime(131, "InterestingTime", &t);
  AddText(record, 132, "InterestingEvidence", c.InterestingEvidence);
  char name[32];
  for (i32 i = 0; i < ZunPerformanceCounter::kReturnStates; ++i) {
    std::snprintf(name, sizeof name, "ReturnState%" PRId32, i);
    record->AddNamedLong(150 + static_cast<u32>(i), name, static_cast<i32>(c.GetReturnState(i)));
  }
  for (i32 i = 0; i < ZunPerformanceCounter::kReturnStates; ++i) {
    std::snprintf(name, sizeof name, "UserCounter%" PRId32, i);
    const u64 v = static_cast<u64>(c.UserCounter[i].load(std::memory_order_relaxed));
    record->AddNamedInt64(160 + static_cast<u32>(i), name, static_cast<u32>(v), static_cast<u32>(v >> 32));
  }
  // The scopes in the slots cannot end meanwhile: leaving a slot takes the lock held here.
  for (i32 k = 0; k < ZunPerformanceCounter::kActiveSlots; ++k) {
    const ZunPerformanceScope* s = c.ActiveSlots[k];
    if (s == nullptr || s->Evidence.GetLength() == 0) continue;
    std::snprintf(name, sizeof name, "Active%" PRId32 "Evidence", k);
    AddText(record, 4000 + static_cast<u32>(k), name, s->Evidence);
  }
  for (i32 k = 0; k < ZunPerformanceCounter::kActiveSlots; ++k) {
    const ZunPerformanceScope* s = c.ActiveSlots[k];
    if (s == nullptr) continue;
    std::snprintf(name, sizeof name, "Active%" PRId32 "Flow", k);
    // After 35 points the index gives slot 3, and the walk goes 3, 2, 1, 0, 31 down to 4, newest
    // first.
    const u32 newest = s->flowIndex_.load(std::memory_order_relaxed) % ZunPerformanceScope::kFlowSlots;
    for (u32 back = 0; back < ZunPerformanceScope::kFlowSlots; ++back) {
      const u32 i = (newest + ZunPerformanceScope::kFlowSlots - back) % ZunPerformanceScope::kFlowSlots;
      const u32 fp = std::atomic_ref<u32>(const_cast<u32&>(s->flow_[i])).load(std::memory_order_relaxed);
      // 0 marks an unused slot, so a recorded flow point of 0 is not listed.
      if (fp != 0) record->AddNamedLong(4100 + static_cast<u32>(k), name, static_cast<i32>(fp));
    }
  }
}

i32 WriteAllCounterRecords(records::QornLibClient* record, i32 limit) {
  if (record == nullptr) return 0;
  return CounterListAccess::WriteAll(record, limit);
}

bool HaveCounterList() { return GetCounterList(false) != nullptr; }

const char* CounterBuildStamp() { return kBuildStamp; }

}  // namespace lw::exchange

namespace lw::exchange::testing {

// Drops the cached pointer alone; the list and the slot stay, and the next lookup reads the slot
// again.
void ForgetCounterList() { g_list.store(nullptr, std::memory_order_release); }

}  // namespace lw::exchange::testing
