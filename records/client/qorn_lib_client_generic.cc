// The generic field writers: a field of any type from its raw value bytes, from its text form, or as a
// copy of a decoded field's own bytes.
#include <cstring>

#include "foundation/values/rdatetime_types.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::records {

namespace {

// The wide type byte of a letter, or 0 when the letter has no wide form.
u8 WideType(u8 letter) {
  if (letter >= 'A' && letter <= 'Z') return static_cast<u8>(letter | 0x80);
  switch (letter) {
    case 's': case 't': case 'r': case 'e': case 'i': case 'y': case '.':
      return static_cast<u8>(letter | 0x80);
    case '1':
      return 0xE5;  // same value as 'e'
    default:
      return 0;
  }
}

i32 TypedIdWidth(u32 id) { return id < 0x100 ? 1 : id < 0x10000 ? 2 : id < 0x1000000 ? 3 : 4; }

}  // namespace

void ClientWriter::AddField(i32 id, u8 type, const void* data, i32 length) {
  if (writeFault_) return;
  const u8* bytes = static_cast<const u8*>(data);
  i32 n = (!data || length < 0) ? 0 : length;
  switch (type) {
    case '!':
      CheckDuplicate(static_cast<u32>(id));
      if (!Reserve(static_cast<i64>(n) + 9)) return;
      *writePos_++ = '!';
      PutU32(static_cast<u32>(id));
      PutU32(static_cast<u32>(n) + 8);
      PutBytes(bytes, n);
      UpdateLengths();
      return;
    case '+':
      // An embedded record has no number of its own, whatever id was given.
      EmbedRecordBytes(bytes, n);
      return;
    case '-':
      return;  // a filler carries nothing
    default:
      break;
  }
  if (type == '#' && data && n > 0) {
    CheckDuplicate(static_cast<u32>(id));
    u8 flags = bytes[0];
    bool longForm = flags & wire::kDecLong;
    i32 oldIdw = (flags & wire::kDecWideId) ? 4 : 1;
    i32 pre = 1 + (longForm ? 1 : 0);
    i32 digits = n - pre - oldIdw;
    if (digits < 1 || digits != wire::DecimalDigitBytes(flags, longForm && n > 1 ? bytes[1] : 0)) {
      writeFault_ |= kFaultBadField;
      return;
    }
    bool wide = id > 255;
    if (!Reserve(1 + pre + (wide ? 4 : 1) + digits)) return;
    *writePos_++ = '#';
    *writePos_++ = static_cast<u8>((flags & ~wire::kDecWideId) | (wide ? wire::kDecWideId : 0));
    if (longForm) *writePos_++ = bytes[1];
    if (wide) {
      PutU32(static_cast<u32>(id));
    } else {
      *writePos_++ = static_cast<u8>(id);
    }
    PutBytes(bytes + pre + oldIdw, digits);
    UpdateLengths();
    return;
  }
  if ((type == 'j' || type == 0xEA) && data && n > 0) {
    CheckDuplicate(static_cast<u32>(id));
    u8 flags = bytes[0];
    i32 oldIdw = (flags & 3) + 1;
    i32 rest = n - 1 - oldIdw;
    if (rest < 2) {
      writeFault_ |= kFaultBadField;
      return;
    }
    i32 idw = TypedIdWidth(static_cast<u32>(id));
    i64 L = 1 + idw + rest;
    bool wideL = L > 255;
    if (!Reserve(1 + (wideL ? 4 : 1) + L)) return;
    *writePos_++ = wideL ? 0xEA : 'j';
    if (wideL) {
      PutU32(static_cast<u32>(L));
    } else {
      *writePos_++ = static_cast<u8>(L);
    }
    *writePos_++ = static_cast<u8>((flags & ~3u) | static_cast<u32>(idw - 1));
    u32 v = static_cast<u32>(id);
    for (i32 i = 0; i < idw; ++i, v >>= 8) *writePos_++ = static_cast<u8>(v);
    PutBytes(bytes + 1 + oldIdw, rest);
    UpdateLengths();
    return;
  }

  u8 letter = type == 't' ? static_cast<u8>(n <= 127 ? 't' : 's') : type;
  bool wide = id >= 256;
  u8 t = wide ? WideType(letter) : letter;
  i32 size = wire::FixedValueSize(letter);
  bool lengthWord = letter == 's' || letter == 'r';
  bool known = size >= 0 || lengthWord || letter == 't';
  if (!known || t == 0 || (size >= 0 && n != size)) {
    // Such a field could not be read back: write nothing and say so.
    writeFault_ |= kFaultBadField;
    return;
  }
  CheckDuplicate(static_cast<u32>(id));
  if (!Reserve(static_cast<i64>(n) + (wide ? 5 : 2) + (lengthWord ? 4 : letter == 't' ? 1 : 0))) return;
  PutHeader(static_cast<u8>(t & 0x7F), static_cast<u32>(id), wide);
  if (wide) writePos_[-5] = t;  // '1' widens to the 'e' byte, not to '1' | 0x80
  if (lengthWord) {
    PutU32(static_cast<u32>(n));
  } else if (letter == 't') {
    *writePos_++ = static_cast<u8>(n);
  }
  PutBytes(bytes, n);
  UpdateLengths();
}

void ClientWriter::CopyField(u32 id, const u8* start, const u8* end) {
  if (writeFault_ || !start || start >= end) return;
  FieldIterator one(start, end);
  FieldView f;
  if (!one.Next(&f)) {
    writeFault_ |= kFaultBadField;
    return;
  }
  const u8* data = f.data;
  const i32 length = f.length;
  const ByteRange span = f.span;
  const u8 t = *start;
  if (t == '$' || t == '*') {
    // The number belongs to the wrapped field; copy that one.
    if (span.data() != start) CopyField(id, span.data(), RangeEnd(span));
    return;
  }
  if (t == '+' || t == '-' || t == '!' || t == '#' || t == 'j' || t == 0xEA) {
    AddField(static_cast<i32>(id), t, data, length);
    return;
  }
  // Letters with a number right after the type byte: re-encode the number, copy the rest as it is.
  bool oldWide = (t & 0x80) != 0;
  u8 letter = static_cast<u8>(t & 0x7F);
  const u8* rest = start + (oldWide ? 5 : 2);
  i32 restLength = static_cast<i32>(RangeEnd(span) - rest);
  bool wide = id > 255;
  u8 nt = wide ? WideType(letter) : letter;
  if (nt == 0) {
    writeFault_ |= kFaultBadField;
    return;
  }
  CheckDuplicate(id);
  if (!Reserve((wide ? 5 : 2) + restLength)) return;
  PutHeader(letter, id, wide);
  if (wide) writePos_[-5] = nt;
  PutBytes(rest, restLength);
  UpdateLengths();
}

namespace {

// Up to `digits` decimal digits at *p (bounded by end); advances *p.
i32 TakeDigits(const char** p, const char* end, i32 digits) {
  u32 v = 0;
  for (i32 i = 0; i < digits && *p < end && **p >= '0' && **p <= '9'; ++i, ++*p) v = v * 10 + static_cast<u32>(**p - '0');
  return static_cast<i32>(v);
}

}  // namespace

void ClientWriter::AddFieldFromText(u32 id, u8 type, const char* text, i32 length) {
  if (writeFault_) return;
  if (!text || length < 0) length = 0;
  if (!text) text = "";
  const char* p = text;
  const char* end = text + length;
  switch (type) {
    case 'E': {
      bool neg = p < end && *p == '-';
      if (neg) ++p;
      u32 v = 0;
      for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<u32>(*p - '0');
      AddLong(id, neg ? 0u - v : v);
      return;
    }
    case 'y': {
      SystemTime st;
      i32 parts[6];
      for (i32 k = 0; k < 6; ++k) {
        parts[k] = TakeDigits(&p, end, k == 0 ? 4 : 2);
        if (p < end && *p == '|') ++p;
      }
      st.year = static_cast<u16>(parts[0]);
      st.month = static_cast<u16>(parts[1]);
      st.day = static_cast<u16>(parts[2]);
      st.hour = static_cast<u16>(parts[3]);
      st.minute = static_cast<u16>(parts[4]);
      st.second = static_cast<u16>(parts[5]);
      AddDateTime(id, &st);
      return;
    }
    case 's':
    case 0:
      AddString(id, reinterpret_cast<const u8*>(text), length);
      return;
    default:
      // Raw bytes only where they make exactly the letter's value; anything else travels as text.
      if (wire::FixedValueSize(type) == length) {
        AddField(static_cast<i32>(id), type, text, length);
      } else {
        AddString(id, reinterpret_cast<const u8*>(text), length);
      }
      return;
  }
}

}  // namespace lw::records
