// Requests through the exchange between two processes. A serving process (a small server of its own,
// as a member of the exchange would be: it waits on its bucket event, claims each request and answers
// it) against:
//   - a 200-byte request and reply round trip against a SOCK_SEQPACKET ping-pong of the same 200 bytes
//     between the same two processes (target: at most twice its time; medians of 2,000 rounds);
//   - replies of 64 KiB and 1 MiB (in the ring), 4 MiB (a reply file) and 9,000,000 bytes (acknowledged
//     parts) against memcpy of as many bytes (for information: the ring path copies every byte at least
//     twice, parts three times);
//   - whether a served request is still held (IsStillValid) with 1 KiB and 2 MiB request records against
//     memcmp of as many bytes (for information);
//   - a 1 MiB request segment (CreateSegment) against memfd_create + mmap of 1 MiB (for information);
//   - replies of 1 KiB to 16 MiB through the server's own reply road (ExchangeServer::ReplyToDesc in a
//     serving process: inline, paced, in a reply file, and in parts when the server writes no reply files)
//     against a Unix stream socket carrying the same 200-byte request and reply bytes between two processes
//     (target: at most its time; medians of the rounds);
//   - a fresh client process's first request for a 1 MiB reply through the server's reply road, joining the
//     exchange included, against a fresh process connecting to a Unix socket server and reading the same
//     bytes into a buffer it has never touched (for information: what a new process's first touches of the
//     rings' pages cost).
// Fair: the SOCK_SEQPACKET ping-pong and the stream socket carry the same bytes between the same processes,
// the socket's server writing a reply it holds as ours does; memcpy and memfd are floors.
// Fair: in the first-request row both sides' servers are started once and have served the size before, and
// both sides' fresh processes are this program started again, timing themselves from the join or connect.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_mall.h"
#include "bench/headline.h"
#include "data/wiring/client_wiring.h"
#include "exchange/billboard/billboard.h"
#include "exchange/mall/mall.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/request_desc.h"
#include "exchange/request/request_segments.h"
#include "exchange/request/side_files.h"
#include "exchange/ring/ring_records.h"
#include "exchange/server/exchange_server.h"
#include "exchange/server/request_claims.h"
#include "exchange/server/server_settings.h"
#include "foundation/shared/jovp_index.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/runtime_folder.h"
#include "platform/shared_memory.h"

