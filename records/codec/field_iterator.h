// FieldIterator: the one way to visit the fields of a record in order, over its bytes.
//
//   FieldIterator it(fields);                                  // a run of fields
//   FieldIterator it = FieldIterator::OfRecord(record, size);  // a whole record, header first
//   FieldView f;
//   while (it.Next(&f)) { ... f.id, f.type, f.data, f.length ... }
//
// Each field reads as NextField reads it (field_reader.h): the reported letter ('t' reads as 's'), the
// value's bytes and length; a '-' filler is number 0 with no data; a '$'-prefixed field is number
// kFieldIdPrefixed with the inner field's value; a '*' group reads as its first wrapped field (a group
// without one has number 0 and no data). Two options change the last two for the readers that render
// names and markers: kGroupNames hands a group as a whole, and kMarkers hands a '$' marker as the field
// it marks (see FieldWalk). The iterator, not the view, tells a group's name and whether a view is a
// marker (GroupName, IsMarker), so that a view costs no more than its field on the inline path. Every
// view starts fresh: nothing of an earlier field shows through. The walk ends at the end of the bytes or
// at the first field that cannot be read (a byte that is not a field type, a length that would pass the
// end, nesting beyond kMaxFieldDepth); after that Next keeps returning false, so a hostile record can
// neither be read past its end nor loop for ever.
#pragma once

#include "foundation/encoding/little_endian.h"
#include "platform/types.h"
#include "records/codec/byte_range.h"
#include "records/codec/field_reader.h"

namespace lw::records {

// The number a '+' embedded record reports (-1) and a '$'-prefixed field reports (-3).
constexpr u32 kFieldIdEmbedded = 0xFFFFFFFFu;
constexpr u32 kFieldIdPrefixed = 0xFFFFFFFDu;

// Every record starts with an 8-byte header: its four-byte tag, then its length word, which counts the
// header too. The fields follow it.
constexpr i64 kRecordHeaderSize = wire::kRecordHeaderBytes;

// The bytes behind the header of a record that starts at record, up to end: the caller's bound, the
// length word unread. Empty for a null record or one with no byte behind its header below end.
inline ByteRange FieldsAfterHeader(const u8* record, const u8* end) {
  if (!record || !end || end - record <= kRecordHeaderSize) return {};
  return ByteRange(record + kRecordHeaderSize, static_cast<size_t>(end - record - kRecordHeaderSize));
}
inline ByteRange FieldsAfterHeader(const u8* record, i64 length) {
  return record && length > kRecordHeaderSize ? FieldsAfterHeader(record, record + length) : ByteRange();
}

// The fields of the record at record as far as its length word says, never past the available bytes
// (a length word beyond them is cut to them). Empty for fewer than 8 bytes or a length word below 8.
inline ByteRange DeclaredRecordFields(const u8* record, i64 available) {
  if (!record || available < kRecordHeaderSize) return {};
  const u32 declared = wire::LoadRecordLength(record);
  if (declared < kRecordHeaderSize) return {};
  return FieldsAfterHeader(record, declared < available ? static_cast<i64>(declared) : available);
}

// What a walk hands besides the plain fields (FieldIterator's options, or-ed together).
enum FieldWalk : u8 {
  kPlainFields = 0,
  // A '*' group reads as the reader that takes all its items reads it: as its last wrapped field (number
  // 0 and no data without one), named by its first name text, an item of kind 2 (FieldIterator::
  // GroupName). Every item is read, so an unreadable item behind the first field ends the walk.
  kGroupNames = 1,
  // A '$' marker reads as the field it marks: that field's own number and value (FieldIterator::IsMarker
  // tells it); a plain walk reads it as number kFieldIdPrefixed.
  kMarkers = 2,
};

// One field met by a FieldIterator.
struct FieldView {
  const u8* at = nullptr;    // the field's type byte
  const u8* next = nullptr;  // the byte behind the field
  u32 id = 0;
  const u8* data = nullptr;  // the value's bytes ('#': from the flags byte; 'j': from its flags byte)
  i32 length = 0;
  u8 type = 0;  // the reported letter
  // The field as it copies byte for byte: its own bytes, or for a '$'-prefixed field and a field wrapped
  // in a '*' group the inner field (empty for a group without one).
  ByteRange span;

