// Growth of the transmit and receive buffers, and installing a reply.
//
// Small records (below 400 bytes) live in the client's inline buffer, which belongs to whichever buffer
// claims it first. The transmit buffer grows by half its capacity again (at least 8192 bytes, at most
// 13,100,000) so that long records are copied only a few times; the receive buffer by the request
// plus 1024.
#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/codec/record_memory.h"

namespace lw::records {

namespace {

constexpr i64 kMaxSlack = 13100000;
// Larger than any record the system builds; keeps every size an i32 and out of overflow.
constexpr i64 kMaxBuffer = 0x4B000000;
constexpr i32 kHeapRetries = 11;

}  // namespace

void QornLibClient::BlockFree::operator()(u8* block) const { wire::Free(block); }

u8* QornLibClient::AllocBlock(i32 size, bool retry) {
  void* p = wire::Alloc(static_cast<size_t>(size));
  for (i32 i = 0; !p && retry && i < kHeapRetries; ++i) {
    // A short memory shortage (another thread releasing) is ridden out with a jittered pause.
    wire::RetrySleep((wire::RetryJitter() & 127) + 10);
    p = wire::Alloc(static_cast<size_t>(size));
  }
  return static_cast<u8*>(p);
}

bool QornLibClient::ReserveTxAhead(i32 n) {
  const u32 fault = writeFault_;
  if (fault) return false;
  if (GrowTx(n, 0)) return true;
  writeFault_ = fault;  // nothing was written or moved: the failed hint leaves no trace
  return false;
}

bool QornLibClient::GrowTx(i32 n, i32 withSlack) {
  if (writeFault_ & kFaultBuffer) return false;
  i64 used = writePos_ ? writePos_ - txStart_ : 0;
  bool external = (bufferFlags_ & kBufferExternal) != 0;
  i64 need = static_cast<i64>(n < 0 ? 0 : n) + used;
  if (!external && need < txCapacity_) return true;
  if (need > kMaxBuffer) {
    writeFault_ |= kFaultBuffer;
    return false;
  }

  i64 slack = txCapacity_ / 2;
  if (slack > kMaxSlack) slack = kMaxSlack;
  if (need < kInlineSize && !external) slack = 0;
  if ((slack == 0 && need >= kInlineSize) || (slack != 0 && slack < kInlineSize)) slack = kMinTxSlack;
  i64 capacity = need + (withSlack ? slack : 0);
  if (capacity > kMaxBuffer) capacity = kMaxBuffer;

  u8* block;
  if (bufferFlags_ & kBufferHeap) {
    block = AllocBlock(static_cast<i32>(capacity), true);
  } else if (capacity < kInlineSize && rxStart_ != inline_) {
    block = inline_;
    capacity = kInlineSize;
  } else {
    block = AllocBlock(static_cast<i32>(capacity), false);
    if (block) bufferFlags_ |= kBufferHeap;
  }
  if (!block) {
    // The old buffer (and any record in it) stays as it was; nothing more is written to this client.
    writeFault_ |= kFaultBuffer;
    return false;
  }

  u8* old = txStart_;
  if (old && used > 0 && old != block) std::memcpy(block, old, static_cast<size_t>(used));
  auto rebase = [&](u8*& p) {
    if (p) p = block + (p - old);
  };
  rebase(openRecordLength_);
  rebase(openSubLength_);
  rebase(openSubStart_);
  writePos_ = block + used;
  if (external) bufferFlags_ &= ~kBufferExternal;
  if (old && !external && old != inline_ && old != block) wire::Free(old);
  txStart_ = block;
  txCapacity_ = static_cast<i32>(capacity);
  return true;
}

bool QornLibClient::GrowRx(i32 n) {
  // Only bytes really held in the receive buffer count: reply set 0 lives elsewhere.
  i64 used = rxEnd_ ? rxEnd_ - rxStart_ : 0;
  if (n < 0) n = 0;
  if (used + n < rxCapacity_) return true;
  i64 capacity = static_cast<i64>(rxCapacity_) + n + (rxCapacity_ > 0 ? 1024 : 0);
  if (capacity > kMaxBuffer) return false;

  u8* block;
  if (bufferFlags_ & kBufferHeap) {
    block = AllocBlock(static_cast<i32>(capacity), false);
  } else if (capacity < kInlineSize && txStart_ != inline_) {
    block = inline_;
  } else {
    block = AllocBlock(static_cast<i32>(capacity), false);
    if (block) bufferFlags_ |= kBufferHeap;
  }
  if (!block) return false;

  u8* old = rxStart_;
  if (old && used > 0 && old != block) std::memcpy(block, old, static_cast<size_t>(used));
  // "ARAY" rows never outlive the bytes they borrow (the reply is parsed again once it has grown).
  if (old && old != block) replySets_.DropRowsWithin(old, old + rxCapacity_);
  if (old && old != inline_ && old != block) wire::Free(old);
  rxStart_ = block;
  rxEnd_ = block + used;
  rxCapacity_ = static_cast<i32>(capacity);
  return true;
}

void QornLibClient::SetReply(const u8* data, i32 length) {
  // A failed allocation leaves an empty reply and a failed call, never a half-installed buffer.
  u8* reply = NewReplyBuffer(data ? length : 0);
  if (reply) std::memcpy(reply, data, static_cast<size_t>(length));
}

void QornLibClient::SetBufferFlags(u32 flags) {
  if ((flags & kBufferExternal) && !(bufferFlags_ & (kBufferExternal | kBufferHeap))) {
    // Buffers that are neither heap nor external are the inline buffer or null: forget, never free.
    txStart_ = writePos_ = rxStart_ = rxEnd_ = nullptr;
    openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
    txCapacity_ = rxCapacity_ = 0;
  }
  bufferFlags_ |= flags;
}

void QornLibClient::AttachTxBuffer(u8* data, i32 length, i32 copy) {
  // Even the same buffer attached again may hold other records now.
  DropSubRecordCache();
  if (copy) {
    Clear();
    if (!Reserve((length > 0 ? length : 0) + 1, 0)) return;
    if (data && length > 0) {
      std::memcpy(writePos_, data, static_cast<size_t>(length));
      writePos_ += length;
      if (length >= 8) openRecordLength_ = txStart_ + 4;
    }
    txCapacity_ = length > 0 ? length : 0;
    return;
  }
  if (!data || length < 8) {
    Clear();
    return;
  }
  if (data != txStart_) {
    if ((bufferFlags_ & kBufferHeap) && !(bufferFlags_ & kBufferExternal) && txStart_ &&
        txStart_ != inline_) {
      wire::Free(txStart_);
      bufferFlags_ &= ~kBufferHeap;
    }
    bufferFlags_ |= kBufferExternal;
  }
  txStart_ = writePos_ = data;
  openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
  txCapacity_ = length;
  u32 L = foundation::LoadU32(data + 4);
  if (L >= 1 && L <= static_cast<u32>(length)) {
    openRecordLength_ = data + 4;
    writePos_ = data + L;
  }
}

}  // namespace lw::records
