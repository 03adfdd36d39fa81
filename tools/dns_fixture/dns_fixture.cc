// dns_fixture: a small authoritative DNS server over UDP for tests.
//
//   dns_fixture --addr 127.0.0.1 --port 53 --log FILE --ready FILE
//               --srv NAME=TARGET:PORT ...   (repeatable; records keep their order; TARGET "." allowed)
//               --txt NAME=TEXT ...          (a TXT record put in front of the SRV records of NAME)
//
// Every question is logged as "NAME TYPE" (one write a line). A name with records answers them (SRV
// questions get the TXT and SRV records); any other name gets NXDOMAIN. The ready file is written
// once the socket is bound. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Record {
  std::string name;  // lower case, no final dot
  int type;          // 33 SRV, 16 TXT
  std::string target;
  int port = 0;
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

void Put16(std::string* out, int v) {
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

std::string WireName(const std::string& name) {
  std::string out;
  size_t pos = 0;
  std::string n = name == "." ? std::string() : name;
  while (pos < n.size()) {
    size_t dot = n.find('.', pos);
    if (dot == std::string::npos) dot = n.size();
    out.push_back(static_cast<char>(dot - pos));
    out += n.substr(pos, dot - pos);
    pos = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Reads the question name at 12; false when malformed (compression is not expected in questions).
bool ReadQuestion(const unsigned char* q, size_t n, std::string* name, size_t* end) {
  size_t i = 12;
  name->clear();
  while (i < n) {
    size_t len = q[i++];
    if (len == 0) {
      *end = i;
      return true;
    }
    if (len > 63 || i + len > n) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(q + i), len);
    i += len;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1", log_path, ready_path;
  int port = 53;
  std::vector<Record> records;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--addr") addr = v;
    else if (k == "--port") port = std::atoi(v.c_str());
    else if (k == "--log") log_path = v;
    else if (k == "--ready") ready_path = v;
    else if (k == "--srv" || k == "--txt") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) return 2;
      Record r;
      r.name = Lower(v.substr(0, eq));
      std::string rest = v.substr(eq + 1);
      if (k == "--srv") {
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return 2;
        r.type = 33;
        r.target = rest.substr(0, colon) == "." ? "." : Lower(rest.substr(0, colon));
        r.port = std::atoi(rest.c_str() + colon + 1);
      } else {
        r.type = 16;
        r.target = rest;
      }
      records.push_back(r);
    }
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("dns_fixture: bind");
    return 1;
  }
  int log_fd = log_path.empty() ? -1 : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (!ready_path.empty()) {
    FILE* f = std::fopen(ready_path.c_str(), "w");
    if (f) std::fclose(f);
  }
  unsigned char q[1500];
  while (true) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 12) continue;
    std::string name;
    size_t qend = 0;
    if (!ReadQuestion(q, static_cast<size_t>(n), &name, &qend) || qend + 4 > static_cast<size_t>(n)) continue;
    int qtype = (q[qend] << 8) | q[qend + 1];
    if (log_fd >= 0) {
      std::string line = Lower(name) + " " + std::to_string(qtype) + "\n";
      ssize_t w = write(log_fd, line.data(), line.size());
      (void)w;
    }
    std::vector<const Record*> answers;
    bool known = false;
    for (const Record& r : records) {
      if (r.name != Lower(name)) continue;
      known = true;
      if (qtype == 33) answers.push_back(&r);
    }
    std::string out(reinterpret_cast<const char*>(q), 2);  // id
    out.push_back(static_cast<char>(0x84 | (q[2] & 0x01)));  // QR, AA, RD copied
    out.push_back(static_cast<char>(0x80 | (known ? 0 : 3)));  // RA, NOERROR or NXDOMAIN
    Put16(&out, 1);
    Put16(&out, static_cast<int>(answers.size()));
    Put16(&out, 0);
    Put16(&out, 0);
    out.append(reinterpret_cast<const char*>(q + 12), qend + 4 - 12);
    // TXT records first, so the reader meets a record of another type before the SRV ones.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Record* r : answers) {
        if ((pass == 0) != (r->type == 16)) continue;
        Put16(&out, 0xC00C);
        Put16(&out, r->type);
        Put16(&out, 1);
        Put16(&out, 0);
        Put16(&out, 60);
        std::string rdata;
        if (r->type == 33) {
          Put16(&rdata, 0);
          Put16(&rdata, 0);
          Put16(&rdata, r->port);
          rdata += WireName(r->target);
        } else {
          rdata.push_back(static_cast<char>(r->target.size() & 0xFF));
          rdata += r->target.substr(0, 255);
        }
        Put16(&out, static_cast<int>(rdata.size()));
        out += rdata;
      }
    }
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}
