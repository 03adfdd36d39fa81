/*
 * Repeats write from the first byte not yet accepted until the whole buffer is taken.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace plat {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure, or the loop might never end.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat
