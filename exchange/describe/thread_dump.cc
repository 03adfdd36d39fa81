#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "exchange/crash/civil_time.h"
#include "exchange/crash/task_facts.h"
#include "exchange/crash/thread_capture.h"
#include "exchange/describe/process_description.h"
#include "exchange/diagnostics/logical_address.h"
#include "exchange/diagnostics/memory_probe.h"
#include "foundation/values/rdatetime_types.h"
#include "platform/clock.h"
#include "platform/thread_id.h"
#include "platform/thread_start.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

namespace {

// How long one thread may take to answer before the dump goes on without it.
constexpr u32 kThreadAnswerMs = 100;
constexpr u32 kMaxTasks = 4096;
constexpr u32 kMaxCallFrames = 256;
// The context flags the record names: control, integer and segment registers.
constexpr u32 kContextFlags = 0x10007;

std::atomic<bool> g_allowForeign{false};

void AddI64(records::QornLibClient& r, u32 id, const char* name, u64 v) {
  r.AddNamedInt64(id, name, static_cast<u32>(v), static_cast<u32>(v >> 32));
}

foundation::SystemTime ToSystemTime(const CivilTime& c) {
  foundation::SystemTime t;
  t.year = static_cast<u16>(c.year);
  t.month = static_cast<u16>(c.month);
  t.day = static_cast<u16>(c.day);
  t.hour = static_cast<u16>(c.hour);
  t.minute = static_cast<u16>(c.minute);
  t.second = static_cast<u16>(c.second);
  return t;
}

void AddTimes(records::QornLibClient& r, u32 pid, u32 tid) {
  TaskTimes times;
  if (!ReadTaskTimes(pid, tid, &times)) return;
  const foundation::SystemTime created = ToSystemTime(CivilFromUnixSeconds(times.createUnixSeconds));
  const foundation::SystemTime exited = ToSystemTime(kFileTimeZero);  // a live thread has not exited
  r.AddNamedTime(205, "CreateTime", &created);
  r.AddNamedTime(206, "ExitTime", &exited);
  AddI64(r, 207, "KernelCPU", static_cast<u64>(times.kernelMs));
  AddI64(r, 208, "UserCPU", static_cast<u64>(times.userMs));
}

void AddRegisters(records::QornLibClient& r, const ThreadContext& c) {
  AddI64(r, 3020, "SegGs", c.gs);
  AddI64(r, 3021, "SegFs", c.fs);
  AddI64(r, 3022, "SegEs", 0);
  AddI64(r, 3023, "SegDs", 0);
  AddI64(r, 3024, "Esp", c.rsp);
  AddI64(r, 3025, "Edi", c.rdi);
  AddI64(r, 3026, "Esi", c.rsi);
  AddI64(r, 3027, "Ebx", c.rbx);
  AddI64(r, 3028, "Ecx", c.rcx);
  AddI64(r, 3029, "Eax", c.rax);
  AddI64(r, 3030, "Edx", c.rdx);
  AddI64(r, 3031, "SegSs", c.ss);
  AddI64(r, 3032, "SegCs", c.cs);
  AddI64(r, 3033, "EFlags", c.eflags);
  AddI64(r, 3034, "Ebp", c.rbp);
  AddI64(r, 3035, "Eip", c.rip);
  r.AddNamedLong(3036, "ContextFlags", static_cast<i32>(kContextFlags));
  // Debug registers are not read on this platform.
  static constexpr struct {
    u32 id;
    const char* name;
  } kDebug[] = {{3037, "Dr0"}, {3038, "Dr1"}, {3039, "Dr2"}, {3040, "Dr3"}, {3043, "Dr6"}, {3044, "Dr7"}};
  for (const auto& d : kDebug) AddI64(r, d.id, d.name, 0);
  static constexpr const char* kHigh[] = {"R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15"};
  const u64 high[] = {c.r8, c.r9, c.r10, c.r11, c.r12, c.r13, c.r14, c.r15};
  for (u32 i = 0; i < 8; ++i) AddI64(r, 3050 + i, kHigh[i], high[i]);
}

void AddCall(records::QornLibClient& thread, uintptr_t pc, uintptr_t frame) {
  records::QornLibClient call;
  call.StartRecord("CALL");
  AddI64(call, 120, "PC", pc);
  AddI64(call, 121, "Frame", frame);
  char module[kModulePathSize];
  u32 section = 0;
  uintptr_t offset = 0;
  if (GetLogicalAddress(pc, module, sizeof module, &section, &offset)) {
    call.AddNamedLong(122, "Section", static_cast<i32>(section));
    AddI64(call, 123, "Offset", offset);
    call.AddNamedCString(124, "Module", module);
  } else {
    call.AddNamedLong(122, "Section", 0);
    AddI64(call, 123, "Offset", 0);
    call.AddNamedCString(124, "Module", "UNKNOWN MODULE");
  }
  thread.EmbedRecord(&call);
}

// The thread's call chain: the frames its unwinder walked, else the frame-pointer chain, every read
// kept inside the thread's stack (a frame outside it ends the walk).
void AddCalls(records::QornLibClient& thread, const ThreadContext& c) {
  if (c.frameCount > 0) {
    for (u32 i = 0; i < c.frameCount && i < ThreadContext::kMaxFrames; ++i) AddCall(thread, c.frames[i].pc, c.frames[i].cfa);
    return;
  }
  uintptr_t pc = c.rip, frame = c.rbp;
  for (u32 n = 0; n < kMaxCallFrames; ++n) {
    AddCall(thread, pc, frame);
    uintptr_t words[2];
    if (c.stackLow == 0 || frame < c.stackLow || frame > c.stackHigh - sizeof words) return;
    if (!ReadOwnMemory(frame, words, sizeof words)) return;
    if (words[0] % sizeof(uintptr_t) != 0 || words[0] <= frame || words[0] > c.stackHigh - sizeof words) return;
    frame = words[0];
    pc = words[1];
  }
}

void AddOwnThread(records::QornLibClient& reply, u32 tid, const ThreadContext& c, bool held) {
  records::QornLibClient thread;
  thread.StartRecord("THRD");
  thread.AddNamedLong(100, "ThreadId", static_cast<i32>(tid));
  if (held) thread.AddNamedLong(102, "SuspendedCount", 0);
  plat::StartedThreadInfo started;
  if (plat::FindStartedThread(tid, &started) && started.startAddress != 0) {
    AddI64(thread, 200, "StartAddress", started.startAddress);
    char module[kModulePathSize];
    u32 section = 0;
    uintptr_t offset = 0;
    if (GetLogicalAddress(started.startAddress, module, sizeof module, &section, &offset)) {
      thread.AddNamedLong(201, "StartSection", static_cast<i32>(section));
      AddI64(thread, 202, "StartOffset", offset);
      thread.AddNamedCString(203, "StartModule", module);
    }
  }
  AddTimes(thread, 0, tid);
  AddRegisters(thread, c);
  if (c.stackLow != 0 && c.rsp >= c.stackLow) AddI64(thread, 3045, "StackLeft", c.rsp - c.stackLow);
  AddCalls(thread, c);
  reply.EmbedRecord(&thread);
}

void DumpOwnThreads(records::QornLibClient& reply, bool hold) {
  // The others copy their contexts into preallocated entries and go on; the records are built after,
  // so no thread is held while this one allocates.
  const i32 count = BeginThreadCapture(CaptureHold::kCopyOnly, kThreadAnswerMs, kThreadAnswerMs);
  ThreadContext self;
  CaptureThreadContext(&self);
  const u32 selfTid = plat::CurrentThreadId();
  (void)KnownStackBounds(selfTid, &self.stackLow, &self.stackHigh);
  AddOwnThread(reply, selfTid, self, false);
  for (i32 i = 0; i < count; ++i) {
    const CapturedThread& t = CapturedThreadAt(i);
    if (t.copied) AddOwnThread(reply, t.tid, t.context, hold);
  }
  if (count >= 0) EndThreadCapture();
}

i64 NowMs() { return static_cast<i64>(plat::MonotonicNs() / 1000000u); }

// One thread of another process, stopped for the moment of reading its registers through ptrace (the
// kernel checks that we may). False when it could not be read.
bool ReadForeignRegisters(u32 tid, ThreadContext* c) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  bool ok = false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
    const i64 deadline = NowMs() + kThreadAnswerMs;
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(static_cast<pid_t>(tid), &status, __WALL | WNOHANG)) == 0 && NowMs() < deadline) {
      plat::SleepMs(1);
    }
    user_regs_struct regs{};
    if (got == static_cast<pid_t>(tid) && ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
      c->rax = regs.rax; c->rbx = regs.rbx; c->rcx = regs.rcx; c->rdx = regs.rdx;
      c->rsi = regs.rsi; c->rdi = regs.rdi; c->rbp = regs.rbp; c->rsp = regs.rsp;
      c->rip = regs.rip; c->eflags = regs.eflags;
      c->r8 = regs.r8; c->r9 = regs.r9; c->r10 = regs.r10; c->r11 = regs.r11;
      c->r12 = regs.r12; c->r13 = regs.r13; c->r14 = regs.r14; c->r15 = regs.r15;
      c->cs = static_cast<u16>(regs.cs); c->ss = static_cast<u16>(regs.ss);
      c->fs = static_cast<u16>(regs.fs); c->gs = static_cast<u16>(regs.gs);
      ok = true;
    }
  }
  (void)::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return ok;
}

