// The pipe road of the client transact against the bare floor of the same exchange: a plain client that
// connects a Unix-domain socket, writes the prebuilt frame, reads the reply record and closes, against
// the same echo server (the qorn-pipe-server fixture). Requests of 100 B, 64 KiB and 1 MiB; both sides in
// nine alternating windows of 100 ms, the ratio the median of theirs.
// Target: the transact within 1.1x of the bare client.
// Fair: the bare client sends the same prebuilt frame to the same server and reads the same reply.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_ratio.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_request_address.h"
#include "transport/client_transact.h"
#include "transport/pipe_exchange.h"
#include "transport/pipe_reply.h"
#include "transport/testing/pipe_server_process.h"

using namespace lw;

namespace {

constexpr char kPipe[] = "\\\\.\\pipe\\BenchEcho";

// One echo server for the whole run, in a private runtime folder.
struct EchoServer {
  EchoServer() {
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0) {
      std::string build = exe;
      build = build.substr(0, build.rfind('/'));  // <build>/bench
      build = build.substr(0, build.rfind('/'));
      setenv("LW_BUILD_DIR", build.c_str(), 0);
    }
    socket = runtime.SocketFor(kPipe);
    ok = server.Start(socket, {"--mode", "echo"});
  }
  transport::testing::TempRuntime runtime;
  transport::testing::PipeServerProcess server;
  std::string socket;
  bool ok = false;
};

EchoServer& Server() {
  static EchoServer s;
  return s;
}

void MakeRequest(records::QornLibClient* c, i64 size) {
  c->StartRecord("DATS");
  std::string body(static_cast<size_t>(size > 16 ? size - 16 : 1), 'x');
  c->AddString(3, reinterpret_cast<const u8*>(body.data()), static_cast<i32>(body.size()));
}

// One call of our transact: a client per call over the same request bytes (borrowed, not copied), as a
// caller would have.
bool OursOnce(const records::QornLibClient& request, records::QornLibRequestAddress* a) {
  records::QornLibClient c;
  c.AttachTxBuffer(request.GetTxBuffer(), request.GetTxLength(), 0);
  return transport::Transact(&c, nullptr, a) == 1 && !transport::IsQerrReply(&c);
}

bool ReadFull(int fd, u8* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One call of the bare client: connect, write the prebuilt frame, read the reply record, close.
bool BareOnce(const sockaddr_un& addr, const records::QornLibClient& frame) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const u8* p = frame.GetTxBuffer();
  size_t left = static_cast<size_t>(frame.GetTxLength());
  while (ok && left > 0) {
    ssize_t w = send(fd, p, left, MSG_NOSIGNAL);
    if (w <= 0) ok = false;
    else {
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  u8 header[8];
  ok = ok && ReadFull(fd, header, 8);
  if (ok) {
    u32 length;
    std::memcpy(&length, header + 4, 4);
    ok = length >= 8;
    if (ok) {
      std::unique_ptr<u8[]> reply(new u8[length]);
      std::memcpy(reply.get(), header, 8);
      ok = ReadFull(fd, reply.get() + 8, length - 8);
      benchmark::DoNotOptimize(reply.get());
    }
  }
  close(fd);
  return ok;
}

// Both sides in short windows in alternation (the median of their ratios): each call waits on the
// server's wake-ups, so a burst of load from elsewhere must fall on both sides alike.
void BM_PipeRoad(benchmark::State& state) {
  if (!Server().ok) return state.SkipWithError("no echo server");
  const i64 size = state.range(0);
  records::QornLibClient request, frame;
  MakeRequest(&request, size);
  records::QornLibRequestAddress a;
  a.flags = records::QornLibRequestAddress::kOwnPipe;
  a.SetPipeName(kPipe);
  transport::BuildPipeFrame(&request, transport::kOwnPipeTag, transport::kOwnPipeField, &frame);
  const std::string& path = Server().socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  bool failed = false;
  auto ours = [&] { failed |= !OursOnce(request, &a); };
  auto reference = [&] { failed |= !BareOnce(addr, frame); };
  lw_bench::AlternatingResult result;
  for (auto _ : state) result = lw_bench::NsAlternating(ours, reference, std::chrono::milliseconds(100), 1, 9);
  if (failed) return state.SkipWithError("a call failed");
  state.counters["ours_us"] = result.ours_ns / 1e3;
  state.counters["ref_us"] = result.reference_ns / 1e3;
  state.counters["ratio"] = result.ratio;
  const std::string what = size == 100 ? "pipe transact 100 B / bare socket client"
                           : size == (64 << 10) ? "pipe transact 64 KiB / bare socket client"
                                                : "pipe transact 1 MiB / bare socket client";
  lw_bench::Headline(what, lw_bench::FormatNs(result.ours_ns), lw_bench::FormatNs(result.reference_ns),
                     result.ratio, 1.1);
}

BENCHMARK(BM_PipeRoad)->Arg(100)->Arg(64 << 10)->Arg(1 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return lw_bench::RunWithRatios(argc, argv); }
