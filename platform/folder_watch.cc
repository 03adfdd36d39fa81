#include "platform/folder_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/thread_id.h"

namespace plat {

bool FolderWatch::Start(int dirfd) {
  fd_.Reset();
  if (dirfd < 0) return false;
  UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return false;
  // Through the process's own view of the descriptor: the very folder held open, and the one above it.
  constexpr u32 kMask = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
  const std::string self = "/proc/self/fd/" + std::to_string(dirfd);
  if (inotify_add_watch(fd.Get(), self.c_str(), kMask) < 0) return false;
  if (inotify_add_watch(fd.Get(), (self + "/..").c_str(), kMask) < 0) return false;
  fd_ = std::move(fd);
  pid_ = CurrentProcessId();
  return true;
}

bool FolderWatch::MayHaveChanged() {
  if (!fd_.valid() || pid_ != CurrentProcessId()) return true;
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  for (;;) {
    const ssize_t r = read(fd_.Get(), events, sizeof events);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return false;
    // An event (or the queue overflowed, or the read failed): the watch has served.
    fd_.Reset();
    return true;
  }
}

}  // namespace plat
