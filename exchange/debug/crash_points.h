// Crash and sleep points: named places in library code where a tester makes the process crash (at the
// Nth pass) or pause. Points come from the local control file, or from debug requests once the owner
// allows that. With no point set, a check costs one relaxed load.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lw::exchange {

struct CrashPoint {
  static constexpr size_t kNameMax = 31;  // longer routine and detail names are cut
  enum Kind : i32 { kCrash = 1, kSleep = 2 };

  std::string routine;
  std::string detail;  // empty matches any detail
  i32 kind = kCrash;
  i32 limit = 0;       // crash: the hit that crashes; sleep: the upper end of the range
  i32 sleep_base = 0;  // sleep: the lower end of the range
  std::atomic<i32> hits{0};

  CrashPoint() = default;
  CrashPoint(const CrashPoint& o)
      : routine(o.routine), detail(o.detail), kind(o.kind), limit(o.limit), sleep_base(o.sleep_base),
        hits(o.hits.load(std::memory_order_relaxed)) {}
  CrashPoint& operator=(const CrashPoint& o) {
    routine = o.routine;
    detail = o.detail;
    kind = o.kind;
    limit = o.limit;
    sleep_base = o.sleep_base;
    hits.store(o.hits.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

// What a check asks its caller to do once the list's lock is given back.
struct CrashPointAction {
  bool crash = false;
  std::string routine;  // of the crashing point
  std::string detail;
  std::vector<u32> sleeps_ms;  // one pause per matching sleep point
};

class CrashPointList {
 public:
  bool Empty() const { return count_.load(std::memory_order_relaxed) == 0; }
  size_t Count() const { return count_.load(std::memory_order_relaxed); }

  void Append(const CrashPoint& point);
  // A point set or changed from outside (always a crash point): an existing point with the same routine
  // and detail takes the new limit, or is removed when the limit is not above 0; a new point is added
  // only with a limit above 0 (clearing a point that does not exist adds nothing).
  void ApplyRemote(const CrashPoint& point);
  // Counts a hit on every matching point (routine without regard to case; detail empty or equal without
  // regard to case) and says what the hits call for. `draw_random` gives the sleep lengths.
  CrashPointAction Check(const char* routine, const char* detail, u32 (*draw_random)());
  // A copy of the points, to list them.
  std::vector<CrashPoint> Snapshot() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<CrashPoint>> points_;
  std::atomic<size_t> count_{0};
};

// Ends the process through its crash handling: a write to a page reserved without access, so that a
// real SIGSEGV reaches whatever handler the process installed. ReserveCrashPage makes the page early
// (the crash path then maps nothing); the crash works without it too.
void ReserveCrashPage();
[[noreturn]] void ForceAccessViolation();

}  // namespace lw::exchange
