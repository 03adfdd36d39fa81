/*
 * Checks whether a host speaks the expected protocol, and looks up nodes of a host's spec by kind.
 * Probe takes the first node with a host name and goes through socket, connect, a writability
 * check and a four-byte exchange, each step with its own result code. The Find methods share
 * FirstNode with it, and Validate tells whether a host pointer may still be used.
 */
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "transport/host_socket.h"
#include "transport/host_spec.h"
#include "transport/host_wire.h"
#include "transport/qorn_lib_host.h"
#include "transport/base/transport_limits.h"

namespace lw::transport {

namespace {

// Opens the probe's socket in place of internal::OpenSocket when set (transport/testing).
std::atomic<int (*)(i32* wsa)> g_opener{nullptr};

// Probe returns these as plain numbers and its tests compare with the literals, so the values must
// not be renumbered.
enum ProbeCode : i32 {
  kProbeSpeaks = 0,
  kProbeNoHostNode = 2,
  kProbeWrongAnswer = 3,
  kProbeNoSocket = 4,
  kProbeNoConnection = 5,
  kProbeNotWritable = 6,
  kProbeNoAnswer = 7,
};

// Takes nodes in spec order, so the earliest match wins; an empty list or no match gives null.
template <typename Pred>
HostSpec* FirstNode(HostSpec* spec, Pred pred) {
  for (HostSpec* node = spec; node; node = node->next()) {
    if (pred(*node)) return node;
  }
  return nullptr;
}

}  // namespace

// Declared in transport/testing/transport_test_access.h; nothing of the product calls it.
namespace testing {
using ProbeSocketOpener = int (*)(i32* wsa);
// Returns the opener that was set before, so a caller can put it back; null goes back to
// internal::OpenSocket.
ProbeSocketOpener SetProbeSocketOpener(ProbeSocketOpener opener) { return g_opener.exchange(opener); }
}  // namespace testing

HostSpec* QornLibHost::FindHostSpec() {
  return FirstNode(Setup()->spec.get(), [](const HostSpec& n) { return n.hostName()[0] != '\0'; });
}
HostSpec* QornLibHost::FindEmailSpec() {
  return FirstNode(Setup()->spec.get(), [](const HostSpec& n) { return n.email() != nullptr; });
}
HostSpec* QornLibHost::FindDmegSpec() {
  return FirstNode(Setup()->spec.get(), [](const HostSpec& n) { return n.definition() != nullptr; });
}
HostSpec* QornLibHost::FindDiskSpec() {
  return FirstNode(Setup()->spec.get(), [](const HostSpec& n) { return !n.diskPath().empty(); });
}

QornLibHost* QornLibHost::Validate(QornLibHost* host) {
  // The registry of live hosts answers before anything of the object is read.
  QornLibHost* live = FromRecordsHost(host);
  // A deleted host is no longer registered and ends here, without its memory being touched.
  if (!live) return nullptr;
  return ((live->ownership_ & kOwnedByCreate) != 0 || live->directory_) ? live : nullptr;
}

i32 QornLibHost::Probe() {
  // Holding the setup for the whole call keeps node alive through the waits below.
  const std::shared_ptr<const HostSetup> setup = Setup();
  HostSpec* node = FirstNode(setup->spec.get(), [](const HostSpec& n) { return n.hostName()[0] != '\0'; });
  sockaddr_in address;
  if (!node) return kProbeNoHostNode;
  const auto opener = g_opener.load();
  i32 wsa = 0;
  const int fd = opener ? opener(&wsa) : internal::OpenSocket(&wsa);
  if (fd < 0) return kProbeNoSocket;
  const TransportLimits limits = GetTransportLimits();
  // A connect that never completes counts as refused once the wait runs out.
  if (!node->Resolve(&address) || internal::Connect(fd, address, limits.hostConnectMs) != 0) {
    close(fd);
    return kProbeNoConnection;
  }
  pollfd writable{fd, POLLOUT, 0};
  // With a zero timeout this asks for the present state and does not wait.
  if (poll(&writable, 1, 0) != 1 || (writable.revents & POLLOUT) == 0) {
    close(fd);
    return kProbeNotWritable;
  }
  // One deadline covers both the send and the receive; the connect above had its own limit.
  const auto deadline = internal::Clock::now() + std::chrono::milliseconds(limits.hostCheckMs);
  u8 answer[4] = {};
  int outcome = 0;
  i64 got = 0;
  if (internal::SendAll(fd, reinterpret_cast<const u8*>(wire::kProbe), 4, deadline, &wsa) == 4) {
    got = internal::RecvAll(fd, answer, 4, deadline, &outcome, &wsa);
  } else {
    outcome = -1;
  }
  close(fd);
  if (got == 4) {
    return (std::memcmp(answer, "QORC", 4) == 0 || std::memcmp(answer, "QORN", 4) == 0) ? kProbeSpeaks
                                                                                          : kProbeWrongAnswer;
  }
  // Only complete silence is "no answer". Two bytes and then a close give got 2 and outcome 1, so
  // 3; nothing until the deadline gives got 0 and outcome -2, so 7. A failed send also ends as 3.
  return (outcome == -2 && got == 0) ? kProbeNoAnswer : kProbeWrongAnswer;
}

}  // namespace lw::transport
