#include "platform/thread_start.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace plat {

namespace {

// One entry per live thread; a slot is claimed by setting its tid from 0 and freed by setting it back.
// The other words are written before the tid is published, so a reader that sees the tid sees them.
struct Slot {
  std::atomic<u32> tid{0};
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> stackLow{0};
  std::atomic<uintptr_t> stackHigh{0};
};

constexpr size_t kSlots = 2048;
Slot g_slots[kSlots];

// The slot claimed for `tid`, or null when the table is full (the thread then runs without an entry).
Slot* Claim(ThreadId tid, uintptr_t start, uintptr_t low, uintptr_t high) {
  for (Slot& s : g_slots) {
    u32 expected = 0;
    // A reserved marker first, so that the words are in place before the real id is published.
    if (s.tid.compare_exchange_strong(expected, UINT32_MAX, std::memory_order_acq_rel)) {
      s.start.store(start, std::memory_order_relaxed);
      s.stackLow.store(low, std::memory_order_relaxed);
      s.stackHigh.store(high, std::memory_order_relaxed);
      s.tid.store(tid, std::memory_order_release);
      return &s;
    }
  }
  return nullptr;
}

void StackOf(pthread_t self, uintptr_t* low, uintptr_t* high) {
  *low = *high = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(self, &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
    *low = reinterpret_cast<uintptr_t>(base);
    *high = *low + size;
  }
  pthread_attr_destroy(&attr);
}

// An alternate signal stack with a guard page below it, so that a handler which overruns it faults
// instead of writing into whatever lies below.
struct AltStack {
  void* mapping = nullptr;
  size_t size = 0;
  stack_t previous{};
  bool installed = false;
};

bool InstallAltStack(AltStack* alt) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  alt->size = kAltStackSize + page;
  alt->mapping = ::mmap(nullptr, alt->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (alt->mapping == MAP_FAILED) {
    alt->mapping = nullptr;
    return false;
  }
  (void)::mprotect(alt->mapping, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(alt->mapping) + page;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, &alt->previous) != 0) {
    ::munmap(alt->mapping, alt->size);
    alt->mapping = nullptr;
    return false;
  }
  alt->installed = true;
  return true;
}

void RemoveAltStack(AltStack* alt) {
  if (!alt->installed) return;
  // The stack that was there before (a sanitizer's, or none) comes back: whoever set it frees it.
  (void)::sigaltstack(&alt->previous, nullptr);
  ::munmap(alt->mapping, alt->size);
  alt->installed = false;
}

std::atomic<ThreadStartHook> g_startHook{nullptr};

struct Launch {
  void (*run)(void*);
  void* body;
  void (*destroy)(void*);
};

void* Trampoline(void* arg) noexcept {
  Launch launch = *static_cast<Launch*>(arg);
  delete static_cast<Launch*>(arg);
  uintptr_t low = 0, high = 0;
  StackOf(pthread_self(), &low, &high);
  AltStack alt;
  (void)InstallAltStack(&alt);
  Slot* slot = Claim(CurrentThreadId(), reinterpret_cast<uintptr_t>(launch.run), low, high);
  if (ThreadStartHook hook = g_startHook.load(std::memory_order_acquire)) hook();
  launch.run(launch.body);  // an exception leaving the body ends the process, as with std::thread
  launch.destroy(launch.body);
  if (slot != nullptr) slot->tid.store(0, std::memory_order_release);
  RemoveAltStack(&alt);
  return nullptr;
}

// The main thread's alternate stack is never removed: it lives as long as the process.
thread_local bool t_adopted = false;

}  // namespace

Status Thread::StartRoutine(void (*run)(void*), void* body, void (*destroy)(void*), ThreadOptions options) {
  if (joinable()) std::terminate();  // a bug of the caller: the running thread would be lost
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    destroy(body);
    return Status::Error("thread attributes");
  }
  if (options.stackSize != 0) {
    size_t size = options.stackSize < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : options.stackSize;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    (void)pthread_attr_setstacksize(&attr, size);
  }
  auto* launch = new Launch{run, body, destroy};
  pthread_t t;
  const int rc = pthread_create(&t, &attr, &Trampoline, launch);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete launch;
    destroy(body);
    return Status::FromErrno(rc, "pthread_create");
  }
  // Named by the starter, so that the name is there as soon as the start returns.
  if (options.name[0] != '\0') {
    char name[sizeof options.name];
    std::memcpy(name, options.name, sizeof name);
    name[sizeof name - 1] = '\0';
    (void)pthread_setname_np(t, name);
  }
  handle_ = static_cast<uintptr_t>(t);
  return Status::Ok();
}

Thread::~Thread() {
  if (joinable()) std::terminate();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (joinable()) std::terminate();
  handle_ = std::exchange(other.handle_, 0);
  return *this;
}

void Thread::join() {
  if (!joinable()) return;  // never started
  (void)pthread_join(static_cast<pthread_t>(handle_), nullptr);
  handle_ = 0;
}

void Thread::detach() {
  if (!joinable()) return;  // never started
  (void)pthread_detach(static_cast<pthread_t>(handle_));
  handle_ = 0;
}

bool FindStartedThread(ThreadId tid, StartedThreadInfo* out) {
  if (tid == 0 || tid == UINT32_MAX) return false;
  for (const Slot& s : g_slots) {
    if (s.tid.load(std::memory_order_acquire) != tid) continue;
    out->tid = tid;
    out->startAddress = s.start.load(std::memory_order_relaxed);
    out->stackLow = s.stackLow.load(std::memory_order_relaxed);
    out->stackHigh = s.stackHigh.load(std::memory_order_relaxed);
    return true;
  }
  return false;
}

Status AdoptCurrentThread(uintptr_t startAddress) {
  StartedThreadInfo known;
  if (t_adopted || FindStartedThread(CurrentThreadId(), &known)) return Status::Ok();
  AltStack alt;
  if (!InstallAltStack(&alt)) return ErrnoStatus("sigaltstack");
  uintptr_t low = 0, high = 0;
  StackOf(pthread_self(), &low, &high);
  if (Claim(CurrentThreadId(), startAddress, low, high) == nullptr) return Status::Error("thread table full");
  t_adopted = true;
  return Status::Ok();
}

}  // namespace plat

namespace plat::testing {

void SetThreadStartHook(ThreadStartHook hook) { g_startHook.store(hook, std::memory_order_release); }

}  // namespace plat::testing
