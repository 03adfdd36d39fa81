// A named walk of a 20-deep stack (context capture, unwinding, symbol names from the modules' tables,
// undecorated, into "STAC" records) against glibc's backtrace() + backtrace_symbols() of the same stack.
// The reference names only exported symbols and does not undecorate, so ours does more work per frame.
// Fair: glibc's backtrace is the usual in-process walk of the same stack; it does less work per frame.
#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "exchange/diagnostics/thread_context.h"
#include "exchange/stack/stack_walk.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "records/client/qorn_lib_client.h"

namespace {

constexpr int kDepth = 20;

using Leaf = void (*)();

__attribute__((noinline)) void Descend(int depth, Leaf leaf) {
  if (depth <= 1) {
    leaf();
  } else {
    Descend(depth - 1, leaf);
  }
  asm volatile("" ::: "memory");  // no tail call: every level keeps its frame
}

void OursLeaf() {
  lw::exchange::ThreadContext context;
  lw::exchange::CaptureThreadContext(&context);
  lw::records::QornLibClient record;
  lw::exchange::StackWalkToRecord(&context, &record, 0, 100);
  benchmark::DoNotOptimize(record.GetTxLength());
}

void RefLeaf() {
  void* frames[100];
  const int n = backtrace(frames, 100);
  char** names = backtrace_symbols(frames, n);
  benchmark::DoNotOptimize(names);
  std::free(names);
}

void BM_NamedWalk20_Ours(benchmark::State& state) {
  for (auto _ : state) Descend(kDepth, &OursLeaf);
}

void BM_NamedWalk20_Ref(benchmark::State& state) {
  for (auto _ : state) Descend(kDepth, &RefLeaf);
}

// The headline runs on a thread of its own: on the main thread the context capture asks glibc for the
// stack's bounds, which it finds by reading /proc/self/maps (tens of microseconds, several times the walk
// itself). Worker threads, where walks of a server mostly run, know their bounds.
void BM_NamedWalk20OnWorker(benchmark::State& state) {
  double ours = 0, reference = 0;
  for (auto _ : state) {
    std::thread worker([&] {
      const auto window = std::chrono::milliseconds(400);
      ours = lw_bench::NsPerCall([] { Descend(kDepth, &OursLeaf); }, window);
      reference = lw_bench::NsPerCall([] { Descend(kDepth, &RefLeaf); }, window);
    });
    worker.join();
  }
  lw_bench::ReportRatio(state, "ours/ref", ours, reference, "20-deep named stack walk / backtrace_symbols", 2.0);
}

BENCHMARK(BM_NamedWalk20_Ours);
BENCHMARK(BM_NamedWalk20_Ref);
BENCHMARK(BM_NamedWalk20OnWorker)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_NamedWalk20_Ours", "BM_NamedWalk20_Ref", "20-deep named stack walk, main thread / backtrace_symbols",
        lw_bench::kNoTarget}});
  // The slot table the walk lock used goes with the run.
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  return rc;
}
