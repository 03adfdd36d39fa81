// Fragment resolution from the process-wide cache of "QFRG" answers (one lock, 1223 buckets), 90% hits,
// against the usual alternative: a std::unordered_map keyed by the same fields behind a
// std::shared_mutex (readers share it). One thread and eight.
// Fair: an unordered_map behind a shared_mutex, with the same keys and hit rate, is the usual hand-written cache.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/headline.h"
#include "data/steps/fragment_cache.h"
#include "data/testing/data_test_access.h"
#include "foundation/encoding/ascii.h"

namespace {

using lw::data::FragmentCache;

constexpr int kKeys = 2000;  // every tenth looked-up key is one that was never stored

// The bucket is kept beside the fields it is computed from, so a timed lookup receives it
// ready-made.
struct Key {
  i32 id[8];
  std::string left;
  u32 bucket;
};

// Built once under the thread-safe initialisation of a local static and only read afterwards, so
// the threads share it without a lock.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> k(kKeys);
    for (int i = 0; i < kKeys; ++i) {
      Key& key = k[static_cast<size_t>(i)];
      for (int w = 0; w < 8; ++w) key.id[w] = 0;
      key.id[2] = 1 + i % 37;
      // This word alone makes the keys distinct, since the other two fields repeat. Key 138 has
      // id[2] = 28 and left = "Column37", as key 1 + 36 has "Column37" too.
      key.id[4] = i;
      key.left = "Column" + std::to_string(i % 101);
      // Must follow the assignments above, because the bucket is computed from id and left.
      key.bucket = FragmentCache::Bucket(key.id, key.left);
    }
    return k;
  }();
  return keys;
}

// Leaves out keys 9, 19, 29 and so on: 200 of the 2000 miss and 1800 hit.
bool Stored(int i) { return i % 10 != 9; }

// Clears first, so repeated calls start from the same contents. The 0 passed here must match the
// one in LookupOurs, or the stored keys would not be looked up under the same fields.
void FillOurs() {
  FragmentCache& cache = FragmentCache::Instance();
  lw::data::testing::ClearFragmentCache();
  const std::vector<Key>& keys = Keys();
  for (int i = 0; i < kKeys; ++i) {
    if (Stored(i)) cache.Insert(keys[static_cast<size_t>(i)].bucket, keys[static_cast<size_t>(i)].id, 0, keys[static_cast<size_t>(i)].left, 1);
  }
}

struct Reference {
  std::shared_mutex lock;
  std::unordered_map<std::string, i32> map;
  // The id words and op form a fixed-width prefix, so the name that follows cannot run into them.
  // Zero bytes are fine because the lengths are explicit. Lowercasing makes "Column5" and
  // "COLUMN5" the same key.
  static std::string MapKey(const Key& k, i32 op) {
    std::string s(reinterpret_cast<const char*>(k.id), sizeof k.id);
    s.append(reinterpret_cast<const char*>(&op), sizeof op);
    s += lw::foundation::LowerAscii(k.left);
    return s;
  }
  bool Lookup(const Key& k, i32 op, i32* result) {
    // Built before the lock is taken, so the allocation and lowercasing do not lengthen the time
    // it is held.
    const std::string key = MapKey(k, op);
    std::shared_lock<std::shared_mutex> guard(lock);
    auto it = map.find(key);
    if (it == map.end()) return false;
    *result = it->second;
    return true;
  }
};

// Filled without the lock: the static's initialisation finishes before any thread receives the
// reference, and the map is not changed after that.
Reference& Ref() {
  static Reference* r = [] {
    auto* ref = new Reference();
    const std::vector<Key>& keys = Keys();
    for (int i = 0; i < kKeys; ++i) {
      if (Stored(i)) ref->map[Reference::MapKey(keys[static_cast<size_t>(i)], 0)] = 1;
    }
    return ref;
  }();
  return *r;
}

// Returns 1 for a hit and 0 for a miss. The index wraps at kKeys and must not be negative.
int LookupOurs(int i) {
  const Key& k = Keys()[static_cast<size_t>(i % kKeys)];
  i32 result = 0;
  return FragmentCache::Instance().Lookup(k.bucket, k.id, 0, k.left, &result) ? result : 0;
}

int LookupReference(int i) {
  const Key& k = Keys()[static_cast<size_t>(i % kKeys)];
  i32 result = 0;
  return Ref().Lookup(k, 0, &result) ? result : 0;
}

void BM_FragmentCache(benchmark::State& state) {
  // One thread fills the cache. The library holds the threads at the start of the loop until all
  // have arrived, so no timed lookup sees a half-filled cache.
  if (state.thread_index() == 0) FillOurs();
  // Spreads the threads over the keys: thread 1 starts at 7919 % 2000 = 1919, thread 2 at 1838.
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(LookupOurs(i++));
}
BENCHMARK(BM_FragmentCache)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnorderedMapSharedMutex(benchmark::State& state) {
  // Builds the map before the loop so its cost is not timed.
  Ref();
  int i = static_cast<int>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(LookupReference(i++));
}
BENCHMARK(BM_UnorderedMapSharedMutex)->Threads(1)->Threads(8)->UseRealTime();

// Wall time per lookup over all threads (ns), for the headlines.
template <class F>
double TimePerLookup(int threads, int perThread, F&& lookup) {
  std::atomic<long> sink{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Summed locally and added to the atomic once, so the threads do not contend for the sink
      // during lookups.
      long local = 0;
      for (int i = 0; i < perThread; ++i) local += lookup(t * 7919 + i);
      sink += local;
    });
  }
  for (std::thread& t : pool) t.join();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(sink.load());
  // Wall time, including thread start and join, over the lookups of all threads together. Perfect
  // scaling on eight threads would show an eighth of the single-thread figure.
  return ns / (static_cast<double>(threads) * perThread);
}

void Headlines() {
  FillOurs();
  Ref();
  for (int threads : {1, 8}) {
    // Keeps the total at 1000000 lookups: eight threads do 125000 each.
    const int perThread = 1000000 / threads;
    const double ours = TimePerLookup(threads, perThread, LookupOurs);
    const double reference = TimePerLookup(threads, perThread, LookupReference);
    lw_bench::Headline("fragment cache lookup, 90% hits, " + std::to_string(threads) + " thread(s)",
                       lw_bench::FormatNs(ours), lw_bench::FormatNs(reference), ours / reference,
                       threads == 1 ? 2.0 : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs its own threads after the library has finished, whatever benchmark filter was given.
  Headlines();
  return 0;
}
