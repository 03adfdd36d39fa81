/*
 * Runs a detached thread that reports where the threads stand unless the start is declared done in
 * time. ArmStartWatch takes the delay from the environment and starts the thread; DisarmStartWatch
 * sets a flag under the mutex and wakes it. The pointer to their shared state is read without a
 * lock, so arming must be finished before another thread disarms.
 */
#include "launcher/start_watch.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "launcher/thread_report.h"
#include "platform/clock.h"
#include "platform/thread_start.h"

namespace lw::launcher {

namespace {

// Shared with the watch's thread, which may outlive everything else: never freed.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  // A flag is needed because a notification sent before the thread waits would be lost.
  bool disarmed = false;
};
Watch* g_watch = nullptr;  // set once, before the thread starts

void WriteAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text; the loop goes on from there, and an error drops the
    // rest.
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void ArmStartWatch() {
  const char* value = std::getenv(kStartReportVariable);
  if (value == nullptr || *value == '\0' || g_watch != nullptr) return;
  int seconds = 0;
  const char* end = value + std::strlen(value);
  const auto [at, ec] = std::from_chars(value, end, seconds);
  // from_chars stops at the first character it cannot use, so "10s" is refused by at != end.
  if (ec != std::errc() || at != end || seconds < 1 || seconds > kMaxStartReportSeconds) {
    std::fprintf(stderr, "lumowin: %s=%s is not a number of seconds from 1 to %d; no report of a start that hangs\n",
                 kStartReportVariable, value, kMaxStartReportSeconds);
    return;
  }
  g_watch = new Watch;
  plat::ThreadOptions options;
  std::snprintf(options.name, sizeof options.name, "start watch");
  plat::Status st = plat::Thread::StartDetached(
      [watch = g_watch, seconds] {
        {
          std::unique_lock<std::mutex> lock(watch->mutex);
          if (plat::WaitFor(watch->changed, lock, static_cast<u32>(seconds) * 1000u, [watch] { return watch->disarmed; }))
            return;
        }
        // The mutex is released by now, so DisarmStartWatch need not wait for the report.
        WriteAll("lumowin: the start has not handed the process to the engine " + std::to_string(seconds) +
                 " s after it began (" + kStartReportVariable + "); where each thread stands:\n");
        WhereThreadsStand(WriteAll);
        WriteAll("lumowin: end of the report of the start\n");
      },
      options);
  if (!st.ok()) std::fprintf(stderr, "lumowin: no report of a start that hangs: %s\n", st.ToString().c_str());
}

void DisarmStartWatch() {
  Watch* watch = g_watch;
  if (watch == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->disarmed = true;
  }
  watch->changed.notify_all();
}

}  // namespace lw::launcher
