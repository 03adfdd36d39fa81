// Limits every transport keeps to, so that no peer can make a call wait for ever or allocate without
// bound. A program may change them once at start-up; tests set their own.
//
// Thread-safe: read and replaced as a whole under a lock.
#pragma once

#include "platform/types.h"

namespace lw::transport {

struct TransportLimits {
  // The largest reply record accepted (its length word, header included). Never above the largest
  // buffer copy the library makes.
  static constexpr i32 kHardMaxReplyBytes = 0x4B000000;
  i32 maxReplyBytes = 256 * 1024 * 1024;
  // How long one pipe exchange may take when its address gives no time-out of its own.
  i32 pipeCeilingMs = 600 * 1000;
  // Host connections: the wait for a connect, the wait for the answer to the level probe, and the most
  // one host request may take (sends and every reply part) when the client sets no time-out.
  i32 hostConnectMs = 15 * 1000;
  i32 hostProbeMs = 30 * 1000;
  // The wait for the answer to a host check (QornLibHost::Probe).
  i32 hostCheckMs = 20 * 1000;
  i32 hostCeilingMs = 600 * 1000;
  // Mail: the connect, each reply (RFC 5321's five minutes) and the reply to the end of a message.
  i32 smtpConnectMs = 15 * 1000;
  i32 smtpReplyMs = 5 * 60 * 1000;
  i32 smtpDataEndMs = 10 * 60 * 1000;
};

TransportLimits GetTransportLimits();
// Values outside their ranges are brought into them (reply cap 8..kHardMaxReplyBytes, ceiling >= 1 ms).
void SetTransportLimits(const TransportLimits& limits);

}  // namespace lw::transport
