// The reply most requests get: "QERP", the request's address and the reply record embedded, nothing
// else (no side reply, no file, no parts, no acknowledgement wanted). Read here by its fixed layout in
// one look, so that the common reply is checked and delivered without a walk of its fields; any other
// shape is declined and read by the general reader (ReplyFields), which answers the same for this one.
//
// Inline: the one reader on the request's road takes it without a call and without its answers going
// through memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/ring/envelope_fields.h"
#include "exchange/ring/ring_layout.h"
#include "platform/types.h"
#include "records/codec/field_head.h"

namespace lw::exchange::internal {

namespace plain_reply {
// The layout as the record writer writes it: the record's head, the address as a compact text (type,
// number, one-byte length, 32 bytes), then the embedding mark and the embedded record.
constexpr size_t kHead = records::wire::kRecordHeaderBytes;
constexpr size_t kAddressBytes = 32;
constexpr size_t kAddressFieldAt = kHead;
constexpr size_t kAddressAt = kAddressFieldAt + 3;
constexpr size_t kEmbedMarkAt = kAddressAt + kAddressBytes;
constexpr size_t kRecordAt = kEmbedMarkAt + 1;
}  // namespace plain_reply

// True when `reply` (n bytes, from another process) is exactly that shape: its length word says n, its
// first field is the 32-byte address, and the embedded record, whose own length word is checked, ends
// where the reply ends. `address` then points at the 32 address bytes, `record` at the embedded record
// (all three are set only when it answers true).
inline bool ReadPlainReply(const u8* reply, size_t n, const u8** address, const u8** record, i32* length) {
  using namespace plain_reply;
  if (reply == nullptr || n < kRecordAt + kHead || n > INT32_MAX) return false;
  if (foundation::LoadU32(reply) != TagWord("QERP") || records::wire::LoadRecordLength(reply) != n) return false;
  if (reply[kAddressFieldAt] != 't' || reply[kAddressFieldAt + 1] != kReplyRequestAddress ||
      reply[kAddressFieldAt + 2] != kAddressBytes || reply[kEmbedMarkAt] != records::wire::kEmbeddedRecordType) {
    return false;
  }
  const u32 embedded = records::wire::LoadRecordLength(reply + kRecordAt);
  if (embedded < kHead || embedded != n - kRecordAt) return false;
  *address = reply + kAddressAt;
  *record = reply + kRecordAt;
  *length = static_cast<i32>(embedded);
  return true;
}

}  // namespace lw::exchange::internal
