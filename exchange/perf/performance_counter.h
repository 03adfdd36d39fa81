// Performance counters: one counter measures one named activity (how often it ran, how long in total,
// how many runs were active at once, the slowest run and the last one that pushed the average up), and
// a scope object marks one run. The counters of a process form one list, found through slot 96 of the
// slot table, which modules of the same build share; WriteCounterRecord describes a counter as "ZSTA".
//
// Thread safety: scopes of one counter may start and end on any number of threads at once, while a
// lister walks the list and writes records. The statistics are atomic; one lock per counter guards its
// active slots, its slowest and interesting run, and the listing; one lock guards the list.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/values/rstring.h"
#include "platform/types.h"

namespace lw::records {
class QornLibClient;
}

namespace lw::exchange {

class ZunPerformanceScope;

class ZunPerformanceCounter {
 public:
  static constexpr i32 kNameMax = 47;
  static constexpr i32 kActiveSlots = 4;  // three taken in turn, the fourth sampled
  static constexpr i32 kReturnStates = 10;

  // name null or empty: "Unnamed.<address>". Joins the process list when the list is of this build.
  explicit ZunPerformanceCounter(const char* name = nullptr);
  virtual ~ZunPerformanceCounter();
  ZunPerformanceCounter(const ZunPerformanceCounter&) = delete;
  ZunPerformanceCounter& operator=(const ZunPerformanceCounter&) = delete;

  const char* GetName() const { return Name; }
  // Finished runs: every run ends in exactly one return-state counter.
  u32 GetCount() const;
  u64 GetTicks() const { return Ticks.load(std::memory_order_relaxed); }
  u32 GetCurActive() const { return static_cast<u32>(activity_.load(std::memory_order_relaxed)); }
  u32 GetMaxActive() const { return MaxActive.load(std::memory_order_relaxed); }
  u32 GetReturnState(i32 state) const;
  // The owner's counters.
  void AddUserCounter(i32 index, i64 amount);
  bool InList() const { return inList_; }

 private:
  friend class ZunPerformanceScope;
  friend void WriteCounterRecord(ZunPerformanceCounter* counter, records::QornLibClient* record);
  friend struct CounterListAccess;

  // `tick`: PerformanceTickCount as the run starts or ends (the stamp when the activity turns).
  void StartRun(bool stampMaxActive, u32 tick);
  // One run less in progress; with countStateZero the run is also counted under return state 0.
  void EndActive(bool countStateZero, u32 tick);

  ZunPerformanceCounter* next_ = nullptr;  // guarded by the list lock
  char Name[kNameMax + 1] = {};
  // Milliseconds summed in 64 bits (a 32-bit sum wraps after 49.7 days of run time); the record
  // carries its low 32 bits.
  std::atomic<u64> Ticks{0};
  // CurActive in the low 32 bits and the runs that ended with return state 0 in the high 32 bits: the
  // common end of a run (state 0) is then one atomic operation, like its start. On a cache line of its
  // own with MaxActive, away from the fields that do not change per run.
  alignas(64) std::atomic<u64> activity_{0};
  std::atomic<u32> MaxActive{0};
  std::atomic<u32> ReturnState[kReturnStates] = {};  // states 1-9 (state 0 lives in activity_)
  std::atomic<i64> UserCounter[kReturnStates] = {};
  // The moments CurActive last fell to 0 (or the counter was made) and last rose from 0, as tick
  // counts (PerformanceTickCount): they turn on almost every run of a lightly used counter, and the
  // tick the run reads anyway costs nothing more, where a calendar clock read would. A lister turns a
  // tick into a calendar time by the distance to the current tick count.
  std::atomic<u32> IdleSince{0};
  std::atomic<u32> ActiveSince{0};
  // Calendar time in milliseconds since 1970, 0 = never; turned into a local time when written.
  std::atomic<i64> MaxActiveTime{0};

  std::mutex lock_;  // the members below and the active slots
  ZunPerformanceScope* ActiveSlots[kActiveSlots] = {};
  u32 SlowestTicks = 0;
  i64 SlowestTime = 0;
  foundation::RString SlowestEvidence;
  foundation::RString InterestingEvidence;
  i64 InterestingTime = 0;
  u32 InterestingTicks = 0;
  bool inList_ = false;
};

class ZunPerformanceScope {
 public:
  static constexpr i32 kFlowSlots = 32;
  static constexpr i32 kGivenUp = -1;
  static constexpr i32 kDisabled = -2;

  // A run with an evidence text (copied; null for none).
  ZunPerformanceScope(ZunPerformanceCounter* counter, const char* evidence);
  // A run that the lister can see: it takes the first free of three active slots, or, when all are
  // taken, the fourth on one tick in seven.
  explicit ZunPerformanceScope(ZunPerformanceCounter* counter);
  // enable 0: a disabled scope that changes nothing; else a run.
  ZunPerformanceScope(ZunPerformanceCounter* counter, i32 enable);
  ~ZunPerformanceScope();
  ZunPerformanceScope(const ZunPerformanceScope&) = delete;
  ZunPerformanceScope& operator=(const ZunPerformanceScope&) = delete;

  // Keeps the flow point in the next of the 32 slots (the oldest is overwritten).
  void RecordFlow(u32 flowPoint);

  // 0-9 the run's result class (others count as 0), kGivenUp for a run that is not counted.
  i32 ReturnState = 0;

 private:
  friend void WriteCounterRecord(ZunPerformanceCounter* counter, records::QornLibClient* record);

  u32 start_ = 0;
  ZunPerformanceCounter* counter_ = nullptr;
  foundation::RString Evidence;  // set before the scope is visible to the lister, never changed after
  std::atomic<u32> flowIndex_{0};
  // Read (as atomics) only by a lister of a scope in an active slot: the slot constructor zeroes them
  // before the scope takes a slot; the other scopes leave them unset, which spares every run the fill.
  u32 flow_[kFlowSlots];
  bool slotted_ = false;
  bool counted_ = false;  // false for a disabled scope, whatever the owner later sets in ReturnState
};

// Appends the counter's "ZSTA" fields to the record (starting "ZSTA" when the record holds none yet).
void WriteCounterRecord(ZunPerformanceCounter* counter, records::QornLibClient* record);
// Embeds one "ZSTA" record per counter of the process list into the record's current record (which
// the caller has started), while the record is shorter than `limit` bytes; returns how many were
// embedded. The list lock is held meanwhile, so no counter leaves the list during the walk.
i32 WriteAllCounterRecords(records::QornLibClient* record, i32 limit = INT32_MAX);
// Whether this process has a counter list of this build (none before the first counter).
bool HaveCounterList();
// The build stamp of this module ("Mmm dd yyyy hh:mm:ss").
const char* CounterBuildStamp();

}  // namespace lw::exchange
