// Requests through the exchange between processes, all sides in the same run:
//  - round trip: a 200-byte request and a 200-byte reply between a client process and a serving process
//    through the mall (client request objects, serving step, claim, reply), against a Unix-socket
//    ping-pong of the same bytes between two processes (target: at most half its time), and against the
//    floor of any shared-memory hand-over that waits as ours do: a futex ping-pong of the same bytes in
//    shared memory whose sides wait by the events' rules (poll the turn word for the events' poll time,
//    then sleep on it; no poll when the turn came last from this processor, kept per direction as each
//    event keeps its own) and wake the other side only when it sleeps (target: at most 4 times its
//    time). The sides take turns in windows; the output's counters show how often the floor's sides
//    polled and how the slowest window of ours compares with its median;
//  - throughput: 1, 2, 4, 8 and 16 warmed client processes against 2 serving processes, against as many
//    warmed clients of an epoll Unix-socket echo server with 2 worker processes, one acceptor handing the
//    connections to them in turn (target: at most the echo server's time per request at every client
//    count, so that the table shows how both sides scale); and 16 client processes forked afresh for each
//    pass on both sides (for information: what a new process's first touches cost).
// Fair: every side moves the same bytes between processes; the futex floor waits as ours; the echo's workers share.
// Fair: the floor's and the socket's serving processes are forked once and warmed outside the timing, as ours'
// server is; ours is warmed until its rings have gone round once (every page written once by its client and
// server, which a long-lived client pays only on its first pass; its mean round trip over that lap is shown as
// exchange_first_lap_us), the others by as many round trips as their one page or socket needs.
// Fair: throughput's client processes on both sides are started, joined or connected and warmed by a whole
// pass outside the timing, then by untimed passes until their own rate is steady (one rule for both sides),
// and a pass times only the requests; the fresh-process row forks both sides alike.
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include "bench/bench_mall.h"
#include "data/wiring/client_wiring.h"
#include "exchange/billboard/billboard.h"
#include "exchange/mall/mall.h"
#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/server/exchange_server.h"
#include "exchange/server/request_claims.h"
#include "foundation/shared/jovp_index.h"
#include "bench_ratio.h"
#include "headline.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"

