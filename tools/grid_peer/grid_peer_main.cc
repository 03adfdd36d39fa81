// qorn-grid-peer: peers of the LAN grid and a discovery server, driven line by line on stdin. Every
// datagram heard is reported on stdout; every command is answered "ok" (or "error ...").
//
//   qorn-grid-peer --if ADDR [--if ADDR ...]   the peer's interface addresses (the first sends)
//
// Commands:
//   join PORT               listen to the grid group on PORT on every interface
//   send PORT HEX           send the bytes to the grid group on PORT (first interface)
//   sendto ADDR PORT HEX    send the bytes to ADDR:PORT (a group or a unicast address)
//   echo PORT               answer each "QRYR" heard on PORT with a "QRPL" carrying its id, address and
//                           payload (those queries are then not reported)
//   flood-idrp PORT N       N "IDRP" identities with distinct names
//   flood-rind PORT KEY N [BYTES]   N "RIND" entries with distinct names for the node KEY, each with a
//                           first part of BYTES bytes (default none)
//   discovery               listen on port 8310 to the discovery group (first interface)
//   answer HEX              add an answer sent back to each "IDQY" asker
//   stream on|fast|off      keep sending the answers to the last asker (fast: without a pause)
//
// Reports:  heard PORT IFADDR SRCADDR HEX    (grid)   |   asked SRCADDR HEX    (discovery)
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "transport/grid/grid_wire.h"
#include "transport/grid/udp_group.h"

namespace {

using lw::records::QornLibClient;
namespace grid = lw::transport::grid;

struct GridSocket {
  int fd;
  u16 port;
  in_addr_t interfaceAddress;
};

std::string Hex(const u8* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

bool FromHex(const std::string& hex, std::vector<u8>* out) {
  out->clear();
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v;
    if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<u8>(v));
  }
  return true;
}

