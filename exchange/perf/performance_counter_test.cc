/*
 * Checks the counters against exact numbers by moving a fake clock by hand, then runs them on many
 * threads at once. The scripted tests open and close scopes around clock steps, write the
 * counter's record and read its fields back by id. List tests compare against a count taken
 * beforehand, because the list belongs to the whole process and may hold other counters. The
 * stress test scripts no clock and checks totals that must hold under any interleaving.
 */
#include "exchange/perf/performance_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "exchange/perf/performance_clock.h"
#include "exchange/testing/exchange_test_access.h"
#include "exchange/testing/exchange_test_util.h"
#include "foundation/shared/jovp_index.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

using testing_util::FieldRow;
using testing_util::Fields;

::testing::Environment* const kPerformanceCounterCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// The fixture's clock: the tick count is its monotonic milliseconds, the calendar its wall clock.
plat::test_support::FakeClock* g_clock = nullptr;
constexpr u64 kNsPerMs = 1000000;
// Widening to 64 bits before multiplying matters: a 32-bit product would overflow from tick 4295
// on.
void SetTick(u32 tick) { g_clock->SetMonotonicNs(u64{tick} * kNsPerMs); }
// Advances the 64-bit nanosecond clock instead of setting a tick, so a step may carry the 32-bit
// tick count past its wrap.
void AddTicks(u32 ticks) { g_clock->SetMonotonicNs(g_clock->MonotonicNs() + u64{ticks} * kNsPerMs); }

// Gives each test its own fake clock at known values and helpers to make a run and read back its
// record. The global pointer lets the free helpers and the static Run reach the clock.
class ScriptedTicks : public ::testing::Test {
 protected:
  ScriptedTicks() {
    g_clock = &clock_;
    SetTick(1000);
    clock_.SetWallMs(1700000000000);  // 2023-11-14 22:13:20 UTC
  }
  // Cleared before the clock member is destroyed, so the pointer does not dangle between tests.
  ~ScriptedTicks() override { g_clock = nullptr; }

  // One run of `ticks` with the evidence and the return state.
  static void Run(ZunPerformanceCounter* c, u32 ticks, const char* evidence = nullptr, i32 state = 0) {
    // The scope ends when the function returns, after both clock steps, so it measures exactly
    // `ticks` and any time stamped at its end includes the extra second.
    ZunPerformanceScope s(c, evidence);
    s.ReturnState = state;
    AddTicks(ticks);
    g_clock->SetWallMs(plat::WallClockMs() + 1000);
  }

  static std::vector<FieldRow> Record(ZunPerformanceCounter* c) {
    records::QornLibClient r;
    WriteCounterRecord(c, &r);
    EXPECT_EQ(testing_util::Tag(r), "ZSTA");
    return Fields(r);
  }
  // Returns the first match. The marker for a missing id keeps it apart from a field that is
  // present with empty text.
  static std::string Value(const std::vector<FieldRow>& rows, u32 id) {
    for (const FieldRow& r : rows) {
      if (r.id == id) return r.text;
    }
    return "<absent>";
  }
  // Collects every row with the id in record order, needed for flow points, which repeat one id.
  static std::vector<std::string> Values(const std::vector<FieldRow>& rows, u32 id) {
    std::vector<std::string> out;
    for (const FieldRow& r : rows) {
      if (r.id == id) out.push_back(r.text);
    }
    return out;
  }

  plat::test_support::FakeClock clock_;
};