namespace {

using lw::exchange::ExchangeAddress;
using lw::exchange::Mall;
using lw::exchange::MallNames;
using lw::exchange::MallOptions;
using lw::exchange::QueryExchangeBillboard;
using lw::exchange::QueryExchangeRequest;
using lw::exchange::Ring;
using lw::exchange::TagWord;
using lw::records::QornLibClient;
namespace reply = lw::exchange::reply;

constexpr int kOtherBucket = 8;  // OTHR0: requests of tags other than BUCK and DATI
constexpr int kReplyBucket = 12;  // REPL
constexpr u32 kPartBytes = 4194304;

const std::string& Folder() { return lw_bench::BenchFolder(); }
MallOptions Options() { return lw_bench::BenchMallOptions(); }

ExchangeAddress AddressOf(const std::vector<u8>& envelope) {
  ExchangeAddress a;
  const u8* data = nullptr;
  i32 n = 0;
  if (reply::Field(envelope.data(), envelope.size(), lw::exchange::kReplyRequestAddress, &data, &n) && n == 32) {
    std::memcpy(a.words, data, 32);
  }
  return a;
}

void Post(Mall& mall, QornLibClient& r, const ExchangeAddress& a) {
  Ring ring = mall.ReplyRing();
  lw::exchange::AppendRecord(ring, r, lw::exchange::RequestKey(a), nullptr);
  mall.bucket(kReplyBucket).Pulse();
}

void StartReply(QornLibClient* r, const ExchangeAddress& a) {
  r->StartRecord("QERP");
  r->AddString(lw::exchange::kReplyRequestAddress, reinterpret_cast<const u8*>(a.words), 32);
}

// Answers one request: "ECHO" with its own record; "SIZE" (field 1 = n) with a record of n payload bytes,
// embedded when it fits an eighth of the reply ring, else in a reply file ("FILE") or in parts.
// The server keeps its record buffers from one request to the next, as a long-running server would.
struct ServerBuffers {
  QornLibClient reply, body, part;
};

void Answer(Mall& mall, const std::vector<u8>& env, const std::vector<u8>& payload, u32 serial, ServerBuffers& b) {
  const ExchangeAddress a = AddressOf(env);
  const u8* rec = nullptr;
  i32 len = 0;
  if (!reply::FirstEmbedded(env.data(), env.size(), &rec, &len)) return;
  QornLibClient& r = b.reply;
  r.Clear();
  StartReply(&r, a);
  if (std::memcmp(rec, "ECHO", 4) == 0) {
    r.EmbedRecordBytes(rec, len);
    return Post(mall, r, a);
  }
  i32 n = 0;
  reply::Long(rec, static_cast<size_t>(len), 1, &n);
  QornLibClient& body = b.body;
  body.Clear();
  body.StartRecord("DATA");
  body.AddString(2, payload.data(), n);
  const u32 total = static_cast<u32>(body.GetTxLength());
  if (total + 200 < mall.ReplyRing().size() / 8) {
    r.EmbedRecordBytes(body.GetTxBuffer(), body.GetTxLength());
    return Post(mall, r, a);
  }
  if (std::memcmp(rec, "FILE", 4) == 0) {
    const std::string path =
        lw::exchange::ExchangeSpoolFolder() + "/" + lw::exchange::SideFileName(getpid(), 1, serial, ".replydata");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(body.GetTxBuffer()), total);
    r.AddCString(lw::exchange::kReplyFilePath, path.c_str());
    return Post(mall, r, a);
  }
  for (u32 off = 0, k = 0; off < total; off += kPartBytes, ++k) {
    QornLibClient& p = b.part;
    p.Clear();
    StartReply(&p, a);
    if (k == 0) {
      p.AddLong(lw::exchange::kReplyTotal, total);
      p.AddLong(lw::exchange::kReplyPartSize, kPartBytes);
    }
    p.AddLong(lw::exchange::kReplyPartOffset, off);
    p.AddLong(lw::exchange::kReplyPartNumber, k);
    const u32 part = std::min(kPartBytes, total - off);
    p.AddString(lw::exchange::kReplyPartBytes, body.GetTxBuffer() + off, static_cast<i32>(part));
    if (off + part == total) p.AddLong(lw::exchange::kReplyPartLast, 1);
    Post(mall, p, a);
  }
}

// The serving process: claims every "QERQ" and answers it, until its pipe has something to read.
[[noreturn]] void Server(int ready_fd, int stop_fd) {
  std::unique_ptr<Mall> mall = Mall::Open(Options());
  if (mall == nullptr) _exit(1);
  Ring requests = mall->RequestRing();
  u32 cursor = requests.WritePos();
  std::vector<u8> payload(9000000, 'p');
  plat::NamedEvent& bell = mall->bucket(kOtherBucket);
  if (write(ready_fd, "y", 1) != 1) _exit(2);
  std::vector<u8> env;
  ServerBuffers buffers;
  u32 serial = 0;
  for (;;) {
    pollfd stop{stop_fd, POLLIN, 0};
    if (poll(&stop, 1, 0) != 0) break;
    const u32 snapshot = bell.Snapshot();
    bool any = false;
    for (;;) {
      const u32 at = cursor;
      const i32 r = requests.ReadNext(&cursor, &env, 0);
      if (r == lw::exchange::kReadOutside) cursor = requests.OldestReadable();
      if (r != lw::exchange::kReadDelivered) break;
      any = true;
      if (env.size() < 8 || std::memcmp(env.data(), "QERQ", 4) != 0) continue;
      if (requests.SwapTag(at, TagWord("QERQ"), TagWord("QERS"), true) != 1) continue;
      Answer(*mall, env, payload, ++serial, buffers);
      requests.SwapTag(at, TagWord("QERS"), TagWord("QERD"), false);
    }
    if (!any) bell.WaitSince(snapshot, 20);
  }
  mall.reset();
  _exit(0);
}

