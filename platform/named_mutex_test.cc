// Named mutexes between real processes (helpers from tools/proc_fixture, started with posix_spawn): a holder killed with SIGKILL
// leaves the mutex abandoned, and the next locker holds it; a timed lock on a live holder times out.
#include "platform/named_mutex.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/process_terminate.h"
#include "platform/testing/helper_process.h"

namespace plat {
namespace {

using test_support::HelperProcess;
using test_support::ProcFixturePath;

// Limit in milliseconds for waits that should succeed, so that a stuck helper or lock ends in a
// failed check; waits meant to time out use 10, 30 or 50.
constexpr u32 kMutexBoundMs = 20000;

// The destructor body runs before the members are destroyed, so the name is unlinked while `mutex`
// is still open. A failed create leaves `mutex` closed, and Lock on it returns kFailed.
struct TestMutex {
  std::string name;
  NamedMutex mutex;
  explicit TestMutex(const std::string& n) : name(n) {
    Status st = NamedMutex::Create(name, &mutex);
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
  ~TestMutex() { (void)NamedMutex::Unlink(name); }
};

// Returns what follows the prefix: "result timedout" gives "timedout". With no such line in time
// it gives "none", which matches no expected word.
std::string LineAfter(HelperProcess* helper, const std::string& prefix) {
  std::string line;
  if (!helper->ReadLineStartingWith(prefix, &line, kMutexBoundMs)) return "none";
  return line.substr(prefix.size());
}

TEST(NamedMutexTest, HolderKilledBySigkillLeavesItAbandonedAndTheNextLockHoldsIt) {
  TestMutex m("mkilled");
  HelperProcess holder;
  ASSERT_TRUE(holder.Start(ProcFixturePath(), {"mutex-hold", m.name}).ok());
  // The kill must wait for this line: a holder killed before it had the lock would leave nothing
  // abandoned, and the Lock below would return kAcquired.
  ASSERT_EQ("acquired", LineAfter(&holder, "held "));

  ASSERT_TRUE(TerminateProcess(static_cast<ProcessId>(holder.pid())).ok());
  int status = 0;
  ASSERT_TRUE(holder.WaitExit(&status, kMutexBoundMs));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(NamedMutex::LockResult::kAbandoned, m.mutex.Lock(kMutexBoundMs));
  // Held by this process now: another process cannot have it...
  HelperProcess other;
  ASSERT_TRUE(other.Start(ProcFixturePath(), {"mutex-lock", m.name, "50"}).ok());
  EXPECT_EQ("timedout", LineAfter(&other, "result "));
  // ...until it is let go, and then it is an ordinary mutex again.
  EXPECT_TRUE(m.mutex.Unlock());
  HelperProcess after;
  ASSERT_TRUE(after.Start(ProcFixturePath(), {"mutex-lock", m.name, std::to_string(kMutexBoundMs)}).ok());
  // Not kAbandoned, because the earlier Lock marked the mutex consistent; a robust mutex unlocked
  // without that refuses all later locks.
  EXPECT_EQ("acquired", LineAfter(&after, "result "));
}

TEST(NamedMutexTest, TimedLockOnALiveHolderTimesOut) {
  TestMutex m("mlive");
  HelperProcess holder;
  ASSERT_TRUE(holder.Start(ProcFixturePath(), {"mutex-hold", m.name}).ok());
  ASSERT_EQ("acquired", LineAfter(&holder, "held "));
  EXPECT_EQ(NamedMutex::LockResult::kTimedOut, m.mutex.Lock(30));
}

TEST(NamedMutexTest, RecursiveInOneThreadExclusiveAgainstAnother) {
  TestMutex m("mrecursive");
  ASSERT_EQ(NamedMutex::LockResult::kAcquired, m.mutex.Lock(0));
  ASSERT_EQ(NamedMutex::LockResult::kAcquired, m.mutex.Lock(0));
  NamedMutex::LockResult seen = NamedMutex::LockResult::kFailed;
  NamedMutex second;
  // A second handle on the same segment. Ownership goes by thread, not by handle, so its Lock
  // times out because another thread calls it.
  ASSERT_TRUE(NamedMutex::OpenExisting(m.name, &second).ok());
  std::thread([&] { seen = second.Lock(10); }).join();
  EXPECT_EQ(NamedMutex::LockResult::kTimedOut, seen);
  EXPECT_TRUE(m.mutex.Unlock());
  EXPECT_TRUE(m.mutex.Unlock());
  EXPECT_FALSE(m.mutex.Unlock());  // not held any more
  std::thread([&] {
    seen = second.Lock(kMutexBoundMs);
    // Unlocked by the thread that locked: one that ended as owner would leave the mutex abandoned.
    if (Holds(seen)) second.Unlock();
  }).join();
  EXPECT_EQ(NamedMutex::LockResult::kAcquired, seen);
}

TEST(NamedMutexTest, OpenExistingNeverCreatesAndRefusesForeignSegments) {
  NamedMutex m;
  EXPECT_FALSE(NamedMutex::OpenExisting("mmissing", &m).ok());
  SharedMemory junk;
  // The size is right but no set-up function is passed, so kMagic is not stored and OpenExisting
  // refuses the segment at that check.
  ASSERT_TRUE(SharedMemory::Open(NamedMutex::SegmentName("mjunk"), sizeof(NamedMutexBlock), ShmMode::kOpenOrCreate,
                                 &junk)
                  .ok());
  EXPECT_FALSE(NamedMutex::OpenExisting("mjunk", &m).ok());
  EXPECT_EQ(NamedMutex::LockResult::kFailed, m.Lock(0));
  junk.Close();
  (void)SharedMemory::Unlink(NamedMutex::SegmentName("mjunk"));
}

// To kill(), pid 0 means the caller's process group and -1, the signed reading of 0xFFFFFFFF,
// every process it may signal.
TEST(TerminateProcessTest, RefusesPidsThatCannotNameAProcess) {
  EXPECT_FALSE(TerminateProcess(0).ok());
  EXPECT_FALSE(TerminateProcess(0xFFFFFFFFu).ok());
}

}  // namespace
}  // namespace plat
