#include "exchange/request/plain_reply.h"

#include <cstdint>

#include "exchange/ring/envelope_fields.h"
#include "exchange/ring/ring_layout.h"
#include "records/codec/field_head.h"

namespace lw::exchange::internal {
namespace {

// The layout as the record writer writes it: the record's head, the address as a compact text (type,
// number, one-byte length, 32 bytes), then the embedding mark and the embedded record.
constexpr size_t kHead = records::wire::kRecordHeaderBytes;
constexpr size_t kAddressBytes = 32;
constexpr size_t kAddressFieldAt = kHead;
constexpr size_t kAddressAt = kAddressFieldAt + 3;
constexpr size_t kEmbedMarkAt = kAddressAt + kAddressBytes;
constexpr size_t kRecordAt = kEmbedMarkAt + 1;

}  // namespace

bool ReadPlainReply(const u8* reply, size_t n, const u8** address, const u8** record, i32* length) {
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