std::string AddressText(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = a;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::vector<u8> WithPrefix(QornLibClient& record) {
  const i32 n = record.GetTxLength();
  std::vector<u8> bytes(4 + static_cast<size_t>(n));
  std::memcpy(bytes.data(), "QORN", 4);
  if (n > 0) std::memcpy(bytes.data() + 4, record.GetTxBuffer(), static_cast<size_t>(n));
  return bytes;
}

class Peer {
 public:
  explicit Peer(std::vector<in_addr_t> interfaces) : interfaces_(std::move(interfaces)) {
    group_ = grid::ParseIpv4(grid::kGridGroup);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    int ttl = grid::kMulticastTtl;
    setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    in_addr out{};
    out.s_addr = interfaces_[0];
    setsockopt(sender_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  }

  int Run() {
    std::string pending;
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({0, POLLIN, 0});
      for (const GridSocket& s : sockets_) fds.push_back({s.fd, POLLIN, 0});
      const size_t polledSockets = sockets_.size();  // commands below may add sockets: heard next round
      const bool polledDiscovery = discovery_ >= 0;
      if (polledDiscovery) fds.push_back({discovery_, POLLIN, 0});
      const bool streaming = stream_ && asker_.sin_port != 0;
      if (poll(fds.data(), fds.size(), streaming ? 0 : 1000) < 0) continue;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        char buffer[65536];
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
          Command(pending.substr(0, eol));
          pending.erase(0, eol + 1);
        }
      }
      for (size_t i = 0; i < polledSockets; ++i) {
        if (fds[i + 1].revents & POLLIN) HearGrid(sockets_[i]);
      }
      if (polledDiscovery && (fds.back().revents & POLLIN)) HearDiscovery();
      if (streaming) SendAnswers();
    }
  }

 private:
  void Reply(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  void SendGroup(u16 port, const std::vector<u8>& bytes) {
    grid::SendDatagram(sender_, bytes.data(), static_cast<i32>(bytes.size()), group_, port);
  }

  void Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "join") {
      unsigned port = 0;
      in >> port;
      for (in_addr_t a : interfaces_) {
        const int fd = grid::OpenGroupSocket(group_, static_cast<u16>(port), a);
        if (fd < 0) return Reply("error socket");
        sockets_.push_back({fd, static_cast<u16>(port), a});
      }
    } else if (verb == "send") {
      unsigned port = 0;
      std::string hex;
      std::vector<u8> bytes;
      in >> port >> hex;
      if (!FromHex(hex, &bytes)) return Reply("error hex");
      SendGroup(static_cast<u16>(port), bytes);
    } else if (verb == "sendto") {
      std::string address, hex;
      unsigned port = 0;
      std::vector<u8> bytes;
      in >> address >> port >> hex;
      if (!FromHex(hex, &bytes)) return Reply("error hex");
      grid::SendDatagram(sender_, bytes.data(), static_cast<i32>(bytes.size()), grid::ParseIpv4(address.c_str()),
                         static_cast<u16>(port));
    } else if (verb == "echo") {
      unsigned port = 0;
      in >> port;
      echoPorts_.push_back(static_cast<u16>(port));
    } else if (verb == "flood-idrp") {
      unsigned port = 0, count = 0;
      in >> port >> count;
      for (unsigned i = 0; i < count; ++i) {
        QornLibClient r;
        r.StartRecord("IDRP");
        r.AddCString(6, ("flood-" + std::to_string(i)).c_str());
        r.AddCString(11, "k");
        SendGroup(static_cast<u16>(port), WithPrefix(r));
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (verb == "flood-rind") {
      unsigned port = 0, count = 0, bytes = 0;
      std::string key;
      in >> port >> key >> count;
      if (!(in >> bytes)) bytes = 0;
      const std::vector<u8> part(std::min(bytes, 8000u), 'p');
      for (unsigned i = 0; i < count; ++i) {
        QornLibClient r;
        r.StartRecord("RIND");
        r.AddCString(3, ("entry-" + std::to_string(i)).c_str());
        r.AddCString(26, key.c_str());
        if (!part.empty()) r.AddString(11, part.data(), static_cast<i32>(part.size()));
        SendGroup(static_cast<u16>(port), WithPrefix(r));
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (verb == "discovery") {
      if (discovery_ < 0) {
        discovery_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1, off = 0;
        setsockopt(discovery_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(discovery_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(grid::kDiscoveryPort);
        if (bind(discovery_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return Reply("error bind");
        ip_mreq join{};
        join.imr_multiaddr.s_addr = grid::ParseIpv4(grid::kDiscoveryGroup);
        join.imr_interface.s_addr = interfaces_[0];
        if (setsockopt(discovery_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return Reply("error join");
      }
    } else if (verb == "answer") {
      std::string hex;
      std::vector<u8> bytes;
      in >> hex;
      if (!FromHex(hex, &bytes)) return Reply("error hex");
      answers_.push_back(bytes);
    } else if (verb == "stream") {
      std::string on;
      in >> on;
      stream_ = on == "on" || on == "fast";
      fast_ = on == "fast";
    } else {
      return Reply("error unknown " + verb);
    }
    Reply("ok");
  }

  void HearGrid(const GridSocket& s) {
    u8 buffer[grid::kReceiveSize];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(s.fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return;
    if (IsOwn(from.sin_addr.s_addr)) return;  // our own, looped back
    if (std::find(echoPorts_.begin(), echoPorts_.end(), s.port) != echoPorts_.end() && Echo(s, buffer, n)) return;
    Reply("heard " + std::to_string(s.port) + " " + AddressText(s.interfaceAddress) + " " +
          AddressText(from.sin_addr.s_addr) + " " + Hex(buffer, static_cast<size_t>(n)));
  }

  bool IsOwn(in_addr_t a) const { return std::find(interfaces_.begin(), interfaces_.end(), a) != interfaces_.end(); }

  // Answers a query with its own id, address and payload.
  bool Echo(const GridSocket& s, const u8* bytes, ssize_t n) {
    if (n < 12 || std::memcmp(bytes, "QORNQRYR", 8) != 0) return false;
    const u8* end = grid::RecordFieldsEnd(bytes + 4, static_cast<i32>(n - 4));
    if (!end) return false;
    QornLibClient reply;
    reply.StartRecord("QRPL");
    lw::records::FieldIterator it(bytes + 12, end);
    lw::records::FieldView f;
    while (it.Next(&f)) {
      if (f.id == 1) reply.AddLong(1, static_cast<u32>(QornLibClient::FieldToLong(f.data, f.length, f.type)));
      if (f.id == 2 && f.length == 4) reply.AddString(2, f.data, 4);
      if (f.id == 3) reply.AddString(3, f.data, f.length);
    }
    SendGroup(s.port, WithPrefix(reply));
    return true;
  }

  void HearDiscovery() {
    u8 buffer[grid::kReceiveSize];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(discovery_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return;
    Reply("asked " + AddressText(from.sin_addr.s_addr) + " " + Hex(buffer, static_cast<size_t>(n)));
    if (n == 4 && std::memcmp(buffer, grid::kDiscoveryQuery, 4) == 0) {
      asker_ = from;
      SendAnswers();
    }
  }

  void SendAnswers() {
    for (const std::vector<u8>& a : answers_) {
      sendto(discovery_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&asker_), sizeof asker_);
    }
    if (stream_ && !fast_) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  std::vector<in_addr_t> interfaces_;
  in_addr_t group_;
  int sender_ = -1;
  std::vector<GridSocket> sockets_;
  std::vector<u16> echoPorts_;
  int discovery_ = -1;
  std::vector<std::vector<u8>> answers_;
  bool stream_ = false;
  bool fast_ = false;
  sockaddr_in asker_{};
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<in_addr_t> interfaces;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--if") == 0) interfaces.push_back(grid::ParseIpv4(argv[i + 1]));
  }
  if (interfaces.empty()) {
    std::fprintf(stderr, "usage: qorn-grid-peer --if ADDR [--if ADDR ...]\n");
    return 2;
  }
  Peer peer(std::move(interfaces));
  std::puts("ready");
  std::fflush(stdout);
  return peer.Run();
}
