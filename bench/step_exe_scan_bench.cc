// Step-file scan: QornLibQueryStepExe walking a 64 MB reference-data cache file for a key that matches
// 1% of the rows, against read(2) of the same file in 1 MiB pieces (the page-cache floor). The headline
// is the time ratio per scan (target: at most 4).
// Fair: read(2) of the same file in the page cache is the floor of any scan of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "data/executor/qorn_lib_query_step_exe.h"
#include "data/refcache/reference_cache_file.h"
#include "data/steps/query_step.h"
#include "foundation/values/field_value.h"
#include "transport/qorn_lib_host.h"

namespace {

using lw::data::QornLibQueryStep;
using lw::data::QornLibQueryStepExe;

constexpr int kColumns = 8;
constexpr size_t kFileBytes = 64u << 20;

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/lw-stepexe-bench-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : ".";
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void PutU32(std::vector<u8>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<u8>(v >> (8 * i)));
}

// A cache file of rows of eight values; column 7 is 7 in every hundredth row. The values are i32s, or
// (texts) column 3 is a short text of varying length, as a name or code column makes rows differ.
void WriteCache(const std::string& path, bool texts) {
  std::vector<u8> head = {'D', 'A', 'T', 'R', 0, 0, 0, 0};
  for (int c = 0; c < kColumns; ++c) {
    const std::string name = "c" + std::to_string(c);
    head.push_back('+');
    head.insert(head.end(), {'D', 'M', 'E', 'F'});
    PutU32(&head, static_cast<uint32_t>(8 + 3 + name.size()));
    head.push_back('t');
    head.push_back(11);
    head.push_back(static_cast<u8>(name.size()));
    head.insert(head.end(), name.begin(), name.end());
  }
  head.push_back('s');
  head.push_back(6);
  PutU32(&head, 4 * kColumns);
  head.insert(head.end(), 4 * kColumns, 0);
  std::vector<u8> rows;
  rows.reserve(kFileBytes);
  for (uint32_t r = 0; rows.size() + 5 * kColumns + 16 <= kFileBytes - head.size() - 6; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      if (texts && c == 3) {
        const std::string text = "item-" + std::to_string(r % 1000);
        rows.push_back(34);
        rows.push_back(static_cast<u8>(text.size()));
        rows.insert(rows.end(), text.begin(), text.end());
        continue;
      }
      rows.push_back(4);
      PutU32(&rows, c == kColumns - 1 ? (r % 100 == 0 ? 7u : 1000u + r) : r * 31u + static_cast<uint32_t>(c));
    }
  }
  head.push_back('s');
  head.push_back(13);
  PutU32(&head, static_cast<uint32_t>(rows.size()));
  const uint32_t total = static_cast<uint32_t>(head.size() + rows.size());
  std::memcpy(head.data() + 4, &total, 4);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(head.data(), 1, head.size(), f);
  std::fwrite(rows.data(), 1, rows.size(), f);
  // On disk before any measurement: write-back running under the reads would slow whichever comes first.
  std::fflush(f);
  ::fsync(::fileno(f));
  std::fclose(f);
}

// Both cache files, written before either is measured, so that both scans and both floors meet the
// page cache in the same state.
struct CacheFiles {
  Folder folder;
  CacheFiles() {
    for (bool texts : {false, true}) WriteCache(Path(texts), texts);
  }
  static const i32* Id(bool texts) {
    static const i32 plain[8] = {1, 2, 3, 4, 5, 0, 7, 8};
    static const i32 withTexts[8] = {1, 2, 3, 4, 5, 0, 7, 9};
    return texts ? withTexts : plain;
  }
  std::string Path(bool texts) const {
    return lw::data::ReferenceCachePath(folder.path, lw::data::ReferenceCacheFileName(Id(texts)));
  }
};

void StepFileScan(benchmark::State& state, bool texts) {
  static CacheFiles files;
  const Folder& folder = files.folder;
  const i32* id = CacheFiles::Id(texts);
  const std::string path = files.Path(texts);
  lw::transport::QornLibHost host;
  QornLibQueryStep step;
  step.SetGlobalId(id);
  step.SetLeft("c7");
  step.SetRight("7");
  step.SetOperator(QornLibQueryStep::kEqual);
  long matches = 0;
  auto ours = [&] {
    QornLibQueryStepExe exe(0, &host);
    exe.SetCacheFolder(folder.path);
    exe.SetStep(&step);
    exe.Open();
    lw::foundation::FieldValue v;
    for (; !exe.IsEnd(); exe.ReadBlock()) {
      exe.GetValue(0, &v);
      ++matches;
    }
  };
  // One buffer for both benchmarks' floors: a fresh one (new pages) and a reused one read at
  // different speeds.
  static std::vector<char> buffer(1 << 20, 1);
  auto floor = [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  };
  for (auto _ : state) ours();
  benchmark::DoNotOptimize(matches);
  double ours_ns = 0;
  double floor_ns = 0;
  for (int round = 0; round < 3; ++round) {
    ours_ns += lw_bench::NsPerCall(ours, std::chrono::milliseconds(300));
    floor_ns += lw_bench::NsPerCall(floor, std::chrono::milliseconds(300));
  }
  const double ratio = ours_ns / floor_ns;
  state.counters["x_read"] = ratio;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
  lw_bench::Headline(texts ? "step-file scan of a 64 MB cache file, rows with a text (read(2))"
                           : "step-file scan of a 64 MB cache file (read(2))",
                     lw_bench::FormatNs(ours_ns / 3), lw_bench::FormatNs(floor_ns / 3), ratio, 4.0);
}

void BM_StepFileScan(benchmark::State& state) { StepFileScan(state, false); }
void BM_StepFileScanTexts(benchmark::State& state) { StepFileScan(state, true); }
BENCHMARK(BM_StepFileScan)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StepFileScanTexts)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
