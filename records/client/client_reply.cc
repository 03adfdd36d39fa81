// The reply side's buffer: a fresh receive buffer for each reply (SetReply copies into it, and a
// transport fills it in place, so a reply arrives straight from the connection into the block the client
// keeps, without a second copy of a large reply), growth for replies read piece by piece, resets, and the
// reply-set table and column chain. The receive buffer grows by the request plus 1024.
#include "records/client/client_reply.h"

#include <cstring>
#include <memory>
#include <utility>

#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/record_memory.h"

namespace lw::records {

void ClientReply::Place(u8* block, ClientWriter& home) {
  start_ = block;
  home.SetReplyHoldsInline(block && block == home.InlineBlock());
}

bool ClientReply::Grow(i32 n, ClientWriter& home) {
  // Only bytes really held in the receive buffer count: reply set 0 lives elsewhere.
  i64 used = end_ ? end_ - start_ : 0;
  if (n < 0) n = 0;
  if (used + n < capacity_) return true;
  i64 capacity = static_cast<i64>(capacity_) + n + (capacity_ > 0 ? 1024 : 0);
  if (capacity > ClientWriter::kMaxBuffer) return false;

  u8* block;
  if (home.HeapBuffers()) {
    block = internal::AllocRecordBlock(static_cast<i32>(capacity), false);
  } else if (capacity < ClientWriter::kInlineSize && home.InlineFreeForReply()) {
    block = home.InlineBlock();
  } else {
    block = internal::AllocRecordBlock(static_cast<i32>(capacity), false);
    if (block) home.NoteHeapBuffers();
  }
  if (!block) return false;

  u8* old = start_;
  if (old && used > 0 && old != block) std::memcpy(block, old, static_cast<size_t>(used));
  // "ARAY" rows never outlive the bytes they borrow (the reply is parsed again once it has grown).
  if (old && old != block) replySets_.DropRowsWithin(old, old + capacity_);
  if (old && old != home.InlineBlock() && old != block) wire::Free(old);
  Place(block, home);
  end_ = block + used;
  capacity_ = static_cast<i32>(capacity);
  return true;
}

u8* ClientReply::NewBuffer(i32 length, ClientWriter& home) {
  DropSubRecordCache();
  if (length <= 0) {
    end_ = start_;
    return nullptr;
  }
  internal::RecordBlock block(internal::AllocRecordBlock(length, false));
  if (!block) {
    end_ = start_;
    return nullptr;
  }
  // "ARAY" rows may still borrow the previous reply's bytes: keep it until Clear. The slot is made
  // before the buffer is handed to it, so a failed growth leaves the old reply installed and owned once.
  if (start_ && start_ != home.InlineBlock()) {
    retired_.emplace_back();
    retired_.back().reset(start_);
  }
  Place(block.release(), home);
  end_ = start_ + length;
  capacity_ = length;
  home.NoteHeapBuffers();
  return start_;
}

void ClientReply::Release(const ClientWriter& home) {
  // The receive buffer is always ours; only the transmit buffer can belong to somebody else.
  if (start_ && start_ != home.InlineBlock() && start_ != home.GetTxBuffer()) wire::Free(start_);
}

void ClientReply::Forget(ClientWriter& home) {
  Place(nullptr, home);
  end_ = nullptr;
  capacity_ = 0;
}

void ClientReply::ResetMembers() {
  start_ = end_ = nullptr;
  capacity_ = 0;
  // Ownership passes to whoever resets the members: the objects stay alive, the client lets go of them.
  for (std::unique_ptr<QornLibColumnDef>& column : columns_) static_cast<void>(column.release());
  columns_.clear();
  replyKind_ = 0;
  replySets_.Release();
  hitIndex_ = hitOffset_ = 0;
  hitCache_.reset();  // only the client ever sees it
  for (internal::RecordBlock& block : retired_) static_cast<void>(block.release());
  retired_.clear();
}

void ClientReply::Clear() {
  end_ = start_;
  hitIndex_ = hitOffset_ = 0;
  // A client cleared for its next record mostly walked no sub-records and read no reply sets, columns or
  // replaced buffers: then there is nothing to let go of (an empty table's count is 0, and it holds no
  // sets then), and the check runs before anything that would need the letting go's registers.
  if (!hitCache_ && replySets_.Count() == 0 && retired_.empty() && columns_.empty()) return;
  [this]() __attribute__((noinline)) {
    hitCache_.reset();
    replySets_.Clear();
    retired_.clear();
    columns_.clear();
  }();
}

u8* ClientReply::GetRxBuffer() {
  if (start_) return start_;
  if (QornLibReplySet* first = GetReplySet(0)) return const_cast<u8*>(first->GetData());
  return nullptr;
}

i32 ClientReply::GetRxLength() {
  if (end_) return static_cast<i32>(end_ - start_);
  if (QornLibReplySet* first = GetReplySet(0)) return first->GetLength();
  return 0;
}

i32 ClientReply::GetRxFieldsLength() const {
  if (!end_) return 0;
  i64 n = (end_ - start_) - 8;
  return n > 0 ? static_cast<i32>(n) : 0;
}

i32 ClientReply::IsFirstReplySetEmpty() const {
  QornLibReplySet* s = GetReplySet(0);
  return s ? s->IsEmpty() : 1;
}

void ClientReply::SetReplySet(i32 index, QornLibReplySet* set) { replySets_.Set(index, set); }

i32 ClientReply::AppendColumnDef(QornLibColumnDef* column) {
  if (!column) return -1;
  const i32 index = static_cast<i32>(columns_.size());
  // Stored before it is linked, so that a failed growth leaves no link to a column that is gone.
  columns_.push_back(std::unique_ptr<QornLibColumnDef>(column));
  column->SetNext(nullptr);
  column->SetColumnIndex(index);
  if (column->GetFieldId() < 0) column->SetFieldId(index);
  if (index > 0) columns_[static_cast<size_t>(index) - 1]->SetNext(column);
  return index;
}

}  // namespace lw::records
