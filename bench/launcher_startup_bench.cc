// Whole start of the launcher up to the return of PosInit2 (the sample engine returns at once, so the
// process ends right after), against the floor: a minimal program that loads the same engine by path
// and calls PosInit2. Both are started as processes in the same lane folder; the counters give the
// mean of each and their ratio in one run.
//
// The launcher is the test host with the scripted interface (no display) and the stand-in signature
// check, so the measure is the start-up logic, the control files and the loading, not the toolkit.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/exe_path.h"

namespace fs = std::filesystem;

namespace {

struct Paths {
  std::string launcher, engine, floor, lane;
};

Paths& Setup() {
  static Paths p = [] {
    Paths out;
    const char* env = std::getenv("LW_BUILD_DIR");
    fs::path build = env ? fs::path(env) : fs::path(plat::ExeFolder()).parent_path();
    out.launcher = (build / "launcher/lumowin_testhost").string();
    out.engine = (build / "tools/sample_engine/sample_engine_full.so").string();
    out.floor = (build / "tools/sample_engine/engine_dlopen_floor").string();
    std::string tmpl = (fs::temp_directory_path() / "lumobench.XXXXXX").string();
    out.lane = mkdtemp(tmpl.data());
    fs::copy_file(out.engine, fs::path(out.lane) / "lumo.dll", fs::copy_options::overwrite_existing);
    std::ofstream(fs::path(out.lane) / "steps.plan") << "";
    std::ofstream(fs::path(out.lane) / "ui.script") << "";
    return out;
  }();
  return p;
}

// Runs a program in the lane folder and waits for it; false when it did not end with 0.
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

void BM_LauncherStartVersusDlopenFloor(benchmark::State& state) {
  Paths& p = Setup();
  if (!fs::exists(p.launcher) || !fs::exists(p.floor)) {
    state.SkipWithError("build lumowin_testhost and engine_dlopen_floor first");
    return;
  }
  const std::vector<std::string> env = {"LUMO_UI=script:" + p.lane + "/ui.script",
                                        "LUMO_TEST_STEPS=" + p.lane + "/steps.plan"};
  using Clock = std::chrono::steady_clock;
  Clock::duration launcher{}, floor{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!RunIn(p.lane, {p.launcher}, env)) {
      state.SkipWithError("launcher run failed");
      return;
    }
    auto t1 = Clock::now();
    if (!RunIn(p.lane, {p.floor, p.lane + "/lumo.dll"}, {})) {
      state.SkipWithError("floor run failed");
      return;
    }
    auto t2 = Clock::now();
    launcher += t1 - t0;
    floor += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double l_ms = std::chrono::duration<double, std::milli>(launcher).count() / n;
  double f_ms = std::chrono::duration<double, std::milli>(floor).count() / n;
  state.counters["launcher_ms"] = l_ms;
  state.counters["dlopen_floor_ms"] = f_ms;
  state.counters["ratio"] = f_ms > 0 ? l_ms / f_ms : 0;
}
BENCHMARK(BM_LauncherStartVersusDlopenFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
