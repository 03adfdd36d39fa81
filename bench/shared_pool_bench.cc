// The framed small-block pool and the first open of a named segment against their plain equivalents;
// each pair ends with the ratio ours / reference.
// Fair: malloc + free and shm_open + mmap are what a caller would otherwise use for the same blocks and segments.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "foundation/shared/shared_pool.h"
#include "platform/shared_memory.h"

using namespace lw::foundation;

namespace {

// As configured in the system: no storage areas, so every request takes the heap path with its fill.
void BM_PoolAllocHeapPath_Ours(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ShmMemPool::Alloc(static_cast<i32>(state.range(0)));
    benchmark::DoNotOptimize(p);
    ShmMemPool::Free(p);
  }
}
BENCHMARK(BM_PoolAllocHeapPath_Ours)->Arg(20)->Arg(240);

void BM_PoolAllocHeapPath_Ref(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_PoolAllocHeapPath_Ref)->Arg(20)->Arg(240);

// With storage areas given: the bitmap path under the pool lock.
void BM_PoolAllocWithStorage(benchmark::State& state) {
  static std::vector<u8> area(32 * 8192);
  ShmMemPool::SetStorage(0, area.data(), area.data() + area.size());
  for (auto _ : state) {
    void* p = ShmMemPool::Alloc(20);
    benchmark::DoNotOptimize(p);
    ShmMemPool::Free(p);
  }
  ShmMemPool::SetStorage(0, nullptr, nullptr);
}
BENCHMARK(BM_PoolAllocWithStorage);

// Opening a 4 KiB named segment (with its ownership checks and hold) against bare shm_open + mmap.
void BM_FirstOpen_Ours(benchmark::State& state) {
  const std::string name = "Global\\bench." + std::to_string(getpid());
  for (auto _ : state) {
    plat::SharedMemory shm;
    benchmark::DoNotOptimize(plat::SharedMemory::Open(name, 4096, plat::ShmMode::kOpenOrCreate, &shm).ok());
    shm.data()[0] = 1;
    shm.Close(true);
  }
}
BENCHMARK(BM_FirstOpen_Ours);

void BM_FirstOpen_Ref(benchmark::State& state) {
  const std::string name = "/bench.ref." + std::to_string(getpid());
  for (auto _ : state) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    if (ftruncate(fd, 4096) != 0) state.SkipWithError("ftruncate");
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    static_cast<u8*>(p)[0] = 1;
    munmap(p, 4096);
    close(fd);
    shm_unlink(name.c_str());
  }
}
BENCHMARK(BM_FirstOpen_Ref);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_PoolAllocHeapPath_Ours/20", "BM_PoolAllocHeapPath_Ref/20", "small-block pool, 20 B / malloc+free",
        lw_bench::kNoTarget},
       {"BM_FirstOpen_Ours", "BM_FirstOpen_Ref", "first open of a named segment / shm_open+mmap",
        lw_bench::kNoTarget}});
}
