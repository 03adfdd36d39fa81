#include "exchange/crash/thread_capture.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "exchange/crash/task_facts.h"
#include "platform/thread_start.h"

namespace lw::exchange {

namespace {

constexpr i32 kMaxThreads = 512;

enum EntryState : u32 {
  kIdle = 0,
  kAsked,    // signal sent, no answer yet
  kCopying,  // the thread is copying its context
  kCopied,
  kGivenUp,  // the asker stopped waiting; a late answer is dropped
};

struct Entry {
  std::atomic<u32> state{kIdle};
  CapturedThread thread;
};

Entry g_entries[kMaxThreads];
std::atomic<i32> g_count{0};
std::atomic<bool> g_busy{false};
std::atomic<u32> g_hold{0};  // 1 while answering threads must park
std::atomic<u32> g_mainTid{0};
std::atomic<uintptr_t> g_mainLow{0};
std::atomic<uintptr_t> g_mainHigh{0};
std::atomic<bool> g_installed{false};

u32 OwnTid() { return static_cast<u32>(::syscall(SYS_gettid)); }

void SleepMs(u32 ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(ms % 1000) * 1000000;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

i64 NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<i64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void OnCaptureSignal(int, siginfo_t* info, void* ucontext) {
  const int savedErrno = errno;
  // Only our own asking counts: a signal queued by another process is ignored.
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid()) {
    errno = savedErrno;
    return;
  }
  const u32 self = OwnTid();
  const i32 count = g_count.load(std::memory_order_acquire);
  for (i32 i = 0; i < count && i < kMaxThreads; ++i) {
    Entry& e = g_entries[i];
    if (e.thread.tid != self) continue;
    u32 expected = kAsked;
    if (!e.state.compare_exchange_strong(expected, kCopying, std::memory_order_acq_rel)) break;
    CaptureSignalContext(static_cast<const ucontext_t*>(ucontext), &e.thread.context);
    (void)KnownStackBounds(self, &e.thread.context.stackLow, &e.thread.context.stackHigh);
    e.thread.copied = true;
    e.state.store(kCopied, std::memory_order_release);
    // Parked, a thread holds whatever locks it held: the crash report needs none of them. The park is
    // bounded anyway, so that a thread never sleeps for ever should the process not end.
    for (int n = 0; n < 300 && g_hold.load(std::memory_order_acquire) != 0; ++n) SleepMs(100);
    break;
  }
  errno = savedErrno;
}

}  // namespace

int ThreadCaptureSignal() { return SIGRTMIN + 3; }

bool InstallThreadCapture() {
  if (g_installed.load(std::memory_order_acquire)) return true;
  struct sigaction sa {};
  sa.sa_sigaction = &OnCaptureSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(ThreadCaptureSignal(), &sa, nullptr) != 0) return false;
  g_installed.store(true, std::memory_order_release);
  return true;
}

i32 BeginThreadCapture(CaptureHold hold, u32 timeoutMs, u32 busyWaitMs) {
  if (!g_installed.load(std::memory_order_acquire)) return -1;
  bool expected = false;
  for (u32 waited = 0; !g_busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel); waited += 5) {
    if (waited >= busyWaitMs) return -1;
    expected = false;
    SleepMs(5);
  }
  u32 tids[kMaxThreads];
  const i32 listed = ListTasks(0, tids, kMaxThreads);
  if (listed < 0) {
    g_busy.store(false, std::memory_order_release);
    return -1;
  }
  g_count.store(0, std::memory_order_release);
  const u32 self = OwnTid();
  i32 count = 0;
  for (i32 i = 0; i < listed; ++i) {
    if (tids[i] == self) continue;
    Entry& e = g_entries[count++];
    e.thread.tid = tids[i];
    e.thread.copied = false;
    e.thread.context = ThreadContext{};
    e.state.store(kAsked, std::memory_order_relaxed);
  }
  g_hold.store(hold == CaptureHold::kPark ? 1u : 0u, std::memory_order_release);
  g_count.store(count, std::memory_order_release);
  const pid_t pid = ::getpid();
  for (i32 i = 0; i < count; ++i) {
    // A thread that ended meanwhile cannot answer: it is given up at once.
    if (::syscall(SYS_tgkill, pid, g_entries[i].thread.tid, ThreadCaptureSignal()) != 0) {
      u32 asked = kAsked;
      g_entries[i].state.compare_exchange_strong(asked, kGivenUp, std::memory_order_acq_rel);
    }
  }
  const i64 deadline = NowMs() + timeoutMs;
  for (;;) {
    bool waiting = false;
    for (i32 i = 0; i < count; ++i) {
      const u32 s = g_entries[i].state.load(std::memory_order_acquire);
      if (s == kAsked || s == kCopying) waiting = true;
    }
    if (!waiting) break;
    if (NowMs() >= deadline) {
      // Silent threads are left out; one that is copying right now is waited for, it is nearly done.
      for (i32 i = 0; i < count; ++i) {
        u32 asked = kAsked;
        g_entries[i].state.compare_exchange_strong(asked, kGivenUp, std::memory_order_acq_rel);
      }
      for (int n = 0; n < 200; ++n) {
        bool copying = false;
        for (i32 i = 0; i < count; ++i) copying |= g_entries[i].state.load(std::memory_order_acquire) == kCopying;
        if (!copying) break;
        SleepMs(1);
      }
      break;
    }
    SleepMs(1);
  }
  return count;
}

const CapturedThread& CapturedThreadAt(i32 index) { return g_entries[index].thread; }

void EndThreadCapture() {
  const i32 count = g_count.load(std::memory_order_acquire);
  // A thread still copying would write into an entry of the next listing; wait for it (bounded).
  for (int n = 0; n < 200; ++n) {
    bool copying = false;
    for (i32 i = 0; i < count; ++i) copying |= g_entries[i].state.load(std::memory_order_acquire) == kCopying;
    if (!copying) break;
    SleepMs(1);
  }
  for (i32 i = 0; i < count; ++i) g_entries[i].state.store(kIdle, std::memory_order_release);
  g_count.store(0, std::memory_order_release);
  g_busy.store(false, std::memory_order_release);
}

bool KnownStackBounds(u32 tid, uintptr_t* low, uintptr_t* high) {
  plat::StartedThreadInfo info;
  if (plat::FindStartedThread(tid, &info) && info.stackLow != 0) {
    *low = info.stackLow;
    *high = info.stackHigh;
    return true;
  }
  if (tid != 0 && tid == g_mainTid.load(std::memory_order_acquire)) {
    *low = g_mainLow.load(std::memory_order_relaxed);
    *high = g_mainHigh.load(std::memory_order_relaxed);
    return *low != 0;
  }
  return false;
}

void RememberMainThreadStack(u32 tid, uintptr_t low, uintptr_t high) {
  g_mainLow.store(low, std::memory_order_relaxed);
  g_mainHigh.store(high, std::memory_order_relaxed);
  g_mainTid.store(tid, std::memory_order_release);
}

}  // namespace lw::exchange