namespace {

using lw::exchange::ExchangeServer;
using lw::exchange::Mall;
using lw::exchange::MallNames;
using lw::exchange::MallOptions;
using lw::exchange::QueryExchangeBillboard;
using lw::exchange::QueryExchangeRequest;
using lw::exchange::QueryExchangeRequestDesc;
using lw::records::QornLibClient;

constexpr int kPayload = 200;
constexpr int kRoundTrips = 4000;
constexpr int kWindows = 8;  // of the round trips, taken in turns by each side
constexpr int kWarmRounds = 200;  // the references' warm-up before their windows
constexpr int kServers = 2;
constexpr int kPerClient = 1500;
constexpr int kPasses = 3;
// The share of the floor's waits in which its two sides may have shared a processor before its row gives
// no verdict.
constexpr double kMostSharedWaits = 0.1;
// Throughput's warm-up, the same for both sides: untimed passes until one is within this share of the
// pass before it, at most kMostWarmPasses.
constexpr double kSteadyWithin = 0.1;
constexpr int kMostWarmPasses = 40;

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::string& StartupFolder() { return lw_bench::BenchFolder(); }
MallOptions Options() { return lw_bench::BenchMallOptions(); }

std::unique_ptr<QueryExchangeBillboard> Join() {
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(Options());
  b->Publish(0, nullptr, 0, 0);
  return b;
}

void RemoveOwnSlotTable() {
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
}

// A 200-byte record (the request and the reply alike).
std::vector<u8> Record200(const char* tag) {
  i32 fill_bytes = kPayload - 12;
  for (;;) {
    QornLibClient r;
    r.StartRecord(tag);
    std::vector<u8> fill(static_cast<size_t>(fill_bytes), 0x42);
    r.AddString(3, fill.data(), fill_bytes);
    if (r.GetTxLength() <= kPayload) return {r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength()};
    fill_bytes -= r.GetTxLength() - kPayload;
  }
}

// Where the serving side of each round trip stood, stamped by a serving process that is given a page of
// them (steady-clock nanoseconds, by the number of the request it served): its wait for a request ended,
// its claim held, its reply posted.
struct ServerStamps {
  static constexpr u64 kKept = 8192;  // more than a run's round trips
  std::atomic<u64> served{0};  // requests answered, counted after their stamps
  u64 got[kKept];
  u64 claimed[kKept];
  u64 replied[kKept];
};

u64 NowNs() {
  return static_cast<u64>(
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The instruction count's control page (see CountedRun).
struct CountControl {
  std::atomic<u32> counting{0};  // set by the client before its first counted request
};
constexpr int kCountFewer = 200;
constexpr int kCountMore = 1200;

// A serving process: echoes every request until the run control stops it; with `stamps`, notes where
// each round trip stands; with `count` (under callgrind), its count is on from the first request it takes
// once the client is counting, dumped at the same round trips as the client's.
[[noreturn]] void ServingProcess(int ready_fd, ServerStamps* stamps = nullptr, CountControl* count = nullptr) {
  auto b = Join();
  if (b->mall() == nullptr) _exit(1);
  ExchangeServer server(b.get());
  u32 cursor = server.StartCursor();
  QornLibClient envelope, reply;
  const std::vector<u8> answer = Record200("ANSW");
  reply.AttachTxBuffer(const_cast<u8*>(answer.data()), static_cast<i32>(answer.size()), 1);
  if (write(ready_fd, "r", 1) != 1) _exit(2);
  int served = -1;  // counted round trips served; -1 before counting
  for (;;) {
    QueryExchangeRequestDesc desc(b.get());
    i32 stop = 0;
    if (server.GetNextRequest(&cursor, &envelope, &desc, &stop) == 0) continue;
    if (stop != 0) break;
    if (count != nullptr && served < 0 && count->counting.load(std::memory_order_acquire) != 0) {
      CALLGRIND_START_INSTRUMENTATION;
      served = 0;
    }
    const u64 got = stamps != nullptr ? NowNs() : 0;
    if (lw::exchange::TakeS(&desc, 0, 0) != 1) continue;
    const u64 claimed = stamps != nullptr ? NowNs() : 0;
    server.ReplyToDesc(desc, &reply, nullptr);
    if (served >= 0) {
      ++served;
      if (served == kCountFewer) CALLGRIND_DUMP_STATS_AT("fewer");
      if (served == kCountMore) CALLGRIND_DUMP_STATS_AT("more");
    }
    if (stamps != nullptr) {
      const u64 replied = NowNs();
      const u64 n = stamps->served.load(std::memory_order_relaxed) % ServerStamps::kKept;
      stamps->got[n] = got;
      stamps->claimed[n] = claimed;
      stamps->replied[n] = replied;
      stamps->served.fetch_add(1, std::memory_order_release);
    }
  }
  b.reset();
  RemoveOwnSlotTable();
  _exit(0);
}

// `count` round trips through the exchange; false when one failed.
bool ClientRounds(QueryExchangeBillboard* b, int count) {
  const std::vector<u8> request = Record200("TEST");
  for (int i = 0; i < count; ++i) {
    auto r = QueryExchangeRequest::Acquire(b);
    if (!r) return false;
    r->AttachTxBytes(request.data(), static_cast<i32>(request.size()));
    r->SetDeadline(0, time(nullptr) + 60);
    if (r->Execute(nullptr) != 1 || r->MainReply().size() != request.size()) return false;
  }
  return true;
}

// Round trips until the request ring and the reply ring have each gone round once, so that this client
// and its server have written every page of both: on some machines (this one among them) the first write
// to a page costs microseconds even with its page tables entered, which a long-lived client pays only on
// its first pass. How many it took; 0 when one failed.
int WarmThroughOneLap(QueryExchangeBillboard* b) {
  const lw::exchange::Ring requests = b->mall()->RequestRing();
  const lw::exchange::Ring replies = b->mall()->ReplyRing();
  u64 request_bytes = 0, reply_bytes = 0;
  int rounds = 0;
  while (request_bytes < requests.size() || reply_bytes < replies.size()) {
    const u32 request_at = requests.WritePos(), reply_at = replies.WritePos();
    if (!ClientRounds(b, 1000)) return 0;
    rounds += 1000;
    request_bytes += requests.WritePos() - request_at;  // positions wrap at 2^32, differences do not
    reply_bytes += replies.WritePos() - reply_at;
  }
  return rounds;
}

std::vector<pid_t> StartServers(int n, ServerStamps* stamps = nullptr) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    int fds[2];
    if (pipe(fds) != 0) break;
    const pid_t p = fork();
    if (p == 0) {
      close(fds[0]);
      ServingProcess(fds[1], stamps);
    }
    close(fds[1]);
    char c;
    if (read(fds[0], &c, 1) != 1) kill(p, SIGKILL);
    close(fds[0]);
    pids.push_back(p);
  }
  return pids;
}

void StopServers(Mall* mall, const std::vector<pid_t>& pids) {
  Mall::WriteTriple(mall->base(), lw::exchange::mall::kRunControl, 3);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  Mall::WriteTriple(mall->base(), lw::exchange::mall::kRunControl, 0);
}

// ---- references ----

// The socket ping-pong: its echoing process is forked once and serves every window until the socket
// closes, as ours' serving process is started once.
class SocketPingPong {
 public:
  bool Start() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    child_ = fork();
    if (child_ == 0) {
      close(sv[0]);
      char buf[kPayload];
      for (;;) {
        size_t got = 0;
        while (got < sizeof buf) {
          const ssize_t r = read(sv[1], buf + got, sizeof buf - got);
          if (r <= 0) _exit(0);
          got += static_cast<size_t>(r);
        }
        if (write(sv[1], buf, sizeof buf) != kPayload) _exit(1);
      }
    }
    close(sv[1]);
    fd_ = sv[0];
    return child_ > 0;
  }

  // Seconds per round trip over `rounds`; 0 when one failed.
  double Window(int rounds) {
    char buf[kPayload] = {};
    const double start = NowSeconds();
    for (int i = 0; i < rounds; ++i) {
      if (write(fd_, buf, sizeof buf) != kPayload) return 0;
      size_t got = 0;
      while (got < sizeof buf) {
        const ssize_t r = read(fd_, buf + got, sizeof buf - got);
        if (r <= 0) return 0;
        got += static_cast<size_t>(r);
      }
    }
    return (NowSeconds() - start) / rounds;
  }