struct Fixture {
  pid_t server = -1;
  int ready[2] = {-1, -1};
  int stop[2] = {-1, -1};
  std::unique_ptr<QueryExchangeBillboard> billboard;

  bool Start() {
    if (pipe(ready) != 0 || pipe(stop) != 0) return false;
    server = fork();
    if (server == 0) Server(ready[1], stop[0]);
    char c;
    if (read(ready[0], &c, 1) != 1) return false;
    billboard = QueryExchangeBillboard::Create();
    billboard->SetMallOptions(Options());
    billboard->Publish(0, nullptr, 0, 0);
    return billboard->mall() != nullptr;
  }
  ~Fixture() {
    billboard.reset();
    if (server > 0) {
      if (write(stop[1], "x", 1) != 1) kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
    for (int fd : {ready[0], ready[1], stop[0], stop[1]}) {
      if (fd >= 0) close(fd);
    }
  }
};

// The median time of one round: on a loaded machine both processes of a round trip may land on one
// core now and then, and the mean would measure the scheduler more than the exchange.
double MedianNsPerRound(int rounds, const std::function<void()>& round) {
  std::vector<double> each(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    round();
    each[static_cast<size_t>(i)] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  std::nth_element(each.begin(), each.begin() + rounds / 2, each.end());
  return each[static_cast<size_t>(rounds / 2)];
}

double NsPerRound(int rounds, const std::function<void()>& round) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) round();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// The page faults this process has taken so far that needed no reading from disk.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// One request through the exchange; the reply's length (0 on failure).
size_t Roundtrip(QueryExchangeBillboard* b, const QornLibClient& record) {
  auto req = QueryExchangeRequest::Acquire(b);
  if (!req) return 0;
  req->AttachTx(record);
  req->SetDeadlineIn(0, 30000);
  if (req->Execute(nullptr) != 1) return 0;
  return req->MainReply().size();
}

void BM_RoundTrip200(benchmark::State& state) {
  Fixture f;
  if (!f.Start()) return state.SkipWithError("no server");
  QornLibClient echo;
  echo.StartRecord("ECHO");
  std::vector<u8> filler(200, 'e');
  echo.AddString(1, filler.data(), 200 - 14);
  if (echo.GetTxLength() != 200) return state.SkipWithError("record size");

  int sockets[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets);
  const pid_t peer = fork();
  if (peer == 0) {
    close(sockets[0]);
    char buf[512];
    for (;;) {
      const ssize_t n = recv(sockets[1], buf, sizeof buf, 0);
      if (n <= 0 || send(sockets[1], buf, static_cast<size_t>(n), 0) != n) _exit(0);
    }
  }
  close(sockets[1]);
  constexpr int kRounds = 2000;
  double ours = 0, reference = 0;
  int failures = 0;
  for (auto _ : state) {
    ours = MedianNsPerRound(kRounds, [&] {
      if (Roundtrip(f.billboard.get(), echo) != 200) ++failures;
    });
    reference = MedianNsPerRound(kRounds, [&] {
      char buf[512];
      std::memcpy(buf, echo.GetTxBuffer(), 200);
      if (send(sockets[0], buf, 200, 0) != 200 || recv(sockets[0], buf, sizeof buf, 0) != 200) ++failures;
    });
  }
  close(sockets[0]);
  waitpid(peer, nullptr, 0);
  if (failures != 0) return state.SkipWithError("a request failed");
  state.counters["ours_ns"] = ours;
  state.counters["socket_ns"] = reference;
  lw_bench::Headline("exchange request 200 B round trip vs SEQPACKET ping-pong", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, 2.0);
}

std::string Rate(double bytes, double ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f GB/s", bytes / ns);
  return buf;
}

// A "DATA" record of exactly n bytes (at least 16): a header and one field of filler.
std::vector<u8> SizedRecord(size_t n) {
  std::vector<u8> filler(n, 'p');
  i32 fill = static_cast<i32>(n) - 8;
  for (;;) {
    QornLibClient r;
    r.StartRecord("DATA");
    r.AddString(2, filler.data(), fill);
    if (static_cast<size_t>(r.GetTxLength()) <= n || fill == 0) {
      return {r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength()};
    }
    fill -= std::max<i32>(1, r.GetTxLength() - static_cast<i32>(n));
  }
}

std::string SizeText(size_t n) {
  return n >= 1u << 20 ? std::to_string(n >> 20) + " MiB" : std::to_string(n >> 10) + " KiB";
}

void BM_ReplyThroughput(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Fixture f;
  if (!f.Start()) return state.SkipWithError("no server");
  QornLibClient request;
  request.StartRecord(n == 4194304 ? "FILE" : "SIZE");
  request.AddLong(1, static_cast<u32>(n));
  std::vector<u8> from(n, 'p'), to(n);
  const int rounds = n <= 65536 ? 500 : n <= 1048576 ? 40 : 10;
  double ours = 0, reference = 0;
  int failures = 0;
  // Once round the reply ring first: its pages are touched for the first time on the first lap only.
  for (size_t sent = 0; sent < (40u << 20); sent += n) {
    if (Roundtrip(f.billboard.get(), request) < n) ++failures;
  }
  for (auto _ : state) {
    ours = NsPerRound(rounds, [&] {
      if (Roundtrip(f.billboard.get(), request) < n) ++failures;
    });
    reference = NsPerRound(rounds * 4, [&] {
      std::memcpy(to.data(), from.data(), n);
      benchmark::DoNotOptimize(to.data());
    });
  }
  if (failures != 0) return state.SkipWithError("a request failed");
  state.counters["ours_GBps"] = static_cast<double>(n) / ours;
  state.counters["memcpy_GBps"] = static_cast<double>(n) / reference;
  const char* road = n == 4194304 ? " (reply file)" : n > 4194304 ? " (parts)" : " (ring)";
  lw_bench::Headline("exchange reply " + std::to_string(n) + " B" + road + " vs memcpy",
                     Rate(static_cast<double>(n), ours), Rate(static_cast<double>(n), reference), ours / reference,
                     lw_bench::kNoTarget);
}

void BM_IsStillValid(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  QornLibClient env;
  env.StartRecord("QERQ");
  std::vector<u8> filler(n, 'v');
  env.AddString(1, filler.data(), static_cast<i32>(n));
  Ring ring = b->mall()->RequestRing();
  u32 pos = 0;
  if (lw::exchange::AppendRecord(ring, env, 0, &pos) != 1 ||
      ring.SwapTag(pos, TagWord("QERQ"), TagWord("QERS"), true) != 1) {
    return state.SkipWithError("append");
  }
  lw::exchange::QueryExchangeRequestDesc d(b.get());
  d.root = &env;
  d.ring_pos = pos;
  d.ring_pos_valid = true;
  d.lock_state = lw::exchange::QueryExchangeRequestDesc::kClaimedS;
  std::vector<u8> copy(env.GetTxBuffer(), env.GetTxBuffer() + env.GetTxLength());
  const int rounds = n <= 4096 ? 20000 : 200;
  double ours = 0, reference = 0;
  int failures = 0;
  for (auto _ : state) {
    ours = NsPerRound(rounds, [&] {
      if (d.IsStillValid() != 1) ++failures;
    });
    reference = NsPerRound(rounds, [&] {
      if (std::memcmp(copy.data() + 4, env.GetTxBuffer() + 4, copy.size() - 4) != 0) ++failures;
      benchmark::ClobberMemory();
    });
  }
  if (failures != 0) return state.SkipWithError("not valid");
  state.counters["ours_ns"] = ours;
  state.counters["memcmp_ns"] = reference;
  lw_bench::Headline("IsStillValid " + std::to_string(n) + " B record vs memcmp", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, lw_bench::kNoTarget);
}

void BM_CreateSegment(benchmark::State& state) {
  constexpr size_t kSize = 1 << 20;
  lw::exchange::RequestSegments& segments = lw::exchange::RequestSegments::OfProcess();
  constexpr int kRounds = 500;
  double ours = 0, reference = 0;
  int failures = 0;
  for (auto _ : state) {
    ours = NsPerRound(kRounds, [&] {
      lw::exchange::RequestSegments::Created c;
      if (!segments.Create(kSize, &c)) {
        ++failures;
        return;
      }
      c.view[0] = 1;
      segments.Release(c.number);
    });
    reference = NsPerRound(kRounds, [&] {
      const int fd = memfd_create("segment", MFD_CLOEXEC);
      if (fd < 0 || ftruncate(fd, kSize + 4096) != 0) {
        ++failures;
        if (fd >= 0) close(fd);
        return;
      }
      void* view = mmap(nullptr, kSize + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (view == MAP_FAILED) {
        ++failures;
      } else {
        static_cast<u8*>(view)[0] = 1;
        munmap(view, kSize + 4096);
      }
      close(fd);
    });
  }
  if (failures != 0) return state.SkipWithError("a segment failed");
  state.counters["ours_ns"] = ours;
  state.counters["memfd_ns"] = reference;
  lw_bench::Headline("CreateSegment 1 MiB (+release) vs memfd_create + mmap", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, lw_bench::kNoTarget);
}

// ---- replies through the server's reply road ----

// A serving process as a host program writes one (GetNextRequest, TakeS, ReplyToDesc), answering a
// "SIZE" request (field 1 = n) with a reply record of n bytes built once for each size, as a server holds
// what it answers with. `files` false serves as a server that cannot write reply files: a reply of a
// quarter of the reply ring or more then goes in parts. Runs until the mall's run control says stop.
[[noreturn]] void RoadServer(int ready_fd, bool files) {
  lw::exchange::ServerSettings settings = lw::exchange::GetServerSettings();
  settings.body_files = files;
  lw::exchange::SetServerSettings(settings);
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) _exit(1);
  lw::exchange::ExchangeServer server(b.get());
  u32 cursor = server.StartCursor();
  QornLibClient envelope;
  std::map<i32, std::vector<u8>> replies;
  if (write(ready_fd, "r", 1) != 1) _exit(2);
  for (;;) {
    lw::exchange::QueryExchangeRequestDesc desc(b.get());
    i32 stop = 0;
    if (server.GetNextRequest(&cursor, &envelope, &desc, &stop) == 0) continue;
    if (stop != 0) break;
    if (lw::exchange::TakeS(&desc, 0, 0) != 1) continue;
    const u8* rec = nullptr;
    i32 len = 0;
    i32 n = 0;
    if (!reply::FirstEmbedded(envelope.GetTxBuffer(), static_cast<size_t>(envelope.GetTxLength()), &rec, &len) ||
        !reply::Long(rec, static_cast<size_t>(len), 1, &n)) {
      continue;
    }
    std::vector<u8>& bytes = replies[n];
    if (bytes.empty()) bytes = SizedRecord(static_cast<size_t>(n));
    // The reply is held, not copied for each request: the socket's server writes its held bytes too.
    QornLibClient answer;
    answer.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 0);
    server.ReplyToDesc(desc, &answer, nullptr);
  }
  b.reset();
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  _exit(0);
}

