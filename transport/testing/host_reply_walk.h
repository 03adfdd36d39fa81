// Feeds bytes to the host reply reader as a server would send them (through a socket pair whose far end
// is closed after the bytes), then reads what the client was given. Shared by the fuzz target and the
// bounded mutation test.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_reply_set.h"
#include "transport/qorn_lib_host.h"

namespace lw::transport::testing {

// false when the reader left the client in a state that contradicts its result.
inline bool WalkHostReply(const u8* data, size_t size) {
  // One host for every input (making one costs more than reading most replies). A reply leaves nothing
  // in the host but the socket it was read from, closed below, so one input never decides how the next
  // is read.
  static QornLibHost* const host = QornLibHost::Create("host(127.0.0.1:1)", 0, nullptr);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return true;
  int big = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(pair[1]);
  // One client too, emptied for each input: a reply's header may claim up to the room the reader makes
  // ahead (megabytes), and a fresh client would allocate and clear that room for every input. The room
  // is kept; nothing else of the last reply is.
  static records::QornLibClient* const kept = new records::QornLibClient;
  records::QornLibClient& client = *kept;
  client.Clear();
  client.SetStatus(0);
  records::QornLibErrorBlock status;
  const i32 result = host->ReadReplyFrom(pair[0], &client, &status, 200);
  host->CloseSocket();
  // Walk what was installed, as a caller would.
  const i32 length = client.GetRxLength();
  if (length < 0) return false;
  if (length > 0 && !client.GetRxBuffer()) return false;
  for (i32 i = 0; i < client.GetReplySetCount(); ++i) {
    if (records::QornLibReplySet* set = client.GetReplySet(i)) (void)set->GetLength();
  }
  i32 n = 0;
  (void)client.FindRxField(11, &n);
  // A failure always says why (a success may carry the server's own error code too, and its reply may
  // be empty: an end mark alone).
  if (result == 0) return status.HasError() != 0;
  return result == 1;
}

}  // namespace lw::transport::testing
