#include "platform/unique_fd.h"

#include <unistd.h>

#include <cassert>

namespace plat {

void UniqueFd::Reset(int fd) {
  assert(fd < 0 || fd != fd_);
  // Never retried on EINTR: Linux releases the descriptor before close returns, so a second close
  // could hit a descriptor another thread has opened meanwhile.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  int fd = Release();
  return ::close(fd) == 0;
}

}  // namespace plat
