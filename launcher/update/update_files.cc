#include "launcher/update/update_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/encoding/ascii.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace lw::launcher::internal {
namespace {

std::function<bool(const std::string&)>& FaultHook() {
  static std::function<bool(const std::string&)> hook;
  return hook;
}

bool CopyBytes(int in, int out) {
  // copy_file_range keeps the data in the kernel; older kernels and some file systems refuse it.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    return false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!plat::WriteAll(out, buf, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foundation::ToLowerAscii(x) == foundation::ToLowerAscii(y);
         });
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void SetReplaceFaultForTesting(std::function<bool(const std::string& target)> hook) { FaultHook() = std::move(hook); }

std::FILE* OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return nullptr;
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return nullptr;
  std::FILE* f = ::fdopen(fd.Get(), "r");
  if (f) (void)fd.Release();  // the stream owns it now
  return f;
}

plat::Status ReplaceFileCopy(const std::string& src, const std::string& dst) {
  plat::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return plat::ErrnoStatus("open " + src);
  struct stat sb {};
  if (::fstat(in.Get(), &sb) != 0) return plat::ErrnoStatus("fstat " + src);
  if (!S_ISREG(sb.st_mode)) return plat::Status::Error("not a regular file: " + src);
  mode_t mode = sb.st_mode & 07777;
  struct stat old {};
  if (::stat(dst.c_str(), &old) == 0) {
    // Never replace a folder or a device by a file.
    if (!S_ISREG(old.st_mode)) return plat::Status::Error("not a regular file, left alone: " + dst);
    mode = old.st_mode & 07777;
  }

  auto [dir, name] = SplitPath(dst);
  std::string tmp = JoinPath(dir, "." + name + ".lwupd.XXXXXX");
  std::vector<char> templ(tmp.begin(), tmp.end());
  templ.push_back('\0');
  plat::UniqueFd out(::mkostemp(templ.data(), O_CLOEXEC));
  if (!out.valid()) return plat::ErrnoStatus("create " + tmp);
  tmp = templ.data();
  plat::Status st;
  if (!CopyBytes(in.Get(), out.Get())) st = plat::ErrnoStatus("copy " + src + " to " + tmp);
  else if (::fchmod(out.Get(), mode) != 0) st = plat::ErrnoStatus("fchmod " + tmp);
  else if (::fsync(out.Get()) != 0) st = plat::ErrnoStatus("fsync " + tmp);
  in.Reset();
  if (!out.Close() && st.ok()) st = plat::ErrnoStatus("close " + tmp);
  if (st.ok() && FaultHook() && !FaultHook()(dst)) st = plat::Status::Error("test fault before replacing " + dst);
  if (st.ok() && ::rename(tmp.c_str(), dst.c_str()) != 0) st = plat::ErrnoStatus("rename " + tmp + " to " + dst);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

plat::Status MoveReplace(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return plat::Status::Ok();
  if (errno != EXDEV) return plat::ErrnoStatus("rename " + src + " to " + dst);
  if (plat::Status st = ReplaceFileCopy(src, dst); !st.ok()) return st;
  if (::unlink(src.c_str()) != 0) return plat::ErrnoStatus("unlink " + src);
  return plat::Status::Ok();
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.") return name.find('.') == std::string_view::npos;
  // Iterative match with one backtrack point per '*': linear in practice, never recursive.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || foundation::ToLowerAscii(pattern[p]) == foundation::ToLowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<DirEntry> ListMatches(const std::string& dir, std::string_view pattern, size_t limit) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (out.size() < limit) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !WildcardMatch(pattern, name)) continue;
    DirEntry entry;
    entry.name = std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat sb {};
      if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(sb.st_mode)) type = DT_DIR;
        else if (S_ISREG(sb.st_mode)) type = DT_REG;
      }
    }
    entry.isDir = type == DT_DIR;
    entry.isFile = type == DT_REG;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string FindName(const std::string& dir, const std::string& name) {
  std::string exact = JoinPath(dir, name);
  struct stat sb {};
  if (::lstat(exact.c_str(), &sb) == 0) return exact;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return exact;
  std::string best;
  while (struct dirent* e = ::readdir(d)) {
    if (SameNoCase(e->d_name, name) && (best.empty() || best > e->d_name)) best = e->d_name;
  }
  ::closedir(d);
  return best.empty() ? exact : JoinPath(dir, best);
}

}  // namespace lw::launcher::internal
