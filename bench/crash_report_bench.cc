// The crash report of a process with 50 threads, from its fault to its death (the report holds every
// thread's registers and call stack), against a debugger attaching to the same kind of process and
// printing every thread's backtrace (gdb -batch -ex "thread apply all bt"), the usual way to get the
// same facts from outside.
// Fair: the debugger collects the same registers and stacks of the same kind of process, the usual way from outside.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/headline.h"

extern char** environ;

namespace {

constexpr int kThreads = 50;

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
  return c;
}

void WaitForLine(Child& c, const char* prefix) {
  char line[4096];
  while (fgets(line, sizeof line, c.out) != nullptr) {
    if (std::string(line).rfind(prefix, 0) == 0) return;
  }
}

int Wait(Child& c) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  fclose(c.out);
  return status;
}

std::string Folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lw_crash_bench_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_CrashReportFiftyThreads(benchmark::State& state) {
  const std::string fixture = CRASH_FIXTURE_PATH;
  const std::string threads = "threads=" + std::to_string(kThreads);
  double ours = 0, reference = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string folder = Folder();
    // Ours: from the moment the threads are parked and the fault is near to the child's death.
    Child c = Spawn({fixture, folder, "null-read", threads});
    WaitForLine(c, "threads ready");
    auto start = std::chrono::steady_clock::now();
    Wait(c);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The debugger on a parked process of the same shape.
    Child p = Spawn({fixture, folder, "park", threads});
    WaitForLine(p, "threads ready");
    start = std::chrono::steady_clock::now();
    const std::string pid = std::to_string(p.pid);
    Child g = Spawn({"/usr/bin/gdb", "-nx", "-batch", "-p", pid, "-ex", "thread apply all bt"});
    char sink[4096];
    while (fread(sink, 1, sizeof sink, g.out) > 0) {
    }
    Wait(g);
    reference += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(p.pid, SIGKILL);
    Wait(p);
    std::filesystem::remove_all(folder);
    ++runs;
  }
  ours /= runs;
  reference /= runs;
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["gdb_ms"] = reference * 1e3;
  lw_bench::Headline("crash report of a 50-thread process vs gdb thread apply all bt",
                     std::to_string(static_cast<int>(ours * 1e3)) + " ms",
                     std::to_string(static_cast<int>(reference * 1e3)) + " ms", ours / reference, 0.5);
}

BENCHMARK(BM_CrashReportFiftyThreads)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
