#include "launcher/startup_error_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "records/qorn_lib_client.h"
#include "records/record_format.h"

namespace lw {
namespace {

constexpr u8 kGroupMark = '*';
constexpr u8 kItemName = 2;

// One field as the record library encodes it (type byte, number, value), taken from a scratch record.
std::vector<u8> EncodeField(const std::function<void(QornLibClient&)>& write) {
  QornLibClient scratch;
  scratch.StartRecord("FLD1");
  write(scratch);
  const u8* tx = scratch.GetTxBuffer();
  i32 len = scratch.GetTxLength();
  if (!tx || len <= 8 || scratch.HasFailed()) return {};
  return std::vector<u8>(tx + 8, tx + len);
}

void PutU32(std::vector<u8>* out, u32 v) {
  u8 b[4];
  recfmt::StoreU32(b, v);
  out->insert(out->end(), b, b + 4);
}

// '*' group with the field's name (item 2) and the field (item 1).
void AddNamedGroup(std::vector<u8>* out, const char* name, const std::vector<u8>& field) {
  size_t nameLen = std::strlen(name);  // our own short names: always the one-byte length form
  out->push_back(kGroupMark);
  PutU32(out, static_cast<u32>(4 + 2 + nameLen + 1 + field.size()));
  out->push_back(kItemName);
  out->push_back(static_cast<u8>(nameLen));
  out->insert(out->end(), name, name + nameLen);
  out->push_back(recfmt::kGroupItemField);
  out->insert(out->end(), field.begin(), field.end());
}

std::vector<u8> TextField(u32 id, const std::string& text, size_t max) {
  std::string kept = text.substr(0, std::min(text.size(), max));
  return EncodeField([&](QornLibClient& c) {
    c.AddString(id, reinterpret_cast<const u8*>(kept.data()), static_cast<i32>(kept.size()));
  });
}

}  // namespace

std::vector<u8> BuildStartupErrorRecord(const std::string& commandLine, i32 finalStatus, const std::string& msg1,
                                        const std::string& msg2) {
  std::vector<u8> rec = {'D', 'A', 'T', 'S', 0, 0, 0, 0};
  AddNamedGroup(&rec, "LogDt", EncodeField([](QornLibClient& c) { c.AddDateTimeNow(105); }));
  // The command line comes from the launcher's own argument, bounded by the system; keep it whole up
  // to the size a record can carry sensibly.
  AddNamedGroup(&rec, "CommandLine", TextField(120, commandLine, 1u << 20));
  AddNamedGroup(&rec, "FinalStatus", EncodeField([&](QornLibClient& c) { c.AddLong(110, static_cast<u32>(finalStatus)); }));
  AddNamedGroup(&rec, "Msg1", TextField(111, msg1, kStartupErrorMessageMax));
  AddNamedGroup(&rec, "Msg2", TextField(112, msg2, kStartupErrorMessageMax));
  recfmt::StoreU32(rec.data() + 4, static_cast<u32>(rec.size()));
  return rec;
}

bool AppendStartupErrorRecord(const std::string& commandLine, i32 finalStatus, const std::string& msg1,
                              const std::string& msg2) {
  std::vector<u8> rec = BuildStartupErrorRecord(commandLine, finalStatus, msg1, msg2);
  int fd = ::open(kStartupErrorFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, rec.data(), rec.size());
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(rec.size());
  return ::close(fd) == 0 && ok;
}

void TrimStartupErrorFile() {
  struct stat sb {};
  if (::stat(kStartupErrorFile, &sb) != 0 || sb.st_size > kStartupErrorFileLimit) ::unlink(kStartupErrorFile);
}

}  // namespace lw
