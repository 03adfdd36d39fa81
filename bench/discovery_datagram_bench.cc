// The discovery service's work on one received "PROG" record (validity check, the copy with the
// sender's address and the receive time, the key, the store under the lock) beside the validity check
// alone on the same bytes, which every datagram pays anyway. Target: at most 5 times the check. The
// read thread handles at most one datagram per address per pass, so this is not its limit; it keeps
// the copy and store from growing out of proportion to the bytes received.
// Fair: the validity check alone is work every datagram pays anyway, so the ratio is what the rest adds.
#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/headline.h"
#include "launcher/discovery/datagram_handler.h"
#include "launcher/discovery/discovery_stores.h"
#include "records/client/qorn_lib_client.h"
#include "records/tools/record_checks.h"

namespace {

std::vector<u8> ProgramDatagram() {
  lw::records::QornLibClient r;
  r.StartRecord("PROG");
  r.AddLong(101, 1);
  r.AddCString(102, "Feb  4 2021 19:04:40");
  r.AddLong(103, 4242);
  r.AddCString(104, "QAAYH2XGAAAAAAAAAAAAAB7EAAAAAAAB");
  r.AddLong(105, 8099);
  return std::vector<u8>(r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength());
}

void BM_DiscoveryProgram(benchmark::State& state) {
  const std::vector<u8> datagram = ProgramDatagram();
  lw::launcher::DiscoveryStores stores;
  lw::launcher::DatagramHandler handler(stores);
  const u32 sender = inet_addr("10.200.0.2");
  auto handle = [&] {
    benchmark::DoNotOptimize(handler.Act(datagram.data(), static_cast<i32>(datagram.size()), sender, false, true));
  };
  auto check = [&] {
    lw::records::QornLibClient c;
    c.AttachTxBuffer(const_cast<u8*>(datagram.data()), static_cast<i32>(datagram.size()), 0);
    benchmark::DoNotOptimize(IsValidRecord(c));
  };
  // The best of several short rounds, taken in turn, so that a busy machine weighs on both sides alike.
  double ours = 1e18, reference = 1e18;
  for (auto _ : state) {
    for (int round = 0; round < 8; ++round) {
      ours = std::min(ours, lw_bench::NsPerCall(handle, std::chrono::milliseconds(60), 64));
      reference = std::min(reference, lw_bench::NsPerCall(check, std::chrono::milliseconds(60), 64));
    }
  }
  state.counters["ours_ns"] = ours;
  state.counters["check_ns"] = reference;
  state.counters["ratio"] = ours / reference;
  lw_bench::Headline("discovery: handle one PROG vs its validity check", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, 5);
}

BENCHMARK(BM_DiscoveryProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return lw_bench::RunWithRatios(argc, argv); }
