// The request lock over a header's state and owner words: a table of (state, owner, flags argument) ->
// (result, flags), two locks of one thread, release rules, and a holder in another process (alive, then
// killed).
#include "exchange/request/request_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "exchange/request/request_header.h"
#include "platform/clock.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/poll_until.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

using request::kOwnerAt;
using request::kLockStateAt;

// Builds the word as the lock does, process id low and thread id high, so that cases can name
// owners that never ran.
u64 Owner(u32 pid, u32 tid) { return static_cast<u64>(pid) | static_cast<u64>(tid) << 32; }
u64 Self() { return Owner(plat::CurrentProcessId(), plat::CurrentThreadId()); }

// A header in a shared mapping (forked children see it), at 4 mod 8 like every header.
class SharedHeader {
 public:
  // The mapping starts on a page boundary and is filled with zeros, so the offset in header()
  // alone decides the alignment.
  SharedHeader() {
    void* p = mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<u8*>(p);
  }
  ~SharedHeader() {
    if (base_ != nullptr) munmap(base_, 65536);
  }
  // With 4 added, the state word lies at 4 + 48 = 52 and the owner word at 4 + 60 = 64, which is
  // 8-aligned as the swaps require.
  u8* header() { return base_ + 4; }
  // Plain copies, not atomic ones: call it while no other thread or process is working on the
  // header.
  void Set(u32 state, u64 owner) {
    std::memcpy(header() + kLockStateAt, &state, 4);
    std::memcpy(header() + kOwnerAt, &owner, 8);
  }
  u64 owner() {
    u64 v;
    std::memcpy(&v, header() + kOwnerAt, 8);
    return v;
  }
  u32 state() { return request::LoadWord(header(), kLockStateAt); }

 private:
  u8* base_ = nullptr;
};

class RequestLockTest : public ::testing::Test {
 protected:
  // Held in an optional so that a test which needs real pauses can drop the fake clock.
  std::optional<plat::test_support::FakeClock> clock_{std::in_place};
};

TEST_F(RequestLockTest, TableOfStatesOwnersAndFlags) {
  const u32 me = plat::CurrentProcessId();
  const u32 other_pid = static_cast<u32>(getppid());  // alive for the whole test
  // Needs only to differ from this thread's id. It is compared and never looked up, since an owner
  // with our own process id is not tested for being alive.
  const u32 other_tid = plat::CurrentThreadId() + 1;
  struct Case {
    const char* what;
    u32 state;
    u64 owner;
    u32 flags_arg;
    i32 result;
    u32 flags;
  } cases[] = {
      {"free, claimable", 2, 0, 0, 1, QueryExchangeRequestLock::kAcquired},
      {"claimable, ours already", 2, Self(), 0, 1, QueryExchangeRequestLock::kFoundOurs},
      {"claimable, other thread of ours", 2, Owner(me, other_tid), 0, 0, 0},
      {"claimable, other live process", 2, Owner(other_pid, 5), 0, 0, 0},
      {"held for process, other thread of ours", 8, Owner(me, other_tid), 0, 1, QueryExchangeRequestLock::kFoundOurs},
      {"held for process, other process", 8, Owner(other_pid, 5), 0, 0, 0},
      {"held for process, other process, refuse", 8, Owner(other_pid, 5), 1, 0, 0},
      {"held for process, free word", 8, 0, 0, 1, QueryExchangeRequestLock::kAcquired},
      {"held for process, free word, refuse", 8, 0, 1, 0, 0},
      {"held for one process, ours", 9, Owner(me, other_tid), 0, 1, QueryExchangeRequestLock::kFoundOurs},
      {"held for one process, other", 9, Owner(other_pid, 5), 0, 0, 0},
      {"unknown state", 5, 0, 0, 0, 0},
  };
  // Each case gets a fresh header. The time-out of 25 lets the waiting cases run through three
  // rounds, while state 9 of another process and the refuse flag end in the first.
  for (const Case& c : cases) {
    SharedHeader h;
    h.Set(c.state, c.owner);
    clock_->ClearSleeps();
    {
      // The inner scope runs the destructor before the owner word is checked below.
      QueryExchangeRequestLock lock(h.header(), nullptr);
      EXPECT_EQ(lock.Lock(25, c.flags_arg), c.result) << c.what;
      EXPECT_EQ(lock.flags(), c.flags) << c.what;
      EXPECT_EQ(lock.IsHeld(), c.result) << c.what;
    }
    // Only a claim the lock acquired is freed when it goes.
    EXPECT_EQ(h.owner(), c.flags == QueryExchangeRequestLock::kAcquired ? 0u : c.owner) << c.what;
  }
}

