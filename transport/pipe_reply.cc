#include "transport/pipe_reply.h"

#include <algorithm>
#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "transport/transport_limits.h"

namespace lw::transport {

PipeReply ReadPipeReply(ReplySource* source, i32 cap) {
  cap = std::clamp(cap, 8, TransportLimits::kHardMaxReplyBytes);
  u8 header[8];
  if (source->Read(header, sizeof header) != sizeof header) return {};
  const u32 length = foundation::LoadU32(header + 4);
  if (length < 8 || length > static_cast<u32>(cap)) return {};
  PipeReply reply;
  reply.bytes = std::make_unique_for_overwrite<u8[]>(length);
  std::memcpy(reply.bytes.get(), header, sizeof header);
  const size_t rest = length - sizeof header;
  if (rest > 0 && source->Read(reply.bytes.get() + sizeof header, rest) != rest) return {};
  reply.length = static_cast<i32>(length);
  return reply;
}

void SetQerrReply(records::QornLibClient* client) {
  static constexpr u8 kQerr[8] = {'Q', 'E', 'R', 'R', 8, 0, 0, 0};
  client->SetReply(kQerr, sizeof kQerr);
}

bool IsQerrReply(records::QornLibClient* client) {
  const u8* rx = client->GetRxBuffer();
  return rx && client->GetRxLength() >= 4 && std::memcmp(rx, "QERR", 4) == 0;
}

}  // namespace lw::transport
