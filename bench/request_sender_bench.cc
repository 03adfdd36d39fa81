// The request sender's queue: the time from an asynchronous Send to the start of its transact on a
// worker, against the same hand-over through a plain condition-variable queue served by one thread
// (target: at most twice its time). The transact is a stand-in that only notes when it started.
// Fair: a condition-variable queue served by one thread makes the same hand-over to the same stand-in work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "headline.h"
#include "transport/sender/request_sender.h"
#include "transport/testing/transport_test_access.h"

namespace {

using lw::transport::RequestSender;

constexpr int kRounds = 2000;

std::atomic<i64> g_started{0};

i64 NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

i32 NotingTransact(lw::records::QornLibClient*, lw::records::QornLibErrorBlock*, lw::records::QornLibRequestAddress*) {
  g_started.store(NowNs(), std::memory_order_release);
  return 1;
}

i64 AwaitStart() {
  i64 s;
  while ((s = g_started.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
  g_started.store(0, std::memory_order_relaxed);
  return s;
}

double SenderHandOverNs() {
  i64 total = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto* s = new RequestSender(nullptr, "op");
    const i64 t0 = NowNs();
    if (s->Send(nullptr, RequestSender::kAsync | RequestSender::kSelfDelete) != 2) return 0;
    total += AwaitStart() - t0;
    // The worker frees the sender after the transact: let it finish before the next round.
    while (lw::transport::QueuedSenders() != 0) std::this_thread::yield();
  }
  return static_cast<double>(total) / kRounds;
}

double ConditionVariableHandOverNs() {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> queue;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      queue.pop_front();
      lock.unlock();
      NotingTransact(nullptr, nullptr, nullptr);
      lock.lock();
    }
  });
  i64 total = 0;
  for (int i = 0; i < kRounds; ++i) {
    const i64 t0 = NowNs();
    {
      std::lock_guard<std::mutex> hold(m);
      queue.push_back(i);
    }
    cv.notify_one();
    total += AwaitStart() - t0;
  }
  {
    std::lock_guard<std::mutex> hold(m);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  return static_cast<double>(total) / kRounds;
}

void BM_QueuedHandOver(benchmark::State& state) {
  lw::transport::testing::SetSenderTransact(NotingTransact);
  double ours = 0, reference = 0;
  for (auto _ : state) {
    ours = SenderHandOverNs();
    reference = ConditionVariableHandOverNs();
  }
  lw::transport::testing::SetSenderTransact(nullptr);
  if (ours == 0) return state.SkipWithError("a send was not queued");
  state.counters["sender_ns"] = ours;
  state.counters["cv_queue_ns"] = reference;
  lw_bench::Headline("request sender queued hand-over vs condition-variable queue", lw_bench::FormatNs(ours),
                     lw_bench::FormatNs(reference), ours / reference, 2.0);
}
BENCHMARK(BM_QueuedHandOver)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