TEST_F(RequestLockTest, TimeOutIsNotHeldEvenWithARootRequest) {
  SharedHeader h;
  // The owner is the live parent process, so the word is neither free nor taken back and each
  // round fails.
  h.Set(2, Owner(static_cast<u32>(getppid()), 5));
  int root = 0;
  QueryExchangeRequestLock lock(h.header(), &root);
  EXPECT_EQ(lock.Lock(25, 0), 0);
  EXPECT_EQ(clock_->SleepCount(), 2u) << "three attempts, two 10 ms pauses between them";
  EXPECT_EQ(lock.IsHeld(), 0);
  // Without a header the root request alone decides.
  QueryExchangeRequestLock bare(nullptr, &root);
  // Success here sets no flag, as there is no word to own: the result is 1 while flags() stays 0.
  EXPECT_EQ(bare.Lock(25, 0), 1);
  EXPECT_EQ(bare.TryLock(), 1);
  QueryExchangeRequestLock none(nullptr, nullptr);
  EXPECT_EQ(none.TryLock(), 0);
}

TEST_F(RequestLockTest, TwoLocksOfOneThread) {
  SharedHeader h;
  h.Set(2, 0);
  // On the heap because ReleaseRef deletes the object when its count, which starts at 1, reaches
  // 0.
  auto* first = new QueryExchangeRequestLock(h.header(), nullptr);
  EXPECT_EQ(first->TryLock(), 1);
  EXPECT_EQ(first->flags(), QueryExchangeRequestLock::kAcquired);
  {
    QueryExchangeRequestLock second(h.header(), nullptr);
    // The word already equals this thread's own value, so the second lock succeeds without a swap
    // and must not free it later.
    EXPECT_EQ(second.TryLock(), 1);
    EXPECT_EQ(second.flags(), QueryExchangeRequestLock::kFoundOurs);
    EXPECT_EQ(second.Unlock(), static_cast<i32>(QueryExchangeRequestLock::kFoundOurs)) << "a found claim stays";
  }
  EXPECT_EQ(h.owner(), Self()) << "destroying the second leaves the word held";
  // Shared by two holders (a descriptor and its task): the word goes with the last reference.
  first->AddRef();
  // The count goes from 2 to 1, so the object lives on and the word stays held.
  first->ReleaseRef();
  EXPECT_EQ(h.owner(), Self());
  // The count reaches 0, and the destructor frees the word because this object acquired it.
  first->ReleaseRef();
  EXPECT_EQ(h.owner(), 0u);
}

TEST_F(RequestLockTest, ReleaseHandsBackOnlyAnAcquiredClaim) {
  SharedHeader h;
  h.Set(8, 0);
  QueryExchangeRequestLock lock(h.header(), nullptr);
  // State 8 skips the inline path, and LockSlow claims the free word in its first round, before it
  // looks at the time-out.
  EXPECT_EQ(lock.Lock(0, 0), 1);
  lock.Release();
  EXPECT_EQ(h.state(), 2u);
  EXPECT_EQ(h.owner(), 0u);
  // With its flags at 0 this lock's destructor leaves the header alone, so the header can be set
  // up again below while the lock still exists.
  EXPECT_EQ(lock.flags(), 0u);

  h.Set(8, Owner(plat::CurrentProcessId(), plat::CurrentThreadId() + 1));
  QueryExchangeRequestLock found(h.header(), nullptr);
  // In state 8 the process id alone is compared, so another thread's word counts as found.
  EXPECT_EQ(found.TryLock(), 1);
  found.Release();
  EXPECT_EQ(h.state(), 8u) << "another thread's hand-over is not undone";
}

TEST_F(RequestLockTest, AHolderInAnotherProcessIsWaitedForThenTakenOverOnceKilled) {
  clock_.reset();  // real pauses: the other process runs meanwhile
  SharedHeader h;
  h.Set(2, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Made after the fork, so that its owner value carries the child's process id and not the
    // parent's.
    QueryExchangeRequestLock lock(h.header(), nullptr);
    const char c = lock.TryLock() == 1 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    plat::test_support::StayUntilKilled();  // holds the lock
  }
  ASSERT_GT(child, 0);
  char c = 0;
  // Blocks until the child has reported, so the word is taken before the parent looks at it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(static_cast<u32>(h.owner()), static_cast<u32>(child));

  QueryExchangeRequestLock lock(h.header(), nullptr);
  // The child is alive, so its word is not cleared and the time-out runs out.
  EXPECT_EQ(lock.Lock(25, 0), 0);
  kill(child, SIGKILL);
  // Waits until the child has really ended, since kill only sends the signal; the shared word
  // still names it afterwards.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // The first round finds the owner gone and sets the word to 0, and the next round claims it
  // without a pause between.
  EXPECT_EQ(lock.Lock(25, 0), 1) << "the ended holder's word is taken back";
  EXPECT_EQ(h.owner(), Self());
}

}  // namespace
}  // namespace lw::exchange
