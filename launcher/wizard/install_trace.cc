#include "launcher/wizard/install_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/exe_path.h"
#include "platform/folder_writer.h"
#include "platform/own_file.h"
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
  // Owner only: lines may name servers and users. Only into a folder nobody but root or this user may
  // write, and only to a regular file of ours with no other name: a link, a hard link to a file
  // elsewhere or a FIFO planted at the name is never written through nor waited on.
  const size_t slash = path.rfind('/');
  plat::HeldFolder folder;
  plat::Status st = slash == std::string::npos ? plat::HeldFolder::OpenCurrent(plat::CurrentFolder(), &folder)
                                               : plat::HeldFolder::Open(path.substr(0, slash + 1), false, &folder);
  if (!st.ok()) return;
  plat::UniqueFd fd;
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!plat::OpenOwnFile(folder.fd(), leaf, plat::OwnFileOpen::kAppend, &fd).ok()) return;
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
