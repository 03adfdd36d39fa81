// The hot paths of the exchange periphery against the bare work they add to:
//   Stop            a performance block's timing against one read of steady_clock (target <= 1.5x);
//   Scopes/8        a counter scope opened and closed on 8 threads against two tick reads and two
//                   relaxed fetch_adds on one shared word (target <= 2x);
//   FileFacts       the content checksum of a 50 MiB - 1 file in the page cache against read() of it
//                   in the same read size (target <= 1.3x).
// Fair: each reference is the bare work the path adds to: a clock read, two shared increments, a read of the same file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "exchange/machine/file_facts.h"
#include "exchange/perf/performance_block.h"
#include "exchange/perf/performance_clock.h"
#include "exchange/perf/performance_counter.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "records/client/qorn_lib_client.h"

namespace {

using namespace lw::exchange;

void BM_Stop_Ours(benchmark::State& state) {
  QornLibPerformanceBlock* block = FindOrCreateBlock("bench.stop");
  // Past the first timings the longest is rarely beaten: keep the steady case.
  block->MaxTicks = INT64_MAX / 2;
  const u64 start = PerformanceCounterNow();
  for (auto _ : state) block->Stop(start);
  benchmark::DoNotOptimize(block->TotalTicks);
}
BENCHMARK(BM_Stop_Ours);

void BM_Stop_Ref(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_Stop_Ref);

ZunPerformanceCounter* Counter() {
  static ZunPerformanceCounter* counter = new ZunPerformanceCounter("bench.scopes");
  return counter;
}

void BM_Scopes_Ours(benchmark::State& state) {
  ZunPerformanceCounter* counter = Counter();
  for (auto _ : state) {
    ZunPerformanceScope scope(counter, nullptr);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Scopes_Ours)->Threads(8)->UseRealTime();

std::atomic<u64> g_word{0};

void BM_Scopes_Ref(benchmark::State& state) {
  for (auto _ : state) {
    timespec a, b;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &a);
    g_word.fetch_add(1, std::memory_order_relaxed);
    benchmark::ClobberMemory();
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &b);
    g_word.fetch_add(static_cast<u64>(b.tv_nsec - a.tv_nsec) | 1, std::memory_order_relaxed);
  }
}
BENCHMARK(BM_Scopes_Ref)->Threads(8)->UseRealTime();

constexpr i64 kFileSize = 52428800 - 1;

const std::string& BenchFile() {
  static std::string path = [] {
    char pattern[] = "/tmp/lw_periphery_bench_XXXXXX";
    const int fd = ::mkstemp(pattern);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    for (i64 left = kFileSize; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<i64>(left, static_cast<i64>(block.size())));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= static_cast<i64>(n);
    }
    ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

void BM_FileFacts_Ours(benchmark::State& state) {
  const std::string& path = BenchFile();
  for (auto _ : state) {
    lw::records::QornLibClient record;
    AddFileFacts(path.c_str(), &record, kFileFactsChecksum);
    benchmark::DoNotOptimize(record.GetTxLength());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_FileFacts_Ours)->Unit(benchmark::kMillisecond);

void BM_FileFacts_Ref(benchmark::State& state) {
  const std::string& path = BenchFile();
  std::vector<u8> buffer(65536);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::ClobberMemory();
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_FileFacts_Ref)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_Stop_Ours", "BM_Stop_Ref", "performance block Stop / steady_clock read", 1.5},
       {"BM_Scopes_Ours/real_time/threads:8", "BM_Scopes_Ref/real_time/threads:8",
        "counter scopes, 8 threads / tick reads + fetch_add", 2.0},
       {"BM_FileFacts_Ours", "BM_FileFacts_Ref", "file facts of 50 MiB / read()", 1.3}});
  ::unlink(BenchFile().c_str());
  // The timer section and the slot table are this process's named segments: leave none behind.
  (void)plat::SharedMemory::Unlink(ProcessWideTimerName());
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  return rc;
}
