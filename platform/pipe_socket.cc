#include "platform/pipe_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime_folder.h"
#include "platform/sleep_hook.h"

namespace plat {
namespace {

bool PeerIsTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (cred.uid == geteuid() || cred.uid == 0) return true;
  const int group = RuntimeGroup();
  return group >= 0 && cred.gid == static_cast<gid_t>(group);
}

// Waits until fd is ready for `events` or the deadline passes; false on time-out or error.
bool WaitReady(int fd, short events, u64 deadlineNs) {
  for (;;) {
    const u64 now = MonotonicNs();
    if (now >= deadlineNs) return false;
    const u64 leftMs = (deadlineNs - now + 999999u) / 1000000u;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, leftMs > 60000 ? 60000 : static_cast<int>(leftMs));
    if (r > 0) return true;  // ready, or an error / hang-up the next call reports
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

size_t MaxSocketPathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

PipeConnect ConnectPipeSocket(const std::string& path, UniqueFd* out) {
  sockaddr_un addr{};
  if (path.empty() || path.size() > MaxSocketPathLength() || path.find('\0') != std::string::npos) {
    return PipeConnect::kFailed;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return PipeConnect::kFailed;
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    switch (errno) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
        return PipeConnect::kNoServer;
      case EAGAIN:
        return PipeConnect::kBusy;
      default:
        return PipeConnect::kFailed;
    }
  }
  if (!PeerIsTrusted(fd.Get())) return PipeConnect::kUntrusted;
  *out = std::move(fd);
  return PipeConnect::kConnected;
}

bool PipeWriteAll(int fd, const void* data, size_t n, u64 deadlineNs) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      if (!WaitReady(fd, POLLOUT, deadlineNs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

size_t PipeReadUpTo(int fd, void* data, size_t n, u64 deadlineNs) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!WaitReady(fd, POLLIN, deadlineNs)) break;
    } else {
      break;
    }
  }
  return got;
}

}  // namespace plat