  ~SocketPingPong() {
    if (fd_ >= 0) close(fd_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

 private:
  int fd_ = -1;
  pid_t child_ = -1;
};

// How one side's waits went: polled (and of those answered by the poll), slept at once because the turn
// came last from this processor, slept at once after polls that ran out.
struct WaitCounts {
  u64 waits = 0;
  u64 polled = 0;
  u64 answered = 0;
  u64 same_cpu = 0;
  u64 skipped = 0;
};

// The turn word and the bytes of the futex floor, with the count of sides asleep on the word and, for
// each direction, the processor of its last hand-over (the events keep one per event, so the client's
// wait for the reply looks where the server set it, and the server's wait where the client did).
struct FutexBox {
  alignas(64) u32 turn;  // 1: the server's turn, 2: the client's
  u32 sleepers;
  u32 giver_cpu[3];  // by the side handed to: 1 + the processor of the last GiveTurn to it
  WaitCounts server_counts;  // written by the serving side when it is done
  u32 stop;  // set by the client before the last hand-over: the serving side ends
  u8 bytes[kPayload];
};

std::atomic_ref<u32> BoxWord(u32& w) { return std::atomic_ref<u32>(w); }

// The events' waiting policy (platform/named_event_shared.cc): poll the word (pause hints) for the events'
// poll time, then sleep on it; no poll when the last hand-over to this side came from this processor, and
// after a poll that ran out, the next 1, 2, 4 ... 64 waits sleep at once, unless the client had woken the
// server from its sleep (handing it the request) within the poll time before the poll began, or the sleep
// after the poll lasted longer than 32 poll times (a wait for new work, not for an answer).
struct PollHistory {
  u32 skip = 0;
  u32 backoff = 0;
  u64 woke_ns = 0;  // when the client last called the kernel to wake the server
  WaitCounts counts;
};

constexpr u64 kLongSleepPolls = 32;

void AwaitTurn(FutexBox* box, u32 mine, u64 poll_ns, PollHistory* history) {
  u32& skip = history->skip;
  u32& backoff = history->backoff;
  WaitCounts& counts = history->counts;
  ++counts.waits;
  bool ran_out = false;
  const int cpu = sched_getcpu();
  const bool same_cpu =
      cpu >= 0 && BoxWord(box->giver_cpu[mine]).load(std::memory_order_relaxed) == static_cast<u32>(cpu) + 1;
  if (skip > 0) {
    --skip;
    ++counts.skipped;
  } else if (same_cpu) {
    ++counts.same_cpu;
  } else if (poll_ns != 0 && BoxWord(box->turn).load(std::memory_order_acquire) != mine) {
    ++counts.polled;
    const u64 start = plat::MonotonicNs();
    const u64 until = start + poll_ns;
    for (;;) {
      for (int k = 0; k < 64; ++k) {
        if (BoxWord(box->turn).load(std::memory_order_acquire) == mine) {
          backoff = 0;
          ++counts.answered;
          return;
        }
        __builtin_ia32_pause();
      }
      if (plat::MonotonicNs() >= until) break;
    }
    ran_out = history->woke_ns == 0 || start - history->woke_ns > poll_ns;
  }
  const u64 sleep_start = ran_out ? plat::MonotonicNs() : 0;
  for (;;) {
    BoxWord(box->sleepers).fetch_add(1, std::memory_order_seq_cst);
    const u32 seen = BoxWord(box->turn).load(std::memory_order_seq_cst);
    if (seen != mine) syscall(SYS_futex, &box->turn, FUTEX_WAIT, seen, nullptr, nullptr, 0);
    BoxWord(box->sleepers).fetch_sub(1, std::memory_order_seq_cst);
    if (BoxWord(box->turn).load(std::memory_order_acquire) == mine) break;
  }
  if (ran_out && plat::MonotonicNs() - sleep_start <= kLongSleepPolls * poll_ns) {
    backoff = backoff == 0 ? 1 : std::min<u32>(backoff * 2, 64);
    skip = backoff;
  }
}

// Hands the turn over; the kernel is called only when the other side sleeps. The client notes its wakes.
void GiveTurn(FutexBox* box, u32 to, PollHistory* history) {
  const int cpu = sched_getcpu();
  BoxWord(box->giver_cpu[to]).store(cpu >= 0 ? static_cast<u32>(cpu) + 1 : 0, std::memory_order_relaxed);
  BoxWord(box->turn).store(to, std::memory_order_seq_cst);
  if (BoxWord(box->sleepers).load(std::memory_order_seq_cst) != 0) {
    if (to == 1) history->woke_ns = plat::MonotonicNs();
    syscall(SYS_futex, &box->turn, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
}

// The futex floor: its serving side is forked once and set up before the first window, as ours' serving
// process is, and answers until told to stop; each window times its round trips only.
class FutexFloor {
 public:
  bool Start() {
    void* m = mmap(nullptr, sizeof(FutexBox), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    box_ = static_cast<FutexBox*>(m);
    box_->turn = 2;
    poll_ns_ = plat::NamedEvent::SpinNanoseconds();
    child_ = fork();
    if (child_ == 0) {
      u8 copy[kPayload];
      PollHistory history;
      for (;;) {
        AwaitTurn(box_, 1, poll_ns_, &history);
        if (BoxWord(box_->stop).load(std::memory_order_acquire) != 0) break;
        std::memcpy(copy, box_->bytes, kPayload);
        std::memcpy(box_->bytes, copy, kPayload);
        GiveTurn(box_, 2, &history);
      }
      box_->server_counts = history.counts;
      _exit(0);
    }
    return child_ > 0;
  }

  // Seconds per round trip over `rounds`.
  double Window(int rounds) {
    u8 data[kPayload] = {};
    const double start = NowSeconds();
    for (int i = 0; i < rounds; ++i) {
      std::memcpy(box_->bytes, data, kPayload);
      GiveTurn(box_, 1, &history_);
      AwaitTurn(box_, 2, poll_ns_, &history_);
      std::memcpy(data, box_->bytes, kPayload);
    }
    return (NowSeconds() - start) / rounds;
  }

  // Stops the serving side; the waits of both sides since Start.
  void Stop(WaitCounts* client_counts, WaitCounts* server_counts) {
    if (child_ <= 0) return;
    BoxWord(box_->stop).store(1, std::memory_order_release);
    GiveTurn(box_, 1, &history_);
    waitpid(child_, nullptr, 0);
    child_ = -1;
    *client_counts = history_.counts;
    *server_counts = box_->server_counts;
  }

  ~FutexFloor() {
    WaitCounts a, b;
    Stop(&a, &b);
    if (box_ != nullptr) munmap(box_, sizeof(FutexBox));
  }

 private:
  FutexBox* box_ = nullptr;
  pid_t child_ = -1;
  u64 poll_ns_ = 0;
  PollHistory history_;
};

// Passes a descriptor over a Unix socket.
bool SendFd(int over, int fd) {
  char byte = 'c';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(over, &msg, 0) == 1;
}

// The descriptor passed over `from`, -1 when none came.
int ReceiveFd(int from) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(from, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// An echo worker: serves the connections the acceptor hands over `handed`, with epoll.
[[noreturn]] void EchoWorker(int handed) {
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = handed;
  epoll_ctl(ep, EPOLL_CTL_ADD, handed, &ev);
  epoll_event events[32];
  char buf[4096];
  for (;;) {
    const int n = epoll_wait(ep, events, 32, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == handed) {
        const int c = ReceiveFd(handed);
        if (c < 0) _exit(0);  // the acceptor is gone
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      const ssize_t r = read(fd, buf, sizeof buf);
      if (r <= 0) {
        close(fd);
        continue;
      }
      if (write(fd, buf, static_cast<size_t>(r)) != r) close(fd);
    }
  }
}

// An epoll echo server listening on a Unix socket at `path`: `workers` worker processes and one acceptor
// process that hands each new connection to the next worker in turn, so that every worker serves as many
// clients as the others. The processes, to be killed when done.
std::vector<pid_t> StartEchoServer(const std::string& path, int workers) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0) {
    close(listener);
    return {};
  }
  std::vector<pid_t> pids;
  std::vector<int> hands;
  for (int w = 0; w < workers; ++w) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) break;
    const pid_t p = fork();
    if (p == 0) {
      close(listener);
      for (int h : hands) close(h);
      close(sv[0]);
      EchoWorker(sv[1]);
    }
    close(sv[1]);
    hands.push_back(sv[0]);
    pids.push_back(p);
  }
  const pid_t acceptor = fork();
  if (acceptor == 0) {
    for (size_t n = 0;; ++n) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!hands.empty()) (void)SendFd(hands[n % hands.size()], c);
      close(c);
    }
  }
  pids.push_back(acceptor);
  for (int h : hands) close(h);
  close(listener);
  return pids;
}

// A connected client socket of the echo server, -1 when it cannot connect.
int EchoConnect(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int EchoClient(int s, int rounds) {
  if (s < 0) return 1;
  char buf[kPayload] = {};
  for (int i = 0; i < rounds; ++i) {
    if (write(s, buf, sizeof buf) != kPayload) return 1;
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t r = read(s, buf + got, sizeof buf - got);
      if (r <= 0) return 1;
      got += static_cast<size_t>(r);
    }
  }
  return 0;
}

// Wall time of `clients` processes each running the body that `prepare` returns once they are all
// prepared (joined to the exchange, connected to the socket): a pipe releases them together, so that
// neither side's setup is timed.
template <typename F>
double RunClients(int clients, F prepare) {
  int go[2], ready[2];
  if (pipe(go) != 0) return 0;
  if (pipe(ready) != 0) return 0;
  std::vector<pid_t> pids;
  for (int i = 0; i < clients; ++i) {
    const pid_t p = fork();
    if (p == 0) {
      close(go[1]);
      close(ready[0]);
      auto body = prepare();
      if (write(ready[1], "r", 1) != 1) _exit(3);
      char c;
      if (read(go[0], &c, 1) < 0) _exit(3);
      _exit(body());
    }
    pids.push_back(p);
  }
  close(go[0]);
  close(ready[1]);
  for (int i = 0; i < clients; ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) break;  // a client that died before its start line fails below
  }
  close(ready[0]);
  usleep(20000);  // every client is at its start line; let them reach the read
  const double start = NowSeconds();
  close(go[1]);
  bool ok = true;
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double t = NowSeconds() - start;
  return ok ? t : 0;
}

// Processor nanoseconds the processes `pids` have used so far (those whose clock cannot be read count 0).
double ProcessesCpuNs(const std::vector<pid_t>& pids) {
  double ns = 0;
  for (pid_t p : pids) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(p, &clock) == 0 && clock_gettime(clock, &t) == 0) {
      ns += static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    }
  }
  return ns;
}

// Client processes started, prepared and warmed before any timing, then released together for each
// timed pass: each has a pipe of its own that starts a pass, and all answer on one pipe when their pass is
// done, so that a pass times the requests alone (not a fork, a join, a process's first touches of shared
// pages or its exit). `prepare` runs in each client and returns its body, `int(int rounds)` (0: all went
// well), which runs once with `warm` rounds before the client says it is ready.
class ClientPool {
 public:
  template <typename F>
  bool Start(int clients, int warm, F prepare) {
    int done[2];
    if (pipe(done) != 0) return false;
    for (int i = 0; i < clients; ++i) {
      int go[2];
      if (pipe(go) != 0) break;
      const pid_t p = fork();
      if (p == 0) {
        close(go[1]);
        close(done[0]);
        for (int g : go_) close(g);
        auto body = prepare();
        char c = body(warm) == 0 ? 'r' : 'f';
        if (write(done[1], &c, 1) != 1) _exit(3);
        while (read(go[0], &c, 1) == 1) {
          c = body(kPerClient) == 0 ? 'd' : 'f';
          if (write(done[1], &c, 1) != 1) _exit(3);
        }
        _exit(body(-1));  // the pool is closed: the body cleans up
      }
      close(go[0]);
      if (p < 0) {
        close(go[1]);
        break;
      }
      go_.push_back(go[1]);
      pids_.push_back(p);
    }
    close(done[1]);
    done_ = done[0];
    return static_cast<int>(pids_.size()) == clients && Collect();
  }

  // Seconds of one pass of kPerClient rounds in every client at once; 0 when a client failed.
  double Pass() {
    const double start = NowSeconds();
    for (int g : go_) {
      if (write(g, "g", 1) != 1) return 0;
    }
    if (!Collect()) return 0;
    return NowSeconds() - start;
  }

  // Processor nanoseconds the clients have used so far.
  double CpuNs() const { return ProcessesCpuNs(pids_); }

