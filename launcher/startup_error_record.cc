#include "launcher/startup_error_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/own_file.h"
#include "platform/unique_fd.h"
#include "records/client/qorn_lib_client.h"

using namespace lw::foundation;
using namespace lw::records;

namespace lw::launcher {

std::vector<u8> BuildStartupErrorRecord(const std::string& commandLine, i32 finalStatus, const std::string& msg1,
                                        const std::string& msg2) {
  QornLibClient c;
  c.StartRecord("DATS");
  auto text = [&c](u32 id, const char* name, const std::string& value, size_t max) {
    size_t n = std::min(value.size(), max);
    c.AddNamedString(id, name, reinterpret_cast<const u8*>(value.data()), static_cast<i32>(n));
  };
  c.AddNamedDateTimeNow(105, "LogDt");
  // The command line comes from the launcher's own argument, bounded by the system; keep it whole up
  // to the size a record can carry sensibly.
  text(120, "CommandLine", commandLine, 1u << 20);
  c.AddNamedLong(110, "FinalStatus", finalStatus);
  text(111, "Msg1", msg1, kStartupErrorMessageMax);
  text(112, "Msg2", msg2, kStartupErrorMessageMax);
  const u8* tx = c.GetTxBuffer();
  i32 len = c.GetTxLength();
  if (!tx || len < 8 || c.HasFailed() || c.GetWriteFault()) return {};
  return std::vector<u8>(tx, tx + len);
}

bool WriteStartupErrorRecord(const std::string& commandLine, i32 finalStatus, const std::string& msg1,
                             const std::string& msg2) {
  std::vector<u8> rec = BuildStartupErrorRecord(commandLine, finalStatus, msg1, msg2);
  if (rec.empty()) return false;
  // Never through a link (the record would land outside the lane), never waiting on a pipe, never into
  // a file of someone else's; a new file is the owner's alone.
  plat::UniqueFd fd;
  if (const plat::Status s = plat::OpenOwnFile(kStartupErrorFile, plat::OwnFileOpen::kAppend, &fd); !s.ok()) {
    if (s.os_error() != EACCES) {
      std::fprintf(stderr, "lumowin: %s; the start-up error record is lost\n", s.message().c_str());
    }
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd.Get(), rec.data(), rec.size());
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(rec.size());
  return fd.Close() && ok;
}

void TrimStartupErrorFile() {
  // The name itself is looked at, never what a link points to; removing a link removes only the link.
  struct stat sb {};
  if (::lstat(kStartupErrorFile, &sb) != 0 || sb.st_size > kStartupErrorFileLimit) ::unlink(kStartupErrorFile);
}

}  // namespace lw::launcher
