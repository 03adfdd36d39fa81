// qorn-pipe-server: serves one local pipe the way the pipe servers of the query exchange and the data
// server do: each connection carries one frame (tag, u32 length counting the 8-byte header, the rest),
// which is answered with one record on the same connection. The answer and the faults are chosen on the
// command line, so that tests can show how a client meets every kind of server.
//
//   qorn-pipe-server --socket PATH [options]
//     --record FILE        append every frame received to FILE (before answering)
//     --mode MODE          echo (default): the frame itself is the answer
//                          reply: the bytes of --reply-file, as they are (a bad record too)
//                          close: no answer, the connection is closed
//                          silent: no answer, the connection is held until the client goes
//     --reply-file FILE    the bytes the reply mode sends
//     --answer TAG=FILE    a frame whose first embedded record has TAG is answered with FILE's bytes
//     --busy               the backlog is full from the start (an own connection waits in it) until
//                          SIGUSR1 arrives: clients are told the pipe is busy
//
// The socket is made under a temporary name and renamed to PATH once it listens, so PATH appears
// only when connections are taken. Ends on SIGTERM / SIGINT, removing PATH.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/pipe_frames/pipe_frame_reader.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_unplug = 0;

void OnStop(int) { g_stop = 1; }
void OnUnplug(int) { g_unplug = 1; }

constexpr size_t kMaxFrame = 512u * 1024 * 1024;

struct Options {
  std::string socket;
  std::string record;
  std::string mode = "echo";
  std::vector<char> reply;
  std::map<std::string, std::vector<char>> answers;
  bool busy = false;
};

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "qorn-pipe-server: %s: %s\n", what, strerror(errno));
  exit(2);
}

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "qorn-pipe-server: cannot read %s\n", path.c_str());
    exit(2);
  }
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

bool ReadAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// To the client (send: a client that went away must not end the server with SIGPIPE) or to a file.
void WriteAll(int fd, const char* p, size_t n, bool socket = true) {
  while (n > 0) {
    ssize_t w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Serve(const Options& o, int client) {
  const std::vector<unsigned char> frame =
      lw::pipe_frames::ReadPipeFrame([client](unsigned char* p, size_t n) { return ReadAll(client, p, n); }, kMaxFrame);
  if (!o.record.empty() && !frame.empty()) {
    int fd = open(o.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      WriteAll(fd, reinterpret_cast<const char*>(frame.data()), frame.size(), false);
      close(fd);
    }
  }
  if (frame.empty()) return;
  auto it = o.answers.find(lw::pipe_frames::EmbeddedTag(frame));
  if (it != o.answers.end()) {
    WriteAll(client, it->second.data(), it->second.size());
  } else if (o.mode == "echo") {
    WriteAll(client, reinterpret_cast<const char*>(frame.data()), frame.size());
  } else if (o.mode == "reply") {
    WriteAll(client, o.reply.data(), o.reply.size());
  } else if (o.mode == "silent") {
    char c;
    while (!g_stop && read(client, &c, 1) > 0) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "qorn-pipe-server: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--socket") {
      o.socket = value();
    } else if (a == "--record") {
      o.record = value();
    } else if (a == "--mode") {
      o.mode = value();
    } else if (a == "--reply-file") {
      o.reply = ReadFile(value());
    } else if (a == "--answer") {
      std::string v = value();
      if (v.size() < 6 || v[4] != '=') {
        fprintf(stderr, "qorn-pipe-server: --answer TAG=FILE\n");
        return 2;
      }
      o.answers[v.substr(0, 4)] = ReadFile(v.substr(5));
    } else if (a == "--busy") {
      o.busy = true;
    } else {
      fprintf(stderr, "qorn-pipe-server: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  sockaddr_un addr{};
  const std::string temp = o.socket + ".new";
  if (o.socket.empty() || temp.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "qorn-pipe-server: --socket PATH (short enough for a socket address)\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnUnplug;
  sigaction(SIGUSR1, &sa, nullptr);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Fail("socket");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, temp.c_str(), temp.size());
  unlink(temp.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("bind");
  // Backlog 0 holds one waiting connection: the busy mode fills it with its own.
  if (listen(listener, o.busy ? 0 : 16) != 0) Fail("listen");
  int plug = -1;
  if (o.busy) {
    plug = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (plug < 0 || connect(plug, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("plug");
  }
  if (rename(temp.c_str(), o.socket.c_str()) != 0) Fail("rename");

  while (!g_stop) {
    if (plug >= 0) {
      if (!g_unplug) {
        poll(nullptr, 0, 20);
        continue;
      }
      // Take the own waiting connection out of the backlog; clients get through from now on.
      int own = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (own >= 0) close(own);
      close(plug);
      plug = -1;
      continue;
    }
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      Fail("accept");
    }
    Serve(o, client);
    close(client);
  }
  unlink(o.socket.c_str());
  close(listener);
  return 0;
}
