// The debug object's hot paths: a crash-point check with no point set (library code calls it at named
// places on busy paths) against an empty call, and flow recording on eight threads (every flow point of
// every thread goes into one shared ring) against a bare relaxed increment of one shared word.
// Fair: the references are floors: the empty call and the one shared increment that each path cannot do without.
#include <atomic>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "exchange/debug/query_exchange_debug.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"

namespace {

lw::exchange::QueryExchangeDebug& Debug() {
  static lw::exchange::QueryExchangeDebug* debug = [] {
    lw::exchange::QueryExchangeDebug::Options options;
    options.control_file = "";
    return new lw::exchange::QueryExchangeDebug(nullptr, options);
  }();
  return *debug;
}

void BM_CrashCheck_Ours(benchmark::State& state) {
  lw::exchange::QueryExchangeDebug& debug = Debug();
  for (auto _ : state) {
    debug.CheckCrashPoint(1, "Routine", "Detail");
    benchmark::ClobberMemory();
  }
}

__attribute__((noinline)) void EmptyCheck(i64 code, const char* routine, const char* detail) {
  benchmark::DoNotOptimize(code);
  benchmark::DoNotOptimize(routine);
  benchmark::DoNotOptimize(detail);
}

void BM_CrashCheck_Ref(benchmark::State& state) {
  for (auto _ : state) {
    EmptyCheck(1, "Routine", "Detail");
    benchmark::ClobberMemory();
  }
}

void BM_RecordFlow_Ours(benchmark::State& state) {
  lw::exchange::QueryExchangeDebug& debug = Debug();
  u32 fp = 998170206;
  for (auto _ : state) debug.RecordFlow(fp++);
}

std::atomic<u32> g_word{0};
void BM_RecordFlow_Ref(benchmark::State& state) {
  u32 fp = 998170206;
  for (auto _ : state) benchmark::DoNotOptimize(g_word.fetch_add(fp++, std::memory_order_relaxed));
}

BENCHMARK(BM_CrashCheck_Ours);
BENCHMARK(BM_CrashCheck_Ref);
BENCHMARK(BM_RecordFlow_Ours)->Threads(8)->UseRealTime();
BENCHMARK(BM_RecordFlow_Ref)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Debug();
  const int rc = lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_CrashCheck_Ours", "BM_CrashCheck_Ref", "crash-point check, none set / empty noinline call", 2.0},
       {"BM_RecordFlow_Ours/real_time/threads:8", "BM_RecordFlow_Ref/real_time/threads:8",
        "flow ring record, 8 threads / relaxed fetch_add on one word", 1.5}});
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  return rc;
}
