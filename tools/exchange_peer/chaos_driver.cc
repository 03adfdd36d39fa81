/*
 * Starts servers and clients as child processes, kills and replaces them at random, and decides
 * from what they print and leave behind whether the exchange held up. Each child's stdout is a
 * pipe: Pump polls the pipes and cuts the bytes into lines, Line turns a line into counts and
 * problems, and Reap judges an exit once a pipe closes. Go drives all this from one loop, so the
 * fields of Run need no lock. Its phases must keep their order: kills, clients out, sweep by the
 * servers, servers out, then the search for leftovers.
 */
#include "chaos_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exchange/billboard/billboard.h"
#include "exchange/mall/mall.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"
#include "platform/clock.h"

namespace lw::exchange::chaos {
namespace {

// Nanoseconds in a millisecond: instants are kept in nanoseconds, the bounds in the options are
// milliseconds.
constexpr u64 kMs = 1000000ull;
constexpr u32 kReadyBoundMs = 30000;
constexpr u32 kSweepBoundMs = 30000;  // the servers' idle passes sweep every 2 s; reply files wait 5 s
constexpr size_t kProblemsShown = 40;

// One child process. Entries stay in members_ after the process is gone, with ended set and fd at
// -1, so every loop has to skip those.
struct Member {
  pid_t pid = -1;
  int fd = -1;
  bool server = false;
  bool ready = false;
  bool done = false;
  bool ended = false;
  // Set when a silence has been counted, so that CheckStalls counts it once; the next answer
  // clears it.
  bool stalled = false;
  bool told = false;  // asked to end
  u64 last_ns = 0;  // last answer (clients) or start
  // The start of a line whose newline has not been read yet.
  std::string pending;
};

class Run {
 public:
  explicit Run(const ChaosOptions& o) : o_(o), rng_(o.seed) {}

  int Go();

 private:
  Member Spawn(bool server, u32 index);
  // Reads what members said; false when nothing came within `timeout_ms`.
  void Pump(u32 timeout_ms);
  void Line(Member& m, const std::string& line);
  void Reap(Member& m, bool killed);
  void CheckStalls();
  bool SweptAfterKills() const;
  std::vector<std::string> Leftovers() const;
  // Texts beyond the first kProblemsShown are dropped but still counted, since the exit code rests
  // on the count.
  void Problem(const std::string& what) {
    if (problems_.size() < kProblemsShown) problems_.push_back(what);
    ++problem_count_;
  }