// Five counted runs of 0, 10, 5, 1 and 10 ticks give 26 in all; the given-up and disabled scopes
// must add nothing to either number.
TEST_F(ScriptedTicks, ASequenceOfRunsGivesTheExactRecord) {
  ZunPerformanceCounter c("orders");
  Run(&c, 0, "zero");        // elapsed 0: neither slowest nor interesting
  Run(&c, 10, "ten");        // slowest
  Run(&c, 5, "five", 3);     // average 10/2 -> 15/3: not lower, interesting
  Run(&c, 1, "one", 12);     // average falls to 16/4; state 12 counts as 0
  Run(&c, 10, "ten again");  // equal to the slowest: the later one
  {
    ZunPerformanceScope givenUp(&c, "given up");
    // Its 50 ticks must be missing from the total of 26.
    givenUp.ReturnState = ZunPerformanceScope::kGivenUp;
    AddTicks(50);
  }
  {
    // The literal 0 is an int, so it selects the enable overload and not the one taking a null
    // evidence pointer.
    ZunPerformanceScope disabled(&c, 0);
    EXPECT_EQ(c.GetCurActive(), 0u);
    disabled.ReturnState = 5;
    AddTicks(70);
  }
  // A value above 32 bits checks that the low and high halves are both written and put back
  // together in the right order.
  c.AddUserCounter(2, i64{1} << 40);
  c.AddUserCounter(10, 1);  // outside: ignored

  const std::vector<FieldRow> rows = Record(&c);
  // Every field is named, in the order of the table.
  std::vector<std::string> names;
  // Comparing the whole list of names also shows that no active-slot rows appear once all scopes
  // have ended.
  for (const FieldRow& r : rows) names.push_back(r.name);
  std::vector<std::string> expected = {"Name", "Count", "Ticks", "MaxActive", "CurActive", "MaxActiveTime",
                                       "SlowestTicks", "SlowestTime", "SlowestEvidence", "InterestingTicks",
                                       "InterestingTime", "InterestingEvidence"};
  for (int i = 0; i < 10; ++i) expected.push_back("ReturnState" + std::to_string(i));
  for (int i = 0; i < 10; ++i) expected.push_back("UserCounter" + std::to_string(i));
  EXPECT_EQ(names, expected);
  EXPECT_EQ(Value(rows, 110), "orders");
  EXPECT_EQ(Value(rows, 111), "5");
  EXPECT_EQ(Value(rows, 112), "26");
  EXPECT_EQ(Value(rows, 113), "1");
  EXPECT_EQ(Value(rows, 114), "0");
  EXPECT_EQ(Value(rows, 120), "10");
  EXPECT_EQ(Value(rows, 122), "ten again");
  // The 1-tick run fails the average test, 16 * 3 against 15 * 4. The last 10-tick run does raise
  // the average, but as the slowest it takes the other branch, so "five" stays.
  EXPECT_EQ(Value(rows, 130), "5");
  EXPECT_EQ(Value(rows, 132), "five");
  // State 0 holds "zero", "ten", "ten again" and the run whose state 12 was out of range.
  EXPECT_EQ(Value(rows, 150), "4");
  EXPECT_EQ(Value(rows, 153), "1");
  EXPECT_EQ(Value(rows, 155), "0");  // the disabled scope's state was not counted
  EXPECT_EQ(Value(rows, 162), std::to_string(i64{1} << 40));
  EXPECT_EQ(c.GetCount(), 5u);
  EXPECT_EQ(c.GetTicks(), 26u);
}

TEST_F(ScriptedTicks, TheFirstRunOfElapsedZeroSetsNoSlowestOrInterestingRun) {
  ZunPerformanceCounter c("zero");
  Run(&c, 0, "e");
  Run(&c, 0, "e");
  const std::vector<FieldRow> rows = Record(&c);
  // Runs without measurable time take the path without the lock, yet they are still counted.
  EXPECT_EQ(Value(rows, 111), "2");
  EXPECT_EQ(Value(rows, 120), "0");
  EXPECT_EQ(Value(rows, 122), "");
  EXPECT_EQ(Value(rows, 130), "0");
  EXPECT_EQ(Value(rows, 132), "");
}

