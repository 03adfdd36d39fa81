/*
 * Writes a crash report as plain text to one descriptor, fd_, which Open or OpenNewReport sets and
 * Close gives up. Lines built in a LineBuilder go through Emit, which calls Settle after the write
 * to hold the file to limit_; code that writes through Sink directly calls Settle itself.
 * WriteReport goes from the exception and registers to the call stack, threads, memory and raw
 * stack words, with a guard around the middle sections. WriteMemoryOverview leaves its sums in
 * commitTotal_ and reserveTotal_ for WriteReport to print. WriteQeDebug and WriteMall add further
 * sections to the same file.
 */
#include "exchange/crash/crash_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "exchange/crash/civil_time.h"
#include "exchange/crash/internal/section_guard.h"
#include "exchange/crash/mall_dump.h"
#include "exchange/crash/proc_text.h"
#include "exchange/crash/task_facts.h"
#include "exchange/crash/thread_capture.h"
#include "exchange/diagnostics/crash_text.h"
#include "exchange/diagnostics/diagnostic_files.h"
#include "exchange/diagnostics/logical_address.h"
#include "exchange/diagnostics/memory_probe.h"
#include "exchange/mall/mall.h"
#include "exchange/stack/code_address_name.h"
#include "exchange/stack/stack_walk_lock.h"
#include "platform/thread_start.h"

namespace lw::exchange {

namespace {

constexpr char kTruncatedNote[] = "\n** Report truncated\n";
// How long a thread may stay silent before the report goes on without it.
constexpr u32 kThreadAnswerMs = 100;
// How long the report waits for a thread listing of a debug request that is in progress.
constexpr u32 kListingBusyMs = 200;
constexpr u32 kMaxCodeBytes = 32;
// The user address space of x86-64 (47 bits), the "virtual" total of the memory status.
constexpr u64 kUserAddressSpace = 1ull << 47;

std::atomic<QeDebugSectionWriter> g_debugWriter{nullptr};
std::atomic<QueryExchangeDebug*> g_debugObject{nullptr};

void AppendCivil(LineBuilder& line, const CivilTime& t) {
  // day-month-year hour:minute:second
  line.Dec(t.day).Char('-').Dec(t.month).Char('-').Dec(t.year).Char(' ');
  line.Dec(t.hour).Char(':').Dec(t.minute).Char(':').Dec(t.second);
}

void AppendLogical(LineBuilder& line, uintptr_t address, bool bracketed) {
  char module[kModulePathSize];
  u32 section = 0;
  uintptr_t offset = 0;
  if (!GetLogicalAddress(address, module, sizeof module, &section, &offset)) return;
  line.Char(' ');
  if (bracketed) line.Char('[');
  line.Hex(section, 4, true).Char(':').Hex(offset, 8, true);
  if (bracketed) line.Char(']');
  line.Char(' ').Str(module);
}

}  // namespace

CrashHelper::~CrashHelper() { Close(); }

i32 CrashHelper::Open(const char* path) {
  Close();
  if (path == nullptr) return 0;
  // Without O_NONBLOCK the open could wait indefinitely on a FIFO that has no reader. O_NOFOLLOW
  // covers a symbolic link as the last path component; a second hard link is caught below by
  // st_nlink.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  struct stat st {};
  // Emptied only after the check: a planted link or a file of someone else's is left as it is.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return 0;
  }
  fd_ = fd;
  truncated_ = false;
  return 1;
}

// Tries the plain name first, then the suffixes _1 to _99, and returns 0 when all hundred names
// exist. For pid 4242 with two reports already there, it makes Crash_4242_2.txt.
i32 CrashHelper::OpenNewReport() {
  Close();
  for (u32 n = 0; n <= 99; ++n) {
    LineBuilder name;
    name.Str("Crash_").Unsigned(static_cast<u32>(::getpid()));
    if (n > 0) name.Char('_').Unsigned(n);
    name.Str(".txt").Char(0);
    char path[4096];
    if (!DiagnosticPath(name.data(), path, sizeof path)) return 0;
    // O_EXCL tests for the name and creates it in one step, so an earlier report is not
    // overwritten. Only EEXIST leads on to the next number; another error ends the search.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      truncated_ = false;
      return 1;
    }
    if (errno != EEXIST) return 0;
  }
  return 0;
}

