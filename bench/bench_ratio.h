// Shared by the benchmark programs that compare our code against a reference. Either the reference is a
// benchmark of its own, and RunWithRatios is the program's main: after the usual table, one line
// "ratio <ours> / <reference> <time ours / time reference>" per pair whose both runs were measured (a
// --benchmark_filter may leave out either side; such a pair is skipped). Or both sides are timed by hand
// with NsPerCall inside one benchmark, which reports the ratio as a counter.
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

#include "platform/types.h"

namespace lw_bench {

// Names exactly as the table shows them, arguments included ("BM_Walk/1").
struct RatioPair {
  std::string ours;
  std::string reference;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // No pairs given: every run named "<X>_Ours<rest>" is paired with "<X>_Ref<rest>".
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // In seconds, so that a pair whose runs report in different units still compares like with like.
    for (const Run& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<RatioPair> pairs = pairs_.empty() ? OursRefPairs() : pairs_;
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
    }
    std::fflush(stdout);
  }

 private:
  std::vector<RatioPair> OursRefPairs() const {
    std::vector<RatioPair> pairs;
    for (const auto& [name, t] : times_) {
      size_t at = name.find("_Ours");
      if (at == std::string::npos) continue;
      std::string ref = name;
      ref.replace(at, 5, "_Ref");
      pairs.push_back({name, ref});
    }
    return pairs;
  }

  std::vector<RatioPair> pairs_;
  std::map<std::string, double> times_;
};

// The whole main of such a program: run what the command line selects, then print the ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<RatioPair> pairs = {}) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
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

}  // namespace lw_bench
