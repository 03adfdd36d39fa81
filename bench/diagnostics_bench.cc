// The diagnostics on their hot paths, each beside a well-known way of doing the same job:
//   - a repeated flow-point report with the logs off and no FLowLogAll.txt (so an open is tried every
//     11th report) against snprintf of the same line into a stack buffer (target <= 1.0x);
//   - a FlowLog.txt line with the stream kept open (flags 0x2) against spdlog's basic_file_sink_mt
//     writing the same dated line and flushing every 12th, as the kept-open log flushes one line in 12
//     (target <= 1.5x);
//   - opening and closing a debug frame against locking and unlocking one shared std::mutex, on 1 and 8
//     threads (target <= 2x).
// Fair: snprintf builds the same line; spdlog writes the same line and flushes one in 12, as our kept-open log must.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "bench_ratio.h"
#include "exchange/diagnostics/debug_frame.h"
#include "exchange/diagnostics/diagnostic_files.h"
#include "exchange/diagnostics/flow_error.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "platform/thread_id.h"

namespace {

namespace fs = std::filesystem;
using namespace lw::exchange;

u32 g_flags = 0;
bool Flags(u32* flags, u8 id[16]) {
  *flags = g_flags;
  for (int i = 0; i < 16; ++i) id[i] = 0;
  return true;
}

// A private folder as the diagnostics folder for the whole run.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "lw_diag_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    SetDiagnosticsFolder(path.c_str());
    SetFlowFlagsProvider(&Flags);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

Folder& TheFolder() {
  static Folder folder;
  return folder;
}

void BM_Report_Ours(benchmark::State& state) {
  TheFolder();
  g_flags = 0;
  for (auto _ : state) ReportFlowPoint(998170206);
}

void BM_Report_Ref(benchmark::State& state) {
  const u32 tid = plat::CurrentThreadId();
  for (auto _ : state) {
    char line[128];
    int n = std::snprintf(line, sizeof line, "\n\n%s,%u,%u,E,%d,%d\n", "14-Dec-2026 19:23.33", tid, 998170206u, 0, 2);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
}

void BM_LogLine_Ours(benchmark::State& state) {
  TheFolder();
  g_flags = kFlowFlagLogKeptOpen;
  for (auto _ : state) ReportFlowPoint(998170207);
  g_flags = 0;
}

void BM_LogLine_Ref(benchmark::State& state) {
  const std::string path = TheFolder().path + "/spdlog.txt";
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  spdlog::logger logger("bench", sink);
  logger.set_pattern("\n\n%d-%b-%Y %H:%M.%S,%t,%v", spdlog::pattern_time_type::local);
  u32 lines = 0;
  for (auto _ : state) {
    logger.info("{},E,{},{}", 998170207u, 0, 2);
    if (++lines % 12 == 0) logger.flush();
  }
  logger.flush();
}

void BM_Frame_Ours(benchmark::State& state) {
  for (auto _ : state) {
    DebugFrame frame("QornLibHost::GetSocketTcp");
    benchmark::DoNotOptimize(&frame);
  }
}

// The reference is what registering a frame under one process-wide lock costs: a lock and an unlock of
// one shared std::mutex per open and close (uncontended on one thread, contended on eight).
std::mutex g_mutex;
void BM_Frame_Ref(benchmark::State& state) {
  for (auto _ : state) {
    g_mutex.lock();
    benchmark::DoNotOptimize(&g_mutex);
    g_mutex.unlock();
  }
}

BENCHMARK(BM_Report_Ours);
BENCHMARK(BM_Report_Ref);
BENCHMARK(BM_LogLine_Ours);
BENCHMARK(BM_LogLine_Ref);
BENCHMARK(BM_Frame_Ours)->Threads(1)->Threads(8);
BENCHMARK(BM_Frame_Ref)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  const int rc = lw_bench::RunWithOursRefRatios(
      argc, argv,
      {{"BM_Report_Ours", "BM_Report_Ref", "flow-point report, logs off / snprintf", 1.0},
       {"BM_LogLine_Ours", "BM_LogLine_Ref", "flow log line / spdlog file sink", 1.5},
       {"BM_Frame_Ours/threads:1", "BM_Frame_Ref/threads:1", "debug frame open+close / std::mutex pair", 2.0},
       {"BM_Frame_Ours/threads:8", "BM_Frame_Ref/threads:8", "debug frame, 8 threads / std::mutex pair", 2.0}});
  // The slot table the frames and reports used goes with the run.
  char name[96];
  lw::foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  lw::foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  return rc;
}
