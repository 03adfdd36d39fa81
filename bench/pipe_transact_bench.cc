// The pipe road of the client transact against the bare floor of the same exchange: a plain client that
// connects a Unix-domain socket, writes the prebuilt frame, reads the reply record and closes, against
// the same echo server (the qorn-pipe-server fixture). Requests of 100 B, 64 KiB and 1 MiB.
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

void BM_PipeRoad_Ours(benchmark::State& state) {
  if (!Server().ok) return state.SkipWithError("no echo server");
  records::QornLibClient request;
  MakeRequest(&request, state.range(0));
  records::QornLibRequestAddress a;
  a.flags = records::QornLibRequestAddress::kOwnPipe;
  a.SetPipeName(kPipe);
  for (auto _ : state) {
    // A client per call over the same request bytes (borrowed, not copied), as a caller would have.
    records::QornLibClient c;
    c.AttachTxBuffer(request.GetTxBuffer(), request.GetTxLength(), 0);
    if (transport::Transact(&c, nullptr, &a) != 1 || transport::IsQerrReply(&c)) return state.SkipWithError("QERR");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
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

void BM_PipeRoad_Ref(benchmark::State& state) {
  if (!Server().ok) return state.SkipWithError("no echo server");
  records::QornLibClient c, frame;
  MakeRequest(&c, state.range(0));
  transport::BuildPipeFrame(&c, transport::kOwnPipeTag, transport::kOwnPipeField, &frame);
  const std::string& path = Server().socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return state.SkipWithError("connect");
    const u8* p = frame.GetTxBuffer();
    size_t left = static_cast<size_t>(frame.GetTxLength());
    while (left > 0) {
      ssize_t w = send(fd, p, left, MSG_NOSIGNAL);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    u8 header[8];
    if (!ReadFull(fd, header, 8)) return state.SkipWithError("read");
    u32 length;
    std::memcpy(&length, header + 4, 4);
    std::unique_ptr<u8[]> reply(new u8[length]);
    std::memcpy(reply.get(), header, 8);
    if (!ReadFull(fd, reply.get() + 8, length - 8)) return state.SkipWithError("read");
    benchmark::DoNotOptimize(reply.get());
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PipeRoad_Ours)->Arg(100)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_PipeRoad_Ref)->Arg(100)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_PipeRoad_Ours/100", "BM_PipeRoad_Ref/100", "pipe transact 100 B / bare socket client", 1.1},
       {"BM_PipeRoad_Ours/65536", "BM_PipeRoad_Ref/65536", "pipe transact 64 KiB / bare socket client", 1.1},
       {"BM_PipeRoad_Ours/1048576", "BM_PipeRoad_Ref/1048576", "pipe transact 1 MiB / bare socket client", 1.1}});
}