TEST_F(ScriptedTicks, TheTickCountMayWrap) {
  ZunPerformanceCounter c("wrap");
  // Five ticks later the clock stands at 0x100000003 ms, cut to tick 3; unsigned 3 - 0xFFFFFFFE is
  // 5.
  SetTick(0xFFFFFFFEu);
  Run(&c, 5);  // 0xFFFFFFFE -> 3: five ticks, not one less
  EXPECT_EQ(c.GetTicks(), 5u);
}

TEST_F(ScriptedTicks, TicksAreSummedBeyond32Bits) {
  ZunPerformanceCounter c("long");
  Run(&c, 0xF0000000u);
  Run(&c, 0x20000000u);
  // 0xF0000000 + 0x20000000 needs 33 bits. Each run fits in 32 bits by itself, so it is the sum
  // that is tested here.
  EXPECT_EQ(c.GetTicks(), 0x110000000u);
  EXPECT_EQ(Value(Record(&c), 112), std::to_string(0x10000000));  // the record keeps the low 32 bits
}

TEST_F(ScriptedTicks, ConcurrentRunsRaiseMaxActiveAndFillTheSlots) {
  ZunPerformanceCounter c("slots");
  // Scopes live on the heap so that they can end in an order other than the reverse of their
  // creation.
  auto* a = new ZunPerformanceScope(&c);
  auto* b = new ZunPerformanceScope(&c);
  auto* d = new ZunPerformanceScope(&c);
  a->RecordFlow(111);
  d->RecordFlow(333);
  SetTick(7 * 1000);  // 7k: the fourth run takes no slot
  auto* e = new ZunPerformanceScope(&c);
  e->RecordFlow(444);
  std::vector<FieldRow> rows = Record(&c);
  EXPECT_EQ(Value(rows, 113), "4");
  // The fourth run counts as active although it holds no slot, and its flow point 444 appears
  // nowhere.
  EXPECT_EQ(Value(rows, 114), "4");
  EXPECT_EQ(Values(rows, 4100), std::vector<std::string>{"111"});
  EXPECT_EQ(Values(rows, 4101), std::vector<std::string>{});
  EXPECT_EQ(Values(rows, 4102), std::vector<std::string>{"333"});
  EXPECT_EQ(Values(rows, 4103), std::vector<std::string>{});
  delete e;
  // 7000 divides by 7 without remainder; 7001 leaves 1, the remainder that admits a run to the
  // fourth slot.
  SetTick(7 * 1000 + 1);  // 7k + 1: sampled into the fourth slot
  e = new ZunPerformanceScope(&c);
  e->RecordFlow(555);
  rows = Record(&c);
  EXPECT_EQ(Values(rows, 4103), std::vector<std::string>{"555"});
  delete a;  // frees slot 0 for the next run
  // The tick is still 7001, but the search for a free slot among the first three comes before the
  // sampling, so this run lands in slot 0 and 555 stays in the fourth.
  auto* f = new ZunPerformanceScope(&c);
  f->RecordFlow(666);
  rows = Record(&c);
  EXPECT_EQ(Values(rows, 4100), std::vector<std::string>{"666"});
  delete b;
  delete d;
  delete e;
  delete f;
  rows = Record(&c);
  EXPECT_EQ(Value(rows, 114), "0");
  EXPECT_EQ(Value(rows, 4100), "<absent>");
  EXPECT_EQ(Value(rows, 4103), "<absent>");
  // Six scopes ended: a, b, d, f and the two that e pointed to in turn.
  EXPECT_EQ(Value(rows, 111), "6");
}

TEST_F(ScriptedTicks, FlowPointsAreListedNewestFirst) {
  ZunPerformanceCounter c("flow");
  ZunPerformanceScope s(&c);
  // 35 points into 32 slots: 101, 102 and 103 are overwritten, leaving 135 down to 104.
  for (u32 fp = 1; fp <= 35; ++fp) s.RecordFlow(100 + fp);
  std::vector<std::string> expected;
  for (u32 fp = 35; fp >= 4; --fp) expected.push_back(std::to_string(100 + fp));
  const std::vector<FieldRow> rows = Record(&c);
  EXPECT_EQ(Values(rows, 4100), expected);
  for (const FieldRow& r : rows) {
    if (r.id == 4100) {
      EXPECT_EQ(r.name, "Active0Flow");
    }
  }
}

