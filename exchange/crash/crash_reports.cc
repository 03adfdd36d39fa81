#include "exchange/crash/crash_reports.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "exchange/crash/crash_helper.h"
#include "exchange/crash/exception_code.h"
#include "exchange/crash/internal/section_guard.h"
#include "exchange/crash/task_facts.h"
#include "exchange/crash/thread_capture.h"
#include "platform/thread_start.h"

namespace lw::exchange {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr unsigned kWatchdogSeconds = 8;

std::atomic<u32> g_reportingTid{0};  // the thread writing the report; 0 before any crash
std::atomic<int> g_signal{0};        // the signal the process dies by
std::atomic<u64> g_limit{kDefaultCrashReportLimit};
std::atomic<bool> g_installed{false};
std::atomic<Mall*> g_mall{nullptr};
std::atomic<bool> g_mallMembers{false};

// The faulting thread's context: one thread passes the guard, so one static copy serves.
ThreadContext g_context;

u32 OwnTid() { return static_cast<u32>(::syscall(SYS_gettid)); }

[[noreturn]] void DieBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), OwnTid(), sig);
  // A signal the default action ignores cannot end us; nothing of ours is, but be sure.
  ::_exit(128 + sig);
}

[[noreturn]] void Park() {
  for (;;) ::pause();
}

// The watchdog: the report took too long (a lock, a loop in damaged memory); die as we would have.
void OnWatchdog(int) {
  const int sig = g_signal.load(std::memory_order_acquire);
  DieBy(sig != 0 ? sig : SIGABRT);
}

// True when the calling thread may write the report. A thread that faults while another reports parks;
// the reporting thread itself, faulting again, leaves the section it was in or dies at once.
bool TakeReport(u32 self, int sig) {
  u32 expected = 0;
  if (g_reportingTid.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
    g_signal.store(sig, std::memory_order_release);
    struct sigaction sa {};
    sa.sa_handler = &OnWatchdog;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    ::alarm(kWatchdogSeconds);
    return true;
  }
  if (expected == self) {
    internal::RecoverInSection();
    DieBy(g_signal.load(std::memory_order_acquire));
  }
  Park();
}

void WriteCrashReport(const CrashException& exception, ThreadContext* context, u32 self) {
  (void)KnownStackBounds(self, &context->stackLow, &context->stackHigh);
  CrashHelper helper;
  helper.SetLimit(g_limit.load(std::memory_order_relaxed));
  if (!helper.OpenNewReport()) return;
  helper.WriteBanner();
  helper.WriteReport(exception, context, self);
  // The debug state renders records, which allocates: it comes after everything that does not.
  helper.WriteQeDebug(CrashDebugObject());
  helper.WriteMall(g_mall.load(std::memory_order_acquire), g_mallMembers.load(std::memory_order_relaxed) ? 1 : 0);
  helper.Close();
}

void OnFatalSignal(int sig, siginfo_t* info, void* ucontext) {
  const u32 self = OwnTid();
  (void)TakeReport(self, sig);
  FaultFacts facts = FaultFactsOf(sig, info, ucontext);
  uintptr_t high = 0;
  (void)KnownStackBounds(self, &facts.stackLow, &high);
  const CrashException exception = ExceptionFromFault(facts);
  CaptureSignalContext(static_cast<const ucontext_t*>(ucontext), &g_context);
  WriteCrashReport(exception, &g_context, self);
  DieBy(sig);
}

void OnTerminate() {
  const u32 self = OwnTid();
  (void)TakeReport(self, SIGABRT);
  CrashException exception;
  exception.code = kCxxException;
  exception.paramCount = 3;
  exception.params[0] = kCxxExceptionMagic;
  // The object and its type while the exception is being handled; both 0 for a terminate without one.
  // (The C++ library's exception_ptr is the object's address.)
  std::exception_ptr current = std::current_exception();
  static_assert(sizeof current == sizeof(void*));
  if (current) {
    void* object = nullptr;
    std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
    exception.params[1] = reinterpret_cast<uintptr_t>(object);
    exception.params[2] = reinterpret_cast<uintptr_t>(abi::__cxa_current_exception_type());
  }
  CaptureThreadContext(&g_context);
  exception.address = g_context.rip;
  WriteCrashReport(exception, &g_context, self);
  DieBy(SIGABRT);
}

}  // namespace

void SetCrashReportLimit(u64 bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

void SetCrashReportMall(Mall* mall, bool withMemberRing) {
  g_mallMembers.store(withMemberRing, std::memory_order_relaxed);
  g_mall.store(mall, std::memory_order_release);
}

Mall* CrashReportMall() { return g_mall.load(std::memory_order_acquire); }

void InstallCrashReports() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return;
  // The main thread gets its alternate stack here; threads of plat::Thread have theirs already.
  (void)plat::AdoptCurrentThread(static_cast<uintptr_t>(getauxval(AT_ENTRY)));
  plat::StartedThreadInfo self;
  if (plat::FindStartedThread(OwnTid(), &self)) RememberMainThreadStack(self.tid, self.stackLow, self.stackHigh);
  // Work the handler would otherwise do first inside a crash (one-time set-up that may allocate).
  TaskTimes warm;
  (void)ReadTaskTimes(0, OwnTid(), &warm);
  // The unwinder sets itself up on its first walk; that walk happens here rather than in a crash.
  (void)CaptureThreadContext(&g_context);
  (void)InstallThreadCapture();
  struct sigaction sa {};
  sa.sa_sigaction = &OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  std::set_terminate(&OnTerminate);
}

}  // namespace lw::exchange
