#include "exchange/ring/ring_records.h"

#include <vector>

namespace lw::exchange {

namespace {
constexpr i32 kTagAndLength = 8;
}  // namespace

i32 AppendRecord(Ring& ring, const records::QornLibClient& buffer, u32 key, u32* out_pos) {
  const u8* data = buffer.GetTxBuffer();
  i32 n = buffer.GetTxLength();
  if (ring.RecordMode() == 0) {
    n -= kTagAndLength;
    data += kTagAndLength;
  }
  if (n < 1 || data == nullptr) return ring.Append(nullptr, 0, key, out_pos);
  return ring.Append(data, static_cast<u32>(n), key, out_pos);
}

i32 ReadNextRecord(const Ring& ring, u32* cursor, records::QornLibClient* buffer, u32 key) {
  std::vector<u8> body;
  const i32 result = ring.ReadNext(cursor, &body, key);
  if (buffer == nullptr || (result != kReadDelivered && result != kReadOtherKey)) return result;
  buffer->Clear();
  if (ring.RecordMode() == 0) {
    buffer->StartRecord("DATS");
    if (result == kReadDelivered && !body.empty()) buffer->AppendRaw(body.data(), static_cast<i32>(body.size()));
  } else if (result == kReadDelivered && !body.empty()) {
    buffer->AttachTxBuffer(body.data(), static_cast<i32>(body.size()), 1);
  }
  return result;
}

i32 ReadInfoAt(Ring& ring, u32 pos, records::QornLibClient* info) {
  Ring::RecordInfo r;
  if (info == nullptr || ring.ReadInfoAt(pos, &r) == 0) return 0;
  auto low32 = [](const u8* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); };
  info->Clear();
  info->StartRecord("DATS");
  for (u32 i = 0; i < r.header_word_count; ++i) info->AddLong(200 + i, r.header_words[i]);
  info->AddLong(110, r.pos);
  info->AddLong(111, r.total);
  info->AddLong(112, r.pad);
  info->AddLong(113, r.body_len);
  info->AddLong(120, low32(r.record_address));
  info->AddLong(121, low32(r.body_address));
  info->AddLong(122, low32(r.data_address));
  info->AddLong(123, r.body_wraps ? 1 : 0);
  info->AddString(124, r.first_body_bytes, 8);
  return 1;
}

}  // namespace lw::exchange
