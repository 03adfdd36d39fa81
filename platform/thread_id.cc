#include "platform/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace plat {
namespace {

// Bumped in every forked child so that ids cached before the fork are read again.
std::atomic<u32> g_fork_generation{1};
std::atomic<ProcessId> g_pid{0};

// The id with the fork generation it was read in: one thread-local block, so that the common call is a
// compare and a load with no frame of its own.
struct CachedTid {
  ThreadId tid = 0;
  u32 generation = 0;  // never a live generation (they start at 1): the first call reads the id
};
thread_local CachedTid t_tid;

void OnForkChild() {
  g_pid.store(0, std::memory_order_relaxed);
  // 0 is the generation of a thread that never asked: a generation that wraps there skips it.
  if (g_fork_generation.fetch_add(1, std::memory_order_relaxed) + 1 == 0) {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  }
}

struct ForkHandlerRegistration {
  ForkHandlerRegistration() { pthread_atfork(nullptr, nullptr, &OnForkChild); }
};
const ForkHandlerRegistration g_registration;

[[gnu::noinline]] ThreadId ReadThreadId() {
  const u32 generation = g_fork_generation.load(std::memory_order_relaxed);
  CachedTid& cached = t_tid;
  cached.tid = static_cast<ThreadId>(::gettid());
  cached.generation = generation;
  return cached.tid;
}

}  // namespace

ThreadId CurrentThreadId() {
  const u32 generation = g_fork_generation.load(std::memory_order_relaxed);
  const CachedTid& cached = t_tid;
  if (cached.generation == generation) [[likely]] return cached.tid;
  return ReadThreadId();
}

ProcessId CurrentProcessId() {
  ProcessId pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<ProcessId>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace plat