  // Untimed passes until this pool's rate is steady: a pass within kSteadyWithin of the one before it (the
  // same rule for every side of a row), at most kMostWarmPasses. How many passes it took; 0 when one failed.
  int WarmUntilSteady() {
    double before = Pass();
    if (before <= 0) return 0;
    for (int passes = 2; passes <= kMostWarmPasses; ++passes) {
      const double now = Pass();
      if (now <= 0) return 0;
      if (std::abs(now - before) <= kSteadyWithin * before) return passes;
      before = now;
    }
    return kMostWarmPasses;
  }

  ~ClientPool() {
    for (int g : go_) close(g);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    if (done_ >= 0) close(done_);
  }

 private:
  // One answer of every client; false when one failed or died.
  bool Collect() {
    bool ok = true;
    for (size_t i = 0; i < pids_.size(); ++i) {
      char c;
      if (read(done_, &c, 1) != 1) return false;
      ok = ok && c != 'f';
    }
    return ok;
  }

  std::vector<pid_t> pids_;
  std::vector<int> go_;
  int done_ = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

void BM_RoundTrip(benchmark::State& state) {
  auto b = Join();
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  const std::vector<pid_t> servers = StartServers(1);
  // Every side's serving process is forked once, before the timing, and every side is warmed by the same
  // round trips; then the sides take turns in windows (ours, floor, socket, ours ...), so that load from
  // elsewhere falls on all of them; each side's time is the median of its windows.
  FutexFloor floor;
  SocketPingPong socket_side;
  std::vector<double> ours, socket, futex;
  WaitCounts client_waits, server_waits;
  bool ok = floor.Start() && socket_side.Start();
  for (auto _ : state) {
    const u64 lap_start = NowNs();
    const int lap = ok ? WarmThroughOneLap(b.get()) : 0;
    if (lap > 0) state.counters["exchange_first_lap_us"] = static_cast<double>(NowNs() - lap_start) / lap / 1e3;
    ok = ok && lap > 0 && floor.Window(kWarmRounds) > 0 && socket_side.Window(kWarmRounds) > 0;
    for (int w = 0; w < kWindows && ok; ++w) {
      const double start = NowSeconds();
      ok = ClientRounds(b.get(), kRoundTrips / kWindows);
      ours.push_back((NowSeconds() - start) / (kRoundTrips / kWindows));
      futex.push_back(floor.Window(kRoundTrips / kWindows));
      socket.push_back(socket_side.Window(kRoundTrips / kWindows));
      ok = ok && futex.back() > 0 && socket.back() > 0;
    }
  }
  floor.Stop(&client_waits, &server_waits);
  StopServers(b->mall(), servers);
  const double o = Median(ours), s = Median(socket), f = Median(futex);
  if (!ok || s == 0 || f == 0) return state.SkipWithError("a round trip failed");
  state.counters["exchange_us"] = o * 1e6;
  state.counters["socket_us"] = s * 1e6;
  state.counters["futex_us"] = f * 1e6;
  // The slowest window of ours against the median: a stall that the median hides.
  state.counters["exchange_worst_window"] = *std::max_element(ours.begin(), ours.end()) / o;
  // How the floor waited: the share of each side's waits that polled, and of those that the poll answered
  // (a floor whose sides never poll is a blocking ping-pong, not a floor).
  const auto share = [](u64 part, u64 whole) { return whole ? static_cast<double>(part) / whole : 0.0; };
  state.counters["futex_client_polled"] = share(client_waits.polled, client_waits.waits);
  state.counters["futex_client_answered"] = share(client_waits.answered, client_waits.polled);
  state.counters["futex_server_polled"] = share(server_waits.polled, server_waits.waits);
  state.counters["futex_server_answered"] = share(server_waits.answered, server_waits.polled);
  state.counters["futex_same_cpu"] = share(client_waits.same_cpu + server_waits.same_cpu,
                                           client_waits.waits + server_waits.waits);
  lw_bench::Headline("exchange 200-byte round trip between processes vs Unix-socket ping-pong",
                     lw_bench::FormatNs(o * 1e9), lw_bench::FormatNs(s * 1e9), o / s, 0.5);
  // A floor whose sides shared a processor slept in those waits (neither can poll while the other runs
  // there): it is no floor, and the ratio against it says nothing either way.
  const double shared = share(client_waits.same_cpu + server_waits.same_cpu, client_waits.waits + server_waits.waits);
  char slept[96] = "";
  if (shared > kMostSharedWaits) {
    std::snprintf(slept, sizeof slept, "the floor's sides shared a processor in %.0f%% of their waits", shared * 100);
  }
  lw_bench::Headline("exchange 200-byte round trip vs futex ping-pong forked once, polling per direction, then sleeping",
                     lw_bench::FormatNs(o * 1e9), lw_bench::FormatNs(f * 1e9), o / f, 4.0, slept);
}

// Where the microseconds of one round trip go, in the loop a client runs (each request made, sent,
// answered and let go, the next at once), between a client and a serving process that stamps its steps:
// the request's making (Acquire, the record attached), from there until the server's wait ends (envelope,
// append to the request ring, wake, the server's wake-up and read), the claim, the reply (reply record,
// append to the reply ring, wake and the request's mark), from the server's reply to the client's return
// (the client's wake-up, its skip to its reply, its read and copy), the request's end, and the server's
// time between a reply and its next request. Medians over the round trips, and the mean of the whole
// round trip (a tail of slow ones shows as a mean above the medians' sum); the stamps of both processes are
// of one clock. The server may still be marking a request when its client has returned. The rings have gone
// round once before (the first round row's exchange_first_lap_us shows what a first pass costs).
void BM_RoundTripStages(benchmark::State& state) {
  auto b = Join();
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  void* page = mmap(nullptr, sizeof(ServerStamps), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return state.SkipWithError("mmap");
  auto* stamps = new (page) ServerStamps();
  const std::vector<pid_t> servers = StartServers(1, stamps);
  const std::vector<u8> request = Record200("TEST");
  bool ok = WarmThroughOneLap(b.get()) > 0;
  const u64 first = stamps->served.load(std::memory_order_acquire);
  std::vector<u64> made(kRoundTrips), sent(kRoundTrips), returned(kRoundTrips), ended(kRoundTrips);
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips && ok; ++i) {
      made[i] = NowNs();
      auto r = QueryExchangeRequest::Acquire(b.get());
      if (!r) {
        ok = false;
        break;
      }
      r->AttachTxBytes(request.data(), static_cast<i32>(request.size()));
      r->SetDeadline(0, time(nullptr) + 60);
      sent[i] = NowNs();
      ok = r->Execute(nullptr) == 1 && r->MainReply().size() == request.size();
      returned[i] = NowNs();
      r.reset();
      ended[i] = NowNs();
    }
  }
  // The server's stamps of the last round trip (it may still be marking its request).
  while (ok && stamps->served.load(std::memory_order_acquire) < first + kRoundTrips) {
  }
  StopServers(b->mall(), servers);
  std::vector<double> acquire, to_server, claim, reply, to_client, release, between;
  const auto span = [](u64 from, u64 to) { return static_cast<double>(static_cast<i64>(to - from)); };
  for (int i = 0; ok && i < kRoundTrips; ++i) {
    const u64 n = (first + static_cast<u64>(i)) % ServerStamps::kKept;
    acquire.push_back(span(made[i], sent[i]));
    to_server.push_back(span(sent[i], stamps->got[n]));
    claim.push_back(span(stamps->got[n], stamps->claimed[n]));
    reply.push_back(span(stamps->claimed[n], stamps->replied[n]));
    to_client.push_back(span(stamps->replied[n], returned[i]));
    release.push_back(span(returned[i], ended[i]));
    if (i > 0) between.push_back(span(stamps->replied[(n + ServerStamps::kKept - 1) % ServerStamps::kKept], stamps->got[n]));
  }
  munmap(page, sizeof(ServerStamps));
  if (!ok) return state.SkipWithError("a round trip failed");
  state.counters["acquire_us"] = Median(acquire) / 1e3;
  state.counters["request_to_server_us"] = Median(to_server) / 1e3;
  state.counters["claim_us"] = Median(claim) / 1e3;
  state.counters["reply_us"] = Median(reply) / 1e3;
  state.counters["reply_to_client_us"] = Median(to_client) / 1e3;
  state.counters["release_us"] = Median(release) / 1e3;
  state.counters["server_between_us"] = Median(between) / 1e3;
  state.counters["round_trip_mean_us"] = span(made.front(), ended.back()) / kRoundTrips / 1e3;
}

