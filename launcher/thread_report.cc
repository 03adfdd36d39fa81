/*
 * Lists where the process's threads stand in two passes: first the kernel's view of them, read
 * from /proc/self/task, then their walked frames with code names. WhereThreadsStand begins the
 * thread capture, takes the caller's own context separately, and ends the capture only after the
 * last captured thread has been read. The /proc pass runs before the walk lock is taken, so its
 * text has already gone to the caller's function should the naming of frames get stuck.
 */
#include "launcher/thread_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "exchange/crash/thread_capture.h"
#include "exchange/diagnostics/logical_address.h"
#include "exchange/stack/code_address_name.h"
#include "exchange/stack/stack_walk_lock.h"
#include "platform/thread_id.h"

namespace lw::launcher {

using exchange::BeginThreadCapture;
using exchange::CapturedThread;
using exchange::CapturedThreadAt;
using exchange::CaptureHold;
using exchange::CaptureThreadContext;
using exchange::CodeAddressName;
using exchange::EndThreadCapture;
using exchange::GetLogicalAddress;
using exchange::InstallThreadCapture;
using exchange::kModulePathSize;
using exchange::LookupCodeAddress;
using exchange::StackWalkLock;
using exchange::ThreadContext;

namespace {

// A small file of /proc/self/task/<tid>, without its trailing line end; empty when it cannot be read.
std::string TaskFile(u32 tid, const char* name) {
  // The fixed part and a ten-digit id take 27 characters, which leaves 36 for the file name and
  // one for the end mark.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%" PRIu32 "/%s", tid, name);
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  // The size is tested before each read, so the text can pass 16384 by at most one buffer less a
  // byte. A read error ends the loop like the end of the file, and what was read so far is
  // returned.
  for (ssize_t n; text.size() < 16384 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// The state letter of /proc/.../stat (after the command, which may hold blanks and parentheses).
std::string StateOf(const std::string& stat) {
  // The last ')' is searched because the command may hold one itself: in "12 (a) b) S 1" it is at
  // 8, and the state letter stands two further on, at 10. An empty text, as from a thread that has
  // ended, gives "?".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "?";
  const char letter = stat[close + 2];
  switch (letter) {
    case 'R': return "R (running)";
    case 'S': return "S (sleeping, a signal wakes it)";
    case 'D': return "D (waiting inside the kernel, no signal reaches it)";
    case 'T': return "T (stopped)";
    case 't': return "t (stopped by a tracer)";
    case 'Z': return "Z (ended)";
    default: return std::string(1, letter);
  }
}

// Each file may be missing or unreadable on its own; its part is then left out and the rest is
// still written.
void AppendKernelView(std::string* out, u32 tid) {
  *out += "  state " + StateOf(TaskFile(tid, "stat"));
  const std::string wchan = TaskFile(tid, "wchan");
  if (!wchan.empty() && wchan != "0") *out += ", waiting in " + wchan;
  *out += "\n";
  const std::string syscall = TaskFile(tid, "syscall");
  if (!syscall.empty()) *out += "  system call (number and arguments, or running): " + syscall + "\n";
  const std::string stack = TaskFile(tid, "stack");
  if (!stack.empty()) {
    *out += "  kernel stack:\n";
    size_t at = 0;
    while (at < stack.size()) {
      size_t end = stack.find('\n', at);
      if (end == std::string::npos) end = stack.size();
      *out += "    " + stack.substr(at, end - at) + "\n";
      // TaskFile removed the last line end, so for the last line `end` is the size of the text and
      // this step takes `at` past it, which ends the loop.
      at = end + 1;
    }
  }
}

void AppendFrames(std::string* out, const ThreadContext& c) {
  if (c.frameCount == 0) {
    char line[64];
    std::snprintf(line, sizeof line, "  #0 0x%016" PRIxPTR " (no frames walked)\n", static_cast<uintptr_t>(c.rip));
    *out += line;
    return;
  }
  for (u32 i = 0; i < c.frameCount && i < ThreadContext::kMaxFrames; ++i) {
    // Frame 0 holds the instruction the thread stands at and is looked up as it is. If a call is
    // the last instruction of a function, its return address already belongs to whatever follows,
    // so later frames are looked up one byte lower.
    const uintptr_t pc = c.frames[i].pc;
    // A return address names the call before it.
    const uintptr_t lookup = i == 0 ? pc : pc - 1;
    char line[160];
    std::snprintf(line, sizeof line, "  #%-2" PRIu32 " 0x%016" PRIxPTR " ", i, pc);
    *out += line;
    CodeAddressName name;
    if (LookupCodeAddress(lookup, &name) && name.found) {
      // The offset is taken from the printed address, not from the one looked up: a pc of 0x1050
      // in a symbol starting at 0x1000 shows +0x50, although 0x104f was looked up.
      std::snprintf(line, sizeof line, "+0x%" PRIxPTR, pc - name.symbolStart);
      *out += std::string(name.name) + line;
    } else {
      *out += "?";
    }
    char module[kModulePathSize];
    u32 section = 0;
    uintptr_t offset = 0;
    if (GetLogicalAddress(pc, module, sizeof module, &section, &offset)) *out += std::string(" in ") + module;
    *out += "\n";
  }
}

std::string ThreadHead(u32 tid) {
  char head[64];
  std::snprintf(head, sizeof head, "thread %" PRIu32 " (", tid);
  return head + TaskFile(tid, "comm") + ")";
}

}  // namespace

// Calls `emit` on the calling thread, once per thread in each pass. In the second pass it runs
// while the walk lock is held, so it must not wait for anything that needs that lock.
void WhereThreadsStand(const std::function<void(const std::string&)>& emit, u32 answerMs) {
  (void)InstallThreadCapture();
  // A negative count means that no capture was begun: both loops over the others then run zero
  // times, and there is nothing to end.
  const i32 count = BeginThreadCapture(CaptureHold::kCopyOnly, answerMs, answerMs);
  ThreadContext self;
  (void)CaptureThreadContext(&self);
  const u32 selfTid = plat::CurrentThreadId();
  std::string text;
  AppendKernelView(&text, selfTid);
  emit(ThreadHead(selfTid) + ", the one writing this:\n" + text);
  for (i32 i = 0; i < count; ++i) {
    const CapturedThread& t = CapturedThreadAt(i);
    text.clear();
    AppendKernelView(&text, t.tid);
    emit(ThreadHead(t.tid) + ":\n" + text);
  }
  if (count < 0) emit("(the other threads could not be asked: another listing is in progress)\n");
  {
    // Names are looked up under the process's walk lock, as every walk does (bounded: a walk that never
    // ends does not stop this one).
    const StackWalkLock walkLock{StackWalkLock::CrashPath{}};
    text.clear();
    AppendFrames(&text, self);
    emit("frames of " + ThreadHead(selfTid) + ":\n" + text);
    for (i32 i = 0; i < count; ++i) {
      const CapturedThread& t = CapturedThreadAt(i);
      text.clear();
      // Only a copied context may be walked; for a thread without one the text points back to the
      // first pass.
      if (t.copied) {
        AppendFrames(&text, t.context);
      } else {
        text = "  (it did not answer, so its frames cannot be walked: the kernel's view above is where it stands)\n";
      }
      emit("frames of " + ThreadHead(t.tid) + ":\n" + text);
    }
  }
  // Stays behind both loops, since they read the captured threads, and outside the block above, so
  // the walk lock is already released.
  if (count >= 0) EndThreadCapture();
}

}  // namespace lw::launcher
