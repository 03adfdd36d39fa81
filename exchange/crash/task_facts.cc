/*
 * Turns procfs entries into numbers: ListTasks walks the raw entries of a process's task folder,
 * and ReadTaskTimes reads one thread's stat text, has ParseTaskStat pick out the ticks and
 * converts them. Paths are closed with a zero byte before they go to open. A thread may end
 * between the listing and the read; ReadTaskTimes then returns false.
 */
#include "exchange/crash/task_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exchange/crash/proc_text.h"
#include "exchange/diagnostics/text_sink.h"

namespace lw::exchange {

namespace {

// The kernel's directory entry as getdents64 writes it.
struct Dirent64 {
  u64 ino;
  i64 off;
  u16 reclen;
  u8 type;
  char name[1];
};

void TaskFolder(LineBuilder* path, u32 pid) {
  path->Str("/proc/");
  if (pid == 0) {
    path->Str("self");
  } else {
    path->Unsigned(pid);
  }
  path->Str("/task");
}

// Refuses names such as "." and "..", which the folder also lists. Checking the limit after each
// digit keeps v from ever wrapping.
bool ParseDecimal(const char* text, u32* out) {
  u64 v = 0;
  if (*text == 0) return false;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<u64>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<u32>(v);
  return true;
}

i64 TicksPerSecond() {
  static const i64 ticks = [] {
    const i64 t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

}  // namespace

i64 ReadSmallFile(const char* path, char* buffer, size_t size) {
  if (size == 0) return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t have = 0;
  // One byte stays reserved for the NUL. A read error ends the loop and the bytes so far are
  // returned, so 0 can mean an empty file or a failed first read.
  while (have + 1 < size) {
    const ssize_t got = ::read(fd, buffer + have, size - 1 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(fd);
  buffer[have] = 0;
  return static_cast<i64>(have);
}

i32 ListTasks(u32 pid, u32* tids, i32 capacity) {
  LineBuilder path;
  TaskFolder(&path, pid);
  path.Char(0);
  const int fd = ::open(path.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(8) char buffer[4096];
  i32 count = 0;
  for (;;) {
    const i64 got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (i64 at = 0; at + static_cast<i64>(offsetof(Dirent64, name)) < got;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(buffer + at);
      // A zero reclen would keep the loop at the same entry for ever, and one reaching past got
      // would lead into bytes the kernel did not fill.
      if (entry->reclen == 0 || at + entry->reclen > got) break;
      // The name is NUL-terminated inside the record; a record without the NUL is passed over.
      const size_t nameRoom = entry->reclen - offsetof(Dirent64, name);
      u32 tid = 0;
      // Once tids is full, further entries are still walked but not stored.
      if (std::memchr(entry->name, 0, nameRoom) != nullptr && ParseDecimal(entry->name, &tid) && count < capacity) {
        tids[count++] = tid;
      }
      at += entry->reclen;
    }
  }
  ::close(fd);
  return count;
}

bool ReadTaskTimes(u32 pid, u32 tid, TaskTimes* out) {
  LineBuilder path;
  TaskFolder(&path, pid);
  path.Char('/').Unsigned(tid).Str("/stat").Char(0);
  char text[1024];
  const i64 n = ReadSmallFile(path.data(), text, sizeof text);
  TaskStat stat;
  if (n <= 0 || !ParseTaskStat(text, static_cast<size_t>(n), &stat)) return false;
  // Start ticks count from boot; the wall-clock time of boot is now minus the time since boot.
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const i64 ticks = TicksPerSecond();
  out->createUnixSeconds = static_cast<i64>(real.tv_sec) - static_cast<i64>(boot.tv_sec) +
                           static_cast<i64>(stat.startTicks / static_cast<u64>(ticks));
  // Multiplying before dividing keeps the fraction: at 100 ticks per second, 5 ticks give 50 ms,
  // while 5 / 100 would give 0.
  out->kernelMs = static_cast<i64>(stat.kernelTicks) * 1000 / ticks;
  out->userMs = static_cast<i64>(stat.userTicks) * 1000 / ticks;
  return true;
}

}  // namespace lw::exchange
