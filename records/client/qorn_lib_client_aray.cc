// Received replies: appending to the receive buffer and parsing an "ARAY" reply into column definitions
// and one reply set per row.
//
// "ARAY" record: '+' "COLD" records (field 3 = column name), one per column in column order; field 2 =
// the row count the server declares; field 7 once per row = the row's compact values.
//
// The table holds the rows really present: a declared count larger than the rows sent never makes a
// reader look at slots that were not filled (the declared count stays readable through
// GetDeclaredRowCount). Rows borrow the receive buffer's bytes, so they are rebuilt on every parse: a
// multi-part reply that grows the buffer leaves no row pointing into the old one. The parse notes where
// each row lies; a row's set is made only once it is asked for, in a block the client keeps from reply
// to reply (reply_set_table.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <strings.h>

#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_column_def.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

i32 ClientReply::Append(ByteRange block, ClientWriter& home) {
  if (block.empty() || !block.data()) return 0;
  DropSubRecordCache();
  const i32 length = block.size() <= static_cast<size_t>(INT32_MAX) ? static_cast<i32>(block.size()) : -1;
  if (length < 0 || !Grow(length, home)) return -1;
  std::memcpy(end_, block.data(), block.size());
  end_ += length;
  ParseArrayReply();
  return 1;
}

u8* ClientReply::Room(i32 n, i32 written, ClientWriter& home, bool* failed) {
  if (n <= 0 || written < 0 || written > n) return nullptr;
  const i64 used = end_ ? end_ - start_ : 0;
  if (used + n >= capacity_) {
    // The bytes written so far must lie in the room given before.
    if (written > capacity_ - used) return nullptr;
    // Grown by at least the capacity: pieces of a long reply double the buffer rather than add to it.
    const i64 grow = std::max<i64>(n - written, capacity_);
    DropSubRecordCache();  // it may point into the buffer that moves
    end_ += written;     // copied along with the received bytes
    const bool grown = grow <= INT32_MAX && Grow(static_cast<i32>(grow), home);
    end_ -= written;
    if (!grown) {
      *failed = true;
      return nullptr;
    }
  }
  if (!end_) end_ = start_;
  return end_;
}

i32 ClientReply::Commit(i32 n) {
  if (n <= 0 || !end_ || n > capacity_ - (end_ - start_)) return 0;
  DropSubRecordCache();
  end_ += n;
  ParseArrayReply();
  return 1;
}

void ClientReply::ParseArrayReply() {
  if (end_ - start_ <= 8 || !wire::TagIs(start_, "ARAY")) return;

  columns_.clear();
  replyKind_ = 2;
  const ByteRange fields = FieldsAfterHeader(start_, end_);
  records::FieldIterator it(fields);
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id != wire::kIdEmbedded || f.type != '+' || !wire::TagIs(f.data, "COLD")) continue;
    auto column = std::make_unique<QornLibColumnDef>();
    const u8* name = nullptr;
    i32 nameLength = 0;
    if (QornLibClient::FindFieldInRecord(f.data, f.length, 3, &name, &nameLength)) {
      column->SetNameBytes(name, nameLength);
    }
    AppendColumnDef(column.release());
  }
  // Rows stay bytes of the receive buffer until they are asked for.
  replySets_.SetRows(fields.data(), RangeEnd(fields));
}

i32 ClientReply::GetDeclaredRowCount() const {
  if (replyKind_ != 2) return 0;
  wire::Found f;
  if (!wire::FindNth(FieldsAfterHeader(start_, end_), 2, 0, &f)) return 0;
  return QornLibClient::FieldToLong(f.data, f.length, f.type);
}

QornLibReplySet* ClientReply::FindReplySetByColumn(const char* name) {
  if (!name) return nullptr;
  size_t n = std::strlen(name);
  for (const std::unique_ptr<QornLibColumnDef>& c : columns_) {
    const char* own = c->GetName();
    if (std::strlen(own) == n && strncasecmp(own, name, n) == 0) return GetReplySet(c->GetColumnIndex());
  }
  return nullptr;
}

}  // namespace lw::records
