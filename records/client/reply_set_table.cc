#include "records/client/reply_set_table.h"

#include <algorithm>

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
      if (QornLibReplySet* held = rowSets_[slot]) return held;
      if (rowEmptied_[slot]) return nullptr;
    }
    return MakeRow(index);
  }
  auto it = sets_.find(index);
  return it != sets_.end() ? it->second.get() : nullptr;
}

void ReplySetTable::OpenRowSlots() {
  if (rowSets_.empty() && rowCount_ > 0) {
    rowSets_.assign(static_cast<size_t>(rowCount_), nullptr);
    rowEmptied_.assign(static_cast<size_t>(rowCount_), false);
    spans_.resize(marks_.size());
  }
}

QornLibReplySet* ReplySetTable::MakeRow(i32 row) {
  if (row < 0 || row >= rowCount_) return nullptr;
  const size_t mark = static_cast<size_t>(row / kRowsPerMark);
  if (mark >= marks_.size()) return nullptr;
  OpenRowSlots();
  if (spans_[mark]) return rowSets_[static_cast<size_t>(row)];  // a slot the span left alone stays empty
  // One block for the span's rows, made in one walk from the mark.
  const i32 first = static_cast<i32>(mark) * kRowsPerMark;
  const i32 rows = std::min(kRowsPerMark, rowCount_ - first);
  auto span = std::make_unique<QornLibReplySet[]>(static_cast<size_t>(rows));
  i32 made = 0;
  records::FieldIterator it(MakeByteRange(rowsBegin_ + marks_[mark], rowsEnd_));
  records::FieldView f;
  while (made < rows && it.Next(&f)) {
    if (f.id != kRowField) continue;
    const size_t slot = static_cast<size_t>(first + made);
    // A set just made holds nothing to release: its row's bytes are borrowed in place.
    QornLibReplySet& set = span[static_cast<size_t>(made++)];
    set.data_ = set.rowStart_ = f.data;
    set.length_ = f.length;
    set.rowEnd_ = f.data + f.length;
    set.flags_ = QornLibReplySet::kBorrowed;
    if (!rowSets_[slot] && !rowEmptied_[slot]) rowSets_[slot] = &set;
  }
  spans_[mark] = std::move(span);
  return rowSets_[static_cast<size_t>(row)];
}

void ReplySetTable::Set(i32 index, QornLibReplySet* set) {
  if (index < 0) return;
  std::unique_ptr<QornLibReplySet> owned(set);
  if (index < rowCount_) {
    OpenRowSlots();
    const size_t slot = static_cast<size_t>(index);
    QornLibReplySet* held = rowSets_[slot];
    if (held == set) {
      static_cast<void>(owned.release());  // already the table's
    } else {
      auto given = sets_.find(index);
      if (given != sets_.end() && given->second.get() == held) {
        given->second = std::move(owned);  // deletes the set given before
      } else {
        if (held) held->Reset();  // made by the table: its block is its span's
        if (set) sets_[index] = std::move(owned);
      }
      rowSets_[slot] = set;
    }
    rowEmptied_[slot] = set == nullptr;
  } else {
    std::unique_ptr<QornLibReplySet>& slot = sets_[index];
    if (slot.get() == set) {
      static_cast<void>(owned.release());  // already the table's
    } else {
      slot = std::move(owned);
    }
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
  std::vector<std::unique_ptr<QornLibReplySet[]>>().swap(spans_);
  std::vector<QornLibReplySet*>().swap(rowSets_);
  std::vector<bool>().swap(rowEmptied_);
  marks_.clear();
  marks_.shrink_to_fit();
  rowsBegin_ = rowsEnd_ = nullptr;
  rowCount_ = count_ = 0;
}

void ReplySetTable::Release() {
  for (auto& entry : sets_) static_cast<void>(entry.second.release());
  for (auto& span : spans_) static_cast<void>(span.release());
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