TEST_F(ScriptedTicks, EvidenceOfActiveRunsIsListed) {
  ZunPerformanceCounter c("evidence");
  ZunPerformanceScope plain(&c, "not in a slot");
  ZunPerformanceScope slotted(&c);
  const std::vector<FieldRow> rows = Record(&c);
  EXPECT_EQ(Value(rows, 4000), "<absent>");  // the slot scope carries no evidence
  // Both runs are open at once, so the peak is 2 even though one of them has no slot.
  EXPECT_EQ(Value(rows, 113), "2");
}

TEST_F(ScriptedTicks, NamesAreCutOrMadeUp) {
  const std::string sixty(60, 'n');
  ZunPerformanceCounter longName(sixty.c_str());
  EXPECT_EQ(std::string(longName.GetName()), sixty.substr(0, 47));
  // The cast is needed because both elements of the braced list must have the same type; a bare
  // nullptr would not match the string.
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    ZunPerformanceCounter unnamed(empty);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Unnamed.%p", static_cast<void*>(&unnamed));
    EXPECT_STREQ(unnamed.GetName(), expected);
  }
}

TEST_F(ScriptedTicks, CountersJoinAndLeaveTheProcessList) {
  records::QornLibClient before;
  // Embedding needs a current record to embed into, so each of these records is started first.
  before.StartRecord("DATS");
  const i32 n0 = WriteAllCounterRecords(&before);
  {
    ZunPerformanceCounter a("list.a");
    ZunPerformanceCounter b("list.b");
    EXPECT_TRUE(a.InList());
    EXPECT_TRUE(HaveCounterList());
    records::QornLibClient all;
    all.StartRecord("DATS");
    EXPECT_EQ(WriteAllCounterRecords(&all), n0 + 2);
    records::QornLibClient limited;
    limited.StartRecord("DATS");
    // The started record is shorter than 9 bytes, so one counter is embedded; after that the
    // length exceeds the limit and the walk stops.
    EXPECT_EQ(WriteAllCounterRecords(&limited, 9), 1);  // stops once the reply reached the limit
    const auto records = testing_util::Embedded(all.GetTxBuffer(), all.GetTxLength());
    ASSERT_EQ(records.size(), static_cast<size_t>(n0 + 2));
    // Appended at the end: the last two, each a "ZSTA" of its own.
    EXPECT_EQ(Fields(records[n0].data(), static_cast<i32>(records[n0].size()))[0].text, "list.a");
    EXPECT_EQ(Fields(records[n0 + 1].data(), static_cast<i32>(records[n0 + 1].size()))[0].text, "list.b");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[n0].data()), 4), "ZSTA");
  }
  records::QornLibClient after;
  after.StartRecord("DATS");
  // Both counters were destroyed at the end of the block, so the count must be back where it
  // began.
  EXPECT_EQ(WriteAllCounterRecords(&after), n0);
  // The slot still points to the list after the counters have left, since leaving unlinks a
  // counter but does not free the list.
  auto* list = reinterpret_cast<const char*>(foundation::JovpIndex::GetSlot(foundation::JovpIndex::kSlotCounterList));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list + 20, CounterBuildStamp());
  EXPECT_EQ(std::string(CounterBuildStamp()).size(), 20u);
}