// Ours' client body: joined once; each call runs `rounds` round trips, a negative count leaves the exchange.
auto ExchangeClientBody() {
  std::shared_ptr<QueryExchangeBillboard> mine = Join();
  return [mine](int rounds) mutable {
    if (rounds < 0) {
      mine.reset();  // the client ends with _exit: its billboard goes here
      RemoveOwnSlotTable();
      return 0;
    }
    return mine->mall() != nullptr && ClientRounds(mine.get(), rounds) ? 0 : 1;
  };
}

// The echo's client body: connected once; each call runs `rounds` round trips, a negative count closes.
auto EchoClientBody(const std::string& path) {
  const int s = EchoConnect(path);
  return [s](int rounds) {
    if (rounds < 0) {
      if (s >= 0) close(s);
      return 0;
    }
    return EchoClient(s, rounds);
  };
}

std::string ClientsText(int clients) {
  return std::to_string(clients) + " client process" + (clients == 1 ? "" : "es");
}

// Warmed clients: both sides' client processes are started, joined or connected and warmed by as many
// round trips as a pass before the timing, ours' then until both rings have gone round twice; then passes
// of both take turns and the ratio is the median of the passes' ratios.
void BM_Throughput(benchmark::State& state) {
  auto b = Join();
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  const int clients = static_cast<int>(state.range(0));
  const std::vector<pid_t> servers = StartServers(kServers);
  const std::string path = StartupFolder() + "/echo.sock";
  const std::vector<pid_t> echoes = StartEchoServer(path, kServers);
  std::vector<double> ours, echo, ratios;
  bool ok = !echoes.empty();
  {
    // The echo's clients hold copies of ours' pipes: they end first (declared last), so that ours' clients
    // then see their pipes close.
    ClientPool ours_pool, echo_pool;
    ok = ok && ours_pool.Start(clients, kPerClient, [] { return ExchangeClientBody(); }) &&
         echo_pool.Start(clients, kPerClient, [&] { return EchoClientBody(path); });
    // Each side's clients are then warmed by the same rule, until their own rate is steady.
    const int warm_passes = ok ? ours_pool.WarmUntilSteady() : 0;
    const int echo_warm_passes = ok ? echo_pool.WarmUntilSteady() : 0;
    ok = ok && warm_passes > 0 && echo_warm_passes > 0;
    state.counters["exchange_warm_passes"] = warm_passes;
    state.counters["echo_warm_passes"] = echo_warm_passes;
    // Processor time of each side's clients and servers over the passes: what a request costs the machine,
    // which the load from elsewhere changes far less than the wall time.
    double ours_cpu = 0, echo_cpu = 0;
    for (auto _ : state) {
      for (int pass = 0; pass < kPasses && ok; ++pass) {
        double cpu = ours_pool.CpuNs() + ProcessesCpuNs(servers);
        ours.push_back(ours_pool.Pass());
        ours_cpu += ours_pool.CpuNs() + ProcessesCpuNs(servers) - cpu;
        cpu = echo_pool.CpuNs() + ProcessesCpuNs(echoes);
        echo.push_back(echo_pool.Pass());
        echo_cpu += echo_pool.CpuNs() + ProcessesCpuNs(echoes) - cpu;
        ok = ours.back() > 0 && echo.back() > 0;
        if (ok) ratios.push_back(ours.back() / echo.back());
      }
    }
    const double requests = static_cast<double>(clients) * kPerClient * static_cast<double>(ours.size());
    state.counters["exchange_cpu_us_per_req"] = ours_cpu / requests / 1e3;
    state.counters["echo_cpu_us_per_req"] = echo_cpu / requests / 1e3;
  }
  for (pid_t p : echoes) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  unlink(path.c_str());
  StopServers(b->mall(), servers);
  if (!ok || ratios.empty()) return state.SkipWithError("a client failed");
  const double n = static_cast<double>(clients) * kPerClient;
  const double o = Median(ours), e = Median(echo);
  state.counters["exchange_req_per_s"] = n / o;
  state.counters["echo_req_per_s"] = n / e;
  char a[64], r[64];
  std::snprintf(a, sizeof a, "%.0f req/s", n / o);
  std::snprintf(r, sizeof r, "%.0f req/s", n / e);
  lw_bench::Headline("exchange throughput, " + ClientsText(clients) +
                         " warmed, on 2 servers vs balanced epoll Unix-socket echo, 2 workers",
                     a, r, Median(ratios), 1.0);
}

