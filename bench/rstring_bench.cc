// RString against std::string: copy-and-destroy of a shared 40-byte string on 1 and 4 threads (every RString
// copy takes the process-wide string lock), appending 16-byte pieces up to 1 MB, and Format of short
// output. Ours report "x_std", time per operation divided by the std::string version's (1.0 = as fast).
// Fair: std::string makes the same copies, appends and formatting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "foundation/values/rstring.h"

using namespace lw::foundation;

namespace {

// Forty characters are more than common std::string implementations keep inside the object, so
// each copy in CopyStd pays for a heap allocation and its release.
const char kForty[] = "0123456789012345678901234567890123456789";

// Nanoseconds per call of fn on `threads` threads at once, measured over about 50 ms.
template <typename Fn>
double NsPerOp(int threads, Fn fn) {
  std::vector<std::thread> pool;
  std::vector<i64> counts(static_cast<size_t>(threads));
  // Taken before the threads are created, so their start-up and joining count in the measured
  // time.
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it; the rest can go by reference, since
    // the threads are joined before the function returns.
    pool.emplace_back([&, t] {
      i64 n = 0;
      // The clock is read once per 64 calls to keep its cost out of the result. A slow fn, such as
      // a 1 MB append, can therefore run well past 50 ms.
      while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) {
        for (int i = 0; i < 64; ++i) fn();
        n += 64;
      }
      // Counted in a local and stored once, so threads do not contend for the vector's cache lines
      // while measuring.
      counts[static_cast<size_t>(t)] = n;
    });
  }
  for (auto& th : pool) th.join();
  i64 total = 0;
  for (i64 c : counts) total += c;
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // Elapsed time, overrun included, times threads gives thread time per call: 4 threads making
  // 1,000,000 calls in 50 ms yield 200 ns. Perfect scaling leaves the figure as on one thread.
  return ns * threads / static_cast<double>(total);
}

const RString& SharedR() {
  static const RString s(kForty);
  return s;
}
const std::shared_ptr<const std::string>& SharedP() {
  static const auto p = std::make_shared<const std::string>(kForty);
  return p;
}

void CopyR() {
  RString c(SharedR());
  benchmark::DoNotOptimize(c.GetData());
}
void CopyStd() {
  static const std::string s(kForty);
  std::string c(s);
  benchmark::DoNotOptimize(c.data());
}
void CopyShared() {
  // Copying the pointer only raises a reference count; the characters stay shared.
  std::shared_ptr<const std::string> c(SharedP());
  benchmark::DoNotOptimize(c.get());
}

void BM_RStringCopy(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // This loop copies on one thread for either argument; `threads` affects only the ratios below.
  for (auto _ : state) CopyR();
  lw_bench::ReportRatio(state, "x_std", NsPerOp(threads, CopyR), NsPerOp(threads, CopyStd),
                        threads == 1 ? "RString copy, 1 thread / std::string"
                                     : "RString copy, 4 threads / std::string");
  state.counters["x_shared_ptr"] = NsPerOp(threads, CopyR) / NsPerOp(threads, CopyShared);
}
BENCHMARK(BM_RStringCopy)->Arg(1)->Arg(4);

void BM_StdStringCopy(benchmark::State& state) {
  for (auto _ : state) CopyStd();
}
BENCHMARK(BM_StdStringCopy);

void AppendR() {
  RString s;
  // 65,536 appends of 16 bytes make 1 MiB; nothing is reserved, so growth is part of the cost, as
  // in AppendStd.
  for (int i = 0; i < (1 << 20) / 16; ++i) s.Append("0123456789abcdef", 16);
  benchmark::DoNotOptimize(s.GetData());
}
void AppendStd() {
  std::string s;
  for (int i = 0; i < (1 << 20) / 16; ++i) s.append("0123456789abcdef", 16);
  benchmark::DoNotOptimize(s.data());
}

void BM_RStringAppend1MB(benchmark::State& state) {
  for (auto _ : state) AppendR();
  lw_bench::ReportRatio(state, "x_std", NsPerOp(1, AppendR), NsPerOp(1, AppendStd),
                        "RString append to 1 MB / std::string");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_RStringAppend1MB);

void BM_StdStringAppend1MB(benchmark::State& state) {
  for (auto _ : state) AppendStd();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_StdStringAppend1MB);

void FormatR() {
  RString s;
  s.Format("%d-%s-%.2f", 12345, "abc", 1.5);
  benchmark::DoNotOptimize(s.GetData());
}
void FormatStd() {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%d-%s-%.2f", 12345, "abc", 1.5);
  // The output "12345-abc-1.50" has 14 characters; `n` is a valid length only while the text fits
  // in `buf`.
  std::string s(buf, static_cast<size_t>(n));
  benchmark::DoNotOptimize(s.data());
}

void BM_RStringFormat(benchmark::State& state) {
  for (auto _ : state) FormatR();
  lw_bench::ReportRatio(state, "x_std", NsPerOp(1, FormatR), NsPerOp(1, FormatStd),
                        "RString Format / snprintf + std::string");
}
BENCHMARK(BM_RStringFormat);

}  // namespace

BENCHMARK_MAIN();
