// Whole start of the launcher up to the return of PosInit2 (the sample engine returns at once, so the
// process ends right after), against two floors: a minimal program that loads the same engine by path
// and calls PosInit2, and the same program checking the engine's signature first with the launcher's
// own check. All are started as processes in the same lane folder; the counters give the mean of each
// and the ratios in one run. Target: the launcher at most 1.3 times the floor.
//
// The launcher is the product program, copied with its window module into a lane of its own, with a
// lumowin.conf naming the demo signing root and the sample engine signed by the demo signer: the
// measure includes the real signature check of the engine. A display is named, as on a till, but the
// engine shows its own windows, so the launcher never loads the window toolkit.
// Fair: the floors load the same engine the same way from a minimal program, one of them with the same signature check.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/headline.h"
#include "platform/exe_path.h"

namespace fs = std::filesystem;

namespace {

// Runs a program in `dir` and waits for it; false when it did not end with 0.
bool RunIn(const std::string& dir, const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = argv_text, e = env_text;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Lane {
  std::string dir, launcher, floor, checked_floor, error;

  Lane() {
    const char* env = std::getenv("LW_BUILD_DIR");
    fs::path build = env ? fs::path(env) : fs::path(plat::ExeFolder()).parent_path();
    fs::path pki = build / "demo_pki";
    std::vector<fs::path> needed = {build / "launcher/lumowin_demo", build / "launcher/lumowin_gui.so",
                                    build / "launcher/lumowin_http.so",
                                    build / "tools/sample_engine/sample_engine_full.so",
                                    build / "tools/sample_engine/engine_dlopen_floor",
                                    build / "tools/sample_engine/engine_checked_floor",
                                    build / "tools/signtool/lumo-sign", pki / "root.pem", pki / "signer.pem"};
    for (const fs::path& p : needed) {
      if (!fs::exists(p)) {
        error = p.string() + " is missing: build everything first (make build)";
        return;
      }
    }
    std::string tmpl = (fs::temp_directory_path() / "lumobench.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    launcher = dir + "/lumowin";
    floor = (build / "tools/sample_engine/engine_dlopen_floor").string();
    checked_floor = (build / "tools/sample_engine/engine_checked_floor").string();
    // The demo build: its machine roots are the demo root, which signs the engine below.
    fs::copy_file(build / "launcher/lumowin_demo", launcher);
    fs::copy_file(build / "launcher/lumowin_gui.so", dir + "/lumowin_gui.so");
    fs::copy_file(build / "launcher/lumowin_http.so", dir + "/lumowin_http.so");
    fs::copy_file(pki / "root.pem", dir + "/lumowin_trust.pem");
    fs::permissions(dir + "/lumowin_trust.pem", fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    if (!RunIn(dir,
               {(build / "tools/signtool/lumo-sign").string(), "sign", "--cert", (pki / "signer.pem").string(), "--key",
                (pki / "signer.key").string(), "--program", "Sample POS engine", "--out", dir + "/lumo.dll",
                (build / "tools/sample_engine/sample_engine_full.so").string()},
               {})) {
      error = "signing the sample engine failed";
    }
  }
  ~Lane() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

void BM_LauncherStartVersusDlopenFloor(benchmark::State& state) {
  static Lane lane;
  if (!lane.error.empty()) {
    state.SkipWithError(lane.error.c_str());
    return;
  }
  const std::vector<std::string> env = {"DISPLAY=:97", "PATH=/usr/bin:/bin", "HOME=" + lane.dir};
  using Clock = std::chrono::steady_clock;
  Clock::duration launcher{}, floor{}, checked{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!RunIn(lane.dir, {lane.launcher}, env)) {
      state.SkipWithError("launcher run failed");
      return;
    }
    auto t1 = Clock::now();
    if (!RunIn(lane.dir, {lane.floor, lane.dir + "/lumo.dll"}, {})) {
      state.SkipWithError("floor run failed");
      return;
    }
    auto t2 = Clock::now();
    if (!RunIn(lane.dir, {lane.checked_floor, lane.dir + "/lumowin_trust.pem", lane.dir + "/lumo.dll"}, {})) {
      state.SkipWithError("checked floor run failed");
      return;
    }
    auto t3 = Clock::now();
    launcher += t1 - t0;
    floor += t2 - t1;
    checked += t3 - t2;
  }
  double n = static_cast<double>(state.iterations());
  auto ms = [n](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
  double l_ms = ms(launcher), f_ms = ms(floor), c_ms = ms(checked);
  state.counters["launcher_ms"] = l_ms;
  state.counters["dlopen_floor_ms"] = f_ms;
  state.counters["checked_floor_ms"] = c_ms;
  state.counters["ratio"] = f_ms > 0 ? l_ms / f_ms : 0;
  state.counters["ratio_checked"] = c_ms > 0 ? l_ms / c_ms : 0;
  // The target compares with a program that checks the signature as we do before its dlopen (the
  // check is part of the job); the bare dlopen is shown for information, it is what the check costs.
  lw_bench::Headline("launcher start to PosInit2, signed engine / bare dlopen", lw_bench::FormatNs(l_ms * 1e6),
                     lw_bench::FormatNs(f_ms * 1e6), f_ms > 0 ? l_ms / f_ms : 0, lw_bench::kNoTarget);
  lw_bench::Headline("launcher start to PosInit2, signed engine / dlopen after the same check",
                     lw_bench::FormatNs(l_ms * 1e6), lw_bench::FormatNs(c_ms * 1e6), c_ms > 0 ? l_ms / c_ms : 0, 1.3);
}
BENCHMARK(BM_LauncherStartVersusDlopenFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
