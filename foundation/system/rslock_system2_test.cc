/*
 * Tests the cross-process lock against holders that exit, are killed, linger as zombies or keep
 * running, and against nested and competing holders within one process. SharedWord supplies the
 * memory that a forked child and its parent both see, and ForkHolder returns only after the child
 * has reported on a pipe that it is past taking the lock. The remaining tests follow the word and
 * the flags through forced release, nesting and handover between threads.
 */
#include "foundation/system/rslock_system2.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/thread_id.h"

using namespace lw::foundation;

namespace {

// A lock word in memory shared with forked children.
class SharedWord {
 public:
  SharedWord() {
    // MAP_SHARED makes the child's write visible to the parent; a private mapping would be split
    // by copy-on-write. The page start also meets the lock's 8-byte alignment.
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, p);
    word_ = static_cast<u64*>(p);
    *word_ = 0;
  }
  ~SharedWord() { munmap(word_, 4096); }
  u64* get() const { return word_; }
  u64 value() const { return __atomic_load_n(word_, __ATOMIC_SEQ_CST); }

 private:
  u64* word_;
};

enum class ChildEnd { kExitReaped, kKilledReaped, kZombie, kStaysAlive };

// Forks a child that takes the lock and then ends as asked. Returns the child's pid once it holds the
// lock; a child that stays alive waits until `release_fd` is closed.
pid_t ForkHolder(u64* word, ChildEnd end, int* release_fd) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The child must drop its own copy of the write end, or its read below would never see end of
    // file when the parent closes the other one.
    close(release[1]);
    RSLockSystem2 lock(word, 1);
    char c = 'h';
    (void)!write(ready[1], &c, 1);
    if (end == ChildEnd::kStaysAlive) (void)!read(release[0], &c, 1);
    if (end == ChildEnd::kKilledReaped) pause();  // killed by the parent
    _exit(0);  // without running the lock's destructor: the word stays held
  }
  close(ready[1]);
  close(release[0]);
  char c;
  // Blocks until the child has its lock. Because the parent has closed its write end, a child that
  // dies early gives 0 here instead of a hang.
  EXPECT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  *release_fd = release[1];
  if (end == ChildEnd::kKilledReaped) kill(pid, SIGKILL);
  if (end == ChildEnd::kExitReaped || end == ChildEnd::kKilledReaped) {
    waitpid(pid, nullptr, 0);
    close(release[1]);
    *release_fd = -1;
  }
  if (end == ChildEnd::kZombie) {
    // Wait until the child has ended without reaping it.
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so its pid still exists although the process has ended;
    // the lock must still count it as dead.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  return pid;
}

TEST(RSLockSystem2Test, DeadHolderIsTakenOverLiveHolderIsNot) {
  struct {
    ChildEnd end;
    // The result wanted from ReleaseIfOwnerDead: 2 when the word is cleared, 1 when it is left
    // alone.
    i32 expected;
  } const cases[] = {{ChildEnd::kExitReaped, 2}, {ChildEnd::kKilledReaped, 2}, {ChildEnd::kZombie, 2},
                     {ChildEnd::kStaysAlive, 1}};
  for (const auto& c : cases) {
    SharedWord word;
    int release_fd = -1;
    pid_t child = ForkHolder(word.get(), c.end, &release_fd);
    ASSERT_GT(child, 0);
    const u64 held = word.value();
    EXPECT_EQ(static_cast<u32>(child), static_cast<u32>(held));
    RSLockSystem2 waiter(word.get(), 0);
    // TryLock does not ask whether the owner lives, so even a dead holder's word stays taken until
    // ReleaseIfOwnerDead clears it.
    EXPECT_EQ(0, waiter.TryLock(1000));
    EXPECT_EQ(c.expected, waiter.ReleaseIfOwnerDead(0)) << static_cast<int>(c.end);
    EXPECT_EQ(c.expected == 2 ? 0u : held, word.value());
    if (c.expected == 2) {
      EXPECT_EQ(1, waiter.TryLock(1));
    }
    // Closing the pipe lets the child that stayed alive exit, so the wait below can finish. For
    // children already reaped that wait fails at once.
    if (release_fd >= 0) close(release_fd);
    waitpid(child, nullptr, 0);
  }
}

TEST(RSLockSystem2Test, ReleaseIfOwnerDeadOnFreeNullAndForced) {
  SharedWord word;
  RSLockSystem2 free_word(word.get(), 0);
  EXPECT_EQ(1, free_word.ReleaseIfOwnerDead(0));
  RSLockSystem2 no_word(nullptr, 0);
  EXPECT_EQ(0, no_word.ReleaseIfOwnerDead(0));
  EXPECT_EQ(0, no_word.TryLock(5));
  // Held by this (live) process: only the forced mode clears it.
  RSLockSystem2 holder(word.get(), 1);
  RSLockSystem2 other(word.get(), 0);
  EXPECT_EQ(1, other.ReleaseIfOwnerDead(0));
  EXPECT_NE(0u, word.value());
  // The word is now 0 while holder still has its flag set; its destructor swaps only its own owner
  // value, so it changes nothing.
  EXPECT_EQ(2, other.ReleaseIfOwnerDead(RSLockSystem2::kForce));
  EXPECT_EQ(0u, word.value());
}

TEST(RSLockSystem2Test, NestedHoldersOfOneThreadLeaveTheWordToTheOuterOne) {
  SharedWord word;
  {
    RSLockSystem2 outer(word.get(), 1);
    EXPECT_EQ(RSLockSystem2::kAcquired, outer.flags());
    EXPECT_EQ(RSLockSystem2::CurrentOwnerValue(), word.value());
    EXPECT_EQ(static_cast<u64>(plat::CurrentProcessId()), word.value() & 0xFFFFFFFFu);
    {
      RSLockSystem2 inner(word.get(), 1);
      EXPECT_EQ(1, inner.IsHeld());
      EXPECT_EQ(RSLockSystem2::kAlreadyOurs, inner.flags());
      // Drops only the inner object's mark; the word keeps the owner value both objects share.
      inner.Unlock();
      EXPECT_EQ(outer.owner(), word.value());
    }
    EXPECT_EQ(outer.owner(), word.value());
  }
  EXPECT_EQ(0u, word.value());
}

TEST(RSLockSystem2Test, AnotherThreadOfTheProcessWaits) {
  SharedWord word;
  RSLockSystem2 holder(word.get(), 1);
  i32 other_got = -1;
  std::thread t([&] {
    // The process id half matches the holder's, but the thread id half differs, so this object
    // cannot find the word already its own.
    RSLockSystem2 other(word.get(), 0);
    other_got = other.TryLock(1000);
  });
  t.join();
  EXPECT_EQ(0, other_got);
  holder.Unlock();
  EXPECT_EQ(0u, word.value());
  EXPECT_EQ(0, holder.IsHeld());
  std::thread t2([&] {
    // With wait set the constructor returns only once the word is held, and the destructor frees
    // it before the thread ends.
    RSLockSystem2 other(word.get(), 1);
    other_got = other.IsHeld();
  });
  t2.join();
  EXPECT_EQ(1, other_got);
  EXPECT_EQ(0u, word.value());
}

}  // namespace