  ChaosOptions o_;
  std::mt19937 rng_;
  std::vector<Member> members_;
  // Pids whose traces must vanish from the spool and shared memory before the servers are stopped.
  std::set<pid_t> killed_;
  u32 generation_ = 0;
  u64 requests_ = 0, ok_ = 0, failed_ = 0, corrupt_ = 0, unclean_ = 0, stalls_ = 0;
  u64 kills_ = 0, server_kills_ = 0, takeovers_ = 0;
  // While members are killed: the last successful request, the longest span without one, and the
  // latest return after a deadline.
  bool killing_ = false;
  u64 last_ok_ns_ = 0, longest_quiet_ns_ = 0;
  // Starts at the lowest value so that the first answer replaces it even when it came before its
  // deadline (negative).
  i64 latest_over_ms_ = INT64_MIN;
  u64 over_count_ = 0;
  std::map<std::string, u64> reasons_;
  std::vector<std::string> problems_;
  u64 problem_count_ = 0;
};

// Forks and executes this program as a server or client, keeping the read end of its output pipe.
// The index only picks the variant of the member; it is not its place in members_.
Member Run::Spawn(bool server, u32 index) {
  std::vector<std::string> args = {o_.self, "--shm-instance=" + plat::ShmInstancePrefix(), "--spool=" + o_.spool,
                                   "--startup=" + o_.startup};
  if (server) {
    args.push_back("server");
    // With two servers, server 0 may write reply files and server 1 may not, so both ways run side
    // by side. A replacement has a random index and can be of either kind.
    if (o_.paced || index % 2 == 1) args.push_back("--no-reply-files");  // its large replies go in paced parts
  } else {
    // With 4 clients and 1 impatient, indexes 0, 4, 8 and so on get a deadline of 0 s, which keeps
    // the share about the same among replacements with random indexes.
    const bool impatient = o_.clients != 0 && index % o_.clients < o_.impatient;
    // The generation gives every client its own sequence of sizes: under seed 1 the first client
    // gets 1001, the next 1002, and replacements count on from there.
    args.insert(args.end(), {"client", "--count=0", "--report-each", "--seed=" + std::to_string(o_.seed * 1000 + ++generation_),
                             "--deadline-s=" + std::to_string(impatient ? 0 : o_.deadline_s), "--mix=" + o_.mix});
  }
  Member m;
  m.server = server;
  m.last_ns = plat::MonotonicNs();
  int p[2];
  // Close-on-exec keeps this pipe out of members started later; a copy of the write end held there
  // would hide this member's end from Pump. The dup2 copy on stdout does not carry the flag.
  if (pipe2(p, O_CLOEXEC) != 0) return m;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the run died between fork and prctl, the death signal would never come; a changed parent
    // shows that case.
    if (getppid() != parent) _exit(9);
    dup2(p[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The run's own copy of the write end must go, or read would never report the end of the output.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return m;
  }
  // Pump reads until the pipe is empty, and that last read must not block the whole run.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  killed_.erase(pid);  // a pid come round again names the new member's objects now
  m.pid = pid;
  m.fd = p[0];
  return m;
}

// Takes one whole line of a member's output. Lines it does not know, such as a server's "claimed"
// and "part", are ignored.
void Run::Line(Member& m, const std::string& line) {
  if (line.compare(0, 6, "ready ") == 0) {
    m.ready = true;
    m.last_ns = plat::MonotonicNs();
    return;
  }
  if (line == "abandoned") ++takeovers_;
  if (line.compare(0, 5, "done ") == 0) m.done = true;
  if (line.compare(0, 4, "req ") != 0) return;
  // A failed request counts as an answer too: the stall bound is about silence, not success.
  m.last_ns = plat::MonotonicNs();
  m.stalled = false;
  ++requests_;
  char kind[16] = {};
  u64 ms = 0;
  long long over = 0;
  int used = 0;
  // %n is not part of the returned count, so three fields are a full match. "req fail 900 150 no
  // reply" gives fail, 900, 150 and used 17, where the reason "no reply" starts; an "ok" line has
  // no reason.
  if (std::sscanf(line.c_str(), "req %15s %llu %lld %n", kind, reinterpret_cast<unsigned long long*>(&ms), &over,
                  &used) < 3) {
    Problem("member " + std::to_string(m.pid) + " said: " + line);
    return;
  }
  const std::string why = used > 0 ? line.substr(static_cast<size_t>(used)) : "";
  const std::string k = kind;
  latest_over_ms_ = std::max<i64>(latest_over_ms_, over);
  if (o_.over_ms >= 0 && over > o_.over_ms) {
    ++over_count_;
    Problem("client " + std::to_string(m.pid) + ": a request returned " + std::to_string(over) +
            " ms after its deadline (" + k + (why.empty() ? "" : ": " + why) + ")");
  }
  if (k == "ok") {
    ++ok_;
    // A success from any client closes the current quiet span, so the span measures the exchange
    // as a whole.
    if (killing_) {
      const u64 now = plat::MonotonicNs();
      longest_quiet_ns_ = std::max(longest_quiet_ns_, now - last_ok_ns_);
      last_ok_ns_ = now;
    }
  } else if (k == "fail") {
    // A clean failure is allowed while members die; it is tallied by reason and is no problem by
    // itself.
    ++failed_;
    ++reasons_[why];
  } else {
    (k == "corrupt" ? corrupt_ : unclean_) += 1;
    Problem("client " + std::to_string(m.pid) + ": " + k + " reply: " + why);
  }
  if (ms > o_.stall_ms) {
    ++stalls_;
    Problem("client " + std::to_string(m.pid) + ": a request took " + std::to_string(ms) + " ms");
  }
}

void Run::Pump(u32 timeout_ms) {
  std::vector<pollfd> fds;
  // Maps a poll slot back to its member, as members without a pipe get no slot.
  std::vector<size_t> which;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].fd < 0) continue;
    fds.push_back({members_[i].fd, POLLIN, 0});
    which.push_back(i);
  }
  if (fds.empty()) {
    plat::SleepMs(timeout_ms);
    return;
  }
  if (poll(fds.data(), fds.size(), static_cast<int>(timeout_ms)) <= 0) return;
  for (size_t j = 0; j < fds.size(); ++j) {
    // A hang-up also sets revents, without POLLIN if nothing is left to read, so any event leads
    // to a read.
    if (fds[j].revents == 0) continue;
    Member& m = members_[which[j]];
    char buf[4096];
    for (;;) {
      const ssize_t n = read(m.fd, buf, sizeof buf);
      if (n > 0) {
        m.pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = m.pending.find('\n')) != std::string::npos) {
          const std::string line = m.pending.substr(0, nl);
          m.pending.erase(0, nl + 1);
          Line(m, line);
        }
        continue;
      }
      // End of file comes only after all output was read, so a last "done" line has reached Line
      // before Reap judges the exit.
      if (n == 0) {  // the member ended
        close(m.fd);
        m.fd = -1;
        if (!m.ended) Reap(m, false);
      }
      break;
    }
  }
}

