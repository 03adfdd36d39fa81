// Named events between real processes: the waiters are helper processes (tools/proc_fixture), and each
// is seen parked in its futex wait before the event is signalled, so an event that lets waiters through
// early, or loses a wake, fails here instead of passing by timing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/helper_process.h"
#include "platform/testing/platform_test_access.h"
#include "platform/testing/poll_until.h"
#include "platform/testing/thread_park.h"
#include "platform/thread_id.h"

namespace plat {
namespace {

using test_support::HelperProcess;
using test_support::ProcFixturePath;

constexpr u32 kBoundMs = 20000;

// An event of this test, unlinked at the end whatever happens.
struct TestEvent {
  std::string name;
  NamedEvent event;
  TestEvent(const std::string& n, bool manual) : name(n) {
    Status st = NamedEvent::Create(name, manual, false, &event);
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
  ~TestEvent() { (void)NamedEvent::Unlink(name); }
};

struct Parked {
  unsigned tid = 0;
  const void* word = nullptr;
};

// Starts a waiter on `name` and waits until it sleeps in its futex wait.
// With `key`, the waiter waits for that key's pulses.
void StartParkedWaiter(HelperProcess* helper, const std::string& name, u32 timeout_ms, Parked* parked = nullptr,
                       u32 key = 0) {
  std::vector<std::string> args = {"event-wait", name, std::to_string(timeout_ms)};
  if (key != 0) args.push_back(std::to_string(key));
  ASSERT_TRUE(helper->Start(ProcFixturePath(), args).ok());
  std::string line;
  ASSERT_TRUE(helper->ReadLineStartingWith("ready ", &line, kBoundMs)) << line;
  unsigned tid = 0;
  u64 word = 0;
  ASSERT_EQ(2, std::sscanf(line.c_str(), "ready %u %" SCNx64, &tid, &word));
  ASSERT_TRUE(test_support::WaitUntilParkedInFutex(static_cast<ProcessId>(helper->pid()), tid,
                                                   reinterpret_cast<const void*>(static_cast<uintptr_t>(word)),
                                                   kBoundMs));
  if (parked != nullptr) *parked = Parked{tid, reinterpret_cast<const void*>(static_cast<uintptr_t>(word))};
}

std::string Result(HelperProcess* helper) {
  std::string line;
  if (!helper->ReadLineStartingWith("result ", &line, kBoundMs)) return "none";
  return line.substr(7);
}

TEST(NamedEventXprocTest, PulseReleasesEveryWaiterAlreadyWaitingAndNoLaterOne) {
  TestEvent ev("xpulse", /*manual=*/true);
  HelperProcess a, b, later;
  StartParkedWaiter(&a, ev.name, kBoundMs);
  StartParkedWaiter(&b, ev.name, kBoundMs);
  ev.event.Pulse();
  EXPECT_EQ("1", Result(&a));
  EXPECT_EQ("1", Result(&b));
  ASSERT_TRUE(later.Start(ProcFixturePath(), {"event-wait", ev.name, "200"}).ok());
  EXPECT_EQ("0", Result(&later));
}

// Whether the helper is still asleep on the event (it was parked, and has said nothing since).
// Which of two waiters says it woke first ("result 1"), or -1 when neither does within the bound.
int FirstToWake(HelperProcess (&w)[2]) {
  std::string line;
  for (u64 end = MonotonicNs() + kBoundMs * 1000000ull; MonotonicNs() < end;) {
    for (int i = 0; i < 2; ++i) {
      if (w[i].ReadLine(&line, 5)) {
        EXPECT_EQ("result 1", line);
        return i;
      }
    }
  }
  return -1;
}

void ExpectStillParked(HelperProcess* helper, const Parked& parked) {
  EXPECT_TRUE(test_support::WaitUntilParkedInFutex(static_cast<ProcessId>(helper->pid()), parked.tid, parked.word,
                                                   kBoundMs));
  std::string line;
  EXPECT_FALSE(helper->ReadLine(&line, 0)) << line;
}

TEST(NamedEventXprocTest, KeyedPulseWakesItsKeysSleeperAndPlainWaitersOnly) {
  TestEvent ev("xkeyed", /*manual=*/true);
  HelperProcess mine, other, plain;
  Parked parked_other;
  StartParkedWaiter(&mine, ev.name, kBoundMs, nullptr, 7);
  StartParkedWaiter(&other, ev.name, kBoundMs, &parked_other, 8);
  StartParkedWaiter(&plain, ev.name, kBoundMs);
  ev.event.PulseFor(7);
  EXPECT_EQ("1", Result(&mine));
  EXPECT_EQ("1", Result(&plain));
  ExpectStillParked(&other, parked_other);
  ev.event.PulseFor(8);
  EXPECT_EQ("1", Result(&other));
  // A plain pulse reaches a keyed sleeper too.
  HelperProcess keyed;
  StartParkedWaiter(&keyed, ev.name, kBoundMs, nullptr, 9);
  ev.event.Pulse();
  EXPECT_EQ("1", Result(&keyed));
}

TEST(NamedEventXprocTest, PulseOneWakesOneSleeperAtATimeAndLeavesTheEventUnset) {
  TestEvent ev("xpulseone", /*manual=*/true);
  HelperProcess w[2];
  Parked p[2];
  StartParkedWaiter(&w[0], ev.name, kBoundMs, &p[0]);
  StartParkedWaiter(&w[1], ev.name, kBoundMs, &p[1]);
  HelperProcess pulser;
  ASSERT_TRUE(pulser.Start(ProcFixturePath(), {"event-signal", ev.name, "pulse-one"}).ok());
  const int first = FirstToWake(w);
  ASSERT_GE(first, 0);
  ExpectStillParked(&w[1 - first], p[1 - first]);
  EXPECT_FALSE(ev.event.Wait(0));
  ev.event.PulseOne();
  EXPECT_EQ("1", Result(&w[1 - first]));
}

TEST(NamedEventXprocTest, SetManualEventReleasesLaterWaitersUntilReset) {
  TestEvent ev("xmanual", /*manual=*/true);
  HelperProcess parked, setter;
  StartParkedWaiter(&parked, ev.name, kBoundMs);
  ASSERT_TRUE(setter.Start(ProcFixturePath(), {"event-signal", ev.name, "set"}).ok());
  EXPECT_EQ("1", Result(&parked));
  for (int i = 0; i < 2; ++i) {
    HelperProcess later;
    ASSERT_TRUE(later.Start(ProcFixturePath(), {"event-wait", ev.name, "0"}).ok());
    EXPECT_EQ("1", Result(&later));
  }
  ev.event.Reset();
  HelperProcess after_reset;
  ASSERT_TRUE(after_reset.Start(ProcFixturePath(), {"event-wait", ev.name, "100"}).ok());
  EXPECT_EQ("0", Result(&after_reset));
}

TEST(NamedEventXprocTest, AutoResetSetReleasesOneWaiterAndPulseOneWaiterAtATime) {
  for (const char* how : {"set", "pulse"}) {
    SCOPED_TRACE(how);
    TestEvent ev(std::string("xauto") + how, /*manual=*/false);
    HelperProcess w[2];
    Parked p[2];
    StartParkedWaiter(&w[0], ev.name, kBoundMs, &p[0]);
    StartParkedWaiter(&w[1], ev.name, kBoundMs, &p[1]);
    auto signal = [&] { std::string(how) == "set" ? ev.event.Set() : ev.event.Pulse(); };
    signal();
    // Exactly one comes out; the other is parked again (or still) with the event unset.
    const int first = FirstToWake(w);
    ASSERT_GE(first, 0);
    HelperProcess& other = w[1 - first];
    ExpectStillParked(&other, p[1 - first]);
    EXPECT_FALSE(ev.event.Wait(0));  // nothing left over
    signal();
    EXPECT_EQ("1", Result(&other));
  }
}

TEST(NamedEventXprocTest, WaitAnyReturnsTheIndexOfTheEventSetElsewhere) {
  TestEvent e0("xany0", false), e1("xany1", false), e2("xany2", true);
  HelperProcess waiter, setter;
  ASSERT_TRUE(waiter.Start(ProcFixturePath(), {"event-wait-any", std::to_string(kBoundMs), e0.name, e1.name, e2.name})
                  .ok());
  std::string line;
  ASSERT_TRUE(waiter.ReadLineStartingWith("ready ", &line, kBoundMs));
  const unsigned tid = static_cast<unsigned>(std::stoul(line.substr(6)));
  ASSERT_TRUE(test_support::WaitUntilParkedInFutex(static_cast<ProcessId>(waiter.pid()), tid, nullptr, kBoundMs));
  ASSERT_TRUE(setter.Start(ProcFixturePath(), {"event-signal", e1.name, "set"}).ok());
  EXPECT_EQ("1", Result(&waiter));
  EXPECT_FALSE(e1.event.Wait(0));  // the waiter took the auto-reset set

  HelperProcess timed;
  ASSERT_TRUE(timed.Start(ProcFixturePath(), {"event-wait-any", "50", e0.name, e1.name}).ok());
  EXPECT_EQ("-1", Result(&timed));
}

TEST(NamedEventXprocTest, SnapshotTakenBeforeAPulseReturnsAtOnce) {
  TestEvent ev("xsnap", /*manual=*/true), go("xsnapgo", /*manual=*/true), quiet("xsnapq", true);
  HelperProcess pulsed, unpulsed;
  ASSERT_TRUE(pulsed.Start(ProcFixturePath(), {"event-snapshot", ev.name, go.name}).ok());
  ASSERT_TRUE(unpulsed.Start(ProcFixturePath(), {"event-snapshot", quiet.name, go.name}).ok());
  std::string line;
  ASSERT_TRUE(pulsed.ReadLineStartingWith("snapped", &line, kBoundMs));
  ASSERT_TRUE(unpulsed.ReadLineStartingWith("snapped", &line, kBoundMs));
  ev.event.Pulse();  // nobody waits: a plain Wait would miss it, the snapshot wait must not
  go.event.Set();
  EXPECT_EQ("1", Result(&pulsed));
  EXPECT_EQ("0", Result(&unpulsed));
}

TEST(NamedEventXprocTest, KilledWaiterLeavesTheEventWorking) {
  TestEvent ev("xkilled", /*manual=*/false);
  HelperProcess victim, survivor;
  StartParkedWaiter(&victim, ev.name, kBoundMs);
  victim.Kill();
  StartParkedWaiter(&survivor, ev.name, kBoundMs);
  ev.event.Set();
  EXPECT_EQ("1", Result(&survivor));
}

// A poll that ran out is not repeated on the next wait of the same thread for the same event: that wait
// sleeps at once. The second wait's poll would last a minute, so a waiter that polled again is not seen
// parked within the bound (and is then released by the Set).
TEST(NamedEventTest, AWaitAfterAPollThatRanOutSleepsAtOnce) {
  TestEvent ev("xpollskip", /*manual=*/false);
  const u64 spin = NamedEvent::SpinNanoseconds();
  std::atomic<unsigned> tid{0};
  std::atomic<int> first{-1}, second{-1};
  std::thread waiter([&] {
    NamedEvent::SetSpinNanoseconds(10000000);
    first = ev.event.Wait(20) ? 1 : 0;  // polls 10 ms, then sleeps out the rest, far less than 32 polls
    NamedEvent::SetSpinNanoseconds(60ull * 1000000000ull);
    tid = static_cast<unsigned>(CurrentThreadId());
    second = ev.event.Wait(kBoundMs) ? 1 : 0;
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test_support::WaitUntilParkedInFutex(CurrentProcessId(), tid.load(), NamedEventTestAccess::WaitWord(ev.event), kBoundMs));
  ev.event.Set();
  waiter.join();
  NamedEvent::SetSpinNanoseconds(spin);
  EXPECT_EQ(0, first.load());
  EXPECT_EQ(1, second.load());
}

// A poll that ran out before a long sleep (longer than 32 poll times: the waiter waited for new work, as
// an idle server does between bursts) leaves the next wait polling. What shows the poll: a pulse for
// another key ends a keyed waiter's poll (it looks again), while it never wakes a keyed sleeper, which
// sleeps on past the bound here (its own wait is longer).
TEST(NamedEventTest, AWaitAfterALongSleepPollsAgain) {
  TestEvent ev("xpolllong", /*manual=*/true);
  const u64 spin = NamedEvent::SpinNanoseconds();
  std::atomic<bool> second_started{false};
  std::atomic<int> first{-1}, second{-1};
  std::thread waiter([&] {
    NamedEvent::SetSpinNanoseconds(1000000);
    first = ev.event.WaitSinceFor(ev.event.Snapshot(), 100, 1) ? 1 : 0;  // polls 1 ms, sleeps 99 ms
    NamedEvent::SetSpinNanoseconds(60ull * 1000000000ull);
    second_started = true;
    second = ev.event.WaitSinceFor(ev.event.Snapshot(), 3 * kBoundMs, 1) ? 1 : 0;
  });
  // Pulses for key 2 until the second wait has ended (one before its snapshot is not seen by it).
  EXPECT_TRUE(test_support::PollUntil(
      [&] {
        if (second_started.load()) ev.event.PulseFor(2);
        return second.load() != -1;
      },
      std::chrono::milliseconds(kBoundMs)));
  ev.event.PulseFor(1);  // a waiter still asleep after a failure goes
  waiter.join();
  NamedEvent::SetSpinNanoseconds(spin);
  EXPECT_EQ(0, first.load());
  EXPECT_EQ(1, second.load());
}

// Pins the calling thread to the `n`th processor this process may use; false when it has no such one.
bool PinToNthProcessor(int n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || seen++ != n) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  return false;
}

// A waiter for a key polls through pulses for other keys only until its polls add up to the poll time
// (2 s here); then it sleeps, and those pulses no longer wake it. While they keep coming, a waiter that
// polled on for every one of them would never be seen parked. The two threads run on two processors
// where there are two, so that the waiter polls (it would not where its waker runs).
TEST(NamedEventTest, PulsesForOtherKeysDoNotKeepAKeyedWaiterPolling) {
  TestEvent ev("xpollkeys", /*manual=*/true);
  const u64 spin = NamedEvent::SpinNanoseconds();
  NamedEvent::SetSpinNanoseconds(2000000000);
  std::atomic<unsigned> tid{0};
  std::atomic<bool> done{false}, stop{false};
  std::thread waiter([&] {
    (void)PinToNthProcessor(0);
    tid = static_cast<unsigned>(CurrentThreadId());
    while (!done.load()) (void)ev.event.WaitSinceFor(ev.event.Snapshot(), kBoundMs, 1);
  });
  std::thread pulser([&] {
    (void)PinToNthProcessor(1);
    while (!stop.load()) {
      ev.event.PulseFor(2);
      // The pace of the pulses, far inside the poll time (nothing waits for this pause).
      const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (!stop.load() && std::chrono::steady_clock::now() < next) std::this_thread::yield();
    }
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(test_support::WaitUntilParkedInFutex(CurrentProcessId(), tid.load(), NamedEventTestAccess::WaitWord(ev.event), kBoundMs));
  stop = true;
  pulser.join();
  done = true;
  ev.event.PulseFor(1);
  waiter.join();
  NamedEvent::SetSpinNanoseconds(spin);
}

// The processor thread `tid` of this process last ran on, -1 when unknown.
int LastProcessorOf(unsigned tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* p = read ? std::strrchr(line, ')') : nullptr;
  // Field 39 of the line; the fields after the name start with the third.
  for (int field = 2; p != nullptr && field < 39; ++field) p = std::strchr(p + 1, ' ');
  return p != nullptr ? std::atoi(p + 1) : -1;
}

// Two peers that the scheduler has woken onto one processor would each sleep at once there (the waker
// needs the processor to answer) and stay paired, paying a sleep and a wake-up for every hand-over. A
// waiter whose waker ran on its own processor steps off to another one it may use and waits there, with
// its affinity as it was.
TEST(NamedEventTest, AWaiterWhoseWakerRanOnItsProcessorStepsOffIt) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  ASSERT_GE(CPU_COUNT(&allowed), 2) << "needs two processors";
  int shared_cpu = -1, other_cpu = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && other_cpu < 0; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    (shared_cpu < 0 ? shared_cpu : other_cpu) = cpu;
  }
  cpu_set_t one, two;
  CPU_ZERO(&one);
  CPU_SET(shared_cpu, &one);
  two = one;
  CPU_SET(other_cpu, &two);
  TestEvent ev("xstepoff", /*manual=*/true);
  const u64 spin = NamedEvent::SpinNanoseconds();
  NamedEvent::SetSpinNanoseconds(kBoundMs * 1000000ull);  // a poll, once stepped off, outlasts the pulses' pace
  ASSERT_EQ(0, pthread_setaffinity_np(pthread_self(), sizeof one, &one));
  ev.event.Pulse();  // the event's waker now runs on shared_cpu
  std::atomic<unsigned> tid{0};
  std::atomic<int> woke_on{-2};
  cpu_set_t after;
  CPU_ZERO(&after);
  std::thread waiter([&] {
    // Runs on shared_cpu, then may use both: nothing moves it until it steps off itself.
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
        pthread_setaffinity_np(pthread_self(), sizeof two, &two) != 0) {
      woke_on = -3;
      return;
    }
    tid = static_cast<unsigned>(CurrentThreadId());
    const u32 snapshot = ev.event.Snapshot();
    const bool passed = ev.event.WaitSince(snapshot, kBoundMs);
    woke_on = passed ? sched_getcpu() : -1;
    (void)pthread_getaffinity_np(pthread_self(), sizeof after, &after);
  });
  // The pulse comes once the waiter runs elsewhere (else at the bound, to end its sleep).
  EXPECT_TRUE(test_support::PollUntil(
      [&] { return woke_on.load() != -2 || (tid.load() != 0 && LastProcessorOf(tid.load()) == other_cpu); },
      std::chrono::milliseconds(kBoundMs)));
  ev.event.Pulse();
  waiter.join();
  (void)pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  NamedEvent::SetSpinNanoseconds(spin);
  EXPECT_EQ(other_cpu, woke_on.load());
  EXPECT_TRUE(CPU_EQUAL(&two, &after));
}

// A server begins its look on all its events at once: each open event is marked as BeginLook marks it,
// also where the look's end wraps to the tick that means "no look".
TEST(NamedEventTest, BeginLookOnEachMarksEveryOpenEventAsBeginLookDoes) {
  TestEvent a("xlooka", true), b("xlookb", false), alone("xlookc", true);
  NamedEvent closed;
  test_support::FakeClock clock;
  for (u64 ms : {u64{5000}, u64{0xFFFFFFFE}}) {
    SCOPED_TRACE(ms);
    for (TestEvent* e : {&a, &b, &alone}) e->event.EndLook();
    clock.SetMonotonicNs(ms * 1000000);
    alone.event.BeginLook();
    NamedEvent* events[] = {&a.event, &closed, &b.event};
    NamedEvent::BeginLookOnEach(events, 3);
    const u32 until = NamedEventTestAccess::LookUntil(alone.event);
    EXPECT_NE(until, 0u);
    EXPECT_EQ(NamedEventTestAccess::LookUntil(a.event), until);
    EXPECT_EQ(NamedEventTestAccess::LookUntil(b.event), until);
    // With snapshots: the same marks, and each event's snapshot (0 for the closed one).
    a.event.Pulse();
    for (TestEvent* e : {&a, &b}) e->event.EndLook();
    u32 snapshots[3] = {7, 7, 7};
    NamedEvent::BeginLookOnEach(events, 3, snapshots);
    EXPECT_EQ(NamedEventTestAccess::LookUntil(a.event), until);
    EXPECT_EQ(NamedEventTestAccess::LookUntil(b.event), until);
    EXPECT_EQ(snapshots[0], a.event.Snapshot());
    EXPECT_EQ(snapshots[1], 0u);
    EXPECT_EQ(snapshots[2], b.event.Snapshot());
  }
}

TEST(NamedEventTest, OpenExistingNeverCreatesAndRefusesForeignSegments) {
  NamedEvent ev;
  EXPECT_FALSE(NamedEvent::OpenExisting("xmissing", &ev).ok());
  EXPECT_FALSE(ev.valid());
  SharedMemory junk;
  ASSERT_TRUE(SharedMemory::Open(NamedEvent::SegmentName("xjunk"), 64, ShmMode::kOpenOrCreate, &junk).ok());
  EXPECT_FALSE(NamedEvent::OpenExisting("xjunk", &ev).ok());
  junk.Close();
  (void)SharedMemory::Unlink(NamedEvent::SegmentName("xjunk"));
  EXPECT_EQ(-2, NamedEvent::WaitAny(nullptr, 1, 0));
}

TEST(NamedEventTest, WaitAnyOfSixIsRefusedAndOfOneBehavesAsWait) {
  TestEvent ev("xone", true);
  NamedEvent* one[6] = {&ev.event, &ev.event, &ev.event, &ev.event, &ev.event, &ev.event};
  EXPECT_EQ(-2, NamedEvent::WaitAny(one, 6, 0));
  EXPECT_EQ(-1, NamedEvent::WaitAny(one, 1, 0));
  ev.event.Set();
  EXPECT_EQ(0, NamedEvent::WaitAny(one, 5, 0));
}

// A pulse that nobody waited for, between the snapshots and the wait, still ends the wait on its event.
// On a kernel without the multi-word wait a wait on several events sleeps on one of them in slices: it
// still ends on another event set meanwhile, with that one's index, and times out no earlier than asked.
TEST(NamedEventTest, WaitAnyInSlicesOfOneWordEndsOnAnyEventAndTimesOut) {
  TestEvent first("xslicefirst", /*manual=*/true), second("xslicesecond", /*manual=*/false);
  NamedEvent* both[2] = {&first.event, &second.event};
  testing::SetSlicedWaitAny(true);
  const u64 start = MonotonicNs();
  EXPECT_EQ(-1, NamedEvent::WaitAny(both, 2, 30));
  EXPECT_GE(MonotonicNs() - start, 30u * 1000000u);
  std::thread setter([&] { second.event.Set(); });
  EXPECT_EQ(1, NamedEvent::WaitAny(both, 2, kBoundMs));
  setter.join();
  testing::SetSlicedWaitAny(false);
}

// Each kind of wait times out no earlier than asked and reports it, with a poll before its sleep and
// without one (where the first sleep takes its time from the deadline's own clock reading). A wait that
// slept on past its time-out is ended by a Set at the bound and fails, instead of hanging the test.
TEST(NamedEventTest, EveryKindOfWaitTimesOutNoEarlierThanAsked) {
  TestEvent first("xtimeoutfirst", /*manual=*/true), second("xtimeoutsecond", /*manual=*/false);
  NamedEvent* both[2] = {&first.event, &second.event};
  struct Case {
    const char* name;
    bool sliced;
    bool (*wait)(NamedEvent* const* events, u32 timeout_ms);
  };
  const Case cases[] = {
      {"wait", false, [](NamedEvent* const* e, u32 ms) { return e[0]->Wait(ms); }},
      {"keyed", false, [](NamedEvent* const* e, u32 ms) { return e[0]->WaitSinceFor(e[0]->Snapshot(), ms, 3); }},
      {"any", false, [](NamedEvent* const* e, u32 ms) { return NamedEvent::WaitAny(e, 2, ms) != -1; }},
      {"any in slices", true, [](NamedEvent* const* e, u32 ms) { return NamedEvent::WaitAny(e, 2, ms) != -1; }},
  };
  constexpr u32 kTimeoutMs = 30;
  const u64 spin = NamedEvent::SpinNanoseconds();
  for (u64 poll_ns : {u64{0}, u64{100000}}) {
    NamedEvent::SetSpinNanoseconds(poll_ns);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (poll_ns != 0 ? ", polled" : ""));
      testing::SetSlicedWaitAny(c.sliced);
      FutexEvent done;
      std::thread watchdog([&] {
        if (!done.Wait(kBoundMs)) first.event.Set();
      });
      const u64 start = MonotonicNs();
      const bool released = c.wait(both, kTimeoutMs);
      const u64 took = MonotonicNs() - start;
      done.Set();
      watchdog.join();
      first.event.Reset();
      EXPECT_FALSE(released);
      EXPECT_GE(took, kTimeoutMs * 1000000ull);
    }
  }
  NamedEvent::SetSpinNanoseconds(spin);
  testing::SetSlicedWaitAny(false);
}

