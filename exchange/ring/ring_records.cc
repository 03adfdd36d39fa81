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

}  // namespace lw::exchange
