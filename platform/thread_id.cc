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

thread_local ThreadId t_tid = 0;
thread_local u32 t_tid_generation = 0;

void OnForkChild() {
  g_pid.store(0, std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct ForkHandlerRegistration {
  ForkHandlerRegistration() { pthread_atfork(nullptr, nullptr, &OnForkChild); }
};
const ForkHandlerRegistration g_registration;

}  // namespace

ThreadId CurrentThreadId() {
  u32 gen = g_fork_generation.load(std::memory_order_relaxed);
  if (t_tid == 0 || t_tid_generation != gen) {
    t_tid = static_cast<ThreadId>(::gettid());
    t_tid_generation = gen;
  }
  return t_tid;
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
