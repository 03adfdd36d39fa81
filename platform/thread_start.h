// Threads of our own: plat::Thread starts a thread like std::thread, and besides records what the crash
// reports need of it — the thread's start routine, its stack and an alternate signal stack, so that a
// fault on an exhausted stack can still be reported. The record is kept in a fixed table that a signal
// handler may read (FindStartedThread allocates nothing and takes no lock).
//
// Thread safety: a Thread object is used by one thread at a time, as std::thread; the table is safe
// from any thread and from signal handlers.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/status.h"
#include "platform/thread_id.h"
#include "platform/types.h"

namespace plat {

struct ThreadOptions {
  size_t stackSize = 0;  // 0: the system's default
  char name[16] = {};    // the thread's name in the process listing (at most 15 characters); empty: none
};

// A joinable thread handle. As std::thread: join or detach before the object goes (else the process is
// ended, as std::thread does). Every thread of the system starts here.
//
// A thread that cannot be started (no memory, the thread limit) never ends the process: Start and
// StartDetached say so in their status; the constructor leaves the object not joinable, and join or
// detach of such an object does nothing.
class Thread {
 public:
  Thread() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Thread>)
  explicit Thread(F&& body, ThreadOptions options = {}) {
    (void)Start(std::forward<F>(body), options);
  }

  // Starts `body` on a new thread held by this (not joinable) object.
  template <class F>
  [[nodiscard]] Status Start(F&& body, ThreadOptions options = {}) {
    using Body = std::decay_t<F>;
    auto* owned = new Body(std::forward<F>(body));
    return StartRoutine(&Run<Body>, owned, &Delete<Body>, options);
  }
  // Starts `body` on a thread nobody joins.
  template <class F>
  [[nodiscard]] static Status StartDetached(F&& body, ThreadOptions options = {}) {
    Thread t;
    Status status = t.Start(std::forward<F>(body), options);
    if (status.ok()) t.detach();
    return status;
  }

  ~Thread();
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return handle_ != 0; }
  void join();
  void detach();

 private:
  // The routine's address is what the table records as the thread's start address: one instantiation
  // per body type, so it names the body.
  template <class Body>
  static void Run(void* body) {
    (*static_cast<Body*>(body))();
  }
  template <class Body>
  static void Delete(void* body) {
    delete static_cast<Body*>(body);
  }
  Status StartRoutine(void (*run)(void*), void* body, void (*destroy)(void*), ThreadOptions options);

  uintptr_t handle_ = 0;  // pthread_t
};

// What the table knows of a thread started through Thread (or adopted): its kernel id, start routine and
// stack. Zero fields are unknown.
struct StartedThreadInfo {
  ThreadId tid = 0;
  uintptr_t startAddress = 0;
  uintptr_t stackLow = 0;
  uintptr_t stackHigh = 0;
};

// The table's entry of thread `tid`; false when the thread was not started through Thread nor adopted.
bool FindStartedThread(ThreadId tid, StartedThreadInfo* out);

// Gives the calling thread (the main thread, at start-up) an alternate signal stack and an entry in the
// table with `startAddress` (the program's entry point for the main thread). A second call on the same
// thread, or a call on a thread started through Thread (which has both already), changes nothing. The
// entry stays for the life of the process: meant for the main thread.
[[nodiscard]] Status AdoptCurrentThread(uintptr_t startAddress);

// For tests of the threads' crash reports: a routine every thread started through Thread runs first, on
// its own stack, with its entry in the table and its signal stack in place (null: none); set through
// platform/testing/platform_test_access.h.
using ThreadStartHook = void (*)();

// Size of the alternate signal stack of each thread: room for the crash handler's own frames.
constexpr size_t kAltStackSize = 64 * 1024;

}  // namespace plat