// The reference's server: reads a 200-byte request (whose first word after the header is the size) and
// writes that many bytes of a reply it holds, until the socket closes (then returns).
void ServeConnection(int s, std::map<u32, std::vector<u8>>& replies) {
  u8 request[200];
  for (;;) {
    size_t got = 0;
    while (got < sizeof request) {
      const ssize_t r = read(s, request + got, sizeof request - got);
      if (r <= 0) return;
      got += static_cast<size_t>(r);
    }
    u32 n = 0;
    std::memcpy(&n, request + 8, 4);
    std::vector<u8>& bytes = replies[n];
    if (bytes.empty()) bytes = SizedRecord(n);
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t w = write(s, bytes.data() + sent, bytes.size() - sent);
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  }
}

[[noreturn]] void SocketServer(int s) {
  std::map<u32, std::vector<u8>> replies;
  ServeConnection(s, replies);
  _exit(0);
}

// The server's reply road (the reply inline, paced, in a reply file, or with `files` false in parts)
// against a Unix stream socket carrying the same 200-byte request and n-byte reply between two processes.
void BM_ReplyRoad(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool files = state.range(1) != 0;
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  const pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    RoadServer(ready[1], files);
  }
  close(ready[1]);
  char c;
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  int sv[2] = {-1, -1};
  pid_t peer = -1;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
    peer = fork();
    if (peer == 0) {
      close(sv[0]);
      SocketServer(sv[1]);
    }
    close(sv[1]);
  }

  QornLibClient request;
  request.StartRecord("SIZE");
  request.AddLong(1, static_cast<u32>(n));
  std::vector<u8> filler(200, 's');
  request.AddString(2, filler.data(), 200 - request.GetTxLength() - 6);
  const size_t reply_len = SizedRecord(n).size();
  u8 ask[200] = {};
  const u32 word = static_cast<u32>(n);
  std::memcpy(ask + 8, &word, 4);
  std::vector<u8> into(reply_len);
  auto socket_round = [&] {
    if (write(sv[0], ask, sizeof ask) != static_cast<ssize_t>(sizeof ask)) return false;
    for (size_t got = 0; got < reply_len;) {
      const ssize_t r = read(sv[0], into.data() + got, reply_len - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  const int rounds = n <= 65536 ? 400 : n <= 1048576 ? 60 : 12;
  double ours = 0, reference = 0;
  int failures = started && peer > 0 && request.GetTxLength() == 200 ? 0 : 1;
  // Once round the reply ring first: its pages are touched for the first time on the first lap only.
  for (size_t sent = 0; failures == 0 && sent < (40u << 20); sent += n + (64u << 10)) {
    if (Roundtrip(b.get(), request) != reply_len || !socket_round()) ++failures;
  }
  long ours_faults = 0, socket_faults = 0;
  for (auto _ : state) {
    if (failures != 0) break;
    const long before = MinorFaults();
    ours = MedianNsPerRound(rounds, [&] {
      if (Roundtrip(b.get(), request) != reply_len) ++failures;
    });
    const long between = MinorFaults();
    reference = MedianNsPerRound(rounds, [&] {
      if (!socket_round()) ++failures;
    });
    ours_faults += between - before;
    socket_faults += MinorFaults() - between;
  }
  Mall::WriteTriple(b->mall()->base(), lw::exchange::mall::kRunControl, 3);
  waitpid(server, nullptr, 0);
  Mall::WriteTriple(b->mall()->base(), lw::exchange::mall::kRunControl, 0);
  if (sv[0] >= 0) close(sv[0]);
  if (peer > 0) waitpid(peer, nullptr, 0);
  if (failures != 0) return state.SkipWithError("a request failed");
  state.counters["ours_ns"] = ours;
  state.counters["socket_ns"] = reference;
  // The client's page faults a round: a reply copied into pages fresh each time pays for every one.
  const double timed = static_cast<double>(rounds) * static_cast<double>(state.iterations());
  state.counters["ours_client_faults"] = static_cast<double>(ours_faults) / timed;
  state.counters["socket_client_faults"] = static_cast<double>(socket_faults) / timed;
  const std::string road = !files ? (n >= 8u << 20 ? " (parts)" : " (no reply files)")
                                  : n > 4u << 20 ? " (reply file)"
                                  : n > 512u << 10 ? " (paced)"
                                                   : "";
  lw_bench::Headline("exchange ReplyToDesc " + SizeText(n) + road + " vs Unix socket", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, 1.0);
}

// ---- a fresh process's first request ----

constexpr u32 kFirstReplyBytes = 1u << 20;
constexpr const char* kFirstRequestFlag = "--lw-first-request";

// The 200-byte "SIZE" request for an n-byte reply, as BM_ReplyRoad sends it.
void FillSizeRequest(QornLibClient* request, size_t n) {
  request->StartRecord("SIZE");
  request->AddLong(1, static_cast<u32>(n));
  std::vector<u8> filler(200, 's');
  request->AddString(2, filler.data(), 200 - request->GetTxLength() - 6);
}

double MonoNs() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The fresh process, run as this program with kFirstRequestFlag: `side` "ours" joins the exchange of the
// mall in `folder` (objects named with `prefix`) and sends one request for a 1 MiB reply; "socket"
// connects to the Unix socket `folder`/first.sock, sends the same 200-byte request and reads the reply
// into a buffer it has never touched. Prints "<ns from the start of the join or connect> <ns of the
// request alone>" and returns 0, or returns 1.
int FirstRequestChild(const std::string& side, const std::string& folder, const std::string& prefix) {
  lw::data::WireClientLibrary();
  plat::SetShmInstancePrefix(prefix);
  lw::exchange::SetExchangeSpoolFolder(folder + "/spool");
  const size_t reply_len = SizedRecord(kFirstReplyBytes).size();
  QornLibClient request;
  FillSizeRequest(&request, kFirstReplyBytes);
  double start = 0, sent = 0, end = 0;
  if (side == "ours") {
    MallOptions options;
    options.startup_file = folder + "/CrashStartupZun.txt";
    options.resources = [] { return lw::exchange::MachineResources{16ull << 30, 100ull << 30}; };
    start = MonoNs();
    auto b = QueryExchangeBillboard::Create();
    b->SetMallOptions(options);
    b->Publish(0, nullptr, 0, 0);
    if (b->mall() == nullptr) return 1;
    sent = MonoNs();
    const size_t got = Roundtrip(b.get(), request);
    end = MonoNs();
    b.reset();
    char name[96];
    lw::foundation::JovpIndex::GlobalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    lw::foundation::JovpIndex::LocalName(name, sizeof name);
    (void)plat::SharedMemory::Unlink(name);
    if (got != reply_len) return 1;
  } else {
    start = MonoNs();
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/first.sock", folder.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    sent = MonoNs();
    u8 ask[200] = {};
    const u32 word = kFirstReplyBytes;
    std::memcpy(ask + 8, &word, 4);
    if (write(s, ask, sizeof ask) != static_cast<ssize_t>(sizeof ask)) return 1;
    // Fresh pages, as the client's reply buffer is: malloc leaves them untouched until the read fills them.
    auto* into = static_cast<u8*>(std::malloc(reply_len));
    if (into == nullptr) return 1;
    for (size_t got = 0; got < reply_len;) {
      const ssize_t r = read(s, into + got, reply_len - got);
      if (r <= 0) return 1;
      got += static_cast<size_t>(r);
    }
    end = MonoNs();
    benchmark::DoNotOptimize(into);
    std::free(into);
    close(s);
  }
  std::printf("%.0f %.0f\n", end - start, end - sent);
  return 0;
}

// Runs this program afresh as a first-request process of `side`; false when it failed.
bool RunFreshProcess(const char* side, double* total_ns, double* request_ns) {
  int out[2];
  if (pipe(out) != 0) return false;
  const std::string prefix = plat::ShmInstancePrefix();
  const pid_t p = fork();
  if (p == 0) {
    close(out[0]);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    execl("/proc/self/exe", "exchange_request_bench", kFirstRequestFlag, side, Folder().c_str(), prefix.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[128] = {};
  size_t got = 0;
  for (ssize_t r; got + 1 < sizeof buf && (r = read(out[0], buf + got, sizeof buf - 1 - got)) > 0;) got += r;
  close(out[0]);
  int status = 0;
  waitpid(p, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(buf, "%lf %lf", total_ns, request_ns) == 2;
}

// A fresh client process's first request for a 1 MiB reply through the server's reply road (joining the
// exchange included) against a fresh process connecting to a Unix socket server and reading the same bytes
// into a fresh buffer (for information). Both servers are started once and have served this size before;
// the fresh processes of both sides are started alike (this program run again) and time themselves.
void BM_FirstRequest(benchmark::State& state) {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, 0);
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  const pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    RoadServer(ready[1], true);
  }
  close(ready[1]);
  char c;
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  // The socket's server: one connection after another on a listening socket.
  const std::string path = Folder() + "/first.sock";
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool listening =
      bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener, 8) == 0;
  const pid_t peer = listening ? fork() : -1;
  if (peer == 0) {
    std::map<u32, std::vector<u8>> replies;
    for (;;) {
      const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) _exit(0);
      ServeConnection(conn, replies);
      close(conn);
    }
  }
  close(listener);
  const size_t reply_len = SizedRecord(kFirstReplyBytes).size();
  int failures = started && peer > 0 ? 0 : 1;
  // Both servers answer this size once before, from a process that is not timed.
  QornLibClient request;
  FillSizeRequest(&request, kFirstReplyBytes);
  if (failures == 0 && Roundtrip(b.get(), request) != reply_len) ++failures;
  double ignored_total = 0, ignored_request = 0;
  if (failures == 0 && !RunFreshProcess("socket", &ignored_total, &ignored_request)) ++failures;
  std::vector<double> ours_total, ours_request, socket_total, socket_request;
  constexpr int kFreshRounds = 5;
  for (auto _ : state) {
    for (int i = 0; i < kFreshRounds && failures == 0; ++i) {
      double total = 0, request = 0;
      if (!RunFreshProcess("ours", &total, &request)) ++failures;
      ours_total.push_back(total);
      ours_request.push_back(request);
      if (!RunFreshProcess("socket", &total, &request)) ++failures;
      socket_total.push_back(total);
      socket_request.push_back(request);
    }
  }
  Mall::WriteTriple(b->mall()->base(), lw::exchange::mall::kRunControl, 3);
  waitpid(server, nullptr, 0);
  Mall::WriteTriple(b->mall()->base(), lw::exchange::mall::kRunControl, 0);
  if (peer > 0) {
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
  }
  unlink(path.c_str());
  if (failures != 0) return state.SkipWithError("a first request failed");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ot = median(ours_total), st = median(socket_total);
  const double orq = median(ours_request), srq = median(socket_request);
  state.counters["ours_first_ns"] = ot;
  state.counters["socket_first_ns"] = st;
  state.counters["ours_request_ns"] = orq;
  state.counters["socket_request_ns"] = srq;
  lw_bench::Headline("fresh process's first request, 1 MiB reply, joining included vs fresh process reading it from a "
                     "Unix socket, connecting included",
                     lw_bench::FormatNs(ot), lw_bench::FormatNs(st), ot / st, lw_bench::kNoTarget);
  lw_bench::Headline("fresh process's first request, 1 MiB reply, the request alone vs the socket's request and read",
                     lw_bench::FormatNs(orq), lw_bench::FormatNs(srq), orq / srq, lw_bench::kNoTarget);
}

BENCHMARK(BM_RoundTrip200)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReplyThroughput)->Arg(65536)->Arg(1048576)->Arg(4194304)->Arg(9000000)->Iterations(2)->UseRealTime();
BENCHMARK(BM_IsStillValid)->Arg(1024)->Arg(2097152 - 64)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CreateSegment)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReplyRoad)
    ->Args({1 << 10, 1})
    ->Args({64 << 10, 1})
    ->Args({512 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({4 << 20, 1})
    ->Args({16 << 20, 1})
    ->Args({16 << 20, 0})
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_FirstRequest)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kFirstRequestFlag) == 0) return FirstRequestChild(argv[2], argv[3], argv[4]);
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  // Objects of this run only: another program's mall must not be met.
  plat::SetShmInstancePrefix("lwq." + std::to_string(getpid()) + ".");
  lw::exchange::SetExchangeSpoolFolder(Folder() + "/spool");
  if (!plat::MakePrivateFolder(lw::exchange::ExchangeSpoolFolder()).ok()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (bool global : {true, false}) {
    for (const char* name : MallNames::kBuckets) (void)plat::NamedEvent::Unlink(MallNames::Bucket(name, global));
    (void)plat::NamedMutex::Unlink(MallNames::ReplyMutex(global));
    (void)plat::NamedEvent::Unlink(MallNames::ReplyPacing(global));
    for (u32 n : {0u, 1u}) {
      (void)plat::NamedMutex::Unlink(MallNames::Holder(n, global));
    }
  }
  (void)plat::SharedMemory::Unlink("Global\\ZunEnvPoola");
  char name[96];
  std::snprintf(name, sizeof name, "Global\\JovpIndex_%d", static_cast<int>(getpid()));
  (void)plat::SharedMemory::Unlink(name);
  rmdir(lw::exchange::ExchangeSpoolFolder().c_str());
  unlink((Folder() + "/CrashStartupZun.txt").c_str());
  rmdir(Folder().c_str());
  return 0;
}
