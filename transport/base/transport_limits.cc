#include "transport/base/transport_limits.h"

#include <algorithm>
#include <mutex>

namespace lw::transport {
namespace {
std::mutex g_mutex;
TransportLimits g_limits;
}  // namespace

TransportLimits GetTransportLimits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_limits;
}

void SetTransportLimits(const TransportLimits& limits) {
  TransportLimits l = limits;
  l.maxReplyBytes = std::clamp(l.maxReplyBytes, 8, TransportLimits::kHardMaxReplyBytes);
  l.pipeCeilingMs = std::max(l.pipeCeilingMs, 1);
  l.hostConnectMs = std::max(l.hostConnectMs, 1);
  l.hostProbeMs = std::max(l.hostProbeMs, 1);
  l.hostCheckMs = std::max(l.hostCheckMs, 1);
  l.hostCeilingMs = std::max(l.hostCeilingMs, 1);
  l.smtpConnectMs = std::max(l.smtpConnectMs, 1);
  l.smtpReplyMs = std::max(l.smtpReplyMs, 1);
  l.smtpDataEndMs = std::max(l.smtpDataEndMs, 1);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_limits = l;
}

}  // namespace lw::transport
