// qorn-data-server: speaks the server side of the TCP host protocol so that tests meet a real peer.
// Each connection starts with the level probe "QOR?" (answered "QORC" at level 3, else "QORN", then
// closed) or a hello ("QORN", or "QORC" + u32 1), then a login record (a plain pre-login "LGIN" first
// when the client has a key; "SCRB" records are unscrambled with --key), then requests, one record each,
// each answered by one reply.
//
//   qorn-data-server [options]
//     --listen ADDR        listen address (default 127.0.0.1)
//     --port N             port (default 0: an ephemeral one)
//     --port-file FILE     the port actually used is written here once connections are taken
//     --level 2|3          the probe's answer (default 2)
//     --key HEX            key that "SCRB" records are unscrambled with
//     --reply FILE         answer bytes for every request (default: a bare "QEOF")
//     --answer TAG=FILE    answer bytes for requests with that tag
//     --mode MODE          answer (default) | silent (never answer, hold the connection) | drop (close
//                          each connection after its request) | drip (answer one byte every 5 ms) |
//                          refuse (close the connection on the login)
//     --log FILE           every byte received, in arrival order
//     --events FILE        one line per event: "probe", "hello N", "prelogin", "login", "request TAG",
//                          "closed" (the client ended the connection)
//     --requests FILE      every request record, unscrambled, appended
// Ends on SIGTERM / SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "transport/host_wire.h"

namespace {

// Read by the connection threads, set by the signal handler (lock-free, so safe in a handler).
std::atomic<int> g_stop{0};
void OnStop(int) { g_stop = 1; }

constexpr size_t kMaxRecord = 64u * 1024 * 1024;

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string portFile;
  int level = 2;
  std::vector<unsigned char> key;
  std::vector<char> reply{'Q', 'E', 'O', 'F', 8, 0, 0, 0};
  std::map<std::string, std::vector<char>> answers;
  std::string mode = "answer";
  std::string log, events, requests;
};

Options g_opt;
std::mutex g_fileLock;

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "qorn-data-server: cannot read %s\n", path.c_str());
    exit(2);
  }
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void Append(const std::string& path, const void* data, size_t n) {
  if (path.empty() || n == 0) return;
  std::lock_guard<std::mutex> lock(g_fileLock);
  if (FILE* f = fopen(path.c_str(), "ab")) {
    fwrite(data, 1, n, f);
    fclose(f);
  }
}

void Event(const std::string& line) {
  std::string l = line + "\n";
  Append(g_opt.events, l.data(), l.size());
}

// Reads exactly n bytes (logging them); false when the client ended the connection or we stop.
bool ReadExact(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, 200);
    if (g_stop) return false;
    if (r <= 0) continue;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    Append(g_opt.log, p + got, static_cast<size_t>(k));
    got += static_cast<size_t>(k);
  }
  return true;
}

bool SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadRecord(int fd, std::vector<unsigned char>* record) {
  unsigned char header[8];
  if (!ReadExact(fd, header, 8)) return false;
  unsigned int length;
  memcpy(&length, header + 4, 4);
  if (length < 8 || length > kMaxRecord) return false;
  record->assign(header, header + 8);
  record->resize(length);
  return ReadExact(fd, record->data() + 8, length - 8);
}

// A "SCRB" record's plain record; others as they are.
std::vector<unsigned char> Plain(const std::vector<unsigned char>& record) {
  if (memcmp(record.data(), "SCRB", 4) != 0 || g_opt.key.empty()) return record;
  lw::records::QornLibClient c;
  if (!c.UnscrambleFrame(record.data(), static_cast<int>(record.size()), g_opt.key.data(),
                         static_cast<int>(g_opt.key.size()))) {
    return record;
  }
  return std::vector<unsigned char>(c.GetRxBuffer(), c.GetRxBuffer() + c.GetRxLength());
}

