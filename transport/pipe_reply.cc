/*
 * Turns peer bytes into an owned reply block, and writes and recognises the QERR record that
 * stands in for a missing reply.
 */
#include "transport/pipe_reply.h"

#include <algorithm>
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "transport/base/transport_limits.h"

namespace lw::transport {

namespace internal {
// A cap of 0 or below becomes 8, which still admits a header-only record.
i32 ClampReplyCap(i32 cap) { return std::clamp(cap, 8, TransportLimits::kHardMaxReplyBytes); }
u32 LengthWord(const u8 header[8]) { return foundation::LoadU32(header + 4); }
}  // namespace internal

PipeReply ReadPipeReply(ReplySource* source, i32 cap) {
  PipeReply reply;
  reply.length = ReadPipeReplyInto(source, cap, [&](i32 length) {
    reply.bytes = std::make_unique_for_overwrite<u8[]>(static_cast<size_t>(length));
    return reply.bytes.get();
  });
  // A body cut short leaves the block allocated but partly filled, so it is dropped here.
  if (reply.length == 0) reply.bytes.reset();
  return reply;
}

void SetQerrReply(records::QornLibClient* client) {
  static constexpr u8 kQerr[8] = {'Q', 'E', 'R', 'R', 8, 0, 0, 0};
  client->SetReply(kQerr, sizeof kQerr);
}

bool IsQerrReply(records::QornLibClient* client) {
  const u8* rx = client->GetRxBuffer();
  // The length is checked first because the tag comparison reads 4 bytes.
  return rx && client->GetRxLength() >= 4 && std::memcmp(rx, "QERR", 4) == 0;
}

}  // namespace lw::transport
