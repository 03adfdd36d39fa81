/*
 * Keeps crash and sleep points under one mutex, counts the passes over them, and can end the
 * process with a real page fault. Check only reports what its matches call for, so its caller can
 * pause or crash with the lock already released. Append and ApplyRemote store the list's size
 * after a change, and Empty and Count read it without the lock.
 */
#include "exchange/debug/crash_points.h"

#include <signal.h>
#include <strings.h>
#include <sys/mman.h>

#include <atomic>

namespace lw::exchange {

namespace {

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool Matches(const CrashPoint& p, const char* routine, const char* detail) {
  if (strcasecmp(p.routine.c_str(), routine) != 0) return false;
  return p.detail.empty() || strcasecmp(p.detail.c_str(), detail) == 0;
}

std::atomic<void*> g_crash_page{nullptr};

}  // namespace

void CrashPointList::Append(const CrashPoint& point) {
  std::lock_guard<std::mutex> hold(lock_);
  points_.push_back(std::make_unique<CrashPoint>(point));
  count_.store(points_.size(), std::memory_order_relaxed);
}

void CrashPointList::ApplyRemote(const CrashPoint& point) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = points_.begin(); it != points_.end(); ++it) {
    if (!SameName((*it)->routine, point.routine) || !SameName((*it)->detail, point.detail)) continue;
    // The hits so far are kept: a crash point with 5 hits that is given limit 3 crashes at its
    // next match.
    if (point.limit > 0) {
      (*it)->limit = point.limit;
    } else {
      points_.erase(it);
    }
    count_.store(points_.size(), std::memory_order_relaxed);
    return;
  }
  if (point.limit > 0) points_.push_back(std::make_unique<CrashPoint>(point));
  count_.store(points_.size(), std::memory_order_relaxed);
}

CrashPointAction CrashPointList::Check(const char* routine, const char* detail, u32 (*draw_random)()) {
  CrashPointAction action;
  if (routine == nullptr) return action;
  if (detail == nullptr) detail = "";
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& p : points_) {
    if (!Matches(*p, routine, detail)) continue;
    const i32 hits = p->hits.fetch_add(1, std::memory_order_relaxed) + 1;
    if (p->kind == CrashPoint::kCrash) {
      // At or above, not equal, so a limit lowered below the hits still crashes. The first such
      // point in list order names the place; later matches are still counted.
      if (hits >= p->limit && !action.crash) {
        action.crash = true;
        // The point's own spelling, and the caller's detail where the point takes any.
        action.routine = p->routine;
        action.detail = p->detail.empty() ? detail : p->detail;
      }
    } else if (p->kind == CrashPoint::kSleep) {
      // A draw mod (Limit - SleepBase), plus one; equal ends give no pause.
      const i64 range = static_cast<i64>(p->limit) - p->sleep_base;
      if (range != 0) {
        // The mask clears the sign bit, so r is never negative and ms is at least 1.
        const i64 r = static_cast<i64>(draw_random() & INT32_MAX);
        const i64 ms = r % range + 1;
        if (ms > 0) action.sleeps_ms.push_back(static_cast<u32>(ms));
      }
    }
  }
  return action;
}

std::vector<CrashPoint> CrashPointList::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<CrashPoint> out;
  out.reserve(points_.size());
  for (const auto& p : points_) out.push_back(*p);
  return out;
}

void ReserveCrashPage() {
  if (g_crash_page.load(std::memory_order_acquire) != nullptr) return;
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  void* expected = nullptr;
  // Two threads may each have mapped a page; the exchange keeps one and the loser unmaps its own.
  if (!g_crash_page.compare_exchange_strong(expected, page)) munmap(page, 4096);
}

void ForceAccessViolation() {
  ReserveCrashPage();
  auto* page = static_cast<volatile u32*>(g_crash_page.load(std::memory_order_acquire));
  if (page != nullptr) *page = 0xDEADu;
  // No page could be reserved, or a handler let the write go on: the crash is raised by hand.
  raise(SIGSEGV);
  // Reached when raise returns, as after a handler that returns; it keeps the noreturn promise.
  __builtin_trap();
}

}  // namespace lw::exchange
