// lw-crash-fixture: installs the crash reports, starts two extra threads and faults as its role says.
// Usage: lw-crash-fixture [--shm-instance=P] FOLDER ROLE [OPTIONS...]
// Roles: write-none (a write to a PROT_NONE page), null-read, trap (__builtin_trap), divide (integer
// divide by zero), breakpoint (int3), bus (a read past the end of a mapped file), abort, throw (an
// uncaught exception), overflow (recursion in a 256 KiB worker thread), two-faults (two threads fault
// at once), park (no fault: waits, for a debugger to look at, until killed).
// Options: limit=N (cut the report at N bytes), occupy (a file of the report's first name exists
// already), silent (a third thread blocks the capture signal and never answers), hold-loader (a third
// thread parks inside the loader's module walk, holding its lock, and stdio's stream locks), hold-stack-walk
// (a third thread holds the stack-walk lock), hold-ring-lock (the process opens the mall of its
// shared-memory instance, posts a record to the member ring, lets the report dump the mall, and a third
// thread keeps the member ring's lock),
// threads=N (N parked threads in place of two).
// Output, one line each: "pid <pid>", "page <address>" (write-none), "func <address> <hex of its first
// 256 code bytes>", "threads ready", then the fault. Core files are turned off.
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "exchange/crash/crash_reports.h"
#include "exchange/crash/thread_capture.h"
#include "exchange/diagnostics/diagnostic_files.h"
#include "exchange/mall/mall.h"
#include "exchange/ring/ring_records.h"
#include "exchange/stack/stack_walk_lock.h"
#include "exchange/testing/exchange_test_access.h"
#include "platform/shared_memory.h"
#include "platform/thread_start.h"
#include "records/client/qorn_lib_client.h"

namespace {

void Say(const std::string& line) {
  const std::string out = line + "\n";
  ssize_t ignored = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)ignored;
}

std::string Hex(uintptr_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIxPTR, v);
  return text;
}

void SayCode(const void* function) {
  std::string bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(function);
  for (int i = 0; i < 256; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%2.2x", p[i]);
    bytes += b;
  }
  Say("func " + Hex(reinterpret_cast<uintptr_t>(function)) + " " + bytes);
}

std::atomic<int> g_ready{0};

// Where the extra threads wait: a named function the tests can find on their call stacks.
__attribute__((noinline)) void parked_here() {
  g_ready.fetch_add(1);
  for (;;) ::pause();
}

int ParkInModuleWalk(dl_phdr_info*, size_t, void*) {
  parked_here();
  return 1;
}

__attribute__((noinline)) void WriteToPage(volatile char* page) { *page = 1; }

// The faulting accesses are written in assembly: the undefined-behaviour sanitizer would otherwise end
// the process itself at a null access, before the fault happens.
__attribute__((noinline)) int ReadNull(volatile int* p) {
  int value;
  asm volatile("movl (%1), %0" : "=r"(value) : "r"(p) : "memory");
  return value;
}

__attribute__((noinline)) void Trap() { __builtin_trap(); }

__attribute__((noinline)) unsigned Divide(unsigned divisor) {
  // In assembly: the compiler (and its sanitizer) must not decide what a division by zero does.
  unsigned quotient = 7, high = 0;
  asm volatile("divl %2" : "+a"(quotient), "+d"(high) : "r"(divisor));
  return quotient;
}

__attribute__((noinline)) void Breakpoint() { asm volatile("int3"); }

__attribute__((noinline)) int ReadPastFile(const char* folder) {
  std::string path = std::string(folder) + "/bus.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ::unlink(path.c_str());
  void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);  // the file is empty
  return *static_cast<volatile int*>(map);
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == INT32_MAX) return 0;  // never reached: 256 KiB of stack ends long before
  return Recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) void Throw() { throw std::runtime_error("not caught"); }

