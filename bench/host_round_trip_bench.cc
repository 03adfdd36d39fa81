// A host request on a kept connection (100-byte request; 16-byte and 1 MiB replies) against a bare TCP
// ping-pong of the same bytes with the same server: a blocking socket with TCP_NODELAY that sends the
// request and reads the reply record. Both talk to one qorn-data-server process. Target: ours <= 1.2x.
// Fair: the bare TCP ping-pong sends the same bytes to the same server process, with TCP_NODELAY as ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "data/wiring/client_wiring.h"
#include "platform/exe_path.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace {

using lw::records::QornLibClient;

std::vector<unsigned char> ReplyOf(size_t total) {
  std::vector<unsigned char> r(total, 'r');
  std::memcpy(r.data(), "QEOF", 4);
  const unsigned length = static_cast<unsigned>(total);
  std::memcpy(r.data() + 4, &length, 4);
  return r;
}

struct Server {
  Server() {
    // The server program is found in the build tree this program belongs to (<build>/bench/..).
    std::string folder = plat::ExeFolder();
    if (!folder.empty()) setenv("LW_BUILD_DIR", folder.substr(0, folder.rfind('/')).c_str(), 0);
    ok = process.Start({"--answer", "SMAL=" + process.WriteFile("small", ReplyOf(16)), "--answer",
                        "BIGR=" + process.WriteFile("big", ReplyOf(1 << 20))});
  }
  lw::transport::testing::DataServerProcess process;
  bool ok = false;
};

// Stopped and reaped when the program ends.
Server& TheServer() {
  static Server s;
  return s;
}

// The 100-byte request with the tag that picks the reply size.
void BuildRequest(QornLibClient* c, int replyBytes) {
  c->Clear();
  c->StartRecord(replyBytes > 16 ? "BIGR" : "SMAL");
  std::string filler(100 - 8 - 2 - 1, 'p');  // 't' field: type, number, length byte
  c->AddCString(1, filler.c_str());
}

void BM_HostRoundTrip_Ours(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) {
    state.SkipWithError("no data server");
    return;
  }
  lw::transport::QornLibHost* host = lw::transport::QornLibHost::Create(s.process.Spec().c_str(), 0, nullptr);
  QornLibClient c;
  c.SetHost(host);
  const int replyBytes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BuildRequest(&c, replyBytes);
    lw::records::QornLibErrorBlock status;
    if (lw::transport::Transact(&c, &status, nullptr) != 1 || c.GetRxLength() != replyBytes) {
      state.SkipWithError("request failed");
      break;
    }
  }
  host->Delete();
}

bool SendAll(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n) {
    ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool RecvAll(int fd, void* p, size_t n) {
  char* b = static_cast<char*>(p);
  while (n) {
    ssize_t k = recv(fd, b, n, 0);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void BM_HostRoundTrip_Ref(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.ok) {
    state.SkipWithError("no data server");
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.process.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  QornLibClient login;
  login.StartRecord("LGIN");
  login.AddLong(8, 2);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SendAll(fd, "QORN", 4) ||
      !SendAll(fd, login.GetTxBuffer(), static_cast<size_t>(login.GetTxLength()))) {
    state.SkipWithError("connect failed");
    close(fd);
    return;
  }
  QornLibClient c;
  const int replyBytes = static_cast<int>(state.range(0));
  std::vector<unsigned char> reply(static_cast<size_t>(replyBytes));
  for (auto _ : state) {
    BuildRequest(&c, replyBytes);
    unsigned char header[8];
    unsigned length = 0;
    if (!SendAll(fd, c.GetTxBuffer(), static_cast<size_t>(c.GetTxLength())) || !RecvAll(fd, header, 8) ||
        (std::memcpy(&length, header + 4, 4), length != static_cast<unsigned>(replyBytes)) ||
        !RecvAll(fd, reply.data() + 8, length - 8)) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  close(fd);
}

BENCHMARK(BM_HostRoundTrip_Ours)->Arg(16)->Arg(1 << 20);
BENCHMARK(BM_HostRoundTrip_Ref)->Arg(16)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  return lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_HostRoundTrip_Ours/16", "BM_HostRoundTrip_Ref/16", "host round trip, 16 B reply / bare TCP", 1.2},
       {"BM_HostRoundTrip_Ours/1048576", "BM_HostRoundTrip_Ref/1048576", "host round trip, 1 MiB reply / bare TCP",
        1.2}});
}
