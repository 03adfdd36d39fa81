#include "platform/pipe_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/runtime_folder.h"
#include "platform/clock.h"

namespace plat {
namespace {

bool PeerIsTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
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

namespace {

PipeConnect ConnectTo(const char* path, size_t length, UniqueFd* out) {
  sockaddr_un addr{};
  if (length == 0 || length > MaxSocketPathLength() || std::memchr(path, '\0', length) != nullptr) {
    return PipeConnect::kFailed;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, length);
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

}  // namespace

PipeConnect ConnectPipeSocket(const std::string& path, UniqueFd* out) {
  return ConnectTo(path.data(), path.size(), out);
}

PipeConnect ConnectPipeSocketAt(int dirfd, const std::string& name, const std::string& path, UniqueFd* out) {
  if (dirfd < 0 || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return PipeConnect::kFailed;
  }
  // A socket address holds a path, not a folder descriptor; the process's own view of the descriptor
  // is a path that leads through the open folder itself. Built on the stack: this runs once a request.
  static constexpr char kProcFd[] = "/proc/self/fd/";
  char via_fd[sizeof(sockaddr_un{}.sun_path) + 16];
  char* at = std::copy(kProcFd, kProcFd + sizeof kProcFd - 1, via_fd);
  at = std::to_chars(at, via_fd + sizeof via_fd, dirfd).ptr;
  *at++ = '/';
  const size_t length = static_cast<size_t>(at - via_fd) + name.size();
  if (length > MaxSocketPathLength()) return ConnectPipeSocket(path, out);
  std::memcpy(at, name.data(), name.size());
  return ConnectTo(via_fd, length, out);
}

bool PipeWriteAll(int fd, const void* data, size_t n, u64 deadlineNs) {
  const PipePiece piece{data, n};
  return PipeWriteAll(fd, &piece, 1, deadlineNs);
}

bool PipeWriteAll(int fd, const PipePiece* pieces, size_t count, u64 deadlineNs) {
  constexpr size_t kBatch = 64;  // well below IOV_MAX
  iovec iov[kBatch];
  size_t next = 0;     // first piece not yet in iov
  size_t offset = 0;   // bytes of pieces[next - (held)] already written
  for (;;) {
    // The unwritten rest, up to kBatch pieces, skipping empty ones.
    size_t held = 0;
    size_t at = next;
    size_t skip = offset;
    while (held < kBatch && at < count) {
      if (pieces[at].size > skip) {
        iov[held].iov_base = const_cast<char*>(static_cast<const char*>(pieces[at].data) + skip);
        iov[held].iov_len = pieces[at].size - skip;
        ++held;
      } else if (held == 0) {
        next = at + 1;  // an empty (or finished) piece at the front
        offset = 0;
      }
      skip = 0;
      ++at;
    }
    if (held == 0) return true;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = held;
    const ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && WaitReady(fd, POLLOUT, deadlineNs)) continue;
      return false;
    }
    if (w == 0) return false;
    // Advance over what was written.
    size_t left = static_cast<size_t>(w);
    while (left > 0 && next < count) {
      const size_t rest = pieces[next].size - offset;
      if (left < rest) {
        offset += left;
        left = 0;
      } else {
        left -= rest;
        ++next;
        offset = 0;
      }
    }
  }
}

size_t PipeReadUpTo(int fd, void* data, size_t n, u64 deadlineNs, bool waitFirst) {
  return PipeReadAtLeast(fd, data, n, n, deadlineNs, waitFirst);
}

size_t PipeReadAtLeast(int fd, void* data, size_t least, size_t n, u64 deadlineNs, bool waitFirst) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  if (least > n) least = n;
  if (waitFirst && least > 0 && !WaitReady(fd, POLLIN, deadlineNs)) return 0;
  while (got < least) {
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