void DumpForeignThreads(records::QornLibClient& reply, u32 pid) {
  std::vector<u32> tids(kMaxTasks);
  const i32 count = ListTasks(pid, tids.data(), static_cast<i32>(tids.size()));
  for (i32 i = 0; i < count; ++i) {
    ThreadContext c;
    if (!ReadForeignRegisters(tids[i], &c)) continue;  // a thread whose context cannot be read is left out
    records::QornLibClient thread;
    thread.StartRecord("THRD");
    thread.AddNamedLong(100, "ThreadId", static_cast<i32>(tids[i]));
    // Start addresses, stack and call chain of another process are not ours to read.
    AddTimes(thread, pid, tids[i]);
    AddRegisters(thread, c);
    reply.EmbedRecord(&thread);
  }
}

}  // namespace

void AllowForeignThreadDumps(bool allow) { g_allowForeign.store(allow); }

void DumpThreads(records::QornLibClient& reply, i32 flags, records::QornLibClient& request) {
  if ((flags & kDumpForeignProcess) != 0) {
    // Another process only where the program allows it; its threads are never held (only stopped for the
    // moment ptrace reads them).
    if (!g_allowForeign.load()) return;
    i32 pid = 0;
    request.GetLong(615, &pid, 0);
    if (pid > 0 && static_cast<u32>(pid) != plat::CurrentProcessId()) {
      DumpForeignThreads(reply, static_cast<u32>(pid));
      return;
    }
  }
  (void)InstallThreadCapture();
  DumpOwnThreads(reply, (flags & kDumpHoldThreads) != 0);
}

}  // namespace lw::exchange
