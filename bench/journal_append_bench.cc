// Journal appends: QornLibFileDATI::Append (one write of the whole record, then fdatasync) against the
// floor, a plain write(2) of the same bytes and fdatasync on an O_APPEND descriptor of a file in the
// same folder. The headline is the time ratio per record (target: at most 1.2).
// Fair: write(2) and fdatasync of the same bytes in the same folder is the floor of a durable append.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "records/client/qorn_lib_client.h"

namespace {

using lw::data::QornLibFileDATI;
using lw::records::QornLibClient;

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/lw-journal-bench-XXXXXX";
    path = ::mkdtemp(tmpl) ? tmpl : ".";
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void MakeRecord(QornLibClient* c, int size) {
  c->StartRecord("DATI");
  c->AddByte(11, 'I');
  c->AddCString(8, "bench");
  c->AddLong(100, 1);
  std::vector<u8> filler(static_cast<size_t>(size - 8 - 3 - 8 - 6 - 6), 0xEE);
  c->AddString(200, filler.data(), static_cast<i32>(filler.size()));
}

void BM_JournalAppend(benchmark::State& state) {
  Folder folder;
  QornLibClient record;
  MakeRecord(&record, static_cast<int>(state.range(0)));
  const std::string ours_path = folder.path + "/ours.dat";
  const std::string floor_path = folder.path + "/floor.dat";
  QornLibFileDATI journal;
  if (!journal.OpenAppend(ours_path.c_str(), 1)) {
    state.SkipWithError("cannot open the journal");
    return;
  }
  const int fd = ::open(floor_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the reference file");
    return;
  }
  const u8* bytes = record.GetTxBuffer();
  const size_t n = static_cast<size_t>(record.GetTxLength());
  auto ours = [&] { benchmark::DoNotOptimize(journal.Append(&record)); };
  auto floor = [&] {
    benchmark::DoNotOptimize(::write(fd, bytes, n));
    ::fdatasync(fd);
  };
  for (auto _ : state) ours();
  // Alternating windows, so that a change in the device's speed during the run hits both sides.
  double ours_ns = 0;
  double floor_ns = 0;
  for (int round = 0; round < 3; ++round) {
    ours_ns += lw_bench::NsPerCall(ours, std::chrono::milliseconds(200));
    floor_ns += lw_bench::NsPerCall(floor, std::chrono::milliseconds(200));
  }
  ::close(fd);
  const double ratio = ours_ns / floor_ns;
  state.counters["x_write_fdatasync"] = ratio;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  lw_bench::Headline("journal append " + std::to_string(state.range(0)) + " B (write + fdatasync)",
                     lw_bench::FormatNs(ours_ns / 3), lw_bench::FormatNs(floor_ns / 3), ratio, 1.2);
}

BENCHMARK(BM_JournalAppend)->Arg(200)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
