/*
 * Reads fields out of replies that are records, rebuilds a reply sent in parts, and gathers or
 * locates whole replies. The lookups return pointers into the caller's bytes, so those bytes must
 * outlive the results and any ReplyFields built on them; an assembly copies its data instead.
 * Start must succeed first and copies no data, so Add must then receive every part, the first one
 * included. Add records which byte ranges have arrived, and the part marked last settles whether
 * they make a complete reply.
 */
#include "exchange/request/reply_parts.h"

#include <cstdio>
#include <cstring>

#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"

namespace lw::exchange {
namespace reply {

bool Field(const u8* record, size_t n, u32 id, const u8** data, i32* length) {
  // The upper bound keeps the cast to i32 below from turning a large size negative.
  if (record == nullptr || n < 8 || n > INT32_MAX) return false;
  return records::QornLibClient::FindFieldInRecord(record, static_cast<i32>(n), id, data, length) == 1;
}

bool Long(const u8* record, size_t n, u32 id, i32* out) {
  if (record == nullptr || n < 8 || n > INT32_MAX) return false;
  records::QornLibClientDecoder d(record, static_cast<i32>(n));
  while (d.Next()) {
    // The first field with the number wins; *out is left alone when none matches.
    if (d.GetId() != id) continue;
    *out = records::QornLibClient::FieldToLong(d.GetData(), d.GetLength(), d.GetType());
    return true;
  }
  return false;
}

bool FirstEmbedded(const u8* record, size_t n, const u8** data, i32* length) {
  if (record == nullptr || n < 8 || n > INT32_MAX) return false;
  records::QornLibClientDecoder d(record, static_cast<i32>(n));
  while (d.Next()) {
    // An embedded record too short for its own 8-byte header is passed over, and the search goes
    // on to the next one.
    if (d.GetType() != '+' || d.GetLength() < 8) continue;
    *data = d.GetData();
    *length = d.GetLength();
    return true;
  }
  return false;
}

}  // namespace reply

namespace internal {
namespace {

// The iterator's next field, with the reply's embedded record read here: the iterator reads a '+'
// field on its general road, which costs a reply more than the rest of its walk. The bounds are the
// general reader's: a length word that counts at least the record's header and stays within the bytes.
bool NextReplyField(records::FieldIterator* it, const u8* end, records::FieldView* f) {
  const u8* p = it->position();
  constexpr i64 kHead = 1 + records::wire::kRecordHeaderBytes;
  if (p != nullptr && end - p >= kHead && *p == records::wire::kEmbeddedRecordType) {
    const u32 len = records::wire::LoadRecordLength(p + 1);
    // The length word counts the header but not the type byte before it. With 20 in the word, the
    // data starts at p + 1 and the next field at p + 21. Any other length is left to the iterator,
    // which has not moved yet.
    if (len >= static_cast<u32>(records::wire::kRecordHeaderBytes) && static_cast<u64>(len) <= static_cast<u64>(end - p - 1)) {
      f->at = p;
      f->next = p + 1 + len;
      f->id = records::wire::kIdEmbedded;
      f->data = p + 1;
      f->length = static_cast<i32>(len);
      f->type = '+';
      f->span = records::MakeByteRange(p, f->next);
      *it = records::FieldIterator(f->next, end);
      return true;
    }
  }
  return it->Next(f);
}

}  // namespace

ReplyFields::ReplyFields(const u8* record, size_t n) : record_(record), n_(n) {
  // What every reader refuses alike.
  if (record == nullptr || n < 8 || n > INT32_MAX) {
    // Counts as walked with nothing kept, so lookups answer false.
    walked_ = true;
    return;
  }
  // Each early return from here on leaves walked_ false, so whatever was gathered so far is
  // ignored and the readers answer.
  if (records::wire::LoadRecordLength(record) != n) return;
  const records::ByteRange fields = records::FieldsAfterHeader(record, static_cast<i64>(n));
  const u8* const end = records::RangeEnd(fields);
  records::FieldIterator it(fields);
  records::FieldView f;
  while (NextReplyField(&it, end, &f)) {
    if (*f.at == '*' || *f.at == '$') return;
    // Must come before the duplicate check: embedded records share one number, so if the first has
    // length 5 and the second 20, the second would be skipped there, yet it is the one to report.
    if (embedded_ == nullptr && f.type == '+' && f.length >= 8) {
      embedded_ = f.data;
      embedded_length_ = f.length;
    }
    // Only the first field of a number is kept. Repeats are dropped before the capacity test, so
    // only a 17th distinct number gives up the walk.
    if (Find(f.id) != nullptr) continue;
    if (count_ == kKept) return;
    first_[count_++] = First{f.id, f.type, f.length, f.data};
  }
  walked_ = true;
}

const ReplyFields::First* ReplyFields::Find(u32 id) const {
  for (int i = 0; i < count_; ++i) {
    if (first_[i].id == id) return &first_[i];
  }
  return nullptr;
}

bool ReplyFields::Field(u32 id, const u8** data, i32* length) const {
  if (!walked_ || id == 0) return reply::Field(record_, n_, id, data, length);
  const First* f = Find(id);
  if (f == nullptr) return false;
  *data = f->data;
  *length = f->length;
  return true;
}

bool ReplyFields::Long(u32 id, i32* out) const {
  if (!walked_ || id == 0) return reply::Long(record_, n_, id, out);
  const First* f = Find(id);
  if (f == nullptr) return false;
  *out = records::QornLibClient::FieldToLong(f->data, f->length, f->type);
  return true;
}

bool ReplyFields::FirstEmbedded(const u8** data, i32* length) const {
  if (!walked_) return reply::FirstEmbedded(record_, n_, data, length);
  if (embedded_ == nullptr) return false;
  *data = embedded_;
  *length = embedded_length_;
  return true;
}

}  // namespace internal

bool PartAssembly::Start(const u8* reply, size_t n, u32 max_total, u32 max_part) {
  i32 total = 0;
  i32 part = 0;
  // Both numbers are checked before any member changes, so a refused start leaves an earlier
  // assembly as it was.
  if (!reply::Long(reply, n, kReplyTotal, &total) || total <= 0 || static_cast<u32>(total) > max_total) return false;
  if (!reply::Long(reply, n, kReplyPartSize, &part) || part <= 0 || static_cast<u32>(part) > max_part) return false;
  total_ = static_cast<u32>(total);
  part_size_ = static_cast<u32>(part);
  expected_ = 0;
  covered_.clear();
  // Grown as the parts come (in order, each is appended straight from its record), not zeroed whole first.
  bytes_.clear();
  bytes_.reserve(total_);
  return true;
}

PartAssembly::Result PartAssembly::Add(const u8* reply, size_t n, std::string* notice) {
  notice->clear();
  i32 offset = 0;
  // A part without an offset adds no bytes, but its number and last mark still count.
  if (reply::Long(reply, n, kReplyPartOffset, &offset)) {
    const u8* data = nullptr;
    i32 length = 0;
    if (!reply::Field(reply, n, kReplyPartBytes, &data, &length)) length = 0;
    // Checked as 64-bit sums: offset + length must not wrap past the end.
    if (offset < 0 || length < 0 || static_cast<u32>(length) > part_size_ ||
        static_cast<u64>(offset) + static_cast<u64>(length) > total_) {
      return kFailed;
    }
    if (length > 0) {
      const size_t at = static_cast<size_t>(offset);
      const size_t end_at = at + static_cast<size_t>(length);
      // bytes_ always ends at the highest byte received, so a part arriving in order lands exactly
      // at its end.
      if (at == bytes_.size()) {
        bytes_.insert(bytes_.end(), data, data + length);
      } else {
        // Out of order (or again): the bytes between are zero until a part covers them.
        if (end_at > bytes_.size()) bytes_.resize(end_at);
        std::memcpy(bytes_.data() + at, data, static_cast<size_t>(length));
      }
      u32 start = static_cast<u32>(offset);
      u32 end = start + static_cast<u32>(length);
      // Merge with the neighbours it touches.
      auto it = covered_.upper_bound(start);
      if (it != covered_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
          start = prev->first;
          if (prev->second > end) end = prev->second;
          it = covered_.erase(prev);
        }
      }
      while (it != covered_.end() && it->first <= end) {
        if (it->second > end) end = it->second;
        it = covered_.erase(it);
      }
      covered_[start] = end;
    }
  }
  i32 number = 0;
  if (reply::Long(reply, n, kReplyPartNumber, &number)) {
    // A gap or repeat is only reported, not refused; coverage decides the result. Expecting 2 and
    // getting 5 writes a notice and makes 6 the next expected number.
    if (number != expected_) {
      char text[96];
      std::snprintf(text, sizeof text, "Ring packet sequence issue Exp=%" PRId64 " Got=%" PRId64 "", static_cast<i64>(expected_),
                    static_cast<i64>(number));
      *notice = text;
    }
    // Widened before adding, so the largest i32 does not overflow.
    expected_ = static_cast<i64>(number) + 1;
  } else {
    ++expected_;
  }
  i32 last = 0;
  // The last mark ends the assembly at once: a part still on its way then means kFailed, not
  // kMore.
  if (!reply::Long(reply, n, kReplyPartLast, &last) || last == 0) return kMore;
  return Covered() ? kDone : kFailed;
}

