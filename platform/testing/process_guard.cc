#include "platform/testing/process_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "platform/testing/poll_until.h"

namespace plat::test_support {
namespace {

volatile sig_atomic_t g_program = 0;

// The whole of a /proc file; empty when the process has gone meanwhile (a read then fails with ESRCH,
// which must not end the guard).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 65536) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// A stop request for the guard is one for the program: it ends, and the clean-up below runs.
void ForwardToProgram(int sig) {
  if (g_program > 0) ::kill(g_program, sig);
}

// Parent of every live process, from /proc/<pid>/stat (the field after the command, which may itself
// hold spaces and parentheses: the last ')' ends it).
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    const std::string stat = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent) children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

// Stops every process below the guard first (so that none can start another between the scan and the
// kill), then kills them all; repeated until a scan finds none. Returns the descriptions of those seen.
std::vector<std::string> KillEverythingBelow(pid_t self) {
  std::vector<std::string> seen;
  std::map<pid_t, bool> named;
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> stopped;
    for (int pass = 0; pass < 3; ++pass) {
      for (pid_t p : DescendantsOf(self)) {
        if (named.emplace(p, true).second) seen.push_back(DescribeProcess(p));
        ::kill(p, SIGSTOP);
        stopped.push_back(p);
      }
    }
    if (stopped.empty()) break;
    for (pid_t p : stopped) ::kill(p, SIGKILL);
    // Killed processes and the orphans they leave are all the guard's children now.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  return seen;
}

}  // namespace

std::vector<pid_t> DescendantsOf(pid_t root) {
  const std::multimap<pid_t, pid_t> children = ChildrenByParent();
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string DescribeProcess(pid_t pid) {
  std::string cmd = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  if (cmd.empty()) {
    cmd = ReadProcFile("/proc/" + std::to_string(pid) + "/comm");
    while (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    cmd = "[" + cmd + "]";
  }
  if (cmd.size() > 160) cmd = cmd.substr(0, 157) + "...";
  return std::to_string(pid) + " " + cmd;
}

int EndProcessesBelowSelf(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
  const pid_t self = ::getpid();
  const std::vector<pid_t> below = DescendantsOf(self);
  for (pid_t p : below) ::kill(p, SIGTERM);
  // Reaps the children that ended; true once none is left.
  const auto reaped = [] {
    for (;;) {
      const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
      if (ended > 0) continue;
      return ended < 0 && errno == ECHILD;
    }
  };
  if (!PollUntil(reaped, grace, std::chrono::milliseconds(5))) {
    for (pid_t p : DescendantsOf(self)) ::kill(p, SIGKILL);
    if (!PollUntil(reaped, bound, std::chrono::milliseconds(5))) {
      for (pid_t p : DescendantsOf(self)) {
        std::fprintf(stderr, "process %s does not end after SIGKILL (it waits inside the kernel)\n",
                     DescribeProcess(p).c_str());
      }
    }
  }
  return static_cast<int>(below.size());
}

int RunGuarded(const std::vector<std::string>& argv) {
  if (argv.empty()) return 2;
  const pid_t self = ::getpid();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::perror("lw-test-guard: PR_SET_CHILD_SUBREAPER");
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  const pid_t program = ::fork();
  if (program < 0) {
    std::perror("lw-test-guard: fork");
    return 2;
  }
  if (program == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) _exit(126);  // the guard died before the line above
    ::execvp(argp[0], argp.data());
    std::fprintf(stderr, "lw-test-guard: cannot run %s\n", argp[0]);
    _exit(127);
  }
  g_program = program;
  struct sigaction forward {};
  forward.sa_handler = ForwardToProgram;
  sigemptyset(&forward.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &forward, nullptr);

  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t ended = ::waitpid(-1, &st, 0);
    if (ended == program) {
      status = st;
      break;
    }
    if (ended < 0 && errno != EINTR) break;  // cannot happen while the program is a child
    // Any other: an orphan re-parented to the guard has ended, reaped so that it leaves no zombie.
  }
  g_program = 0;

  // Helpers that notice the program's end by themselves (a browser engine's helper processes watch
  // their parent's socket) get a moment to finish; what still runs after it is the test's fault.
  PollUntil(
      [&] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return DescendantsOf(self).empty();
      },
      std::chrono::seconds(3), std::chrono::milliseconds(10));
  const std::vector<std::string> left = KillEverythingBelow(self);
  if (!left.empty()) {
    std::fprintf(stderr, "lw-test-guard: %s left %zu process(es) running; killed:\n", argv[0].c_str(),
                 left.size());
    for (const std::string& d : left) std::fprintf(stderr, "  %s\n", d.c_str());
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  return code == 0 && !left.empty() ? 1 : code;
}

}  // namespace plat::test_support
