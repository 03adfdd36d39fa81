// A fresh receive buffer: SetReply copies into it, and a transport fills it in place, so a reply arrives
// straight from the connection into the block the client keeps, without a second copy of a large reply.
#include "records/client/qorn_lib_client.h"

namespace lw::records {

u8* QornLibClient::NewReplyBuffer(i32 length) {
  DropSubRecordCache();
  if (length <= 0) {
    rxEnd_ = rxStart_;
    return nullptr;
  }
  HeapBlock block(AllocBlock(length, false));
  if (!block) {
    rxEnd_ = rxStart_;
    status_ |= 1u;
    return nullptr;
  }
  // "ARAY" rows may still borrow the previous reply's bytes: keep it until Clear. The slot is made
  // before the buffer is handed to it, so a failed growth leaves the old reply installed and owned once.
  if (rxStart_ && rxStart_ != inline_) {
    retired_.emplace_back();
    retired_.back().reset(rxStart_);
  }
  rxStart_ = block.release();
  rxEnd_ = rxStart_ + length;
  rxCapacity_ = length;
  bufferFlags_ |= kBufferHeap;
  openRecordLength_ = nullptr;
  return rxStart_;
}

}  // namespace lw::records