// Fresh clients (for information): every pass forks new client processes on both sides and times them
// from their release to their exit, so that ours pays each new process's first touches of the rings'
// pages and the echo pays its new processes' exits alike.
void BM_ThroughputFresh(benchmark::State& state) {
  auto b = Join();
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  const int clients = static_cast<int>(state.range(0));
  const std::vector<pid_t> servers = StartServers(kServers);
  const std::string path = StartupFolder() + "/echo.sock";
  const std::vector<pid_t> echoes = StartEchoServer(path, kServers);
  double ours = 0, echo = 0;
  for (auto _ : state) {
    ours = RunClients(clients, [] {
      auto body = ExchangeClientBody();
      return [body]() mutable {
        const int failed = body(kPerClient);
        body(-1);
        return failed;
      };
    });
    echo = RunClients(clients, [&] {
      auto body = EchoClientBody(path);
      return [body]() mutable {
        const int failed = body(kPerClient);
        body(-1);
        return failed;
      };
    });
  }
  for (pid_t p : echoes) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  unlink(path.c_str());
  StopServers(b->mall(), servers);
  if (ours == 0 || echo == 0) return state.SkipWithError("a client failed");
  const double n = static_cast<double>(clients) * kPerClient;
  char a[64], r[64];
  std::snprintf(a, sizeof a, "%.0f req/s", n / ours);
  std::snprintf(r, sizeof r, "%.0f req/s", n / echo);
  lw_bench::Headline("exchange throughput, " + ClientsText(clients) +
                         " forked afresh, on 2 servers vs balanced epoll Unix-socket echo, 2 workers",
                     a, r, ours / echo, lw_bench::kNoTarget);
}

