#include "platform/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace plat {
namespace {

std::mutex g_mutex;
std::string g_folder;  // empty: the default
int g_group = -1;

std::string DefaultFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/tavelin";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  return base + "/tavelin-" + std::to_string(geteuid());
}

}  // namespace

std::string RuntimeFolder() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_folder.empty() ? DefaultFolder() : g_folder;
}

void SetRuntimeFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folder = folder;
}

int RuntimeGroup() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_group;
}

void SetRuntimeGroup(int gid) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_group = gid < 0 ? -1 : gid;
}

std::string PipeFolder() { return RuntimeFolder() + "/pipe"; }

Status CheckPrivateFolder(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return ErrnoStatus("lstat " + path);
  if (!S_ISDIR(st.st_mode)) return Status::Error(path + ": not a folder (or a link)");
  if (st.st_uid != geteuid()) return Status::Error(path + ": belongs to another user");
  const int group = RuntimeGroup();
  mode_t forbidden = S_IRWXO;
  if (group < 0 || st.st_gid != static_cast<gid_t>(group)) forbidden |= S_IRWXG;
  if (st.st_mode & forbidden) return Status::Error(path + ": open to other users");
  return Status::Ok();
}

Status MakePrivateFolder(const std::string& path) {
  const int group = RuntimeGroup();
  const mode_t mode = group < 0 ? 0700 : 0770;
  if (mkdir(path.c_str(), mode) == 0) {
    // The umask may have taken rights away; the group's rights and ownership are set explicitly.
    if (group >= 0 && (chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0 ||
                       chmod(path.c_str(), mode) != 0)) {
      return ErrnoStatus("chown/chmod " + path);
    }
  } else if (errno != EEXIST) {
    return ErrnoStatus("mkdir " + path);
  }
  return CheckPrivateFolder(path);
}

}  // namespace plat