// Waits without a bound for the process to exit, so call it only for one that was killed or has
// closed its output. With `killed` false, a client must have said "done" and a server must have
// exited 0; a client's exit code is not used, since it is 1 after any failed request.
void Run::Reap(Member& m, bool killed) {
  int status = 0;
  if (m.pid > 0) waitpid(m.pid, &status, 0);
  m.ended = true;
  if (!killed && !m.done && !(m.server && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    Problem(std::string(m.server ? "server " : "client ") + std::to_string(m.pid) + " ended by itself (status " +
            std::to_string(status) + ")");
  }
}

// Silence is measured from the last answer, or from the start or "ready" line before the first
// one. Servers are left out, as they may rightly have nothing to say.
void Run::CheckStalls() {
  const u64 now = plat::MonotonicNs();
  for (Member& m : members_) {
    if (m.server || m.ended || m.stalled || now - m.last_ns <= o_.stall_ms * kMs) continue;
    m.stalled = true;
    ++stalls_;
    Problem("client " + std::to_string(m.pid) + " had no answer for " + std::to_string(o_.stall_ms) + " ms");
  }
}

// Whether a name holds `pid` as one of its runs of digits.
bool NamesPid(const std::string& name, const std::set<pid_t>& pids) {
  // Whole runs are compared: "a123b45" yields 123 and 45, and pid 12 does not match it. A run is
  // read at most 12 digits at a time, so the value cannot overflow, and the range check precedes
  // the cast to pid_t.
  for (size_t i = 0; i < name.size();) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    u64 v = 0;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9' && j - i < 12) v = v * 10 + static_cast<u64>(name[j++] - '0');
    if (v <= INT32_MAX && pids.count(static_cast<pid_t>(v)) != 0) return true;
    i = j;
  }
  return false;
}

// Full paths of the entries whose names start with `prefix`; an empty prefix takes them all. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> Entries(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.compare(0, prefix.size(), prefix) != 0) continue;
    out.push_back(folder + "/" + name);
  }
  closedir(d);
  return out;
}

// Cuts the first character off the object name, because Entries compares with bare names in the
// folder.
std::string ShmPrefix() { return plat::ShmObjectName("Global\\").substr(1); }

bool Run::SweptAfterKills() const {
  for (const std::string& e : Entries(o_.spool, "")) {
    // The folder part is cut off first, so that digits in the spool's own path are not taken for a
    // pid.
    if (NamesPid(e.substr(o_.spool.size()), killed_)) return false;
  }
  for (const std::string& e : Entries(plat::kShmFolder, ShmPrefix())) {
    if (NamesPid(e.substr(std::strlen(plat::kShmFolder)), killed_)) return false;
  }
  return true;
}

