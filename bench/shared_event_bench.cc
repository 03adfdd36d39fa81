// Cross-process events and the robust named mutex against their references. Event ping-pong: two
// processes (the benchmark and a forked partner) hand a turn back and forth through two auto-reset
// named events; one iteration is a round trip. References in the same run: the same ping-pong on two raw
// futex words, and on a Unix stream socket pair. Target: our round trip at most 1.2x the raw futex one.
// The uncontended robust mutex is set against std::mutex.
// Fair: raw futex words and a socket pair hand the same turn between the same two processes.
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_ratio.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"

namespace {

constexpr u32 kBoundMs = 10000;

std::string BenchName(const char* what) { return "lwbench." + std::to_string(::getpid()) + "." + what; }

// A shared word the partner reads to know it should end.
std::atomic<u32>* SharedStopWord() {
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) std::atomic<u32>(0);
}

void EndPartner(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_EventPingPong_Ours(benchmark::State& state) {
  const std::string ping_name = BenchName("ping"), pong_name = BenchName("pong");
  plat::NamedEvent ping, pong;
  if (!plat::NamedEvent::Create(ping_name, false, false, &ping).ok() ||
      !plat::NamedEvent::Create(pong_name, false, false, &pong).ok()) {
    state.SkipWithError("no events");
    return;
  }
  std::atomic<u32>* stop = SharedStopWord();
  const pid_t partner = ::fork();
  if (partner == 0) {
    while (ping.Wait(kBoundMs) && stop->load() == 0) pong.Set();
    ::_exit(0);
  }
  for (auto _ : state) {
    ping.Set();
    if (!pong.Wait(kBoundMs)) state.SkipWithError("lost a turn");
  }
  stop->store(1);
  ping.Set();
  EndPartner(partner);
  ::munmap(stop, 4096);
  (void)plat::NamedEvent::Unlink(ping_name);
  (void)plat::NamedEvent::Unlink(pong_name);
}
BENCHMARK(BM_EventPingPong_Ours)->UseRealTime();

// The same without the brief spin before sleeping: what the kernel path alone costs.
void BM_EventPingPongNoSpin(benchmark::State& state) {
  const u64 spin = plat::NamedEvent::SpinNanoseconds();
  plat::NamedEvent::SetSpinNanoseconds(0);
  BM_EventPingPong_Ours(state);
  plat::NamedEvent::SetSpinNanoseconds(spin);
}
BENCHMARK(BM_EventPingPongNoSpin)->UseRealTime();

// The bare minimum: two futex words, each handed over with a store and a wake, taken with a wait and
// an exchange.
long Futex(std::atomic<u32>* word, int op, u32 value) {
  return ::syscall(SYS_futex, reinterpret_cast<u32*>(word), op, value, nullptr, nullptr, 0);
}
void Give(std::atomic<u32>* word) {
  word->store(1, std::memory_order_release);
  Futex(word, FUTEX_WAKE, 1);
}
void Take(std::atomic<u32>* word) {
  for (;;) {
    u32 one = 1;
    if (word->compare_exchange_strong(one, 0, std::memory_order_acquire)) return;
    Futex(word, FUTEX_WAIT, 0);
  }
}

void BM_EventPingPong_Ref(benchmark::State& state) {
  std::atomic<u32>* words = SharedStopWord();  // [0] stop, [16] ping, [32] pong: separate cache lines
  std::atomic<u32>* ping = words + 16;
  std::atomic<u32>* pong = words + 32;
  new (ping) std::atomic<u32>(0);
  new (pong) std::atomic<u32>(0);
  const pid_t partner = ::fork();
  if (partner == 0) {
    for (;;) {
      Take(ping);
      if (words->load() != 0) ::_exit(0);
      Give(pong);
    }
  }
  for (auto _ : state) {
    Give(ping);
    Take(pong);
  }
  words->store(1);
  Give(ping);
  EndPartner(partner);
  ::munmap(words, 4096);
}
BENCHMARK(BM_EventPingPong_Ref)->UseRealTime();

void BM_UnixSocketPingPong(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  const pid_t partner = ::fork();
  if (partner == 0) {
    ::close(sv[0]);
    char c;
    while (::read(sv[1], &c, 1) == 1) {
      if (::write(sv[1], &c, 1) != 1) break;
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  char c = 'x';
  for (auto _ : state) {
    if (::write(sv[0], &c, 1) != 1 || ::read(sv[0], &c, 1) != 1) state.SkipWithError("socket failed");
  }
  ::close(sv[0]);
  EndPartner(partner);
}
BENCHMARK(BM_UnixSocketPingPong)->UseRealTime();

void BM_UncontendedRobustMutex_Ours(benchmark::State& state) {
  const std::string name = BenchName("mutex");
  plat::NamedMutex m;
  if (!plat::NamedMutex::Create(name, &m).ok()) {
    state.SkipWithError("no mutex");
    return;
  }
  for (auto _ : state) {
    m.Lock(plat::NamedMutex::kInfinite);
    m.Unlock();
  }
  (void)plat::NamedMutex::Unlink(name);
}
BENCHMARK(BM_UncontendedRobustMutex_Ours);

void BM_UncontendedRobustMutex_Ref(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::DoNotOptimize(&m);
    m.unlock();
  }
}
BENCHMARK(BM_UncontendedRobustMutex_Ref);

}  // namespace

int main(int argc, char** argv) {
  return lw_bench::RunWithRatios(argc, argv,
                                 {{"BM_EventPingPong_Ours/real_time", "BM_EventPingPong_Ref/real_time",
                                   "cross-process event ping-pong / raw futex", 1.2},
                                  {"BM_EventPingPongNoSpin/real_time", "BM_EventPingPong_Ref/real_time"},
                                  {"BM_EventPingPong_Ours/real_time", "BM_UnixSocketPingPong/real_time"},
                                  {"BM_UncontendedRobustMutex_Ours", "BM_UncontendedRobustMutex_Ref",
                                   "robust mutex uncontended / std::mutex", lw_bench::kNoTarget}});
}
