/*
 * Finds the program's own path through procfs and makes other paths absolute by text alone.
 * Failures come back as empty strings, so callers test for empty.
 */
#include "platform/exe_path.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace plat {

const std::string& ExePath() {
  // The static is initialised once, even with several threads calling; a failed read is kept as
  // well, as an empty path.
  static const std::string path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }();
  return path;
}

std::string ExeFolder() {
  const std::string& p = ExePath();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  // "/opt/app" gives "/opt"; "/app" has its slash at 0 and gives "/".
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string CurrentFolder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string AbsolutePath(const std::string& path, const std::string& base) {
  if (path.empty()) return std::string();
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::string b = base.empty() ? CurrentFolder() : base;
    if (b.empty()) return std::string();
    p = std::filesystem::path(b) / p;
  }
  std::string out = p.lexically_normal().string();
  // lexically_normal keeps a trailing separator for "dir/."; a file path never wants one.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace plat