void CrashHelper::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Takes the file offset as the length of the report, which holds because the report is written
// front to back. After the first cut truncated_ stays set until a file is opened again, so the
// note appears once.
void CrashHelper::Settle() {
  if (truncated_ || fd_ < 0) return;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0 || static_cast<u64>(at) <= limit_) return;
  // Whatever the last writer put past the limit goes; the note marks the cut.
  (void)::ftruncate(fd_, static_cast<off_t>(limit_));
  (void)::lseek(fd_, static_cast<off_t>(limit_), SEEK_SET);
  // ftruncate does not move the offset, so without the seek the note would land past the new end
  // and leave a gap of zero bytes. The note itself lies beyond limit_.
  TextSink::ToFd(fd_).Write(kTruncatedNote);
  truncated_ = true;
}

void CrashHelper::Emit(LineBuilder& line) {
  line.FlushTo(Sink());
  Settle();
}

void CrashHelper::Emit(const char* text) {
  Sink().Write(text);
  Settle();
}

void CrashHelper::WriteBanner() {
  if (!IsOpen()) return;
  const CivilTime t = CivilFromUnixSeconds(UnixSecondsNow());
  LineBuilder line;
  line.Str("\n\n************** Crash at ").Dec(t.year).Char('-').Dec(t.month).Char('-').Dec(t.day).Char(' ');
  line.Dec(t.hour).Char(':').Dec(t.minute).Char(':').Dec(t.second).Str(" **************\n");
  Emit(line);
}

void CrashHelper::WriteExceptionLine(const CrashException& e) {
  LineBuilder line;
  line.Str(" EC= ").Hex(e.code, 8, false).Str(" PC=").Ptr(e.address).Str(" Param=").Unsigned(e.paramCount).Char(' ');
  for (u32 i = 0; i < e.paramCount && i < CrashException::kMaxParams; ++i) {
    line.Str(" P").Unsigned(i).Char('=').Hex(e.params[i], 8, false).Char(' ');
  }
  line.Str("\n\n");
  Emit(line);
}

// Each step reads four bytes but prints one, so the list can end before the last readable byte:
// with memory readable up to pc + 9, the windows at 0 to 6 succeed and seven bytes are printed.
void CrashHelper::WriteCodeBytes(uintptr_t pc) {
  LineBuilder line;
  line.Str("EIP Stream: ");
  u8 window[4];
  for (u32 n = 0; n < kMaxCodeBytes && ReadOwnMemory(pc + n, window, sizeof window); ++n) {
    line.Hex(window[0], 2, false).Char(',');
  }
  line.Char('\n');
  Emit(line);
}

// Values from -1 to 9 stay decimal alone. 10 also gets its hexadecimal form, -2 gets the 32-bit
// word 0xFFFFFFFE, and 4294967296, which does not fit 32 bits, keeps its 64-bit value.
void AppendFrameParam(LineBuilder& line, i64 value) {
  line.Dec(value);
  if (value >= -1 && value <= 9) return;
  // A value that fits 32 bits shows as the 32-bit word it was on the design's machine.
  const u64 bits = value >= INT32_MIN && value <= INT32_MAX ? static_cast<u32>(value) : static_cast<u64>(value);
  line.Str(" (").Hex(bits, 8, false).Char(')');
}

