/*
 * Points data_ and length_ at a reply's bytes without copying them, preferring the owner's main
 * reply and otherwise searching the reply area of its header.
 */
#include "exchange/request/query_exchange_address.h"

#include <algorithm>

#include "exchange/request/query_exchange_request.h"
#include "exchange/request/reply_parts.h"
#include "exchange/request/request_header.h"

namespace lw::exchange {

void QueryExchangeAddress::LocateFromRequest() {
  // Cleared first, so that an early return means no reply instead of leaving the previous one in
  // place.
  data_ = nullptr;
  length_ = 0;
  if (owner_ == nullptr) return;
  const records::ByteRange main = owner_->MainReply();
  if (main.size() > 0) {
    data_ = main.data();
    length_ = main.size();
    return;
  }
  const u8* header = owner_->header();
  if (header == nullptr || request::LoadWord(header, request::kNoReplyAt) != 0) return;
  LocateReply(header + request::kReplyAreaAt, request::kReplyAreaCapacity, header);
}

void QueryExchangeAddress::LocateReply(const u8* block, size_t available, const u8* header) {
  records::ByteRange area;
  if (header != nullptr) {
    // The data area as the header's words give it, kept inside the header's reply area.
    const u32 offset = request::LoadWord(header, request::kReplyAreaOffsetAt);
    const u32 length = request::LoadWord(header, request::kReplyLengthAt);
    const u64 areaEnd = static_cast<u64>(request::kReplyAreaAt) + request::kReplyAreaCapacity;
    // The sum is taken in 64 bits: in 32, a length near the maximum would wrap to a small end and
    // pass. A range that fails leaves the area empty, and the block is still searched.
    if (offset >= request::kReplyAreaAt && static_cast<u64>(offset) + length <= areaEnd) {
      area = records::ByteRange(header + offset, length);
    }
  }
  const records::ByteRange found = lw::exchange::LocateReply(block, available, area);
  data_ = found.size() > 0 ? found.data() : nullptr;
  length_ = found.size();
}

}  // namespace lw::exchange
