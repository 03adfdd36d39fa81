#include "launcher/wizard/install_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/unique_fd.h"

namespace lw::launcher {

namespace {

std::mutex& FolderMutex() {
  static std::mutex m;
  return m;
}

std::string& Folder() {
  static std::string* folder = new std::string;  // page workers may trace after exit has begun
  return *folder;
}

}  // namespace

void SetInstallTraceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  Folder() = folder;
}

std::string InstallTraceFolder() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  return Folder();
}

void InstallTraceTo(const std::string& path, const std::string& line) {
  // Owner only: lines may name servers and users. O_NONBLOCK keeps a FIFO planted at the name from
  // blocking the install; the type check then refuses it.
  plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string whole = line + "\r\n";
  const char* data = whole.data();
  size_t size = whole.size();
  while (size > 0) {
    ssize_t n = ::write(fd.Get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void InstallTrace(const std::string& line) {
  std::string folder = InstallTraceFolder();
  if (folder.empty()) {
    InstallTraceTo(kInstallTraceFile, line);
    return;
  }
  if (folder.back() != '/') folder += '/';
  InstallTraceTo(folder + kInstallTraceFile, line);
}

}  // namespace lw::launcher
