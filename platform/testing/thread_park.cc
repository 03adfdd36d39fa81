#include "platform/testing/thread_park.h"

#include <sys/syscall.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/testing/poll_until.h"

#include "platform/clock.h"

namespace plat::test_support {
namespace {

enum class Seen { kParked, kElsewhere, kGone };

constexpr long kSysFutexWaitv = 449;

// An ended thread, or a process that ended and waits to be reaped, parks no more.
bool Ended(ProcessId pid, ThreadId tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu32 "/task/%" PRIu32 "/stat", pid, tid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return true;
  char line[512];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  const char* close = std::strrchr(line, ')');
  return close == nullptr || close[1] == '\0' || close[2] == 'Z' || close[2] == 'X';
}

// /proc/<pid>/task/<tid>/syscall holds the number and arguments of the call a sleeping thread is in.
Seen Look(ProcessId pid, ThreadId tid, const void* word) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu32 "/task/%" PRIu32 "/syscall", pid, tid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return Seen::kGone;
  i64 number = -1;
  u64 first_arg = 0;
  const int got = std::fscanf(f, "%" SCNd64 " %" SCNx64, &number, &first_arg);
  std::fclose(f);
  if (got == 2 && number == SYS_futex && (word == nullptr || first_arg == reinterpret_cast<uintptr_t>(word))) {
    return Seen::kParked;
  }
  // A wait on several words (its first argument is the list, so only "any word" can match it).
  if (got == 2 && number == kSysFutexWaitv && word == nullptr) return Seen::kParked;
  return Ended(pid, tid) ? Seen::kGone : Seen::kElsewhere;
}

// How often the thread has gone to sleep of its own accord; grows by one as it enters each wait.
u64 Sleeps(ProcessId pid, ThreadId tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu32 "/task/%" PRIu32 "/status", pid, tid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  char line[256];
  u64 count = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "voluntary_ctxt_switches: %" SCNu64, &count) == 1) break;
  }
  std::fclose(f);
  return count;
}

}  // namespace

bool WaitUntilParkedAgainInFutex(ProcessId pid, ThreadId tid, const void* word, u64* sleeps, u32 timeout_ms) {
  Seen seen = Seen::kElsewhere;
  PollUntil(
      [&] {
        // The count is read before the look: a thread still in the wait it was last seen in has not
        // run since, so its count cannot have grown.
        const u64 before = Sleeps(pid, tid);
        seen = Look(pid, tid, word);
        if (seen == Seen::kParked && before <= *sleeps) seen = Seen::kElsewhere;
        return seen != Seen::kElsewhere;
      },
      std::chrono::milliseconds(timeout_ms), std::chrono::microseconds(200));
  // Read after the look, the count takes in the wait just seen.
  if (seen == Seen::kParked) *sleeps = Sleeps(pid, tid);
  return seen == Seen::kParked;
}

bool WaitUntilParkedInFutex(ProcessId pid, ThreadId tid, const void* word, u32 timeout_ms) {
  Seen seen = Seen::kElsewhere;
  PollUntil([&] { return (seen = Look(pid, tid, word)) != Seen::kElsewhere; },
            std::chrono::milliseconds(timeout_ms), std::chrono::microseconds(200));
  return seen == Seen::kParked;
}

}  // namespace plat::test_support
