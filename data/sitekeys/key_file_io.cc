#include "data/sitekeys/key_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "foundation/system/rsplatform.h"
#include "platform/clock.h"
#include "platform/folder_writer.h"
#include "platform/own_file.h"

namespace lw::data {

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool FillRandom(u8* dst, size_t n) {
  plat::RandomBytes(std::span<u8>(dst, n));  // the process clock's: the kernel's generator in production
  return true;
}

bool PendingKeyFile::Write(const std::string& target, const u8* data, size_t n) {
  Abandon();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%08" PRIx32 "%08" PRIx32, foundation::RSPlatform::Random32(),
                foundation::RSPlatform::Random32());
  const std::string temporary = target + suffix;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  temporary_ = temporary;
  target_ = target;
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < n) {
    const ssize_t r = ::write(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(r);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) Abandon();
  return ok;
}

bool PendingKeyFile::Commit() {
  if (temporary_.empty()) return false;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    Abandon();
    return false;
  }
  temporary_.clear();
  return SyncFolder(FolderOf(target_));
}

void PendingKeyFile::Abandon() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

bool MakePrivateFolder(const std::string& folder) { return MakePrivateFolder(folder, nullptr); }

bool MakePrivateFolder(const std::string& folder, std::string* why) {
  // Without its trailing '/', the last component is the folder itself, not what a link there leads to.
  std::string bare = folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  // Keys go only into a folder of ours that nobody else may enter: one someone else made first (or a
  // link planted at its name) is refused, never adopted.
  plat::UniqueFd fd;
  const plat::Status s = plat::OpenOwnFolder(AT_FDCWD, bare, true, &fd);
  if (s.ok()) return true;
  std::string text = "site keys: " + s.message();
  // Another user got there first: only root (or that user) can clear the name, or the keys go elsewhere.
  struct stat st {};
  if (::lstat(bare.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    text = "site keys: " + bare + " is " + plat::FileKindName(st.st_mode) + " of " + plat::OwnerText(st.st_uid) +
           ", not a folder this user made, so no key is written there: remove it as root (or as its owner) and "
           "create the keys again, or keep the keys in a folder only this user may write";
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  if (why != nullptr) *why = text;
  return false;
}

bool SamePath(const std::string& a, const std::string& b) {
  std::error_code ea;
  std::error_code eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  if (ea || eb) return a == b;
  return ca == cb;
}

}  // namespace lw::data
