// One posted message through the thread queue, the application's pre-translate hook and dispatch,
// against the floor of the same wake-up signal: an eventfd write and read on one thread.
// Fair: an eventfd write and read is the floor of the same wake-up signal on one thread.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "platform/app_runner.h"
#include "platform/message_queue.h"
#include "platform/win_messages.h"

namespace {

class CountingApp : public plat::App {
 public:
  bool InitInstance() override { return true; }
  bool PreTranslateMessage(plat::Message* msg) override { return (msg->wParam & 1) != 0; }
};

void BM_QueuePostGetPreTranslate(benchmark::State& state) {
  plat::MessageQueue& q = plat::ThisThreadQueue();
  CountingApp app;
  plat::Message m;
  m.message = plat::WM_APP + 1;
  u64 dispatched = 0;
  for (auto _ : state) {
    m.wParam++;
    q.Post(m);
    plat::Message got;
    q.Get(&got);
    if (!app.PreTranslateMessage(&got)) ++dispatched;
  }
  benchmark::DoNotOptimize(dispatched);
}
BENCHMARK(BM_QueuePostGetPreTranslate);

void BM_EventfdPingPongFloor(benchmark::State& state) {
  int fd = eventfd(0, EFD_CLOEXEC);
  u64 v = 1;
  for (auto _ : state) {
    ssize_t w = write(fd, &v, sizeof v);
    ssize_t r = read(fd, &v, sizeof v);
    benchmark::DoNotOptimize(w + r);
    v = 1;
  }
  close(fd);
}
BENCHMARK(BM_EventfdPingPongFloor);

}  // namespace

// The budget is absolute (well under 2 us a message), not a ratio: the floor is shown for information.
int main(int argc, char** argv) {
  return lw_bench::RunWithRatios(argc, argv,
                                 {{"BM_QueuePostGetPreTranslate", "BM_EventfdPingPongFloor",
                                   "posted message through queue and hook / eventfd floor", lw_bench::kNoTarget}});
}
