// Headline comparisons: the few ratios per benchmark program that say whether our code meets its target.
// Each program records them while it runs and prints them once, as the last lines of its output, in one
// tab-separated form that scripts/run-benchmarks gathers into the summary table:
//   headline<TAB>what<TAB>ours<TAB>reference<TAB>ratio<TAB>target
// "ours" and "reference" are short human texts ("13.4 ms", "2.1 GB/s"); ratio and target are time
// ratios, ours / reference, lower is better. A comparison without a target (kNoTarget) prints "-" as
// its target: the summary shows it for information. A headline recorded twice under one `what` keeps the last
// value (Google Benchmark may run a benchmark several times while it settles on an iteration count).
// A round whose reference did not do what the comparison assumes (a floor whose sides slept) prints
// "no verdict: <why>" as its target: the summary gives such a row no verdict and says why.
// Header-only, so that bench/CMakeLists.txt keeps building one program per *_bench.cc.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace lw_bench {

inline constexpr double kNoTarget = 0;

struct HeadlineRow {
  std::string what;
  std::string ours;
  std::string reference;
  double ratio = 0;
  double target = 0;
  std::string no_verdict;  // why this round's ratio is no verdict; empty when it is
};

namespace internal {

inline std::mutex& HeadlineMutex() {
  static std::mutex m;
  return m;
}

inline std::vector<HeadlineRow>& HeadlineRows() {
  static std::vector<HeadlineRow> rows;
  return rows;
}

inline void PrintHeadlinesAtExit() {
  std::lock_guard<std::mutex> lock(HeadlineMutex());
  for (const HeadlineRow& r : HeadlineRows()) {
    char target[32] = "-";
    if (r.target > 0) std::snprintf(target, sizeof target, "%.2f", r.target);
    const std::string shown = r.no_verdict.empty() ? std::string(target) : "no verdict: " + r.no_verdict;
    std::printf("headline\t%s\t%s\t%s\t%.4g\t%s\n", r.what.c_str(), r.ours.c_str(), r.reference.c_str(), r.ratio,
                shown.c_str());
  }
  std::fflush(stdout);
}

}  // namespace internal

// Records one headline; printed when the program exits normally. With `no_verdict` (why), the round's
// ratio is shown but judged against no target.
inline void Headline(const std::string& what, const std::string& ours, const std::string& reference, double ratio,
                     double target, const std::string& no_verdict = {}) {
  std::lock_guard<std::mutex> lock(internal::HeadlineMutex());
  std::vector<HeadlineRow>& rows = internal::HeadlineRows();
  if (rows.empty()) std::atexit(internal::PrintHeadlinesAtExit);
  for (HeadlineRow& r : rows) {
    if (r.what == what) {
      r = {what, ours, reference, ratio, target, no_verdict};
      return;
    }
  }
  rows.push_back({what, ours, reference, ratio, target, no_verdict});
}

// "12.3 ns", "4.56 us", "7.89 ms": a time per call for the ours/reference columns.
inline std::string FormatNs(double ns) {
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f s", ns / 1e9);
  }
  return buf;
}

}  // namespace lw_bench