void CrashHelper::WriteNamedCallStack(const ThreadContext& c) {
  Emit("\nCall Stack\n");
  // Serialised with the walks of other threads, but waiting only a bounded time: the crash may have hit
  // a walk (of this thread or of one that will never let go). The frames were unwound by the handler
  // already, so the names are looked up here frame by frame: the record-building walk would allocate.
  const StackWalkLock walkLock{StackWalkLock::CrashPath{}};
  for (u32 i = 0; i < c.frameCount && i < ThreadContext::kMaxFrames; ++i) {
    const uintptr_t pc = c.frames[i].pc;
    const uintptr_t frame = c.frames[i].cfa;
    LineBuilder line;
    line.Str("Frame\n");
    line.Str("    PC=").Ptr(pc).Char('\n');
    line.Str("    FrameAddr=").Ptr(frame).Char('\n');
    // A return address names the call before it: the look-up takes the byte before.
    const uintptr_t lookup = i == 0 ? pc : pc - 1;
    CodeAddressName name;
    if (LookupCodeAddress(lookup, &name) && name.found) {
      line.Str("    FuncName=").Str(name.name).Char('\n');
      line.Str("    FuncOffset=").Unsigned(pc - name.symbolStart).Char('\n');
      line.Str("    FuncSize=").Unsigned(name.symbolSize).Char('\n');
      // The test uses the looked-up byte, while FuncOffset uses pc. For a function at 0x1000 of
      // 0x20 bytes that ends in a call, the return address 0x1020 looks up 0x101F, still inside,
      // and the offset shows 32. With size 0 there is no end to test against, and the full name is
      // printed.
      if (name.symbolSize > 0 && lookup >= name.symbolStart + name.symbolSize) {
        line.Str("    PC Beyond Function End\n");
      } else {
        line.Str("    FuncNameFull=").Str(name.rawName[0] != 0 ? name.rawName : name.name).Char('\n');
      }
    }
    // The four words at the frame address: where the caller's stack arguments lie.
    u64 params[4];
    if (frame != 0 && ReadOwnMemory(frame, params, sizeof params)) {
      for (u32 k = 0; k < 4; ++k) {
        line.Str("    Param").Unsigned(k + 1).Char('=');
        AppendFrameParam(line, static_cast<i64>(params[k]));
        line.Char('\n');
      }
    }
    // One write per frame keeps the finished frames in the file if a later look-up faults.
    Emit(line);
  }
}

namespace {

void WriteThreadBlock(CrashHelper& helper, u32 tid, const ThreadContext* context) {
  LineBuilder line;
  line.Str("Thread=").Hex(tid, 8, false).Char('\n');
  plat::StartedThreadInfo started;
  const uintptr_t start = plat::FindStartedThread(tid, &started) ? started.startAddress : 0;
  line.Str("StartAddress=").Ptr(start).Char(' ');
  if (start != 0) AppendLogical(line, start, true);
  TaskTimes times;
  if (ReadTaskTimes(0, tid, &times)) {
    line.Str("\nCreated ");
    AppendCivil(line, CivilFromUnixSeconds(times.createUnixSeconds));
    line.Str("  Exit ");
    AppendCivil(line, kFileTimeZero);
    line.Char(' ');
    line.Str(" Kernel CPU ").Dec(times.kernelMs).Str("mS");
    line.Str(" User CPU ").Dec(times.userMs).Str("mS");
  }
  line.Char('\n');
  helper.Emit(line);
  WriteContextRegisters(helper.Sink(), context);
  helper.Settle();
}

}  // namespace

void CrashHelper::WriteThreads(u32 faultingTid, const ThreadContext* faultingContext) {
  // The faulting thread comes first, from the context passed in, so it is reported even when the
  // capture below fails.
  if (faultingContext != nullptr) WriteThreadBlock(*this, faultingTid, faultingContext);
  const i32 count = BeginThreadCapture(CaptureHold::kPark, kThreadAnswerMs, kListingBusyMs);
  if (count < 0) {
    Emit("** Other threads not listed\n");
    return;
  }
  // A full report ends the loop early, but control still reaches EndThreadCapture, which pairs
  // with a begin that succeeded. A thread whose context was not copied is skipped.
  for (i32 i = 0; i < count && !truncated_; ++i) {
    const CapturedThread& t = CapturedThreadAt(i);
    if (t.copied) WriteThreadBlock(*this, t.tid, &t.context);
  }
  EndThreadCapture();
}

