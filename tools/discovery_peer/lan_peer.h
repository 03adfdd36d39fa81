// A second host on the LAN for the discovery tests, run from inside the test's own network namespace
// (tools/http_fixture/net_namespace.h): a veth pair whose one end gets the launcher's addresses and
// whose other end goes into a namespace of the peer's own (a child `unshare --net`), where the
// discovery peer (discovery_peer.cc) runs with address 10.200.0.2. Other fixture servers can be
// started in the peer's namespace too. Everything goes with the namespaces when the test ends; the
// object kills and reaps the peer and removes its folder.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/http_fixture/http_fixture_process.h"

namespace lwtest {

inline constexpr const char* kLauncherLink = "lwl0";
inline constexpr const char* kPeerLink = "lwp0";
inline constexpr const char* kPeerAddress = "10.200.0.2";

struct HeardDatagram {
  std::string from;
  unsigned port = 0;
  std::string socket;  // "group" or "port"
  std::string bytes;
};

inline std::string FromHexText(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

class LanPeer {
 public:
  LanPeer() = default;
  LanPeer(const LanPeer&) = delete;
  LanPeer& operator=(const LanPeer&) = delete;
  ~LanPeer() {
    if (to_peer_ >= 0) close(to_peer_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // Makes the veth pair, gives the launcher's end the addresses ("10.200.0.1/24", ...) and starts the
  // peer behind the other end. False (with the reason in error()) when any step failed.
  bool Start(const std::string& peer_program, const std::vector<std::string>& launcher_addresses) {
    char tmpl[] = "/tmp/lw_lan_peer_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp");
    dir_ = tmpl;
    std::string setup = std::string("ip link add ") + kLauncherLink + " type veth peer name " + kPeerLink;
    for (const std::string& a : launcher_addresses) setup += std::string(" && ip addr add ") + a + " dev " + kLauncherLink;
    setup += std::string(" && ip link set ") + kLauncherLink + " up";
    if (!RunShell(setup)) return Fail("could not make the veth pair");
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe");
    const std::string script = std::string(R"sh(echo namespace >> "$1"
i=0
while ! ip link show )sh") + kPeerLink + R"sh( >/dev/null 2>&1; do
  i=$((i+1)); [ $i -gt 6000 ] && exit 90; sleep 0.01
done
ip link set lo up && ip addr add )sh" + kPeerAddress + "/24 dev " + kPeerLink + " && ip link set " + kPeerLink +
                               R"sh( up || exit 91
shift
exec "$@"
)sh";
    const std::string log = Log();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(pipe_fds[0], 0);
      execl("/usr/bin/unshare", "unshare", "--net", "/bin/sh", "-c", script.c_str(), "sh", log.c_str(),
            peer_program.c_str(), "--address", kPeerAddress, "--log", log.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[0]);
    to_peer_ = pipe_fds[1];
    if (pid_ < 0) return Fail("fork");
    if (!WaitForLogLine("namespace")) return Fail("the peer's namespace was not made");
    if (!RunShell(std::string("ip link set ") + kPeerLink + " netns " + std::to_string(pid_))) {
      return Fail("could not move the peer's link");
    }
    if (!WaitForLogLine("ready")) return Fail("the peer did not get ready: " + ReadWholeFile(log));
    return true;
  }

  // One command line to the peer (see discovery_peer.cc).
  void Send(const std::string& command) {
    std::string line = command + "\n";
    (void)!write(to_peer_, line.data(), line.size());
  }

  std::vector<HeardDatagram> Heard() const {
    std::vector<HeardDatagram> out;
    std::istringstream in(ReadWholeFile(Log()));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string verb, hex;
      HeardDatagram d;
      words >> verb >> d.from >> d.port >> d.socket >> hex;
      if (verb != "heard") continue;
      d.bytes = FromHexText(hex);
      out.push_back(d);
    }
    return out;
  }

  // Waits (at most timeout_ms) until `done` holds for what the peer heard; the last look's result.
  bool WaitForHeard(const std::function<bool(const std::vector<HeardDatagram>&)>& done, int timeout_ms = 10000) {
    return plat::test_support::PollUntil([&] { return done(Heard()); }, std::chrono::milliseconds(timeout_ms),
                                         std::chrono::milliseconds(20));
  }

  // Runs fn on a thread that has joined the peer's network namespace, so that processes it starts
  // (fixture servers) listen on the peer's address.
  void InPeerNamespace(const std::function<void()>& fn) {
    std::thread([&] {
      int ns = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fn();
      if (ns >= 0) close(ns);
    }).join();
  }

  std::string Log() const { return dir_ + "/peer.log"; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool WaitForLogLine(const std::string& line) {
    bool ended = false;
    const bool seen = plat::test_support::PollUntil(
        [&] {
          if (("\n" + ReadWholeFile(Log())).find("\n" + line + "\n") != std::string::npos) return true;
          int status = 0;
          ended = waitpid(pid_, &status, WNOHANG) == pid_;
          return ended;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    if (ended) pid_ = -1;
    return seen && !ended;
  }

  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  int to_peer_ = -1;
};

}  // namespace lwtest