TEST_F(ScriptedTicks, ACounterStaysOutOfAListOfAnotherBuild) {
  using foundation::JovpIndex;
  const uintptr_t ours = JovpIndex::GetSlot(JovpIndex::kSlotCounterList);
  // Static, because its address goes into a process-wide slot. Zeros are enough behind the stamp:
  // the mismatch is found before the list's first pointer or lock is touched.
  alignas(16) static char foreign[128] = {};
  foreign[0] = 1;
  std::snprintf(foreign + 20, 32, "%s", "Feb  4 2021 18:42:02");
  JovpIndex::SetSlot(JovpIndex::kSlotCounterList, reinterpret_cast<uintptr_t>(foreign));
  // Without this the cached pointer would be returned and the foreign list in the slot would not
  // be looked at.
  lw::exchange::testing::ForgetCounterList();
  {
    ZunPerformanceCounter c("outsider");
    EXPECT_FALSE(c.InList());
    EXPECT_FALSE(HaveCounterList());
    records::QornLibClient all;
    EXPECT_EQ(WriteAllCounterRecords(&all), 0);
    Run(&c, 3);
    EXPECT_EQ(Value(Record(&c), 111), "1");  // it still counts
  }
  // The outsider is destroyed before this, and having not joined it leaves no list, so restoring
  // the slot brings back the list unchanged.
  JovpIndex::SetSlot(JovpIndex::kSlotCounterList, ours);
  lw::exchange::testing::ForgetCounterList();
}

// Eight threads run scopes of every kind while a lister writes the counter's record 1,000 times.
TEST(PerformanceCounterStress, RunsAndListingsTogether) {
  ZunPerformanceCounter c("stress");
  constexpr int kThreads = 8;
  constexpr int kMinRuns = 5000;
  std::atomic<bool> listed{false};
  std::atomic<u64> runs{0};
  std::atomic<u64> givenUp{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string evidence = "thread " + std::to_string(t);
      // Each thread makes at least 5000 passes and goes on until the lister is done, so listings
      // and runs overlap however the threads are scheduled.
      for (int i = 0; i < kMinRuns || !listed.load(std::memory_order_relaxed); ++i) {
        switch (i % 4) {
          case 0: {
            ZunPerformanceScope s(&c);
            s.RecordFlow(static_cast<u32>(i + 1));
            // Here i is a multiple of 4, so the states used are 0, 2, 4, 6 and 8, covering both
            // the packed state 0 and the separate counters.
            s.ReturnState = i % 10;
            break;
          }
          case 1: {
            ZunPerformanceScope s(&c, evidence.c_str());
            s.RecordFlow(7);
            break;
          }
          case 2: {
            ZunPerformanceScope s(&c, 1);
            s.ReturnState = ZunPerformanceScope::kGivenUp;
            givenUp.fetch_add(1);
            // Continues the outer loop, skipping the increment of `runs`; the scope's destructor
            // still runs and lowers the active count.
            continue;
          }
          default: {
            ZunPerformanceScope s(&c, 0);
            continue;  // disabled: not counted
          }
        }
        // Reached after the scope's block has closed, once for each run the counter must have
        // counted.
        runs.fetch_add(1);
      }
    });
  }
  std::thread lister([&] {
    for (int i = 0; i < 1000; ++i) {
      records::QornLibClient r;
      r.StartRecord("DATS");
      // Covers the nested locking, list lock and then counter lock, while the workers take the
      // counter lock by itself.
      WriteAllCounterRecords(&r);
      records::QornLibClient one;
      WriteCounterRecord(&c, &one);
      if (one.GetTxLength() < 8) {
        ADD_FAILURE();
      }
    }
    listed.store(true);
  });
  // The lister goes first, because the workers keep looping until it has set `listed`.
  lister.join();
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.GetCount(), runs.load());
  EXPECT_EQ(c.GetCurActive(), 0u);
  // No more than 1 can be demanded, since nothing forces two runs to overlap.
  EXPECT_GE(c.GetMaxActive(), 1u);
  // Summing the states one by one checks that each counted run ended in exactly one of them, with
  // none lost between the two halves of activity_.
  u64 states = 0;
  for (i32 s = 0; s < 10; ++s) states += c.GetReturnState(s);
  EXPECT_EQ(states, runs.load());
  EXPECT_GT(givenUp.load(), 0u);
}

}  // namespace
}  // namespace lw::exchange
