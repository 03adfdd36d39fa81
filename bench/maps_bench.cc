// Lookups in the library's fixed-bucket maps against std::unordered_map, on 100 000 sequential and
// random keys. The maps scan up to 500 keys per block linearly, so expect them to be slower by a factor
// that grows with the keys per bucket; "x_unordered" reports ours divided by the standard map's time.
// Fair: std::unordered_map holds the same keys and answers the same lookups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/collections/rlong_map.h"
#include "foundation/collections/rstring_map.h"

using namespace lw::foundation;

namespace {

constexpr int kKeys = 100000;

std::vector<i32> Keys(bool random) {
  std::vector<i32> keys(kKeys);
  std::mt19937 rng(11);
  for (int i = 0; i < kKeys; ++i) keys[i] = random ? static_cast<i32>(rng()) : i;
  return keys;
}

template <typename F>
double NsPerCall(F f) {
  return lw_bench::NsPerCall(f, std::chrono::milliseconds(100));
}

void BM_RLongMapLookup(benchmark::State& state) {
  std::vector<i32> keys = Keys(state.range(0) != 0);
  RLongMap ours;
  std::unordered_map<i32, i32> std_map;
  for (i32 k : keys) {
    ours.SetAt(k, k ^ 5);
    std_map[k] = k ^ 5;
  }
  size_t at = 0;
  auto start = std::chrono::steady_clock::now();
  i64 n = 0;
  for (auto _ : state) {
    i32 v;
    ours.Lookup(keys[at], &v);
    benchmark::DoNotOptimize(v);
    at = (at + 7919) % keys.size();
    ++n;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
  size_t j = 0;
  double reference = NsPerCall([&] {
    benchmark::DoNotOptimize(std_map.find(keys[j]));
    j = (j + 7919) % keys.size();
  });
  lw_bench::ReportRatio(state, "x_unordered", ns, reference,
                        state.range(0) != 0 ? "RLongMap lookup, random keys / std::unordered_map" : "");
}

void BM_RStringMapLookup(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back("item-" + std::to_string(i * 37));
  RStringMap ours;
  std::unordered_map<std::string, uintptr_t> std_map;
  for (int i = 0; i < kKeys; ++i) {
    ours.SetAt(keys[i].c_str(), static_cast<uintptr_t>(i) + 1, 0);
    std_map[keys[i]] = static_cast<uintptr_t>(i) + 1;
  }
  size_t at = 0;
  auto start = std::chrono::steady_clock::now();
  i64 n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ours.Lookup(keys[at].c_str(), nullptr));
    at = (at + 7919) % keys.size();
    ++n;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
  size_t j = 0;
  double reference = NsPerCall([&] {
    benchmark::DoNotOptimize(std_map.find(keys[j]));
    j = (j + 7919) % keys.size();
  });
  lw_bench::ReportRatio(state, "x_unordered", ns, reference, "RStringMap lookup / std::unordered_map");
}

// Making a map touches none of its 6.9 MB until buckets are used.
void BM_RStringMapConstruct(benchmark::State& state) {
  for (auto _ : state) {
    RStringMap m;
    m.SetAt("k", 1, 0);
    benchmark::DoNotOptimize(m.Lookup("k", nullptr));
  }
}

BENCHMARK(BM_RLongMapLookup)->Arg(0)->Arg(1);
BENCHMARK(BM_RStringMapLookup);
BENCHMARK(BM_RStringMapConstruct);

}  // namespace

BENCHMARK_MAIN();
