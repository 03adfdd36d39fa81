// The HTTP(S) fixture server (http_fixture.py) as a test starts it: its own temporary folder, a config
// the test can rewrite while it runs, the ports it bound, its request log, and the process ended and
// reaped (and the folder removed) when the object goes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/testing/poll_until.h"

namespace lwtest {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

// Runs a shell command; true when it exited 0.
inline bool RunShell(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

class HttpFixtureProcess {
 public:
  // `listeners`: the JSON array of listeners; `routes`: the JSON object of routes per listener.
  HttpFixtureProcess(const std::string& script, const std::string& listeners, const std::string& routes) {
    char tmpl[] = "/tmp/lw_http_fixture_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    listeners_ = listeners;
    SetRoutes(routes);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", script.c_str(), Path("config.json").c_str(), Path("ready.json").c_str(),
             Path("log.jsonl").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool ended = false;
    const bool ready = plat::test_support::PollUntil(
        [&] {
          int status = 0;
          ended = waitpid(pid_, &status, WNOHANG) == pid_;
          return ended || std::filesystem::exists(Path("ready.json"));
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
    if (ended) {
      pid_ = -1;
      throw std::runtime_error("http fixture ended before it was ready");
    }
    if (!ready) throw std::runtime_error("http fixture not ready");
    ready_ = ReadWholeFile(Path("ready.json"));
  }
  ~HttpFixtureProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  HttpFixtureProcess(const HttpFixtureProcess&) = delete;
  HttpFixtureProcess& operator=(const HttpFixtureProcess&) = delete;

  unsigned Port(const std::string& name) const {
    std::smatch m;
    std::regex re("\"" + name + "\": ([0-9]+)");
    if (!std::regex_search(ready_, m, re)) return 0;
    return static_cast<unsigned>(std::stoul(m[1]));
  }
  void SetRoutes(const std::string& routes) {
    WriteWholeFile(Path("config.json"), "{\"listeners\": " + listeners_ + ", \"routes\": " + routes + "}");
  }
  std::string Log() const { return ReadWholeFile(Path("log.jsonl")); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string listeners_;
  std::string ready_;
  pid_t pid_ = -1;
};

// A certificate that signs itself, for the names the tests use; `out_dir` gets cert.pem and key.pem.
inline bool MakeTestCertificate(const std::string& out_dir) {
  return RunShell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=lw-test-ca -keyout '" + out_dir +
                  "/key.pem' -out '" + out_dir +
                  "/cert.pem' -addext 'subjectAltName=DNS:web.test,DNS:ho.test,DNS:store.test,DNS:localhost,"
                  "IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3' -addext 'basicConstraints=critical,CA:TRUE' "
                  ">/dev/null 2>&1");
}

// A local port nothing listens on (bound, then closed again).
inline unsigned ClosedPort();

}  // namespace lwtest

#include <netinet/in.h>
#include <sys/socket.h>

inline unsigned lwtest::ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}
