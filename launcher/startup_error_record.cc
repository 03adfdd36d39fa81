#include "launcher/startup_error_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/exe_path.h"
#include "platform/folder_writer.h"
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

namespace {

// One write of the whole record on a file opened for appending: records of two launchers never interleave.
bool AppendAll(plat::UniqueFd& fd, const std::vector<u8>& rec) {
  ssize_t n;
  do {
    n = ::write(fd.Get(), rec.data(), rec.size());
  } while (n < 0 && errno == EINTR);
  bool ok = n == static_cast<ssize_t>(rec.size());
  return fd.Close() && ok;
}

}  // namespace

bool WriteStartupErrorRecord(const std::string& commandLine, i32 finalStatus, const std::string& msg1,
                             const std::string& msg2) {
  std::vector<u8> rec = BuildStartupErrorRecord(commandLine, finalStatus, msg1, msg2);
  if (rec.empty()) return false;
  // The lane is used only when nobody but root or this user may write it; then the record is appended
  // to our own file, never through a link, never waiting on a pipe. Anything else under the name (a
  // file of someone else, one others may write, a second name of some other file) is replaced by a new
  // file of ours, never written through.
  plat::HeldFolder lane;
  if (plat::Status s = plat::HeldFolder::OpenCurrent(plat::CurrentFolder(), &lane); !s.ok()) {
    std::fprintf(stderr, "lumowin: %s; the start-up error record is not written there\n", s.message().c_str());
    return false;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    plat::UniqueFd fd;
    plat::Status s = plat::OpenOwnFile(lane.fd(), kStartupErrorFile, plat::OwnFileOpen::kAppendExisting, &fd);
    if (s.ok()) s = plat::CheckHeldFile(fd.Get(), lane.path() + kStartupErrorFile);
    if (s.ok()) return AppendAll(fd, rec);
    if (s.os_error() == ENOENT) {
      plat::OwnFileOptions options;
      options.shown_as = lane.path() + kStartupErrorFile;
      s = plat::OpenOwnFile(lane.fd(), kStartupErrorFile, plat::OwnFileOpen::kCreateNew, &fd, options);
      if (s.ok()) return AppendAll(fd, rec);
      if (s.os_error() == EEXIST) continue;  // another launcher made it first: append to it
      std::fprintf(stderr, "lumowin: %s; the start-up error record is lost\n", s.message().c_str());
      return false;
    }
    // A file of ours made read-only keeps the records out, as its owner chose.
    if (s.os_error() == EACCES) return false;
    std::fprintf(stderr, "lumowin: %s; a new one is started\n", s.message().c_str());
    s = lane.WriteFile(kStartupErrorFile, std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()),
                       0600);
    if (!s.ok()) std::fprintf(stderr, "lumowin: %s; the start-up error record is lost\n", s.message().c_str());
    return s.ok();
  }
  return false;
}

void TrimStartupErrorFile() {
  // The name itself is looked at, never what a link points to; removing a link removes only the link.
  // A lane others may write is left alone (the record goes nowhere there).
  plat::HeldFolder lane;
  if (!plat::HeldFolder::OpenCurrent(plat::CurrentFolder(), &lane).ok()) return;
  struct stat sb {};
  if (::fstatat(lane.fd(), kStartupErrorFile, &sb, AT_SYMLINK_NOFOLLOW) != 0 || sb.st_size > kStartupErrorFileLimit) {
    lane.Remove(kStartupErrorFile);
  }
}

}  // namespace lw::launcher
