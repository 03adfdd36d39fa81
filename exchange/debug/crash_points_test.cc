// Crash and sleep points: matching, sleep lengths, and points set by debug requests (82010).
#include "exchange/debug/crash_points.h"

#include <gtest/gtest.h>

#include <vector>

#include "exchange/debug/query_exchange_debug.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {
namespace {

CrashPoint Point(const char* routine, const char* detail, i32 kind, i32 limit, i32 base = 0) {
  CrashPoint p;
  p.routine = routine;
  p.detail = detail;
  p.kind = kind;
  p.limit = limit;
  p.sleep_base = base;
  return p;
}

// Check takes a plain function pointer, which cannot carry a captured value, so the draw a case
// wants is passed through this global.
u32 g_random = 0;
u32 FixedRandom() { return g_random; }

// Hits add up across the calls on one list, so the order of the checks below matters.
TEST(CrashPointsTest, MatchesRoutineAndDetailWithoutRegardToCaseAndCrashesAtTheLimit) {
  CrashPointList list;
  list.Append(Point("Rt", "Dt", CrashPoint::kCrash, 3));
  list.Append(Point("Any", "", CrashPoint::kCrash, 1));
  EXPECT_FALSE(list.Check("rt", "DT", FixedRandom).crash);
  EXPECT_FALSE(list.Check("rt", "other", FixedRandom).crash);  // no hit
  EXPECT_FALSE(list.Check("RT", "dt", FixedRandom).crash);
  // The third hit on Rt.Dt, not the fourth: the check with the detail "other" matched nothing and
  // left the count at 2.
  const CrashPointAction third = list.Check("rt", "DT", FixedRandom);
  EXPECT_TRUE(third.crash);
  // The result has the point's own spelling, not the "rt" and "DT" the caller gave.
  EXPECT_EQ(third.routine, "Rt");
  EXPECT_EQ(third.detail, "Dt");
  // An empty detail matches any; the caller's detail then names the place.
  const CrashPointAction any = list.Check("any", "here", FixedRandom);
  EXPECT_TRUE(any.crash);
  EXPECT_EQ(any.detail, "here");
  // A null detail is taken as empty, which a point without a detail still matches. This is its
  // second hit against a limit of 1, so a point past its limit keeps crashing.
  EXPECT_TRUE(list.Check("any", nullptr, FixedRandom).crash);
  EXPECT_FALSE(list.Check(nullptr, "x", FixedRandom).crash);
}

TEST(CrashPointsTest, SleepLengthsRunFromOneToTheRange) {
  struct Case {
    i32 limit;
    i32 base;
    u32 random;
    std::vector<u32> sleeps;
  };
  // The length is the draw mod (limit - base), plus 1. With range 5 a draw of 4 gives 5, a draw of
  // 5 wraps round to 1, and 0x7FFFFFFF (2147483647, remainder 2) gives 3.
  const Case cases[] = {
      {5, 0, 0, {1}}, {5, 0, 4, {5}}, {5, 0, 5, {1}}, {5, 0, 0x7FFFFFFF, {3}},
      {9, 4, 7, {3}},  // 7 mod 5 + 1
      {4, 4, 123, {}},  // equal ends: no pause
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.base << " " << c.random);
    // A new list for each case, so that no point of an earlier case adds a sleep of its own.
    CrashPointList list;
    list.Append(Point("Rt", "Dt", CrashPoint::kSleep, c.limit, c.base));
    g_random = c.random;
    const CrashPointAction a = list.Check("RT", "dt", FixedRandom);
    EXPECT_FALSE(a.crash);
    EXPECT_EQ(a.sleeps_ms, c.sleeps);
  }
}

TEST(CrashPointsTest, ASleepPointFromTheFilePausesEachCheckOneToFiveMilliseconds) {
  QueryExchangeDebug::Options options;
  options.control_file = "";
  QueryExchangeDebug debug(nullptr, options);
  debug.crash_points().Append(Point("Rt", "Dt", CrashPoint::kSleep, 5));
  plat::test_support::FakeClock clock;
  // The draws here come from the debug object, not from FixedRandom, so only the bounds of the
  // pauses can be checked, not their exact lengths.
  for (int i = 0; i < 200; ++i) debug.CheckCrashPoint(1, "rt", "dt");
  // Another detail does not match, so this check must add no pause to the 200.
  debug.CheckCrashPoint(1, "rt", "elsewhere");
  ASSERT_EQ(clock.SleepCount(), 200u);
  for (u32 ms : clock.Sleeps()) {
    EXPECT_GE(ms, 1u);
    EXPECT_LE(ms, 5u);
  }
}

// A crash point request as another process would post it.
void CrashPointRequest(records::QornLibClient* r, const char* routine, const char* detail, i32 limit) {
  // The tests fill one record again and again; clearing it first keeps fields of the previous
  // request out of the next.
  r->Clear();
  r->StartRecord("DATS");
  r->AddLong(kDebugCodeField, kDebugCrashPoint);
  r->AddLong(kDebugFunctionField, 0);
  r->AddCString(kDebugRoutineField, routine);
  r->AddCString(kDebugDetailField, detail);
  r->AddLong(kDebugLimitField, static_cast<u32>(limit));
}

TEST(CrashPointsTest, RequestsSetChangeAndClearAPointOnlyOnceAllowed) {
  QueryExchangeDebug::Options options;
  options.control_file = "";
  QueryExchangeDebug debug(nullptr, options);
  records::QornLibClient r;
  CrashPointRequest(&r, "Rt", "Dt", 7);
  EXPECT_EQ(debug.DispatchRequest(r), 0);  // refused until the owner allows it
  EXPECT_TRUE(debug.crash_points().Empty());

  debug.AllowRemoteCrashPoints(true);
  // The very record that was refused above is taken now, so the permission alone makes the
  // difference.
  EXPECT_EQ(debug.DispatchRequest(r), 1);
  CrashPointRequest(&r, "rt", "DT", 3);  // the same point: its limit changes
  EXPECT_EQ(debug.DispatchRequest(r), 1);
  auto points = debug.crash_points().Snapshot();
  // Still one point: names that differ only in case change the existing entry and do not add a
  // second.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].limit, 3);
  EXPECT_EQ(points[0].kind, CrashPoint::kCrash);

  CrashPointRequest(&r, "Rt", "Dt", 0);  // limit 0 removes it
  EXPECT_EQ(debug.DispatchRequest(r), 1);
  EXPECT_TRUE(debug.crash_points().Empty());
  CrashPointRequest(&r, "Rt", "Dt", 0);  // clearing a point that is not there adds nothing
  debug.DispatchRequest(r);
  EXPECT_TRUE(debug.crash_points().Empty());

  // Names longer than 31 characters are cut; a request without a routine sets nothing.
  CrashPointRequest(&r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "d", 2);
  debug.DispatchRequest(r);
  CrashPointRequest(&r, "", "d", 2);
  // The refused request leaves the list as it was, so the single point found below is the one with
  // the cut name.
  EXPECT_EQ(debug.DispatchRequest(r), 0);
  points = debug.crash_points().Snapshot();
  ASSERT_EQ(points.size(), 1u);
  // The 26 letters and the first 5 digits make up the 31 characters kept.
  EXPECT_EQ(points[0].routine, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
}

}  // namespace
}  // namespace lw::exchange
