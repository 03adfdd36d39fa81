/*
 * Keeps a fixed table of address ranges that ordinary threads fill and a SIGBUS handler reads.
 * GuardSharedView installs the handler on first use and claims a slot; UnguardSharedView frees it.
 * On a fault inside a range the handler swaps the memory and sets the slot's flag, which
 * ShmViewLost later reports. Writers serialize on a mutex, while the handler and ShmViewLost rely
 * on atomics alone, so the order of the stores matters.
 */
#include "platform/shared_memory_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

// A fixed table, so that the signal handler reads it without locks or allocation.
struct WatchedView {
  // Zero marks a free slot; otherwise the range is half-open, [begin, end).
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> lost{false};
};
constexpr size_t kWatched = 64;
WatchedView g_views[kWatched];

std::mutex g_install_mutex;
std::mutex g_table_mutex;  // writers of the table; the handler only reads it
bool g_installed = false;
struct sigaction g_previous {};

void WriteTrace(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

void OnBusError(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  for (WatchedView& v : g_views) {
    const uintptr_t begin = v.begin.load(std::memory_order_acquire);
    const uintptr_t end = v.end.load(std::memory_order_acquire);
    // With begin 0x1000 and size 0x3000, end is 0x4000: a fault at 0x3000 matches, one at 0x4000
    // does not.
    if (begin == 0 || addr < begin || addr >= end) continue;
    // MAP_FIXED puts the new pages at the same addresses, so pointers into the view stay valid,
    // but bytes still backed by the segment are dropped too.
    void* p = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without replacement pages a retry would fault again, so the signal is passed on below.
    if (p == MAP_FAILED) break;
    v.lost.store(true, std::memory_order_release);
    WriteTrace("shared memory: a shared segment was cut short by another process; this process goes on "
               "with a private empty copy\n");
    return;  // the access is retried on the private pages
  }
  // SA_SIGINFO tells which of the two handler forms the saved action holds.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  } else {
    // Not ours: the default action happens when the faulting access is retried.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void InstallOnce() {
  std::lock_guard<std::mutex> guard(g_install_mutex);
  if (g_installed) return;
  struct sigaction action {};
  action.sa_sigaction = &OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  // A failed install leaves the flag false, so the next registration tries again.
  if (::sigaction(SIGBUS, &action, &g_previous) == 0) g_installed = true;
}

}  // namespace

bool GuardSharedView(void* begin, size_t size) {
  if (begin == nullptr || size == 0) return false;
  InstallOnce();
  std::lock_guard<std::mutex> guard(g_table_mutex);
  for (WatchedView& v : g_views) {
    if (v.begin.load(std::memory_order_relaxed) != 0) continue;
    // The end is written before the begin that makes the slot visible to the handler.
    v.end.store(reinterpret_cast<uintptr_t>(begin) + size, std::memory_order_release);
    v.lost.store(false, std::memory_order_release);
    v.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
    return true;
  }
  return false;
}

void UnguardSharedView(const void* begin) {
  const auto b = reinterpret_cast<uintptr_t>(begin);
  std::lock_guard<std::mutex> guard(g_table_mutex);
  for (WatchedView& v : g_views) {
    if (v.begin.load(std::memory_order_acquire) != b) continue;
    // Clearing begin first retires the slot before its other fields change.
    v.begin.store(0, std::memory_order_release);
    v.end.store(0, std::memory_order_release);
    v.lost.store(false, std::memory_order_release);
    return;
  }
}

// Takes no lock; an address outside every watched view gives false.
bool ShmViewLost(const void* addr) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  for (const WatchedView& v : g_views) {
    const uintptr_t begin = v.begin.load(std::memory_order_acquire);
    if (begin != 0 && a >= begin && a < v.end.load(std::memory_order_acquire)) {
      return v.lost.load(std::memory_order_acquire);
    }
  }
  return false;
}

}  // namespace plat