bool PartAssembly::Covered() const {
  // With 0-10 and 20-30 held there are two entries, so the hole shows without scanning the bytes.
  return covered_.size() == 1 && covered_.begin()->first == 0 && covered_.begin()->second == total_;
}

bool AppendToCollection(records::QornLibClient* aray, const u8* record, size_t n) {
  if (record == nullptr || n < 8 || n > kMaxPartsTotal) return false;
  u32 length = 0;
  std::memcpy(&length, record + 4, 4);
  if (length != n) return false;
  // Below 8 bytes the collection has no record header yet, so this is its first answer.
  if (aray->GetTxLength() < 8) aray->StartRecord("ARAY");
  // The extra 1 is the type byte that precedes an embedded record.
  if (static_cast<u64>(aray->GetTxLength()) + 1 + n > kMaxPartsTotal) return false;
  aray->EmbedRecordBytes(record, static_cast<i32>(n));
  return aray->GetWriteFault() == 0;
}

records::ByteRange LocateReply(const u8* block, size_t available, records::ByteRange area) {
  if (block == nullptr || available < 4) return {};
  u32 length;
  std::memcpy(&length, block, 4);
  // The length word counts its own 4 bytes, so 4 is a block without fields.
  if (length < 4 || length > available || length > INT32_MAX) return {};
  const u8* end = block + length;
  i32 mode = 0;
  records::ByteRange found;
  bool have = false;
  records::FieldIterator it(block + 4, end);
  records::FieldView f;
  while (it.Next(&f)) {
    // Order matters: an embedded record counts only if the mode is already 1 when the walk meets
    // it.
    if (f.id == 1 && f.type != '+') {
      mode = records::QornLibClient::FieldToLong(f.data, f.length, f.type);
    } else if (f.type == '+' && mode == 1 && !have && f.data != nullptr && f.length >= 0 && f.data + f.length <= end) {
      found = records::ByteRange(f.data, static_cast<size_t>(f.length));
      have = true;
    }
  }
  // The last mode read decides here, but a record already found wins over a later mode 2. Without
  // either, the result is empty.
  if (!have && mode == 2) return area;
  return found;
}

}  // namespace lw::exchange
