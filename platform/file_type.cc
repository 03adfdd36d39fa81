/*
 * Tells regular files from everything else, either by path alone or by opening first and judging
 * the open descriptor, so that the answer holds for the very file handed out.
 */
#include "platform/file_type.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status OpenRegularForReading(const std::string& path, UniqueFd* out) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once; O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return ErrnoStatus("open " + path);
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return ErrnoStatus("fstat " + path);
  if (!S_ISREG(sb.st_mode)) {
    const char* kind = S_ISFIFO(sb.st_mode)  ? "a pipe"
                       : S_ISDIR(sb.st_mode) ? "a folder"
                       : S_ISSOCK(sb.st_mode) ? "a socket"
                                               : "a device";
    return Status::Error(path + " is " + kind + ", not a regular file");
  }
  // Reads from here on may wait as usual: a regular file never makes them.
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  *out = std::move(fd);
  return Status::Ok();
}

}  // namespace plat
