// The '*'/'?' matcher of value comparisons against the C library's fnmatch (backslash ordinary, patterns
// without '['): typical name patterns against short names, and an adversarial pattern ("*a*a*a*a*b")
// against 10,000 'a' characters, where a backtracking matcher without a bound takes far longer.
// Fair: fnmatch matches the same patterns against the same names, the C library's ordinary use.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/headline.h"
#include "data/compare/field_compare.h"

namespace {

struct Pair {
  std::string pattern;
  std::string text;
};

const std::vector<Pair>& Typical() {
  static const std::vector<Pair> pairs = [] {
    const char* patterns[] = {"*.txt", "rep?rt*", "*2020*", "a*c", "invoice-?" "?-*.pdf", "*", "exact-name", "*log"};
    std::vector<Pair> out;
    for (int i = 0; i < 64; ++i) {
      const std::string text = (i % 3 ? "report-" : "invoice-") + std::to_string(i % 100) + (i % 2 ? ".txt" : "-2020.pdf");
      out.push_back({patterns[i % 8], text});
    }
    return out;
  }();
  return pairs;
}

const Pair& Adversarial() {
  static const Pair pair{"*a*a*a*a*b", std::string(10000, 'a')};
  return pair;
}

int Ours(const Pair& p) { return lw::data::WildcardMatch(p.pattern.c_str(), p.text.c_str()); }
int Reference(const Pair& p) { return fnmatch(p.pattern.c_str(), p.text.c_str(), FNM_NOESCAPE) == 0; }

void BM_OursTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (const Pair& p : Typical()) benchmark::DoNotOptimize(Ours(p));
  }
}
void BM_FnmatchTypical(benchmark::State& state) {
  for (auto _ : state) {
    for (const Pair& p : Typical()) benchmark::DoNotOptimize(Reference(p));
  }
}
void BM_OursAdversarial(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Ours(Adversarial()));
}
void BM_FnmatchAdversarial(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Reference(Adversarial()));
}
BENCHMARK(BM_OursTypical);
BENCHMARK(BM_FnmatchTypical);
BENCHMARK(BM_OursAdversarial);
BENCHMARK(BM_FnmatchAdversarial);

// Time per call (ns), for the headlines: the best of five rounds.
template <class F>
double TimePerCall(int calls, F&& call) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    int sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) sink += call();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(sink);
    if (ns / calls < best) best = ns / calls;
  }
  return best;
}

void Headlines() {
  const auto& typical = Typical();
  const double ours = TimePerCall(200000, [&, i = 0]() mutable { return Ours(typical[static_cast<size_t>(i++ % 64)]); });
  const double reference =
      TimePerCall(200000, [&, i = 0]() mutable { return Reference(typical[static_cast<size_t>(i++ % 64)]); });
  lw_bench::Headline("wildcard match, typical names", lw_bench::FormatNs(ours), lw_bench::FormatNs(reference),
                     ours / reference, 1.5);
  const double oursBad = TimePerCall(20, [] { return Ours(Adversarial()); });
  const double referenceBad = TimePerCall(20, [] { return Reference(Adversarial()); });
  lw_bench::Headline("wildcard match, *a*a*a*a*b on 10,000 a", lw_bench::FormatNs(oursBad),
                     lw_bench::FormatNs(referenceBad), oursBad / referenceBad, 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Headlines();
  return 0;
}