void CrashHelper::WriteMemoryOverview() {
  Emit("## Memory Overview\n");
  // Cleared before the open, so a failure there leaves zeros for WriteReport rather than the sums
  // of an earlier report.
  commitTotal_ = reserveTotal_ = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  LineSplitter splitter;
  char chunk[4096];
  auto one = [&](const char* text, size_t length) {
    MapsLine m;
    if (!ParseMapsLine(text, length, &m)) return;
    const char state = StateLetter(m.perms);
    (state == 'C' ? commitTotal_ : reserveTotal_) += m.end - m.start;
    LineBuilder line;
    char module[kModulePathSize];
    u32 section = 0;
    uintptr_t offset = 0;
    const bool image = GetLogicalAddress(m.start, module, sizeof module, &section, &offset) != 0;
    // A range found in a module is I; otherwise a file inode or the shared flag, the fourth
    // permission letter, makes it M, and the rest is P. An anonymous range with inode 0 and rw-p
    // gets P.
    const char type = image ? 'I' : (m.inode != 0 || m.perms[3] == 's') ? 'M' : 'P';
    line.Ptr(m.start).Char(' ').Char(state).Char(type).Char(',').Str(ProtectionText(m.perms));
    if (image) line.Char(' ').Hex(section, 4, true).Char(':').Hex(offset, 8, true).Char(' ').Str(module);
    line.Char('\n');
    Emit(line);
  };
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t at = 0;
    while (at < static_cast<size_t>(got)) {
      const char* text = nullptr;
      size_t length = 0;
      bool complete = false;
      at += splitter.Feed(chunk + at, static_cast<size_t>(got) - at, &text, &length, &complete);
      if (complete) one(text, length);
    }
  }
  const char* text = nullptr;
  size_t length = 0;
  if (splitter.Finish(&text, &length)) one(text, length);
  ::close(fd);
}

void CrashHelper::WriteStackDump(uintptr_t address, u64 byteCount) {
  if (byteCount > 0 && IsReadableRange(address, byteCount)) {
    for (u64 n = 0; n < byteCount / 4; ++n) {
      LineBuilder line;
      for (u64 k = 0; k < 4; ++k) {
        const uintptr_t at = address + (n * 4 + k) * 4;
        u32 word = 0;
        line.Char(' ').Hex(at, 1, false).Char('=');
        if (ReadOwnMemory(at, &word, sizeof word)) {
          line.Hex(word, 8, false);
        } else {
          line.Str("????????");
        }
      }
      line.Char('\n');
      Emit(line);
      if (truncated_) return;
    }
  }
  Emit("\n");
}

