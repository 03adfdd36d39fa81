// The socket layer of the host connections: non-blocking IPv4 TCP sockets whose every wait is bounded by
// a deadline, errors as WinSock numbers (what the flow log and the error block carry).
//
// Thread safety: plain functions on the caller's socket.
#pragma once

#include <netinet/in.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/types.h"

namespace lw::transport::internal {

// Deadlines are read from the process clock.
using Clock = plat::MonotonicClock;

// WinSock numbers of the errors the host road tells apart.
constexpr i32 kWsaWouldBlock = 10035;
constexpr i32 kWsaNotSocket = 10038;
constexpr i32 kWsaAddrNotAvail = 10049;
constexpr i32 kWsaNetDown = 10050;
constexpr i32 kWsaNetUnreach = 10051;
constexpr i32 kWsaConnReset = 10054;
constexpr i32 kWsaTimedOut = 10060;
constexpr i32 kWsaConnRefused = 10061;
constexpr i32 kWsaHostDown = 10064;
constexpr i32 kWsaHostUnreach = 10065;

i32 WinSockError(int err);
// The connect errors after which the next node is tried.
bool IsNodeFailure(i32 wsa);

// Milliseconds left until deadline (0 when past), at most cap when cap >= 0.
int MsLeft(Clock::time_point deadline);

// A non-blocking stream socket, -1 with *wsa on failure.
int OpenSocket(i32* wsa);
// Connects within the wait; 0, or the WinSock error (kWsaTimedOut when the wait ran out).
i32 Connect(int fd, const sockaddr_in& address, int waitMs);
// Sends all bytes by deadline; the count sent (short on a hard error or the deadline), *wsa the error.
i64 SendAll(int fd, const u8* data, i64 length, Clock::time_point deadline, i32* wsa);
// Receives exactly length bytes by deadline, no single wait for bytes longer than waitMs (negative: no
// limit but the deadline). Returns the count received; *outcome 0 complete, 1 the peer ended the stream,
// -1 an error (*wsa), -2 a wait or the deadline ran out. waitFirst: nothing can have arrived yet (the
// peer is still working on a request just sent), so wait before the first receive.
i64 RecvAll(int fd, u8* data, i64 length, Clock::time_point deadline, int* outcome, i32* wsa,
            int waitMs = -1, bool waitFirst = false);
// Whether a kept connection can carry a new request: writable, nothing unread, not closed by the peer.
bool StillUsable(int fd);

}  // namespace lw::transport::internal
