// Reading records from posstring text (1 MB of "f<N>(value)" items). JSON reading is measured against
// RapidJSON in json_read_bench.cc.
// Fair: no reference of its own (times only); JSON reading is held against RapidJSON in json_read_bench.cc.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_ratio.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/posstring.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

void BM_FromPosString(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "f" + std::to_string(i % 300 + 1) + "(value " + std::to_string(i) + ") ";
  for (auto _ : state) {
    QornLibClient c;
    FromPosString(c, reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()), nullptr);
    benchmark::DoNotOptimize(c.GetTxLength());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<i64>(text.size()));
}
BENCHMARK(BM_FromPosString)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return lw_bench::RunWithRatios(argc, argv); }