BENCHMARK(BM_RoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// A fresh client's first requests against its steady rate: a serving process warmed with its rings gone
// round once (by another client), then a client process started afresh that joins and times its first
// kFreshRequests round trips, then runs until its rate is steady (the throughput rows' rule) and times
// kFreshRequests more. Target: the first ones at nine tenths of the steady rate or better. The join is not
// timed with them; what it costs is shown beside (joining enters the pages where the rings are written
// next, which the first requests would otherwise pay).
constexpr int kFreshRequests = 1000;

void BM_FreshClientFirstRequests(benchmark::State& state) {
  auto b = Join();
  if (b->mall() == nullptr) return state.SkipWithError("no mall");
  const std::vector<pid_t> servers = StartServers(1);
  bool ok = WarmThroughOneLap(b.get()) > 0;
  double times[2] = {0, 0};  // seconds per round trip: first, steady
  int steady_after = 0;
  double join_seconds = 0;  // the client's join, before its first request (for information)
  for (auto _ : state) {
    int fds[2];
    if (!ok || pipe(fds) != 0) break;
    const pid_t p = fork();
    if (p == 0) {
      close(fds[0]);
      const double join_start = NowSeconds();
      auto mine = Join();
      double out[4] = {0, 0, 0, NowSeconds() - join_start};
      const auto timed = [&](int n) {
        const double start = NowSeconds();
        return ClientRounds(mine.get(), n) ? (NowSeconds() - start) / n : 0.0;
      };
      out[0] = mine->mall() != nullptr ? timed(kFreshRequests) : 0;
      double before = out[0];
      int rounds = kFreshRequests;
      for (int pass = 0; out[0] > 0 && pass < kMostWarmPasses; ++pass) {
        const double now = timed(kFreshRequests);
        rounds += kFreshRequests;
        if (now <= 0 || std::abs(now - before) <= kSteadyWithin * before) break;
        before = now;
      }
      out[1] = out[0] > 0 ? timed(kFreshRequests) : 0;
      out[2] = rounds;
      const bool sent = write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
      mine.reset();
      RemoveOwnSlotTable();
      _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    double got[4] = {0, 0, 0, 0};
    ok = p > 0 && read(fds[0], got, sizeof got) == static_cast<ssize_t>(sizeof got) && got[0] > 0 && got[1] > 0;
    close(fds[0]);
    if (p > 0) waitpid(p, nullptr, 0);
    times[0] = got[0];
    times[1] = got[1];
    steady_after = static_cast<int>(got[2]);
    join_seconds = got[3];
  }
  StopServers(b->mall(), servers);
  if (!ok) return state.SkipWithError("a round trip failed");
  state.counters["first_us"] = times[0] * 1e6;
  state.counters["steady_us"] = times[1] * 1e6;
  state.counters["steady_after_requests"] = steady_after;
  state.counters["join_us"] = join_seconds * 1e6;
  lw_bench::Headline("exchange: a fresh client's first 1,000 round trips vs its steady rate",
                     lw_bench::FormatNs(times[0] * 1e9), lw_bench::FormatNs(times[1] * 1e9), times[0] / times[1],
                     1 / 0.9);
}

// ---- instructions of one round trip ----

// The instruction count: this program started again under callgrind (kCountEnv set), its instrumentation
// off while the rings go round once (a lap: every page then written once by both processes, as a
// long-lived client's are), then on; the client and its serving process each dump their count after
// kCountFewer and again after kCountMore counted round trips, and the second dumps of both, over the round
// trips between them, are what one round trip costs, free of start-up, join and warm-up. The events do not
// poll: a poll's length is time, not work, and time under callgrind runs many times slower than natively.
constexpr double kRoundTripInstructionBudget = 5000;
constexpr char kCountEnv[] = "LW_BENCH_COUNT_ROUND_TRIPS";

// The counted run's client.
int CountedRun() {
  plat::NamedEvent::SetSpinNanoseconds(0);
  auto b = Join();
  if (b->mall() == nullptr) return 1;
  void* page = mmap(nullptr, sizeof(CountControl), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  auto* control = new (page) CountControl();
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    ServingProcess(fds[1], nullptr, control);
  }
  close(fds[1]);
  char c;
  bool ok = server > 0 && read(fds[0], &c, 1) == 1;
  close(fds[0]);
  ok = ok && WarmThroughOneLap(b.get()) > 0;
  if (ok) {
    CALLGRIND_START_INSTRUMENTATION;
    control->counting.store(1, std::memory_order_release);
    ok = ClientRounds(b.get(), kCountFewer);
    CALLGRIND_DUMP_STATS_AT("fewer");
    ok = ok && ClientRounds(b.get(), kCountMore - kCountFewer);
    CALLGRIND_DUMP_STATS_AT("more");
    CALLGRIND_STOP_INSTRUMENTATION;
  }
  if (server > 0) StopServers(b->mall(), {server});
  munmap(page, sizeof(CountControl));
  return ok ? 0 : 1;
}

// The instructions of the dumps named "more" in the callgrind files under `folder` (one per process and
// dump), summed; 0 when none could be read.
double CountedInstructions(const std::string& folder) {
  double total = 0;
  int dumps = 0;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
    if (file.path().filename().string().rfind("cg.", 0) != 0) continue;
    FILE* f = std::fopen(file.path().c_str(), "r");
    if (f == nullptr) continue;
    char line[512];
    bool more = false;
    double summary = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "desc: Trigger: Client Request: more", 35) == 0) more = true;
      if (std::strncmp(line, "summary: ", 9) == 0) summary = std::strtod(line + 9, nullptr);
    }
    std::fclose(f);
    if (more) {
      total += summary;
      ++dumps;
    }
  }
  return dumps == 2 ? total : 0;  // the client's and the server's
}

// Instructions a round trip costs, client and server together, counted by callgrind (a count that does not
// move with the machine's load), against its budget. The count is of user-space instructions: the kernel's
// part of a wake or a sleep is the floor's as much as ours.
void BM_RoundTripInstructions(benchmark::State& state) {
  if (std::system("valgrind --version > /dev/null 2>&1") != 0) return state.SkipWithError("valgrind not found");
  double per_round_trip = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/lw_round_trip_count_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("no folder for the counts");
    const std::string folder = tmpl;
    // Both processes on one processor: each runs only while the other waits, so every round trip takes the
    // same road (the count moves by a few in ten thousand between runs, by several percent unpinned).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cpu = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
    }
    const std::string command = std::string(kCountEnv) + "=1 taskset -c " + std::to_string(cpu) +
                                " valgrind --tool=callgrind --instr-atstart=no" +
                                " --callgrind-out-file=" + folder + "/cg.%p /proc/" + std::to_string(getpid()) +
                                "/exe > " + folder + "/log 2>&1";
    const int rc = std::system(command.c_str());
    const double total = rc == 0 ? CountedInstructions(folder) : 0;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (total == 0) return state.SkipWithError("the counted run failed");
    per_round_trip = total / (kCountMore - kCountFewer);
  }
  state.counters["instructions"] = per_round_trip;
  char ours[48], budget[48];
  std::snprintf(ours, sizeof ours, "%.0f instructions", per_round_trip);
  std::snprintf(budget, sizeof budget, "%.0f instructions", kRoundTripInstructionBudget);
  lw_bench::Headline("exchange 200-byte round trip: instructions (client and server) vs its budget", ours, budget,
                     per_round_trip / kRoundTripInstructionBudget, 1.0);
}

BENCHMARK(BM_FreshClientFirstRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripInstructions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripStages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputFresh)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);


// The mall's named objects and the start-up folder, removed once the program is done.
void RemoveExchangeNames() {
  for (bool global : {true, false}) {
    for (const char* name : MallNames::kBuckets) (void)plat::NamedEvent::Unlink(MallNames::Bucket(name, global));
    (void)plat::NamedMutex::Unlink(MallNames::ReplyMutex(global));
    (void)plat::NamedEvent::Unlink(MallNames::ReplyPacing(global));
    (void)plat::NamedMutex::Unlink(MallNames::Holder(0, global));
  }
  RemoveOwnSlotTable();
  lw_bench::RemoveBenchFolder();
}

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  plat::SetShmInstancePrefix("lwb." + std::to_string(getpid()) + ".");
  StartupFolder();
  if (const char* count = std::getenv(kCountEnv); count != nullptr) {
    (void)count;
    const int rc = CountedRun();
    RemoveExchangeNames();
    return rc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lw_bench::RatioReporter reporter({});  // no pairs of its own; it notes a benchmark that could not run
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  RemoveExchangeNames();
  return reporter.AnyFailed() ? 1 : 0;
}
