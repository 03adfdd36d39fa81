// A grid query round trip (100-byte payload; a peer on the link answers each query with its payload)
// against a bare UDP exchange of the same bytes over the same group and link: a blocking socket joined
// the same way that sends the query datagram and reads until the reply datagram. The peer runs in a
// second network namespace joined by a veth link; the program makes both namespaces itself (it needs
// root) and fails, saying why, when it cannot. Target: ours <= 1.5x.
// Fair: the bare UDP exchange sends the same bytes over the same group and link to the same peer.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "build_tree.h"
#include "data/wiring/client_wiring.h"
#include "headline.h"
#include "transport/grid/grid_wire.h"
#include "transport/grid/qorn_lib_grid.h"
#include "transport/grid/udp_group.h"
#include "transport/testing/grid_lab.h"

namespace {

namespace grid = lw::transport::grid;
using lw::transport::QornLibGrid;

constexpr u16 kOursPort = 8209;
constexpr u16 kRefPort = 8210;  // the same group on another port, so neither side hears the other

void BM_GridQueryRoundTrip(benchmark::State& state) {
  lw::transport::testing::GridPeerProcess peer({"10.77.0.2"});
  if (!peer.started() || !peer.Command("join 8209") || !peer.Command("join 8210") || !peer.Command("echo 8209") ||
      !peer.Command("echo 8210")) {
    state.SkipWithError("no grid peer");
    return;
  }
  QornLibGrid* g = QornLibGrid::Get(kOursPort);
  const std::vector<u8> payload(100, 'p');
  for (int i = 0; i < 200 && !(g->GetInterface(0) && g->GetInterface(0)->ready()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const in_addr_t ifaddr = grid::ParseIpv4("10.77.0.1");
  const int ref = grid::OpenGroupSocket(grid::ParseIpv4(grid::kGridGroup), kRefPort, ifaddr);
  timeval wait{1, 0};
  setsockopt(ref, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::vector<u8> query = grid::BuildQuery(1, ifaddr, payload.data(), static_cast<i32>(payload.size()));
  u8 buffer[grid::kReceiveSize];
  bool failed = false;
  auto ours = [&] {
    if (!g->Query(payload.data(), static_cast<i32>(payload.size()), 1000)) failed = true;
  };
  auto reference = [&] {
    grid::SendDatagram(ref, query.data(), static_cast<i32>(query.size()), grid::ParseIpv4(grid::kGridGroup), kRefPort);
    for (;;) {  // our own query comes back first (loopback on, as the grid has it)
      const ssize_t n = recv(ref, buffer, sizeof buffer, 0);
      if (n < 0) {
        failed = true;
        return;
      }
      if (n > 8 && std::memcmp(buffer, "QORNQRPL", 8) == 0) return;
    }
  };
  // Short windows in alternation (the median of their ratios): a round trip waits on wake-ups of other
  // threads and processes, so a burst of load from elsewhere must fall on both sides alike.
  lw_bench::AlternatingResult result;
  for (auto _ : state) result = lw_bench::NsAlternating(ours, reference, std::chrono::milliseconds(100), 1, 9);
  const double oursNs = result.ours_ns, refNs = result.reference_ns;
  close(ref);
  if (failed) {
    state.SkipWithError("a query went unanswered");
    return;
  }
  state.counters["ours_us"] = oursNs / 1e3;
  state.counters["ref_us"] = refNs / 1e3;
  state.counters["ratio"] = result.ratio;
  lw_bench::Headline("grid query round trip (100 B, veth)", lw_bench::FormatNs(oursNs), lw_bench::FormatNs(refNs),
                     result.ratio, 1.5);
}

BENCHMARK(BM_GridQueryRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  namespace lab = lw::transport::testing;
  lw_bench::UseOwnBuildTree();  // before the re-run, which inherits it
  if (!lab::InsideGridNamespace()) {
    if (!lab::CanMakeGridNamespaces()) {
      std::printf("grid_query_bench: cannot run, network namespaces need root, unshare and nsenter\n");
      return 1;
    }
    // Run again inside the laboratory with the same arguments.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<const char*> args = {"unshare", "--net", "/bin/sh", "-c", lab::kGridNamespaceScript, "sh", "1",
                                     self.c_str()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execv("/usr/bin/unshare", const_cast<char* const*>(args.data()));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (lab::NamespaceRefused(status)) {
      std::printf("grid_query_bench: cannot run, the network namespaces were refused\n");
      return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  const int rc = lw_bench::RunWithRatios(argc, argv);
  QornLibGrid::ShutdownAll();
  return rc;
}