void Serve(int fd) {
  unsigned char hello[4];
  if (!ReadExact(fd, hello, 4)) {
    close(fd);
    return;
  }
  if (memcmp(hello, lw::transport::wire::kProbe, 4) == 0) {
    Event("probe");
    SendAll(fd, g_opt.level == 3 ? "QORC" : "QORN", 4);
    close(fd);
    return;
  }
  int level = 2;
  if (memcmp(hello, lw::transport::wire::kHelloLevel3, 4) == 0) {
    unsigned char one[4];
    if (!ReadExact(fd, one, 4)) {
      close(fd);
      return;
    }
    level = 3;
  } else if (memcmp(hello, lw::transport::wire::kHelloPlain, 4) != 0) {
    Event("bad hello");
    close(fd);
    return;
  }
  Event("hello " + std::to_string(level));
  std::vector<unsigned char> record;
  bool loggedIn = false;
  while (!g_stop && ReadRecord(fd, &record)) {
    std::vector<unsigned char> plain = Plain(record);
    std::string tag(reinterpret_cast<const char*>(plain.data()), 4);
    if (!loggedIn && tag == "LGIN") {
      // A plain "LGIN" holding only the authorise value, before a scrambled login, is the pre-login.
      if (memcmp(record.data(), "LGIN", 4) == 0 && !g_opt.key.empty()) {
        Event("prelogin");
        continue;
      }
      Event("login");
      loggedIn = true;
      if (g_opt.mode == "refuse") break;
      continue;
    }
    Event("request " + tag);
    Append(g_opt.requests, plain.data(), plain.size());
    if (g_opt.mode == "drop") break;
    if (g_opt.mode == "silent") continue;
    auto it = g_opt.answers.find(tag);
    const std::vector<char>& answer = it != g_opt.answers.end() ? it->second : g_opt.reply;
    if (g_opt.mode == "drip") {
      bool ok = true;
      for (size_t i = 0; i < answer.size() && ok && !g_stop; ++i) {
        ok = SendAll(fd, &answer[i], 1);
        usleep(5000);
      }
      if (!ok) break;
    } else if (!SendAll(fd, answer.data(), answer.size())) {
      break;
    }
  }
  if (!g_stop) Event("closed");
  close(fd);
}

std::vector<unsigned char> FromHex(const char* hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<unsigned char>(strtoul(pair, nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      fprintf(stderr, "qorn-data-server: %s needs a value\n", a.c_str());
      return 2;
    }
    ++i;
    if (a == "--listen") g_opt.listen = v;
    else if (a == "--port") g_opt.port = atoi(v);
    else if (a == "--port-file") g_opt.portFile = v;
    else if (a == "--level") g_opt.level = atoi(v);
    else if (a == "--key") g_opt.key = FromHex(v);
    else if (a == "--reply") g_opt.reply = ReadFile(v);
    else if (a == "--mode") g_opt.mode = v;
    else if (a == "--log") g_opt.log = v;
    else if (a == "--events") g_opt.events = v;
    else if (a == "--requests") g_opt.requests = v;
    else if (a == "--answer") {
      std::string s = v;
      size_t eq = s.find('=');
      if (eq != 4) {
        fprintf(stderr, "qorn-data-server: --answer TAG=FILE\n");
        return 2;
      }
      g_opt.answers[s.substr(0, 4)] = ReadFile(s.substr(5));
    } else {
      fprintf(stderr, "qorn-data-server: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(g_opt.port));
  if (inet_pton(AF_INET, g_opt.listen.c_str(), &address.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
    fprintf(stderr, "qorn-data-server: cannot listen: %s\n", strerror(errno));
    return 2;
  }
  socklen_t len = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  const int port = ntohs(address.sin_port);
  if (!g_opt.portFile.empty()) {
    // Written whole under another name first, so a reader never sees half a number.
    std::string tmp = g_opt.portFile + ".tmp";
    if (FILE* f = fopen(tmp.c_str(), "w")) {
      fprintf(f, "%d\n", port);
      fclose(f);
      rename(tmp.c_str(), g_opt.portFile.c_str());
    }
  } else {
    printf("%d\n", port);
    fflush(stdout);
  }
  std::vector<std::thread> workers;
  while (!g_stop) {
    pollfd pf{listener, POLLIN, 0};
    if (poll(&pf, 1, 200) <= 0) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    workers.emplace_back(Serve, fd);
  }
  close(listener);
  for (std::thread& t : workers) t.join();
  return 0;
}
