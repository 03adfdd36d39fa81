// Getters: fields by number from the client's record, converted by the field converters.
//
// The record read is the reply when the receive buffer holds more than its 8-byte header, else the
// transmit record (first field to the write position). Occurrence 0 is the first field with the number
// (negative counts as 0); '*' groups read as the field they wrap; '+' records are not entered. Absent
// fields leave every output as it was.
#include <charconv>
#include <cstring>

#include "foundation/system/checked_copy.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rdecimal.h"
#include "foundation/values/rstring.h"
#include "records/client/client_getter_range_internal.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

// GetLong alone gives this value a special meaning; the other getters here pass it to FindNth like
// any other occurrence.
constexpr i32 kEveryOccurrence = INT32_MAX;

}  // namespace

#define RANGE() GetterRange()

// With kEveryOccurrence the result is the number of matches and *out ends up with the last one:
// values 1, 2, 3 under one number return 3 and store 3. Otherwise the result is 1 or 0.
i32 QornLibClient::GetLong(u32 id, i32* out, i32 occurrence) {
  ByteRange r = RANGE();
  if (occurrence != kEveryOccurrence) {
    wire::Found f;
    if (!wire::FindNth(r, id, occurrence, &f)) return 0;
    if (out) *out = FieldToLong(f.data, f.length, f.type);
    return 1;
  }
  i32 count = 0;
  records::FieldIterator it(r);
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.id == id) {
      if (out) *out = FieldToLong(f.data, f.length, f.type);
      ++count;
    }
  }
  return count;
}

// The number and occurrence passed in are ignored; the first field 615 is read.
i32 QornLibClient::GetLongField615(i32, i32* out, i32) { return GetLong(615, out, 0); }

i32 QornLibClient::GetInt64(u32 id, i64* out, i32 occurrence) {
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, occurrence, &f)) return 0;
  if (out) *out = FieldToInt64(f.data, f.length, f.type);
  return 1;
}

i32 QornLibClient::GetDouble(u32 id, f64* out, i32 occurrence) {
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, occurrence, &f)) return 0;
  if (out) *out = FieldToDouble(f.data, f.length, f.type, 0.0);
  return 1;
}

// Converts by way of text so that decimal and text fields don't pass through a double, which would
// round long numbers.
i32 QornLibClient::GetDecimal64(u32 id, RDecimal64* out, i32 occurrence) {
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, occurrence, &f)) return 0;
  char text[80] = {};
  if (f.type == '#') {
    // A decimal field keeps all its digits: read its own text, not a double.
    DecimalFieldToText(f.data, f.length, text, sizeof text);
  } else if (f.type == 's' || f.type == 'r') {
    // Field bytes carry no terminator, so at most 79 are copied and the 80th place is kept for the
    // zero.
    i32 n = f.length < static_cast<i32>(sizeof text) - 1 ? f.length : static_cast<i32>(sizeof text) - 1;
    std::memcpy(text, f.data, static_cast<size_t>(n));
    text[n] = 0;
  } else {
    // Six decimals are written, so 1.5 becomes "1.500000". The limit of 33 characters leaves room
    // for the terminator; when the number doesn't fit, the text is made empty.
    f64 d = FieldToDouble(f.data, f.length, f.type, 0.0);
    auto res = std::to_chars(text, text + 33, d, std::chars_format::fixed, 6);
    *(res.ec == std::errc() ? res.ptr : text) = 0;
  }
  RDecimal64 value;
  value.Parse(text);
  if (out) *out = value;
  return 1;
}

i32 QornLibClient::GetByte(u32 id, u8* out) {
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, 0, &f)) return 0;
  u8 v;
  // A one-character text yields its character code, so "Z" gives 90. Other fields are converted to
  // a number and cut to the low 8 bits: 300 gives 44.
  if ((f.type == 'B' || f.type == 's') && f.length == 1) {
    v = f.data[0];
  } else {
    v = static_cast<u8>(FieldToLong(f.data, f.length, f.type));
  }
  if (out) *out = v;
  return 1;
}

// Reads the transmit record in one pass, even when there is a reply. A later occurrence overwrites
// an earlier one, null entries in outs are skipped, and outputs with no match stay as they were.
void QornLibClient::GetLongs(i32 n, const u32* ids, i32** outs) {
  if (n < 1 || !ids || !outs || GetTxLength() < 8) return;
  u32 lo = ids[0];
  u32 hi = ids[0];
  for (i32 k = 1; k < n; ++k) {
    if (ids[k] < lo) lo = ids[k];
    if (ids[k] > hi) hi = ids[k];
  }
  records::FieldIterator it(FieldsAfterHeader(tx_.GetTxBuffer(), tx_.GetTxWritePos()));
  records::FieldView f;
  while (it.Next(&f)) {
    // A cheap first test: for ids 5, 300 and 200, field 1000 is dropped here without going through
    // the list.
    if (f.id < lo || f.id > hi) continue;
    for (i32 k = 0; k < n; ++k) {
      if (ids[k] == f.id && outs[k]) *outs[k] = FieldToLong(f.data, f.length, f.type);
    }
  }
}

