// Shared by the benchmark programs that compare our code against a reference. Either the reference is a
// benchmark of its own, and RunWithRatios is the program's main: after the usual table, one line
// "ratio <ours> / <reference> <time ours / time reference>" per pair whose both runs were measured (a
// --benchmark_filter may leave out either side; such a pair is skipped). A pair that names `what` is
// also a headline comparison (bench/headline.h) with its target. Or both sides are timed by hand with
// NsPerCall inside one benchmark, which reports the ratio as a counter and its headline itself.
// Header-only, so that bench/CMakeLists.txt keeps building one program per *_bench.cc.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/headline.h"
#include "platform/types.h"

namespace lw_bench {

// Names exactly as the table shows them, arguments included ("BM_Walk/1").
struct RatioPair {
  std::string ours;
  std::string reference;
  // When set, the pair is a headline comparison: what it compares, in a few words, and its target (a
  // time ratio, ours / reference; kNoTarget when none is set).
  std::string what = {};
  double target = kNoTarget;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // No pairs given: every run named "<X>_Ours<rest>" is paired with "<X>_Ref<rest>".
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}
  // Every "<X>_Ours<rest>" with "<X>_Ref<rest>", where `headlines` name the headline pairs among them.
  RatioReporter(std::vector<RatioPair> headlines, bool pair_ours_with_ref)
      : pairs_(std::move(headlines)), pair_ours_with_ref_(pair_ours_with_ref) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // In seconds, so that a pair whose runs report in different units still compares like with like.
    for (const Run& r : runs) {
      if (r.error_occurred) {
        failed_ = true;
        continue;
      }
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<RatioPair> pairs = pairs_.empty() || pair_ours_with_ref_ ? OursRefPairs() : pairs_;
    std::vector<std::pair<const RatioPair*, double>> lines;
    int width_a = 0, width_b = 0;
    for (const RatioPair& pr : pairs) {
      auto a = times_.find(pr.ours);
      auto b = times_.find(pr.reference);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      lines.emplace_back(&pr, a->second / b->second);
      width_a = std::max(width_a, static_cast<int>(pr.ours.size()));
      width_b = std::max(width_b, static_cast<int>(pr.reference.size()));
    }
    for (const auto& [pr, ratio] : lines) {
      std::printf("ratio %-*s / %-*s %.2f\n", width_a, pr->ours.c_str(), width_b, pr->reference.c_str(), ratio);
      if (!pr->what.empty()) {
        Headline(pr->what, FormatNs(times_[pr->ours] * 1e9), FormatNs(times_[pr->reference] * 1e9), ratio, pr->target);
      }
    }
    std::fflush(stdout);
  }

  bool AnyFailed() const { return failed_; }

 private:
  // The pairs by name; a listed pair of the same names lends its headline.
  std::vector<RatioPair> OursRefPairs() const {
    std::vector<RatioPair> pairs;
    for (const auto& [name, t] : times_) {
      size_t at = name.find("_Ours");
      if (at == std::string::npos) continue;
      std::string ref = name;
      ref.replace(at, 5, "_Ref");
      RatioPair pair{name, ref};
      for (const RatioPair& listed : pairs_) {
        if (listed.ours == name && listed.reference == ref) pair = listed;
      }
      pairs.push_back(pair);
    }
    return pairs;
  }

  std::vector<RatioPair> pairs_;
  bool pair_ours_with_ref_ = false;
  bool failed_ = false;
  std::map<std::string, double> times_;
};

inline int RunReporting(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A benchmark that could not run (SkipWithError) fails the program, so that its row cannot silently
  // drop out of the summary.
  return reporter.AnyFailed() ? 1 : 0;
}

// The whole main of such a program: run what the command line selects, then print the ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<RatioPair> pairs = {}) {
  RatioReporter reporter(std::move(pairs));
  return RunReporting(argc, argv, reporter);
}

// The same with every "_Ours" run paired with its "_Ref" run; `headlines` say which pairs are headline
// comparisons and their targets.
inline int RunWithOursRefRatios(int argc, char** argv, std::vector<RatioPair> headlines) {
  RatioReporter reporter(std::move(headlines), true);
  return RunReporting(argc, argv, reporter);
}

// For a benchmark that times both sides itself: the ratio ours / reference as the counter `counter`, and,
// when `what` is given, as a headline comparison with `target`. Returns the ratio.
inline double ReportRatio(benchmark::State& state, const char* counter, double ours_ns, double reference_ns,
                          const std::string& what = {}, double target = kNoTarget) {
  double ratio = reference_ns > 0 ? ours_ns / reference_ns : 0;
  state.counters[counter] = ratio;
  if (!what.empty()) Headline(what, FormatNs(ours_ns), FormatNs(reference_ns), ratio, target);
  return ratio;
}

// Nanoseconds per call of `fn`, timed over about `window`; `fn` runs `batch` times between two reads
// of the clock, so that a call much shorter than a clock read is still measured.
template <typename Fn>
double NsPerCall(Fn fn, std::chrono::milliseconds window, int batch = 1) {
  const auto start = std::chrono::steady_clock::now();
  i64 n = 0;
  while (std::chrono::steady_clock::now() - start < window) {
    for (int i = 0; i < batch; ++i) fn();
    n += batch;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(n);
}

// Both sides of a comparison timed in alternation: ours, reference, ours, reference ... for `rounds`
// rounds of about `window` each, so that a burst of load from elsewhere falls on both sides alike. The
// ratio is the median of the per-round ratios; the times are the medians of each side.
struct AlternatingResult {
  double ours_ns = 0;
  double reference_ns = 0;
  double ratio = 0;
};

template <typename OursFn, typename RefFn>
AlternatingResult NsAlternating(OursFn ours, RefFn reference, std::chrono::milliseconds window, int batch = 1,
                                int rounds = 5) {
  std::vector<double> a, b, r;
  ours();  // equal warm-up
  reference();
  for (int i = 0; i < rounds; ++i) {
    a.push_back(NsPerCall(ours, window, batch));
    b.push_back(NsPerCall(reference, window, batch));
    r.push_back(b.back() > 0 ? a.back() / b.back() : 0);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(a), median(b), median(r)};
}

}  // namespace lw_bench
