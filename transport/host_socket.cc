/*
 * Non-blocking TCP with time limits, reporting errors as Winsock numbers. A socket from OpenSocket
 * goes through Connect, then SendAll and RecvAll, which try the call first by default and poll
 * when the socket is not ready. MsLeft turns their shared deadline into a poll timeout.
 * StillUsable decides whether an idle connection can carry another request, and the caller closes
 * the descriptor in every case.
 */
#include "transport/host_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw::transport::internal {

// Maps errno to the Winsock code of the same meaning; a value without an entry comes back as it
// is.
i32 WinSockError(int err) {
  switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: case EINPROGRESS: return kWsaWouldBlock;
    case EALREADY: return 10037;
    case ENOTSOCK: return kWsaNotSocket;
    case EMSGSIZE: return 10040;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return kWsaAddrNotAvail;
    case ENETDOWN: return kWsaNetDown;
    case ENETUNREACH: return kWsaNetUnreach;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return kWsaConnReset;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnRefused;
    case EHOSTDOWN: return kWsaHostDown;
    case EHOSTUNREACH: return kWsaHostUnreach;
    default: return err;
  }
}

// Picks out the codes that speak of an unreachable or refusing node. A reset connection is not
// among them, since the node did answer once.
bool IsNodeFailure(i32 wsa) {
  switch (wsa) {
    case kWsaNotSocket: case kWsaAddrNotAvail: case kWsaNetDown: case kWsaNetUnreach: case kWsaTimedOut:
    case kWsaConnRefused: case kWsaHostDown: case kWsaHostUnreach:
      return true;
    default:
      return false;
  }
}

int MsLeft(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0. The result is never negative, which poll
  // would take as no limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

int OpenSocket(i32* wsa) {
  // SOCK_NONBLOCK is what makes the time limits hold: a blocking connect, send or recv could
  // outlast any deadline.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *wsa = WinSockError(errno);
    return -1;
  }
  int on = 1;
  // A dead server that keeps the connection open is noticed even while a request waits without limit.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // In seconds: after 30 idle, probes go out 5 apart and 3 unanswered ones end the connection,
  // about 30 + 3 * 5 = 45 in all.
  int idle = 30, interval = 5, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return fd;
}

i32 Connect(int fd, const sockaddr_in& address, int waitMs) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // An interrupted connect goes on in the background, so it is waited for like one in progress and
  // not called again.
  if (errno != EINPROGRESS && errno != EINTR) return WinSockError(errno);
  pollfd p{fd, POLLOUT, 0};
  // Fixed once before the loop, so interrupted polls do not lengthen the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int r = poll(&p, 1, MsLeft(deadline));
    if (r > 0) break;
    if (r == 0) return kWsaTimedOut;
    if (errno != EINTR) return WinSockError(errno);
  }
  // Writable says only that the attempt ended: whether it connected is in SO_ERROR.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return WinSockError(errno);
  return err ? WinSockError(err) : 0;
}

i64 SendAll(int fd, const u8* data, i64 length, Clock::time_point deadline, i32* wsa) {
  i64 sent = 0;
  *wsa = 0;
  while (sent < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could end
    // the process.
    ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    // These three errors are passing states and lead to a wait; any other ends the send with the
    // count so far.
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
      *wsa = WinSockError(errno);
      return sent;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, MsLeft(deadline));
    if (r == 0) {
      *wsa = kWsaTimedOut;
      return sent;
    }
  }
  return sent;
}

// Outcome is 0 when all bytes came, 1 when the peer closed, -1 on an error and -2 when time ran
// out. The return value counts the bytes already in data, also when it stops early.
i64 RecvAll(int fd, u8* data, i64 length, Clock::time_point deadline, int* outcome, i32* wsa, int waitMs,
            bool waitFirst) {
  i64 got = 0;
  *outcome = 0;
  *wsa = 0;
  // With waitFirst the first recv is skipped in favour of a poll; a length of 0 returns at once
  // either way.
  bool wait = waitFirst && length > 0;
  while (got < length) {
    if (!wait) {
      // Reading comes before waiting, so bytes that have already arrived are taken even after the
      // deadline.
      ssize_t n = recv(fd, data + got, static_cast<size_t>(length - got), 0);
      if (n > 0) {
        got += n;
        continue;
      }
      if (n == 0) {
        *outcome = 1;
        return got;
      }
      if (errno != EAGAIN && errno != EINTR) {
        *outcome = -1;
        *wsa = WinSockError(errno);
        return got;
      }
    }
    wait = false;
    pollfd p{fd, POLLIN, 0};
    const int left = MsLeft(deadline);
    // waitMs limits each single wait and the deadline the whole call: with waitMs 100, 250 ms left
    // polls for 100 and 40 ms left polls for 40. A negative waitMs leaves the deadline alone in
    // charge.
    int r = poll(&p, 1, waitMs >= 0 && waitMs < left ? waitMs : left);
    if (r == 0) {
      *outcome = -2;
      return got;
    }
    if (r < 0 && errno != EINTR) {
      *outcome = -1;
      *wsa = WinSockError(errno);
      return got;
    }
  }
  return got;
}

bool StillUsable(int fd) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  // An idle, healthy connection is writable at once, so a poll without waiting must report it. An
  // orderly close by the peer shows as readable, which the test below turns down.
  if (poll(&p, 1, 0) != 1) return false;
  // Unread bytes would be read as the next answer; a closed or failed connection carries nothing.
  return (p.revents & POLLOUT) && !(p.revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP));
}

}  // namespace lw::transport::internal
