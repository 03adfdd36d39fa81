// Start to posted message of a pinned request whose repeat is answered from the host's reply cache,
// against a bare round trip between two threads through a condition variable (one wakes the other, which
// wakes it back). The worker's own cost on top of the thread hand-over is what is measured. The first
// send goes to a qorn-data-server process; every timed one comes from the cache. Target: ours <= 2x.
// Fair: a condition-variable round trip between two threads is the hand-over the worker cannot avoid.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "build_tree.h"
#include "data/wiring/client_wiring.h"
#include "headline.h"
#include "platform/message_queue.h"
#include "records/client/qorn_lib_client.h"
#include "transport/pinned/qorn_lib_pinned_request.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"

namespace {

std::vector<unsigned char> PinReply() {
  lw::records::QornLibClient r;
  r.StartRecord("PINR");
  r.AddCString(70, "E");
  r.AddLong(71, 12);
  return {r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength()};
}

// A thread that answers every wake-up with one of its own.
class PingPong {
 public:
  PingPong() : t_([this] { Run(); }) {}
  ~PingPong() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  void RoundTrip() {
    std::unique_lock<std::mutex> lock(mu_);
    const unsigned long want = ++asked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return answered_ == want; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || asked_ != answered_; });
      if (quit_) return;
      answered_ = asked_;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned long asked_ = 0, answered_ = 0;
  bool quit_ = false;
  std::thread t_;
};

void BM_PinnedCachedRepeat(benchmark::State& state) {
  lw::transport::testing::DataServerProcess server;
  if (!server.Start({"--answer", "PINB=" + server.WriteFile("pinr", PinReply())})) {
    state.SkipWithError("no data server");
    return;
  }
  lw::transport::QornLibHost* host = lw::transport::QornLibHost::Create(server.Spec().c_str(), 0, nullptr);
  double oursNs = 0, refNs = 0;
  bool failed = false;
  {
    plat::MessageQueue queue;
    lw::transport::QornLibPinnedRequest req(host, "bench", nullptr, nullptr);
    req.AddNamedValue("k", "v");
    auto ours = [&] {
      plat::Message m;
      if (req.Start(lw::transport::PostTarget{&queue, 1}, 0x8001) != 1 || !queue.Get(&m) || m.lParam != 0) {
        failed = true;
      }
    };
    ours();  // the one real send; the timed ones are cached repeats
    PingPong pong;
    for (auto _ : state) {
      oursNs = lw_bench::NsPerCall(ours, std::chrono::milliseconds(500));
      refNs = lw_bench::NsPerCall([&] { pong.RoundTrip(); }, std::chrono::milliseconds(500));
    }
    if (host->CountHits() < 1) failed = true;
  }
  // The handle is gone; its worker ends without sending, then the host may go.
  for (int i = 0; i < 1000 && lw::transport::QornLibPinnedJob::LiveCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  host->Delete();
  if (failed) {
    state.SkipWithError("a repeat was not answered");
    return;
  }
  state.counters["ours_us"] = oursNs / 1e3;
  state.counters["ref_us"] = refNs / 1e3;
  state.counters["ratio"] = oursNs / refNs;
  lw_bench::Headline("pinned request cached repeat, Start to message", lw_bench::FormatNs(oursNs),
                     lw_bench::FormatNs(refNs), oursNs / refNs, 2.0);
}

BENCHMARK(BM_PinnedCachedRepeat)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The client library's process-wide registrations, as any program that uses it makes them.
  lw::data::WireClientLibrary();
  lw_bench::UseOwnBuildTree();
  return lw_bench::RunWithRatios(argc, argv);
}
