// The request lock uncontended (claim and free of a header's owner word) against a robust
// process-shared pthread mutex, the usual lock for state shared between processes.
// Fair: a robust process-shared pthread mutex is the usual lock between processes, uncontended as ours.
#include <pthread.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "exchange/request/request_header.h"
#include "exchange/request/request_lock.h"

using lw::exchange::QueryExchangeRequestLock;

namespace {

void BM_UncontendedRequestLock(benchmark::State& state) {
  u8* header = lw::exchange::AllocateRequestHeader();
  lw::exchange::request::StoreWord(header, lw::exchange::request::kLockStateAt, lw::exchange::request::kStateClaimable);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* mutex = static_cast<pthread_mutex_t*>(shared);
  pthread_mutex_init(mutex, &attr);
  double ours = 0, reference = 0;
  int failures = 0;
  for (auto _ : state) {
    ours = lw_bench::NsPerCall(
        [&] {
          QueryExchangeRequestLock lock(header, nullptr);
          if (lock.Lock(0, 0) != 1) ++failures;
          lock.Unlock();
        },
        std::chrono::milliseconds(200), 64);
    reference = lw_bench::NsPerCall(
        [&] {
          if (pthread_mutex_lock(mutex) != 0) ++failures;
          pthread_mutex_unlock(mutex);
        },
        std::chrono::milliseconds(200), 64);
  }
  pthread_mutex_destroy(mutex);
  munmap(shared, 4096);
  lw::exchange::FreeRequestHeader(header);
  if (failures != 0) return state.SkipWithError("a lock failed");
  state.counters["ours_ns"] = ours;
  state.counters["mutex_ns"] = reference;
  lw_bench::Headline("request lock uncontended vs robust shared pthread mutex", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, 1.0);
}
BENCHMARK(BM_UncontendedRequestLock)->Iterations(3)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
