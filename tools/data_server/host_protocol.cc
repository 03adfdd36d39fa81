#include "tools/data_server/host_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "records/client/qorn_lib_client.h"
#include "records/tools/scrambled_frame.h"
#include "tools/data_server/server_io.h"
#include "transport/host_wire.h"

namespace lw::data_server {
namespace {

constexpr size_t kMaxRecord = 64u * 1024 * 1024;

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
std::vector<unsigned char> Plain(const std::vector<unsigned char>& record, const std::vector<unsigned char>& key) {
  if (memcmp(record.data(), "SCRB", 4) != 0 || key.empty()) return record;
  records::QornLibClient c;
  if (!UnscrambleFrame(c, record.data(), static_cast<int>(record.size()), key.data(), static_cast<int>(key.size()))) {
    return record;
  }
  // A rebuilt record shorter than a header is taken as it came (its tag is read next).
  if (c.GetRxLength() < 8) return record;
  return std::vector<unsigned char>(c.GetRxBuffer(), c.GetRxBuffer() + c.GetRxLength());
}

// After the hello: the level it asks for, or 0 when it is none.
int ReadHello(int fd) {
  unsigned char hello[4];
  if (!ReadExact(fd, hello, 4)) return 0;
  if (memcmp(hello, transport::wire::kProbe, 4) == 0) return -1;
  if (memcmp(hello, transport::wire::kHelloLevel3, 4) == 0) {
    unsigned char one[4];
    return ReadExact(fd, one, 4) ? 3 : 0;
  }
  if (memcmp(hello, transport::wire::kHelloPlain, 4) == 0) return 2;
  Event("bad hello");
  return 0;
}

void Converse(int fd, const HostSettings& settings, RequestHandler& handler) {
  const int level = ReadHello(fd);
  if (level == -1) {
    Event("probe");
    if (settings.probeAnswer == "none") {
      // No answer: the connection is held until the client gives up and closes it.
      char sink[64];
      while (!g_stop && recv(fd, sink, sizeof(sink), 0) > 0) {
      }
    } else if (!settings.probeAnswer.empty()) {
      SendAll(fd, settings.probeAnswer.data(), settings.probeAnswer.size());
    } else {
      SendAll(fd, settings.level == 3 ? "QORC" : "QORN", 4);
    }
    return;
  }
  if (level == 0) return;
  Event("hello " + std::to_string(level));
  std::vector<unsigned char> record, reply;
  bool loggedIn = false;
  while (!g_stop && ReadRecord(fd, &record)) {
    std::vector<unsigned char> plain = Plain(record, settings.key);
    std::string tag(reinterpret_cast<const char*>(plain.data()), 4);
    if (!loggedIn && tag == "LGIN") {
      // A plain "LGIN" holding only the authorise value, before a scrambled login, is the pre-login.
      if (memcmp(record.data(), "LGIN", 4) == 0 && !settings.key.empty()) {
        Event("prelogin");
        continue;
      }
      Event("login");
      loggedIn = true;
      if (settings.mode == ServeMode::kRefuse) break;
      continue;
    }
    Event("request " + tag);
    RecordRequest(plain);
    if (settings.mode == ServeMode::kDrop) break;
    if (settings.mode == ServeMode::kSilent) continue;
    if (!handler.Answer(plain, &reply)) break;
    if (!SendAnswer(fd, reply, settings.mode == ServeMode::kDrip)) break;
  }
  if (!g_stop) Event("closed");
}

}  // namespace

void ServeHost(int fd, const HostSettings& settings, RequestHandler& handler) {
  Converse(fd, settings, handler);
  close(fd);
}

}  // namespace lw::data_server
