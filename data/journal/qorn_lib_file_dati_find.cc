// Finders over a journal, deletion in place, and the whole-file readers. Every one reads through the
// validated ReadNext, so a bad length word can neither stall nor mislead them.
#include <cstring>
#include <string_view>
#include <vector>

#include "data/journal/journal_state_internal.h"
#include "data/journal/qorn_lib_file_dati.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/codec/field_iterator.h"

namespace lw::data {

namespace {

using records::QornLibClient;

// The data pointer borrows from the request's transmit buffer, so a FoundField must be used before
// the next record is read into that request.
struct FoundField {
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
};

// The first field with the number in the request's transmit record.
bool FirstField(const QornLibClient& request, u32 id, FoundField* out) {
  const i32 total = request.GetTxLength();
  // Fewer than 8 bytes cannot hold the tag and length word, so there is no field area to search.
  if (total < 8) return false;
  records::FieldView f;
  if (!records::FindField(records::FieldsAfterHeader(request.GetTxBuffer(), request.GetTxBuffer() + total), id, &f)) {
    return false;
  }
  *out = FoundField{f.data, f.length, f.type};
  return true;
}

// Compares exactly four bytes: a shorter tag is padded with zeros ("AB" becomes 'A', 'B', 0, 0)
// and a longer one counts only by its first four characters.
bool TagIs(const QornLibClient& request, const char* tag) {
  if (request.GetTxLength() < 8) return false;
  char want[4] = {};
  for (int i = 0; i < 4 && tag && tag[i]; ++i) want[i] = tag[i];
  return std::memcmp(request.GetTxBuffer(), want, 4) == 0;
}

// Compares raw bytes and ignores the field type; a null text matches an empty field.
bool BytesEqual(const FoundField& f, const char* text) {
  const size_t n = text ? std::strlen(text) : 0;
  return static_cast<size_t>(f.length) == n && (n == 0 || std::memcmp(f.data, text, n) == 0);
}

std::string_view TextOf(const foundation::RString& s) {
  return s.GetData() ? std::string_view(s.GetData(), static_cast<size_t>(s.GetLength())) : std::string_view();
}

// Compares the field's text form rather than its stored bytes, so a field that is not stored as
// text can match too.
bool ReadsAsText(const FoundField& f, const char* text) {
  const foundation::RString s = QornLibClient::FieldToRString(f.data, f.length, f.type);
  return TextOf(s) == std::string_view(text ? text : "");
}

// Field 11's kind letter: a 'B' byte, a one-character text, or an integer 1..255; 0 for anything else.
i32 KindOf(const QornLibClient& record) {
  FoundField f;
  if (!FirstField(record, 11, &f)) return 0;
  // Text is settled here and never reaches the number conversion: "I" gives 73, while "IM" gives
  // 0.
  if (f.type == 's') return f.length == 1 ? f.data[0] : 0;
  const i32 v = QornLibClient::FieldToLong(f.data, f.length, f.type);
  return v >= 1 && v <= 255 ? v : 0;
}

}  // namespace

// The last match wins: the loop runs on to the end of the journal, and each later match replaces
// the earlier one in the request. Without a match the request is left untouched.
i32 QornLibFileDATI::FindByName(const char* name, QornLibClient* request) {
  if (st_->fd < 0 || !request || !name) return 0;
  Rewind();
  QornLibClient scratch;
  i32 found = 0;
  while (ReadNext(&scratch, 0)) {
    FoundField f;
    if (TagIs(scratch, "DATI") && FirstField(scratch, 8, &f) && BytesEqual(f, name)) {
      request->AttachTxBuffer(scratch.GetTxBuffer(), scratch.GetTxLength(), 1);
      found = 1;
    }
  }
  return found;
}

// Continues from the current position, so repeated calls step through the images. Records passed
// over are read into the request as well, so after a 0 it may hold one that did not match.
i32 QornLibFileDATI::ReadNextImage(QornLibClient* request) {
  if (!request) return 0;
  while (ReadNext(request, 0)) {
    if (TagIs(*request, "DATI") && KindOf(*request) == 'I') return 1;
  }
  return 0;
}

// Deleted records are not skipped here, so a caller can also search for the tag "JUNK".
i32 QornLibFileDATI::FindNextByTag(const char* tag, QornLibClient* request) {
  if (!request || !tag) return 0;
  while (ReadNext(request, 0)) {
    if (TagIs(*request, tag)) return 1;
  }
  return 0;
}

i32 QornLibFileDATI::FindNextByTagAndText(const char* tag, QornLibClient* request, u32 fieldId,
                                          const char* text) {
  if (!request || !tag) return 0;
  while (ReadNext(request, 0)) {
    FoundField f;
    if (TagIs(*request, tag) && FirstField(*request, fieldId, &f) && BytesEqual(f, text)) return 1;
  }
  return 0;
}

// Unlike the tag finders, this one skips deleted records and accepts any tag.
i32 QornLibFileDATI::FindNextWhereText(QornLibClient* request, u32 fieldId, const char* text) {
  if (!request || !text) return 0;
  while (ReadNext(request, 1)) {
    FoundField f;
    if (FirstField(*request, fieldId, &f) && ReadsAsText(f, text)) return 1;
  }
  return 0;
}

i32 QornLibFileDATI::FindNextWhere(u32 fieldId, const foundation::FieldValue& value, const char* tag,
                                   QornLibClient* request) {
  QornLibClient own;
  // A caller without a request still gets the answer, and the position moves past the match.
  QornLibClient* into = request ? request : &own;
  while (ReadNext(into, 1)) {
    if (tag && !TagIs(*into, tag)) continue;
    FoundField f;
    if (!FirstField(*into, fieldId, &f)) continue;
    foundation::FieldValue v;
    QornLibClient::FieldToValue(f.data, f.length, f.type, &v);
    if (v.SameAs(value)) return 1;
  }
  return 0;
}

// Searches from the start whatever the current position, and a hit leaves the position just behind
// the matching record. Only the first field with the number is compared in each record.
i32 QornLibFileDATI::ExistsNumber(u32 fieldId, i32 number) {
  if (st_->fd < 0) return 0;
  Rewind();
  QornLibClient scratch;
  while (ReadNext(&scratch, 1)) {
    FoundField f;
    if (FirstField(scratch, fieldId, &f) && QornLibClient::FieldToLong(f.data, f.length, f.type) == number) {
      return 1;
    }
  }
  return 0;
}

i32 QornLibFileDATI::ReadAll(QornLibClient* out) {
  if (!out) return 0;
  // The output is reset before the open check, so a closed journal yields an empty ARAY record
  // rather than old contents.
  out->Clear();
  out->StartRecord("ARAY");
  if (st_->fd < 0) return 0;
  Rewind();
  QornLibClient scratch;
  i32 count = 0;
  while (ReadNext(&scratch, 1)) {
    out->EmbedRecord(&scratch);
    ++count;
  }
  return count;
}

// Considers the records from the current position on, deleted ones included, and appends them
// newest first: with starts 0, 100 and 250 and a count of 2, the record at 250 goes in before the
// one at 100.
i32 QornLibFileDATI::ReadLast(i32 count, QornLibClient* out) {
  if (st_->fd < 0 || !out || count <= 0) return 0;
  // The starts of the records as they were delivered, so that a record found after damage is visited
  // at its own start.
  std::vector<i64> starts;
  QornLibClient scratch;
  i64 start = 0;
  while (ReadNext(&scratch, 0, &start)) starts.push_back(start);
  // The second pass seeks backwards, so the position where the first one stopped is kept and
  // restored at the end.
  const i64 end = st_->pos;
  i32 appended = 0;
  for (auto it = starts.rbegin(); it != starts.rend() && appended < count; ++it) {
    Seek(*it);
    if (ReadNext(&scratch, 0)) {
      out->EmbedRecord(&scratch);
      ++appended;
    }
  }
  Seek(end);
  return appended;
}

// Works from the current position onward and returns how many records it marked.
i32 QornLibFileDATI::DeleteWhere(u32 fieldId, const char* text) {
  if (!Writable() || st_->append || !text) return 0;
  foundation::FieldValue value;
  value.SetString(text);
  QornLibClient scratch;
  i64 start = 0;
  i32 marked = 0;
  while (ReadNext(&scratch, 0, &start)) {
    // Records already marked are passed over, so they are not counted again.
    if (TagIs(scratch, "JUNK")) continue;
    FoundField f;
    if (!FirstField(scratch, fieldId, &f)) continue;
    foundation::FieldValue v;
    QornLibClient::FieldToValue(f.data, f.length, f.type, &v);
    // Either match is enough: equal as a value, or equal once the field is turned into text.
    if (!v.SameAs(value) && !ReadsAsText(f, text)) continue;
    static const u8 kJunk[4] = {'J', 'U', 'N', 'K'};
    // Only the four tag bytes change. The length word stays, so a record at 100 of length 40 still
    // leads the reader to 140. The start comes from ReadNext because a read that steps over damage
    // delivers a record from further on than where it began.
    if (WriteInPlace(start, kJunk, 4) == 4) ++marked;
  }
  return marked;
}

}  // namespace lw::data
