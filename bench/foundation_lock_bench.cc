// Locks and the checked copy against their everyday equivalents; each pair ends with the ratio
// ours / reference of the time per operation.
// Fair: std::mutex and memcpy are what a caller would otherwise use for the same job, on the same data.
#include <pthread.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "foundation/system/checked_copy.h"
#include "foundation/shared/jovp_index.h"
#include "foundation/system/rslock.h"
#include "foundation/system/rslock_system2.h"
#include "foundation/system/rsplatform.h"
#include "foundation/testing/foundation_test_access.h"

using namespace lw::foundation;

namespace {

void BM_UncontendedLock_Ours(benchmark::State& state) {
  // The word is local, so no other thread can compete for it. The lock object lives for one pass
  // of the loop, so each pass pays for one acquire and one release.
  RSLockWord word = 0;
  for (auto _ : state) {
    RSLock lock(&word);
    benchmark::DoNotOptimize(word);
  }
}
BENCHMARK(BM_UncontendedLock_Ours);

// The same with the fence switched off through the feature word: what the fence itself costs.
void BM_UncontendedLockWithoutFence(benchmark::State& state) {
  // The override is set through a static call and outlives this function, so the restore after the
  // loop must be reached on every path. Otherwise later benchmarks would run with these feature
  // words too.
  lw::foundation::RSPlatformTestAccess::SetFeatureWords(RSPlatform::kNoCpuid, 0);
  RSLockWord word = 0;
  for (auto _ : state) {
    RSLock lock(&word);
    benchmark::DoNotOptimize(word);
  }
  lw::foundation::RSPlatformTestAccess::RestoreProbedFeatureWords();
}
BENCHMARK(BM_UncontendedLockWithoutFence);

void BM_UncontendedLock_Ref(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(m);
    benchmark::DoNotOptimize(&m);
  }
}
BENCHMARK(BM_UncontendedLock_Ref);

// A second baseline for the uncontended case, shown as a time of its own because main does not
// pair it with anything.
void BM_UncontendedSpinlock(benchmark::State& state) {
  pthread_spinlock_t s;
  pthread_spin_init(&s, PTHREAD_PROCESS_PRIVATE);
  for (auto _ : state) {
    pthread_spin_lock(&s);
    benchmark::DoNotOptimize(&s);
    pthread_spin_unlock(&s);
  }
  pthread_spin_destroy(&s);
}
BENCHMARK(BM_UncontendedSpinlock);

// Two threads sharing one counter: the 1 ms sleep of a waiter against a mutex's kernel wait.
RSLockWord g_shared_word = 0;
// The locks and the counter sit at namespace scope because the library runs the benchmark function
// once in each thread. Locals would give each thread a lock of its own and no contention.
std::mutex g_shared_mutex;
// A plain integer, kept consistent only by the lock held around the increment. The two benchmarks
// guard it with different locks, which works because they run one after the other.
i64 g_shared_counter = 0;

void BM_ContendedLock_Ours(benchmark::State& state) {
  for (auto _ : state) {
    RSLock lock(&g_shared_word);
    ++g_shared_counter;
  }
}
// Real time matters here: a waiter that sleeps uses almost no CPU time, so CPU time would hide the
// wait.
BENCHMARK(BM_ContendedLock_Ours)->Threads(2)->UseRealTime();

void BM_ContendedLock_Ref(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    ++g_shared_counter;
  }
}
BENCHMARK(BM_ContendedLock_Ref)->Threads(2)->UseRealTime();

void BM_CrossProcessLockUncontended(benchmark::State& state) {
  alignas(8) u64 word = 0;
  for (auto _ : state) {
    RSLockSystem2 lock(&word, 1);
    benchmark::DoNotOptimize(word);
  }
}
BENCHMARK(BM_CrossProcessLockUncontended);

void BM_RobustMutexUncontended(benchmark::State& state) {
  pthread_mutexattr_t a;
  // The attributes have to be set before pthread_mutex_init, which reads them. Process-shared lets
  // other processes that map the memory use the mutex, and robust lets the next locker learn that
  // an owner died instead of blocking forever.
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &a);
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    benchmark::DoNotOptimize(&m);
    pthread_mutex_unlock(&m);
  }
  pthread_mutex_destroy(&m);
  pthread_mutexattr_destroy(&a);
}
BENCHMARK(BM_RobustMutexUncontended);

void BM_CheckedCopy_Ours(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<char> src(n, 'a'), dst(n);
  for (auto _ : state) {
    // The length is passed as an i32, so sizes must stay below 2^31; the largest used is 1048576.
    // ClobberMemory makes the compiler treat the destination as read, so the copy cannot be
    // dropped.
    CheckedCopy(dst.data(), src.data(), static_cast<i32>(n));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(n));
}
// The argument becomes part of the run name, so 1 << 20 appears as "/1048576". Main refers to two
// of these names, and the reference needs the same sizes to form pairs.
BENCHMARK(BM_CheckedCopy_Ours)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_CheckedCopy_Ref(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<char> src(n, 'a'), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(n));
}
BENCHMARK(BM_CheckedCopy_Ref)->Arg(16)->Arg(64)->Arg(4096)->Arg(1 << 20);

// A slot read at a call site against a plain global load.
uintptr_t g_plain_global = 42;
void BM_SlotRead_Ours(benchmark::State& state) {
  // Filled before the loop with 42, the value the plain global holds, so only the read is timed.
  JovpIndex::SetSlot(JovpIndex::kSlotEnvironmentPool, 42);
  for (auto _ : state) benchmark::DoNotOptimize(JovpIndex::GetSlot(JovpIndex::kSlotEnvironmentPool));
}
BENCHMARK(BM_SlotRead_Ours);

void BM_SlotRead_Ref(benchmark::State& state) {
  // On x86 an acquire load costs no more than an ordinary one.
  for (auto _ : state) benchmark::DoNotOptimize(__atomic_load_n(&g_plain_global, __ATOMIC_ACQUIRE));
}
BENCHMARK(BM_SlotRead_Ref);

void BM_Random32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RSPlatform::Random32());
}
BENCHMARK(BM_Random32);

}  // namespace

// Each row names ours, the reference and a label. The names must match the registered run names,
// argument included. The contended pair, the slot pair and the copies of 64 and 4096 bytes have no
// row here. A row for the contended pair would also need the suffixes the library adds for real
// time and thread count.
int main(int argc, char** argv) {
  return lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_UncontendedLock_Ours", "BM_UncontendedLock_Ref", "RSLock uncontended / std::mutex", lw_bench::kNoTarget},
       {"BM_CheckedCopy_Ours/16", "BM_CheckedCopy_Ref/16", "checked copy 16 B / memcpy", lw_bench::kNoTarget},
       {"BM_CheckedCopy_Ours/1048576", "BM_CheckedCopy_Ref/1048576", "checked copy 1 MiB / memcpy",
        lw_bench::kNoTarget}});
}