  // The field's bytes, from its type byte to its end (a '$' prefix and a '*' group's items included).
  ByteRange bytes() const { return MakeByteRange(at, next); }
};

class FieldIterator {
 public:
  FieldIterator() = default;
  explicit FieldIterator(ByteRange fields) : p_(fields.data()), end_(RangeEnd(fields)) {}
  FieldIterator(const u8* begin, const u8* end) : FieldIterator(MakeByteRange(begin, end)) {}
  FieldIterator(ByteRange fields, FieldWalk options) : FieldIterator(fields) { options_ = options; }

  // The fields of the whole record that starts at record, with available bytes there: from behind its
  // header to the end its length word gives. A record too short for its header, with a length word below
  // 8 or one beyond the available bytes yields no field, and the walk reports broken.
  static FieldIterator OfRecord(const u8* record, i64 available, FieldWalk options = kPlainFields) {
    FieldIterator it;
    it.options_ = options;
    if (!record || available < kRecordHeaderSize) {
      it.broken_ = true;
      return it;
    }
    const u32 declared = wire::LoadRecordLength(record);
    if (declared < kRecordHeaderSize || declared > available) {
      it.broken_ = true;
      return it;
    }
    it.p_ = record + kRecordHeaderSize;
    it.end_ = record + declared;
    return it;
  }

  // Reads the next field into *out and returns true; false at the end of the bytes or at a field that
  // cannot be read, leaving *out as it was. The common narrow letters are read inline in the caller's
  // loop, by the codec's reader of them (wire::NarrowCommonField); every other layout, the wide forms
  // and a field that would pass the end go through NextGeneral.
  [[gnu::always_inline]] bool Next(FieldView* out) {
    const u8* p = p_;
    if (!p || p >= end_) return false;
    const u8* next = nullptr;
    u32 id = 0;
    const u8* data = nullptr;
    i32 length = 0;
    if (!wire::NarrowCommonField(p, end_, &next, &id, &data, &length) || !next) [[unlikely]] {
      return NextGeneral(out);
    }
    out->at = p;
    out->next = next;
    out->id = id;
    out->data = data;
    out->length = length;
    out->type = wire::internal::kCommonFieldKinds.kind[*p].letter;
    out->span = ByteRange(p, static_cast<size_t>(next - p));
    p_ = next;
    return true;
  }

  // With kGroupNames: the name of the '*' group this walk last handed as f (null for any other field and
  // for a group without one; an empty name points into the group with no bytes).
  ByteRange GroupName(const FieldView& f) const { return f.at && f.at == groupAt_ ? groupName_ : ByteRange(); }
  // With kMarkers: whether f, handed by this walk, is a '$' marker read as the field it marks.
  bool IsMarker(const FieldView& f) const { return f.at && f.at == markerAt_; }

  // Where the next field starts: null once a field could not be read.
  const u8* position() const { return p_; }
  // Whether the walk ended at a field that could not be read rather than at the end of the bytes.
  bool broken() const { return broken_; }

 private:
  // Every layout, through NextField: kept out of the callers' loops.
  [[gnu::noinline]] bool NextGeneral(FieldView* out);

  const u8* p_ = nullptr;
  const u8* end_ = nullptr;
  bool broken_ = false;
  FieldWalk options_ = kPlainFields;
  // The last group and marker the general path handed, known by where they start: a later field, read
  // inline or not, starts elsewhere.
  const u8* groupAt_ = nullptr;
  ByteRange groupName_;
  const u8* markerAt_ = nullptr;
};

// The occurrence-th (0 = first; negative reads as 0) field with the number in fields, or false.
inline bool FindField(ByteRange fields, u32 id, FieldView* out, i32 occurrence = 0) {
  if (occurrence < 0) occurrence = 0;
  FieldIterator it(fields);
  FieldView f;
  while (it.Next(&f)) {
    if (f.id != id || occurrence-- != 0) continue;
    if (out) *out = f;
    return true;
  }
  return false;
}

// Whether the plain fields in `fields` read one after another to its end: what a FieldIterator's walk
// over them reports (it ends without breaking off), with no field handed out. For checks that ask it of
// many ranges, most of which break off at their first field: they pay for the reads alone.
inline bool FieldsReadToEnd(ByteRange fields) {
  const u8* p = fields.data();
  const u8* const end = RangeEnd(fields);
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  while (p && p < end) {
    const u8* const at = p;
    NextField(&p, end, &id, &data, &length, &type, nullptr, nullptr, nullptr);
    if (!p || p == at) return false;
  }
  return true;
}

// The letter a typed value's decoder knows a reported type by: the wide typed value (0xEA) reads as 'j'.
inline char FieldWireLetter(u8 type) { return static_cast<char>(type == 0xEA ? 'j' : type); }

}  // namespace lw::records
