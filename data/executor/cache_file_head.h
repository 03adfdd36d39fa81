// The head of a reference-data cache file (layout in qorn_lib_query_step_exe.h): the column records, the
// values per row, and where the rows of field 13 start. Kept apart from the executor so that the walk can
// be held against the other readers of the field layouts.
#pragma once

#include "platform/types.h"
#include "records/codec/field_head.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_format.h"

namespace lw::data {

constexpr u32 kCacheRowsField = 13;
constexpr u32 kCacheColumnCountField = 6;

struct CacheFileHead {
  i64 dataOffset = 0;   // where field 13's data starts, counted from the file's first byte
  i64 dataLength = 0;   // field 13's length: the rows may run past the bytes of the head
  i32 columnCount = 0;  // field 6's length / 4, when it comes before field 13
};

// Walks the first n bytes of the file at head (a record header, then fields) up to field 13, calling
// column(record, length) for each embedded "DMEF" record met on the way. False when field 13 is not
// reached within the bytes: the walk meets the end, or a field it cannot read.
template <class OnColumn>
bool ReadCacheFileHead(const u8* head, i64 n, CacheFileHead* out, OnColumn&& column) {
  *out = {};
  if (!head || n < records::kRecordHeaderSize) return false;
  const u8* p = head + records::kRecordHeaderSize;
  const u8* const end = head + n;
  while (p < end) {
    // Field 13 as a text ('s', narrow or wide): only its head need lie in the bytes read, as the rows are
    // read from the file behind the head.
    records::wire::FieldHead h;
    if ((p[0] & ~records::wire::kWide) == 's' && records::wire::ReadFieldHead(p, end, &h) && h.id == kCacheRowsField) {
      out->dataOffset = (p + h.dataAt) - head;
      out->dataLength = h.length;
      return true;
    }
    // Any other field: one step of the iterator, from here (an embedded record lies wholly in the head).
    records::FieldIterator step(p, end);
    records::FieldView f;
    if (!step.Next(&f)) return false;
    p = f.next;
    if (f.type == '+' && f.length >= 8 && records::wire::TagIs(f.data, "DMEF")) column(f.data, f.length);
    if (f.id == kCacheColumnCountField) out->columnCount = f.length / 4;
    if (f.id == kCacheRowsField) {
      out->dataOffset = f.data - head;
      out->dataLength = f.length;
      return true;
    }
  }
  return false;
}

}  // namespace lw::data