// Lists whatever remains, whoever made it, so it means something only after all members and the
// run's own billboard are gone.
std::vector<std::string> Run::Leftovers() const {
  std::vector<std::string> out = Entries(o_.spool, "");
  for (const std::string& e : Entries(plat::kShmFolder, ShmPrefix())) out.push_back(e);
  return out;
}

// Uses the same fixed resource figures as Join in exchange_peer_main.cc gives the members. The
// caller must check mall() for null.
std::unique_ptr<QueryExchangeBillboard> Join(const ChaosOptions& o) {
  MallOptions mo;
  mo.startup_file = o.startup;
  mo.resources = [] { return MachineResources{16ull << 30, 100ull << 30}; };
  auto b = QueryExchangeBillboard::Create();
  b->SetMallOptions(mo);
  b->Publish(0, nullptr, 0, 0);
  return b;
}

// Returns 0 when all held, 1 when something did not, and 2 when there is no mall, before any
// member is started.
int Run::Go() {
  // The run keeps the mall open across the members' lives, as a long-lived member would.
  auto board = Join(o_);
  if (board->mall() == nullptr) {
    std::printf("chaos error no mall\n");
    return 2;
  }
  for (u32 i = 0; i < o_.servers; ++i) members_.push_back(Spawn(true, i));
  for (u32 i = 0; i < o_.clients; ++i) members_.push_back(Spawn(false, i));

  // Kill instants, spread at random over the run.
  const u64 start = plat::MonotonicNs();
  killing_ = true;
  last_ok_ns_ = start;
  const u64 run_ns = static_cast<u64>(o_.seconds) * 1000 * kMs;
  std::vector<u64> at;
  // A fortieth of the run stays free of kills at both ends: a 20 s run has them between 0.5 s and
  // 19.5 s.
  std::uniform_int_distribution<u64> when(run_ns / 40, run_ns - run_ns / 40);
  for (u32 i = 0; i < o_.kills; ++i) at.push_back(start + when(rng_));
  std::sort(at.begin(), at.end());
  size_t next_kill = 0;
  // Every planned kill is made: on a loaded machine a pass may overrun the last instants of the run.
  while (plat::MonotonicNs() < start + run_ns || next_kill < at.size()) {
    const u64 now = plat::MonotonicNs();
    // At most one kill a pass; overdue ones follow in the next passes, with output read in
    // between.
    if (next_kill < at.size() && now >= at[next_kill]) {
      ++next_kill;
      std::vector<size_t> live;
      for (size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i].ended && members_[i].pid > 0) live.push_back(i);
      }
      if (!live.empty()) {
        // An index and not a reference, because the push_back below may move the members.
        const size_t i = live[rng_() % live.size()];
        const bool server = members_[i].server;
        kill(members_[i].pid, SIGKILL);
        if (members_[i].fd >= 0) close(members_[i].fd);
        members_[i].fd = -1;
        Reap(members_[i], true);
        // Must come before Spawn, which takes the pid out again if the replacement happens to get
        // the same one.
        killed_.insert(members_[i].pid);
        ++kills_;
        if (server) ++server_kills_;
        members_.push_back(Spawn(server, static_cast<u32>(rng_())));
      }
    }
    u64 wait_ms = 100;
    // Rounds up so that the wait does not end just short of the kill: 30.4 ms to go gives 31. The
    // cap of 100 ms keeps the stall checks regular.
    if (next_kill < at.size() && at[next_kill] > now) wait_ms = std::min<u64>(wait_ms, (at[next_kill] - now) / kMs + 1);
    Pump(static_cast<u32>(wait_ms));
    CheckStalls();
  }
  killing_ = false;
  // Closes the span still open at the end; without any success it covers the whole killing phase.
  longest_quiet_ns_ = std::max(longest_quiet_ns_, plat::MonotonicNs() - last_ok_ns_);
  if (o_.quiet_ms != 0 && longest_quiet_ns_ > o_.quiet_ms * kMs) {
    Problem("no request succeeded for " + std::to_string(longest_quiet_ns_ / kMs) + " ms while members were killed");
  }

  // No more kills: the clients finish the request in hand and end (told once they are ready, so that
  // the signal finds its handler in place).
  const u64 clients_until = plat::MonotonicNs() + (o_.stall_ms + o_.deadline_s * 1000ull) * kMs;
  auto clients_left = [&] {
    return std::any_of(members_.begin(), members_.end(), [](const Member& m) { return !m.server && !m.ended; });
  };
  while (clients_left() && plat::MonotonicNs() < clients_until) {
    for (Member& m : members_) {
      if (!m.server && !m.ended && m.ready && !m.told) {
        kill(m.pid, SIGUSR1);
        m.told = true;
      }
    }
    Pump(100);
    CheckStalls();
  }
  for (Member& m : members_) {
    if (!m.server && !m.ended) {
      Problem("client " + std::to_string(m.pid) + " did not end");
      kill(m.pid, SIGKILL);
      // Passing true keeps Reap from reporting the same client a second time.
      Reap(m, true);
    }
  }
  // The servers' idle passes sweep what the killed members left.
  const u64 sweep_until = plat::MonotonicNs() + kSweepBoundMs * kMs;
  while (!SweptAfterKills() && plat::MonotonicNs() < sweep_until) Pump(100);
  // The run control stops the servers.
  Mall::WriteTriple(board->mall()->base(), mall::kRunControl, 3);
  const u64 servers_until = plat::MonotonicNs() + kSweepBoundMs * kMs;
  auto servers_left = [&] {
    return std::any_of(members_.begin(), members_.end(), [](const Member& m) { return m.server && !m.ended; });
  };
  while (servers_left() && plat::MonotonicNs() < servers_until) Pump(100);
  for (Member& m : members_) {
    if (m.server && !m.ended) {
      Problem("server " + std::to_string(m.pid) + " did not stop");
      kill(m.pid, SIGKILL);
      Reap(m, true);
    }
  }
  // The run lets go of its own share before Leftovers looks, and removes its two index objects as
  // a member does on an orderly end.
  board.reset();
  char name[96];
  foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);

  const std::vector<std::string> left = Leftovers();
  for (const std::string& l : left) Problem("left behind: " + l);
  std::printf("chaos seed=%u seconds=%u requests=%llu ok=%llu failed=%llu corrupt=%llu unclean=%llu stalls=%llu "
              "kills=%llu server-kills=%llu mutex-takeovers=%llu leftovers=%zu longest-quiet-ms=%llu "
              "latest-over-ms=%lld\n",
              o_.seed, o_.seconds, static_cast<unsigned long long>(requests_), static_cast<unsigned long long>(ok_),
              static_cast<unsigned long long>(failed_), static_cast<unsigned long long>(corrupt_),
              static_cast<unsigned long long>(unclean_), static_cast<unsigned long long>(stalls_),
              static_cast<unsigned long long>(kills_), static_cast<unsigned long long>(server_kills_),
              static_cast<unsigned long long>(takeovers_), left.size(),
              static_cast<unsigned long long>(longest_quiet_ns_ / kMs),
              static_cast<long long>(requests_ != 0 ? latest_over_ms_ : 0));
  for (const auto& [why, n] : reasons_) std::printf("failure %llu %s\n", static_cast<unsigned long long>(n), why.c_str());
  for (const std::string& p : problems_) std::printf("problem %s\n", p.c_str());
  std::fflush(stdout);
  // Clean failures and mutex takeovers are printed but do not make the run fail.
  return problem_count_ == 0 && corrupt_ == 0 && unclean_ == 0 && stalls_ == 0 && over_count_ == 0 && left.empty() ? 0
                                                                                                          : 1;
}

}  // namespace

int RunChaos(const ChaosOptions& options) {
  // Members die with the run (each has its death signal set); the run dies with whoever started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // An ignored signal stays ignored across execv, so the members inherit this: a write to a closed
  // pipe returns an error to them instead of killing them.
  signal(SIGPIPE, SIG_IGN);
  Run run(options);
  return run.Go();
}

}  // namespace lw::exchange::chaos
