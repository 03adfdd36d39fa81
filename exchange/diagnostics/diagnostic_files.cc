#include "exchange/diagnostics/diagnostic_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace lw::exchange {

namespace {

// Every folder ever set stays allocated (and its descriptor open), chained to the one set after it: a
// reader on another thread may still hold an earlier one. Null text = the working folder. Files are
// opened relative to the folder's descriptor: one path step per open, and the folder the caller named
// stays the one written to even when its path is later replaced.
struct FolderText {
  FolderText* earlier;
  char* text;
  int fd;  // AT_FDCWD for the working folder, -1 when the folder could not be opened
};

std::atomic<FolderText*> g_folder{nullptr};

}  // namespace

void SetDiagnosticsFolder(const char* folder) {
  auto* node = new FolderText{g_folder.load(std::memory_order_acquire), nullptr, AT_FDCWD};
  if (folder != nullptr && folder[0] != 0) {
    const size_t n = std::strlen(folder);
    node->text = new char[n + 1];
    std::memcpy(node->text, folder, n + 1);
    node->fd = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  FolderText* expected = node->earlier;
  while (!g_folder.compare_exchange_weak(expected, node, std::memory_order_acq_rel)) node->earlier = expected;
}

bool DiagnosticPath(const char* name, char* out, size_t size) {
  if (name == nullptr || out == nullptr || size == 0) return false;
  const FolderText* current = g_folder.load(std::memory_order_acquire);
  const char* folder = current != nullptr ? current->text : nullptr;
  const size_t nameLength = std::strlen(name);
  size_t at = 0;
  if (folder != nullptr) {
    const size_t n = std::strlen(folder);
    if (n + 1 + nameLength + 1 > size) return false;
    std::memcpy(out, folder, n);
    at = n;
    if (at == 0 || out[at - 1] != '/') out[at++] = '/';
  } else if (nameLength + 1 > size) {
    return false;
  }
  std::memcpy(out + at, name, nameLength + 1);
  return true;
}

int OpenDiagnosticFile(const char* name, DiagnosticOpen mode) {
  const FolderText* current = g_folder.load(std::memory_order_acquire);
  const int folder = current != nullptr ? current->fd : AT_FDCWD;
  if (folder == -1 || name == nullptr || std::strchr(name, '/') != nullptr) {
    errno = ENOENT;
    return -1;
  }
  struct stat st {};
  // A file that must exist already is looked up first: a failed look-up is much cheaper than a failed
  // open, and FLowLogAll.txt is looked for again and again while it is absent.
  if (mode == DiagnosticOpen::kAppendExisting && ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (mode != DiagnosticOpen::kAppendExisting) flags |= O_CREAT;
  if (mode != DiagnosticOpen::kReplace) flags |= O_APPEND;
  // No O_TRUNC: the file is emptied only after it has been checked.
  int fd = ::openat(folder, name, flags, 0600);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  if (mode == DiagnosticOpen::kReplace && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace lw::exchange