void WaitForThreads(int n) {
  for (int i = 0; i < 2000 && g_ready.load() < n; ++i) ::usleep(1000);
  Say("threads ready");
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  if (at < argc && std::strncmp(argv[at], "--shm-instance=", 15) == 0) plat::SetShmInstancePrefix(argv[at++] + 15);
  if (argc - at < 2) return 2;
  const char* folder = argv[at];
  const std::string role = argv[at + 1];
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  lw::exchange::SetDiagnosticsFolder(folder);
  lw::exchange::InstallCrashReports();
  bool occupy = false, silent = false, holdLoader = false, holdStackWalk = false, holdRingLock = false;
  int parked = 2;
  for (int i = at + 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("limit=", 0) == 0) lw::exchange::SetCrashReportLimit(std::strtoull(option.c_str() + 6, nullptr, 10));
    if (option == "occupy") occupy = true;
    if (option == "silent") silent = true;
    if (option == "hold-loader") holdLoader = true;
    if (option == "hold-stack-walk") holdStackWalk = true;
    if (option == "hold-ring-lock") holdRingLock = true;
    if (option.rfind("threads=", 0) == 0) parked = std::atoi(option.c_str() + 8);
  }
  Say("pid " + std::to_string(::getpid()));
  if (occupy) {
    const std::string path = std::string(folder) + "/Crash_" + std::to_string(::getpid()) + ".txt";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return 2;
    std::fputs("occupied\n", f);
    std::fclose(f);
  }

  for (int i = 0; i < parked; ++i) plat::Thread([] { parked_here(); }).detach();
  int expected = parked;
  if (silent) {
    plat::Thread deaf([] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, lw::exchange::ThreadCaptureSignal());
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      parked_here();
    });
    deaf.detach();
    ++expected;
  }
  if (holdLoader) {
    plat::Thread holder([] {
      flockfile(stdout);
      flockfile(stderr);
      dl_iterate_phdr(&ParkInModuleWalk, nullptr);
    });
    holder.detach();
    ++expected;
  }
  if (holdStackWalk) {
    // A thread that took the process's stack-walk lock and never gives it back.
    plat::Thread holder([] {
      lw::exchange::StackWalkLock lock;
      parked_here();
    });
    holder.detach();
    ++expected;
    while (lw::exchange::testing::StackWalkLockHolder() == 0) usleep(1000);
  }
  if (holdRingLock) {
    lw::exchange::MallOptions options;
    options.startup_file = std::string(folder) + "/CrashStartupZun.txt";
    options.resources = [] { return lw::exchange::MachineResources{16ull << 30, 100ull << 30}; };
    static std::unique_ptr<lw::exchange::Mall> mall = lw::exchange::Mall::Open(options, 0);
    if (mall == nullptr) {
      Say("error no mall");
      return 2;
    }
    lw::records::QornLibClient member;
    member.StartRecord("MEMB");
    member.AddCString(1, "member beside the held lock");
    u32 pos = 0;
    lw::exchange::Ring ring = mall->MemberRing();
    if (lw::exchange::AppendRecord(ring, member, 0, &pos) != 1) return 2;
    lw::exchange::SetCrashReportMall(mall.get(), true);
    plat::Thread holder([] {
      lw::exchange::Ring::ScopedLock lock(mall->MemberRing());
      parked_here();
    });
    holder.detach();
    ++expected;
  }
  WaitForThreads(expected);

  if (role == "write-none") {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Say("page " + Hex(reinterpret_cast<uintptr_t>(page)));
    SayCode(reinterpret_cast<const void*>(&WriteToPage));
    WriteToPage(static_cast<volatile char*>(page));
  } else if (role == "null-read") {
    SayCode(reinterpret_cast<const void*>(&ReadNull));
    return ReadNull(nullptr);
  } else if (role == "trap") {
    SayCode(reinterpret_cast<const void*>(&Trap));
    Trap();
  } else if (role == "divide") {
    SayCode(reinterpret_cast<const void*>(&Divide));
    return static_cast<int>(Divide(0));
  } else if (role == "breakpoint") {
    SayCode(reinterpret_cast<const void*>(&Breakpoint));
    Breakpoint();
  } else if (role == "bus") {
    return ReadPastFile(folder);
  } else if (role == "abort") {
    std::abort();
  } else if (role == "throw") {
    Throw();
  } else if (role == "overflow") {
    plat::Thread worker([] { (void)Recurse(0); }, plat::ThreadOptions{256 * 1024});
    worker.join();
  } else if (role == "park") {
    for (int i = 0; i < 200; ++i) ::usleep(100000);
  } else if (role == "two-faults") {
    static std::atomic<bool> go{false};
    plat::Thread other([] {
      while (!go.load()) {
      }
      (void)ReadNull(nullptr);
    });
    other.detach();
    go.store(true);
    (void)ReadNull(nullptr);
  }
  Say("no fault");
  return 3;
}