// A miss sets the length to 0 but leaves the type alone. Test the pointer, not the length, for
// presence, since a null field is present with length 0.
const u8* QornLibClient::GetFieldData(u32 id, i32* length, u8* type, i32 occurrence) {
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, occurrence, &f)) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = f.length;
  if (type) *type = f.type;
  return f.data;
}

namespace {

// Needs size >= 1, which both callers check, because the terminator is written unconditionally.
// Text fields are copied as they are whatever convert says.
i32 FieldText(const wire::Found& f, char* buffer, i32 size, i32 convert) {
  if (convert && f.type != 's') {
    FieldValue v;
    v.DecodeWire(wire::WireLetter(f.type), f.data, f.length);
    v.ToText(buffer, size);
    buffer[size - 1] = 0;
    return 1;
  }
  // Size 4 takes three characters of "0123456789" and gives "012". A failed copy gives empty text
  // but still returns 1, as the field was found.
  i32 n = f.length < size - 1 ? f.length : size - 1;
  if (n > 0 && !CheckedCopy(buffer, f.data, n)) n = 0;
  buffer[n] = 0;
  return 1;
}

}  // namespace

i32 QornLibClient::GetText(u32 id, char* buffer, i32 size, i32 convert) {
  if (!buffer || size < 1) return 0;
  std::memset(buffer, 0, size >= 4 ? 4 : 1);
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, 0, &f)) return 0;
  return FieldText(f, buffer, size, convert);
}

i32 QornLibClient::GetTextN(u32 id, i32 occurrence, char* buffer, i32 size, i32 convert) {
  if (!buffer || size < 1) return 0;
  buffer[0] = 0;
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, occurrence, &f)) return 0;
  return FieldText(f, buffer, size, convert);
}

// Returns -1 for an absent field, else the bytes copied, with no terminator added. Without a
// buffer a present field returns 0 and still reports its type, so the call can be used to probe.
i32 QornLibClient::GetBytes(u32 id, i32, u8* buffer, i32 size, u8* type) {
  if (buffer && size >= 1) buffer[0] = 0;
  wire::Found f;
  if (!wire::FindNth(RANGE(), id, 0, &f)) return -1;
  if (type) *type = f.type;
  if (!buffer || size < 1) return 0;
  i32 n = f.length < size ? f.length : size;
  if (n > 0 && !CheckedCopy(buffer, f.data, n)) return 0;
  return n;
}

i32 QornLibClient::GetField2Text(i32, RString* out, i32, i32) {
  i32 length = 0;
  const u8* d = GetFieldData(2, &length, nullptr, 0);
  if (!d) return 0;
  if (out) out->Assign(reinterpret_cast<const char*>(d), length);
  return 1;
}

u32 QornLibClient::HasTag(const char* tag) const {
  if (GetTxLength() < 8) return 0;
  return wire::TagIs(tx_.GetTxBuffer(), wire::TagValue(tag)) ? 1 : 0;
}

u32 QornLibClient::ReplyHasTag(const char* tag) {
  const u32 t = wire::TagValue(tag);
  const u8* start = rx_.GetRxStart();
  const u8* end = rx_.GetRxEnd();
  // Any bytes in the receive buffer settle the answer, even fewer than 4. Reply set 0 is consulted
  // when that buffer is empty.
  if (start && end > start) return (end - start >= 4 && wire::TagIs(start, t)) ? 1 : 0;
  if (QornLibReplySet* set = GetReplySet(0)) {
    const u8* d = set->GetData();
    return (d && set->GetLength() >= 4 && wire::TagIs(d, t)) ? 1 : 0;
  }
  return 0;
}

i32 QornLibClient::CountRecords(const u8* data, i32 length, i32* bad) {
  if (bad) *bad = 0;
  if (!data) return 0;
  i32 count = 0;
  const u8* end = data + (length > 0 ? length : 0);
  for (const u8* p = data; end - p >= 8;) {
    u32 L = foundation::LoadU32(p + 4);
    // A length below 8 can't cover the header, and 0 would keep p in place for good, so the walk
    // ends here and reports it.
    if (L < 8) {
      if (bad) *bad = 1;
      break;
    }
    // A record cut short ends the count without setting bad. The test also keeps p from moving
    // past the end.
    if (L > static_cast<u64>(end - p)) break;
    ++count;
    p += L;
  }
  return count;
}

#undef RANGE

}  // namespace lw::records
