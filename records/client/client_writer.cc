// The transmit side's buffer: heap blocks, growth, attaching a buffer, flags and resets.
//
// Small records (below 400 bytes) live in the inline block, which either buffer may claim while the other
// does not hold it. The transmit buffer grows by half its capacity again (at least 8192 bytes, at most
// 13,100,000) so that long records are copied only a few times.
#include "records/client/client_writer.h"

#include <cstring>

#include "records/codec/record_memory.h"

namespace lw::records {

namespace {

constexpr i64 kMaxSlack = 13100000;
constexpr i32 kHeapRetries = 11;

}  // namespace

void internal::RecordBlockFree::operator()(u8* block) const { wire::Free(block); }

u8* internal::AllocRecordBlock(i32 size, bool retry) {
  void* p = wire::Alloc(static_cast<size_t>(size));
  for (i32 i = 0; !p && retry && i < kHeapRetries; ++i) {
    // A short memory shortage (another thread releasing) is ridden out with a jittered pause.
    wire::RetrySleep((wire::RetryJitter() & 127) + 10);
    p = wire::Alloc(static_cast<size_t>(size));
  }
  return static_cast<u8*>(p);
}

bool ClientWriter::ReserveTxAhead(i32 n) {
  const u32 fault = writeFault_;
  if (fault) return false;
  if (GrowTx(n, 0)) return true;
  writeFault_ = fault;  // nothing was written or moved: the failed hint leaves no trace
  return false;
}

bool ClientWriter::GrowTx(i32 n, i32 withSlack) {
  if (writeFault_ & kFaultBuffer) return false;
  // A fresh client's first small record (most requests are one).
  if (TakeInlineBlockIfFresh(n)) return true;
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
    block = internal::AllocRecordBlock(static_cast<i32>(capacity), true);
  } else if (capacity < kInlineSize && !replyHoldsInline_) {
    block = inline_;
    capacity = kInlineSize;
  } else {
    block = internal::AllocRecordBlock(static_cast<i32>(capacity), false);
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

bool ClientWriter::SetBufferFlags(u32 flags) {
  bool forgotten = false;
  if ((flags & kBufferExternal) && !(bufferFlags_ & (kBufferExternal | kBufferHeap))) {
    // Buffers that are neither heap nor external are the inline block or null: forget, never free.
    txStart_ = writePos_ = nullptr;
    openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
    txCapacity_ = 0;
    forgotten = true;
  }
  bufferFlags_ |= flags;
  return forgotten;
}

void ClientWriter::AttachTxBuffer(u8* data, i32 length, i32 copy) {
  // A whole record copied into the room the buffer already has (a client refilled record after record,
  // as a server's request copy) or into a fresh client's inline block (a request's record) is a few
  // stores and the copy, which ends the call as a jump, with no register kept; every other attach runs
  // out of line.
  if (copy && data && length >= 8 && !writeFault_ &&
      (HasRoom(length) || TakeInlineBlockIfFresh(static_cast<i64>(length) + 1))) [[likely]] {
    u8* const at = writePos_;
    writePos_ = at + length;
    openRecordLength_ = txStart_ + 4;
    std::memcpy(at, data, static_cast<size_t>(length));
    return;
  }
  [this, data, length, copy]() __attribute__((noinline)) {
    if (copy) {
      // A block of length + 1 bytes (the most the road below makes) takes a record of length again.
      const i32 n = length > 0 ? length : 0;
      if (!TakeInlineBlockIfFresh(static_cast<i64>(n) + 1) && (writeFault_ || !HasRoom(n)) && !Reserve(n + 1, 0)) return;
      if (data && length > 0) {
        // The copy comes last, so that it ends the call (a jump, with no registers kept around it).
        u8* const at = writePos_;
        writePos_ += length;
        if (length >= 8) openRecordLength_ = txStart_ + 4;
        std::memcpy(at, data, static_cast<size_t>(length));
      }
      // The block keeps its capacity: a client refilled record after record (a server's request copy)
      // copies each one into the block it already has.
      return;
    }
    if (!data || length < 8) return;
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
  }();
}

void ClientWriter::Release() {
  if (!(bufferFlags_ & kBufferExternal) && txStart_ && txStart_ != inline_) wire::Free(txStart_);
}

void ClientWriter::ResetMembers() {
  writePos_ = openRecordLength_ = openSubLength_ = openSubStart_ = nullptr;
  txStart_ = nullptr;
  txCapacity_ = 0;
  duplicateCheck_ = duplicateSeen_ = 0;
  plainNames_ = 0;
  streamedSubLength_ = streamedSubStart_ = 0;
  bufferFlags_ = writeFault_ = 0;
  openGroup_ = 0;
  replyHoldsInline_ = false;
}

i32 ClientWriter::GetTxRecordLength() const {
  if (!writePos_ || !openRecordLength_) return 0;
  return static_cast<i32>(writePos_ - openRecordLength_) + 4;
}

}  // namespace lw::records
