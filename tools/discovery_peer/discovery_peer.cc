// qorn-discovery-peer: another program of the system on the LAN, for the discovery tests. It sends the
// discovery records it is told to on standard input and logs every datagram it hears, with its sender.
//
// Usage: qorn-discovery-peer --address A.B.C.D --log FILE
// Commands, one a line:
//   search ID|-          "SRCH" (99 tick, 104 ID; "-": without 104)
//   prog ID|- [DEST]     "PROG" (101 1, 102 "peer", 103 pid, 104 ID; "-": without 104)
//   host [FORGED]        "HOST" (1 "host"), with a text field 200 FORGED when given
//   dbid | knsy          "DBID" / "KNSY" (1 the tag in lower case)
//   raw HEX [DEST]       the bytes as they are
// DEST is "group" (239.192.6.83:8310, the default) or A.B.C.D:PORT. End of input ends the program.
// Log lines (each written whole): "ready" once the sockets are set up; "sent TAG" or "failed TAG";
// "heard FROM PORT SOCKET HEX" for each datagram (SOCKET "group" or "port" for the one bound to 8310
// on every address, which hears broadcasts and unicasts).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "records/client/qorn_lib_client.h"

namespace {

constexpr const char* kGroup = "239.192.6.83";
constexpr u16 kGroupPort = 8310;

int g_log = -1;

void Log(const std::string& line) {
  std::string whole = line + "\n";
  (void)!write(g_log, whole.data(), whole.size());
}

std::string Hex(const u8* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::vector<u8> FromHex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int UdpSocket(u32 bind_address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  int zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = bind_address;
  a.sin_port = htons(kGroupPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

bool Destination(const std::string& text, sockaddr_in* to) {
  *to = {};
  to->sin_family = AF_INET;
  if (text.empty() || text == "group") {
    to->sin_addr.s_addr = inet_addr(kGroup);
    to->sin_port = htons(kGroupPort);
    return true;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  to->sin_addr.s_addr = inet_addr(text.substr(0, colon).c_str());
  to->sin_port = htons(static_cast<u16>(std::stoul(text.substr(colon + 1))));
  return true;
}

void Send(int fd, const std::string& tag, const u8* data, size_t n, const std::string& dest) {
  sockaddr_in to{};
  bool ok = Destination(dest, &to) &&
            sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
  Log((ok ? "sent " : "failed ") + tag);
}

void SendRecord(int fd, lw::records::QornLibClient& r, const std::string& tag, const std::string& dest) {
  Send(fd, tag, r.GetTxBuffer(), static_cast<size_t>(r.GetTxLength()), dest);
}

void Command(int fd, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg, dest;
  in >> verb >> arg >> dest;
  lw::records::QornLibClient r;
  if (verb == "search") {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    r.StartRecord("SRCH");
    r.AddLong(99, static_cast<u32>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000) | 1u);
    if (arg != "-") r.AddCString(104, arg.c_str());
    SendRecord(fd, r, "SRCH", dest);
  } else if (verb == "prog") {
    r.StartRecord("PROG");
    r.AddLong(101, 1);
    r.AddCString(102, "peer");
    r.AddLong(103, static_cast<u32>(getpid()));
    if (arg != "-" && !arg.empty()) r.AddCString(104, arg.c_str());
    SendRecord(fd, r, "PROG", dest);
  } else if (verb == "host") {
    r.StartRecord("HOST");
    r.AddCString(1, "host");
    if (!arg.empty()) r.AddCString(200, arg.c_str());
    SendRecord(fd, r, "HOST", "");
  } else if (verb == "dbid" || verb == "knsy") {
    r.StartRecord(verb == "dbid" ? "DBID" : "KNSY");
    r.AddCString(1, verb.c_str());
    SendRecord(fd, r, verb == "dbid" ? "DBID" : "KNSY", "");
  } else if (verb == "raw") {
    std::vector<u8> bytes = FromHex(arg);
    Send(fd, "raw", bytes.data(), bytes.size(), dest);
  } else if (!verb.empty()) {
    Log("unknown " + verb);
  }
}

void Drain(int fd, const char* name) {
  u8 buffer[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t got = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    Log(std::string("heard ") + address + " " + std::to_string(ntohs(from.sin_port)) + " " + name + " " +
        Hex(buffer, static_cast<size_t>(got)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, log;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--address") == 0) address = argv[i + 1];
    if (std::strcmp(argv[i], "--log") == 0) log = argv[i + 1];
  }
  g_log = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (address.empty() || g_log < 0) {
    std::fprintf(stderr, "usage: qorn-discovery-peer --address A.B.C.D --log FILE\n");
    return 2;
  }
  const u32 own = inet_addr(address.c_str());
  int group = UdpSocket(inet_addr(kGroup));
  int port = UdpSocket(htonl(INADDR_ANY));
  ip_mreqn membership{};
  membership.imr_multiaddr.s_addr = inet_addr(kGroup);
  membership.imr_address.s_addr = own;
  in_addr source{};
  source.s_addr = own;
  int ttl = 5;
  int loop = 0;  // its own sends are not what the tests want to read
  if (group < 0 || port < 0 || setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
      setsockopt(group, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source) != 0 ||
      setsockopt(group, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(group, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    Log("setup failed");
    return 1;
  }
  Log("ready");
  std::string pending;
  for (;;) {
    pollfd fds[3] = {{0, POLLIN, 0}, {group, POLLIN, 0}, {port, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[1].revents & POLLIN) Drain(group, "group");
    if (fds[2].revents & POLLIN) Drain(port, "port");
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char chunk[4096];
      ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) return 0;
      pending.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        Command(group, line);
      }
    }
  }
}