void CrashHelper::WriteReport(const CrashException& exception, const ThreadContext* context, u32 tid) {
  if (!IsOpen()) return;
  WriteExceptionLine(exception);
  LineBuilder line;
  line.Str("Thread=").Hex(tid, 8, false).Str("  Pid=").Unsigned(static_cast<u32>(::getpid())).Char('\n');
  Emit(line);
  if (context == nullptr) return;
  WriteRegisterLines(Sink(), context);
  Settle();
  WriteCodeBytes(context->rip);
  // The sections below read memory the fault may have damaged: a fault inside one ends that section only.
  internal::RunGuardedSection(*this, [&] { WriteNamedCallStack(*context); });
  internal::RunGuardedSection(*this, [&] { WriteThreads(tid, context); });
  internal::RunGuardedSection(*this, [&] { WriteMemoryOverview(); });
  // Must come after WriteMemoryOverview, which fills both sums.
  line.Str("\nTotal Commit=").Unsigned(commitTotal_).Str("\nTotal Reserve=").Unsigned(reserveTotal_).Char('\n');
  Emit(line);
  struct sysinfo si {};
  u64 totalPhys = 0, freePhys = 0, totalSwap = 0, freeSwap = 0;
  if (::sysinfo(&si) == 0) {
    // sysinfo counts in units of mem_unit bytes, so each field is widened and scaled. If the call
    // fails the totals stay 0, and so does the load below.
    totalPhys = static_cast<u64>(si.totalram) * si.mem_unit;
    freePhys = static_cast<u64>(si.freeram) * si.mem_unit;
    totalSwap = static_cast<u64>(si.totalswap) * si.mem_unit;
    freeSwap = static_cast<u64>(si.freeswap) * si.mem_unit;
  }
  char meminfo[4096];
  const i64 n = ReadSmallFile("/proc/meminfo", meminfo, sizeof meminfo);
  // Free memory is the fallback when /proc/meminfo gives no available figure.
  u64 available = freePhys;
  if (n > 0) (void)ParseMemAvailable(meminfo, static_cast<size_t>(n), &available);
  // The percentage in use, rounded down: 16 GiB in total with 6 GiB available gives 62. The two
  // tests prevent a division by zero and a wrapped unsigned subtraction.
  const u64 load = totalPhys > 0 && available <= totalPhys ? (totalPhys - available) * 100 / totalPhys : 0;
  const u64 mapped = commitTotal_ + reserveTotal_;
  line.Str("MemoryLoad=").Unsigned(load).Str("\nTotalPhysical=").Unsigned(totalPhys);
  line.Str("\nAvailPhysical=").Unsigned(available).Str("\nTotalPageFile=").Unsigned(totalPhys + totalSwap);
  line.Str("\nAvailPageFile=").Unsigned(available + freeSwap).Str("\nTotalVirtual=").Unsigned(kUserAddressSpace);
  line.Str("\nAvailVirtual=").Unsigned(mapped < kUserAddressSpace ? kUserAddressSpace - mapped : 0).Char('\n');
  Emit(line);
  WriteStackDump(context->rbp, 320);
  u64 count = 3200;
  // When rbp lies less than 3200 above rsp, the distance becomes the count. If rbp is below rsp
  // the unsigned difference wraps to a huge number, and the count stays 3200, as it does when the
  // two are equal.
  const u64 between = context->rbp - context->rsp;
  if (between != 0 && between < count) count = between;
  WriteStackDump(context->rsp, count);
}

void CrashHelper::WriteQeDebug(QueryExchangeDebug* debug) {
  if (!IsOpen() || debug == nullptr) return;
  const QeDebugSectionWriter writer = g_debugWriter.load(std::memory_order_acquire);
  if (writer == nullptr) return;
  internal::RunGuardedSection(*this, [&] { writer(*this, debug); });
}

void CrashHelper::WriteMall(Mall* mall, i32 withMemberRing) {
  if (!IsOpen() || mall == nullptr) return;
  // Each part through a stream of its own on a copy of the descriptor, closed (and so written out)
  // before the limit is checked.
  auto part = [&](auto write) {
    if (truncated_) return;
    // The copy shares its file offset with fd_, so once fclose has flushed the stream, Settle sees
    // how far the part went. fclose closes the copy and leaves fd_ open.
    const int fd = ::dup(fd_);
    if (fd < 0) return;
    FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
      ::close(fd);
      return;
    }
    write(stream);
    std::fclose(stream);
    Settle();
  };
  internal::RunGuardedSection(*this, [&] {
    part([&](FILE* f) { WriteMallHeader(f, *mall); });
    part([&](FILE* f) { WriteMallRings(f, *mall); });
    if (withMemberRing != 0) part([&](FILE* f) { WriteMemberRing(f, *mall); });
  });
}

void SetQeDebugSectionWriter(QeDebugSectionWriter writer, QueryExchangeDebug* debug) {
  // The object is stored before the writer, both with release: a thread that loads the new writer
  // with acquire and then calls CrashDebugObject gets this object or a later one.
  g_debugObject.store(debug, std::memory_order_release);
  g_debugWriter.store(writer, std::memory_order_release);
}

QueryExchangeDebug* CrashDebugObject() { return g_debugObject.load(std::memory_order_acquire); }

}  // namespace lw::exchange