// A process that does not poll (one processor, or the host's setting) waits for one event on a road of
// its own: its sleepers are woken as the polling ones are, a keyed one only by its key's pulses and plain
// ones, an auto-reset event's set taken by the one it releases, and a pulse after the snapshot not lost.
TEST(NamedEventTest, WaitsOfAProcessThatDoesNotPollWakeAsPolledOnes) {
  TestEvent keyed("xunpolledkeyed", /*manual=*/true), automatic("xunpolledauto", /*manual=*/false);
  const u64 spin = NamedEvent::SpinNanoseconds();
  NamedEvent::SetSpinNanoseconds(0);
  struct Waiter {
    std::atomic<ThreadId> tid{0};
    std::atomic<int> result{-1};
    std::thread thread;
  };
  auto start_parked = [](Waiter* w, NamedEvent* event, u32 key) {
    w->thread = std::thread([w, event, key] {
      w->tid = CurrentThreadId();
      const u32 snapshot = event->Snapshot();
      w->result = key != 0 ? event->WaitSinceFor(snapshot, kBoundMs, key) : event->WaitSince(snapshot, kBoundMs);
    });
    ASSERT_TRUE(test_support::PollUntil([&] { return w->tid.load() != 0; }, std::chrono::milliseconds(kBoundMs)));
    ASSERT_TRUE(test_support::WaitUntilParkedInFutex(CurrentProcessId(), w->tid.load(),
                                                     NamedEventTestAccess::WaitWord(*event), kBoundMs));
  };
  Waiter seven, eight, plain;
  start_parked(&seven, &keyed.event, 7);
  start_parked(&eight, &keyed.event, 8);
  start_parked(&plain, &keyed.event, 0);
  keyed.event.PulseFor(7);
  seven.thread.join();
  plain.thread.join();
  EXPECT_EQ(seven.result.load(), 1);
  EXPECT_EQ(plain.result.load(), 1);
  EXPECT_TRUE(test_support::WaitUntilParkedInFutex(CurrentProcessId(), eight.tid.load(),
                                                   NamedEventTestAccess::WaitWord(keyed.event), kBoundMs));
  EXPECT_EQ(eight.result.load(), -1);
  keyed.event.PulseFor(8);
  eight.thread.join();
  EXPECT_EQ(eight.result.load(), 1);

  Waiter taker;
  start_parked(&taker, &automatic.event, 0);
  automatic.event.Set();
  taker.thread.join();
  EXPECT_EQ(taker.result.load(), 1);
  EXPECT_FALSE(automatic.event.Wait(0));  // taken by the waiter it released

  const u32 snapshot = keyed.event.Snapshot();
  keyed.event.PulseFor(9);
  EXPECT_TRUE(keyed.event.WaitSinceFor(snapshot, 0, 10));
  EXPECT_FALSE(keyed.event.WaitSinceFor(keyed.event.Snapshot(), 0, 10));
  NamedEvent::SetSpinNanoseconds(spin);
}

TEST(NamedEventTest, WaitAnySinceSeesAPulseAfterTheSnapshots) {
  TestEvent a("xsa", /*manual=*/true), b("xsb", /*manual=*/false);
  NamedEvent* both[2] = {&a.event, &b.event};
  const u32 snaps[2] = {a.event.Snapshot(), b.event.Snapshot()};
  EXPECT_EQ(-1, NamedEvent::WaitAnySince(both, snaps, 2, 0));
  b.event.Pulse();
  EXPECT_EQ(-1, NamedEvent::WaitAny(both, 2, 0));  // a fresh wait misses it
  EXPECT_EQ(1, NamedEvent::WaitAnySince(both, snaps, 2, 1000));
  EXPECT_EQ(-2, NamedEvent::WaitAnySince(both, nullptr, 2, 0));
}

}  // namespace
}  // namespace plat
