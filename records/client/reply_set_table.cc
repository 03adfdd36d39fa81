#include "records/client/reply_set_table.h"

#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

namespace {

constexpr u32 kRowField = 7;

}  // namespace

ReplySetTable::ReplySetTable() = default;
ReplySetTable::~ReplySetTable() = default;

QornLibReplySet* ReplySetTable::Get(i32 index) {
  if (index < 0 || index >= count_) return nullptr;
  if (index < rowCount_) {
    const size_t slot = static_cast<size_t>(index);
    if (slot < rowSets_.size()) {
      if (QornLibReplySet* held = rowSets_[slot].get()) return held;
      if (rowEmptied_[slot]) return nullptr;
    }
    return MakeRow(index);
  }
  auto it = sets_.find(index);
  return it != sets_.end() ? it->second.get() : nullptr;
}

void ReplySetTable::OpenRowSlots() {
  if (rowSets_.empty() && rowCount_ > 0) {
    rowSets_.resize(static_cast<size_t>(rowCount_));
    rowEmptied_.assign(static_cast<size_t>(rowCount_), false);
  }
}

QornLibReplySet* ReplySetTable::MakeRow(i32 row) {
  const size_t mark = static_cast<size_t>(row / kRowsPerMark);
  if (mark >= marks_.size()) return nullptr;
  const i32 skip = row % kRowsPerMark;
  if (skip < 0) return nullptr;  // a negative row is none
  FieldView found;
  if (!FindField(MakeByteRange(rowsBegin_ + marks_[mark], rowsEnd_), kRowField, &found, skip)) return nullptr;
  auto set = std::make_unique<QornLibReplySet>();
  set->SetData(found.data, found.length, true);
  set->SetRow(found.data, found.data + found.length);
  QornLibReplySet* made = set.get();
  OpenRowSlots();
  rowSets_[static_cast<size_t>(row)] = std::move(set);
  return made;
}

void ReplySetTable::Set(i32 index, QornLibReplySet* set) {
  if (index < 0) return;
  std::unique_ptr<QornLibReplySet> owned(set);
  std::unique_ptr<QornLibReplySet>* slot = nullptr;
  if (index < rowCount_) {
    OpenRowSlots();
    slot = &rowSets_[static_cast<size_t>(index)];
    rowEmptied_[static_cast<size_t>(index)] = set == nullptr;
  } else {
    slot = &sets_[index];
  }
  if (slot->get() == set) {
    static_cast<void>(owned.release());  // already the table's
  } else {
    *slot = std::move(owned);
  }
  if (index >= count_) count_ = index + 1;
}

void ReplySetTable::Clear() {
  // Most clients clear a table that holds nothing (every client Clear does): nothing to free.
  if (sets_.empty() && rowSets_.empty() && marks_.capacity() == 0) {
    rowsBegin_ = rowsEnd_ = nullptr;
    rowCount_ = count_ = 0;
    return;
  }
  sets_.clear();
  std::vector<std::unique_ptr<QornLibReplySet>>().swap(rowSets_);
  std::vector<bool>().swap(rowEmptied_);
  marks_.clear();
  marks_.shrink_to_fit();
  rowsBegin_ = rowsEnd_ = nullptr;
  rowCount_ = count_ = 0;
}

void ReplySetTable::Release() {
  for (auto& entry : sets_) static_cast<void>(entry.second.release());
  for (auto& row : rowSets_) static_cast<void>(row.release());
  Clear();
}

void ReplySetTable::DropRowsWithin(const u8* begin, const u8* end) {
  if (rowCount_ > 0 && rowsBegin_ >= begin && rowsBegin_ < end) Clear();
}

i32 ReplySetTable::SetRows(const u8* begin, const u8* end) {
  Clear();
  if (!begin || end <= begin) return 0;
  rowsBegin_ = begin;
  rowsEnd_ = end;
  records::FieldIterator it(MakeByteRange(begin, end));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id != kRowField) continue;
    if (rowCount_ % kRowsPerMark == 0) marks_.push_back(static_cast<u32>(f.at - begin));
    ++rowCount_;
  }
  count_ = rowCount_;
  return rowCount_;
}

}  // namespace lw::records
