// The LAN grid's laboratory: network namespaces of a program's own, so that no datagram reaches the
// machine's network. A program runs itself again in a new namespace that has links veth gr<k>
// (10.77.<k>.1) to a second namespace holding gp<k> (10.77.<k>.2), where the grid peer program runs.
// Multicast is routed over gr0 / gp0.
//
// GridPeerProcess drives qorn-grid-peer there: commands on its stdin, reports read back with bounded
// waits; it is stopped and reaped with the object. Used by the tests (grid_namespace.h) and the
// benchmark, so it carries no test framework.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/testing/fixture_process.h"

namespace lw::transport::testing {

inline constexpr const char* kGridPeerNamespaceVariable = "LW_GRID_PEER_NS";

inline const char* kGridNamespaceScript = R"sh(set -u
links=$1; shift
ip link set lo up || exit 90
unshare --net sleep 300 &
holder=$!
i=0
while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/$$/ns/net)" ]; do
  i=$((i+1)); [ $i -gt 6000 ] && exit 93; sleep 0.01
done
k=0
while [ $k -lt $links ]; do
  ip link add gr$k type veth peer name gp$k netns $holder || exit 91
  ip addr add 10.77.$k.1/24 dev gr$k && ip link set gr$k up || exit 92
  nsenter --net=/proc/$holder/ns/net sh -c "ip link set lo up; ip addr add 10.77.$k.2/24 dev gp$k && ip link set gp$k up" || exit 92
  k=$((k+1))
done
ip route add 224.0.0.0/4 dev gr0 || exit 94
nsenter --net=/proc/$holder/ns/net ip route add 224.0.0.0/4 dev gp0 || exit 94
export LW_GRID_PEER_NS=/proc/$holder/ns/net
"$@"
rc=$?
kill $holder
wait $holder 2>/dev/null
exit $rc
)sh";

inline bool InsideGridNamespace() { return std::getenv(kGridPeerNamespaceVariable) != nullptr; }

// Whether namespaces can be tried here (unshare and nsenter; a user other than root gets them inside a
// user namespace of its own, see grid_namespace.h).
inline bool CanMakeGridNamespaces() {
  return access("/usr/bin/unshare", X_OK) == 0 && access("/usr/bin/nsenter", X_OK) == 0;
}

// The exit codes of the namespace script when the kernel refused a step.
inline bool NamespaceRefused(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) >= 90 && WEXITSTATUS(status) <= 94;
}

// The grid peer program in the peer namespace.
class GridPeerProcess {
 public:
  // addresses: the peer's interfaces, e.g. {"10.77.0.2"}.
  explicit GridPeerProcess(const std::vector<std::string>& addresses) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string program = FixtureProcess::BuildPath("tools/grid_peer/qorn-grid-peer");
    std::string ns = std::string("--net=") + std::getenv(kGridPeerNamespaceVariable);
    std::vector<std::string> args = {"nsenter", ns, program};
    for (const std::string& a : addresses) {
      args.push_back("--if");
      args.push_back(a);
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv("/usr/bin/nsenter", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    started_ = NextLine(10000) == "ready";
  }
  ~GridPeerProcess() {
    if (toPeer_ >= 0) close(toPeer_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!plat::test_support::PollUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                         std::chrono::seconds(5), std::chrono::milliseconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (fromPeer_ >= 0) close(fromPeer_);
  }
  GridPeerProcess(const GridPeerProcess&) = delete;
  GridPeerProcess& operator=(const GridPeerProcess&) = delete;

  bool started() const { return started_; }

  // Sends a command and waits for its "ok"; reports read meanwhile are kept for Expect.
  bool Command(const std::string& line, int waitMs = 10000) {
    std::string text = line + "\n";
    if (write(toPeer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      std::string reply = NextLine(left);
      if (reply == "ok") return true;
      if (reply.empty() || reply.rfind("error", 0) == 0) return false;
      reports_.push_back(reply);
    }
  }

  // The first report (kept or new) that contains every one of parts; empty when none within waitMs.
  // Reports passed over stay for later calls.
  std::string Expect(const std::vector<std::string>& parts, int waitMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (size_t i = 0;; ++i) {
      while (i >= reports_.size()) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return std::string();
        std::string line = NextLine(left);
        if (line.empty()) return std::string();
        reports_.push_back(line);
      }
      bool all = true;
      for (const std::string& p : parts) all = all && reports_[i].find(p) != std::string::npos;
      if (all) {
        std::string found = reports_[i];
        reports_.erase(reports_.begin() + static_cast<long>(i));
        return found;
      }
    }
  }

  // Forgets the reports read so far (and those waiting, after a short settle).
  void Drain(int settleMs = 50) {
    while (!NextLine(settleMs).empty()) {
    }
    reports_.clear();
  }

 private:
  // One line from the peer, or empty after waitMs.
  std::string NextLine(int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || fromPeer_ < 0) return std::string();
      pollfd p{fromPeer_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(fromPeer_, chunk, sizeof chunk);
      if (n <= 0) return std::string();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  bool started_ = false;
  std::string buffer_;
  std::vector<std::string> reports_;
};

}  // namespace lw::transport::testing
