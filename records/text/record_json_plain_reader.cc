// The JSON reader without a dictionary: "f<N>" keys give fields, objects become embedded records, and
// scalars are read into values (ReadJsonValue).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/internal/json_lexer.h"
#include "records/text/internal/json_reading.h"
#include "records/text/record_json_reader.h"

namespace lw::records {

using namespace ::lw::foundation;
using namespace internal::json;

namespace {

const u8* ReadValue(const u8* p, const u8* end, i32* ok, QornLibClient* record, FieldValue* value, i32 depth);

// A scalar written straight into record: what AddValue writes for the value ReadValue makes of it (an
// unescaped text as a string, true and false as 1 and 0, null, a number as a 32-bit integer or a
// double), without building the value in between. Null for anything else (escaped text, no scalar),
// which then takes the general path.
const u8* WriteScalarDirect(QornLibClient* record, u32 number, const u8* p, const u8* end) {
  const Scalar s = ScanScalar(p, end);
  switch (s.kind) {
    case Scalar::kText:
      if (s.escaped || s.text.size() >= INT32_MAX) return nullptr;
      record->AddString(number, s.text.data(), Len(s.text));
      return s.next;
    case Scalar::kNull:
      record->AddNull(number);
      return s.next;
    case Scalar::kTrue:
    case Scalar::kFalse:
      record->AddLong(number, s.kind == Scalar::kTrue ? 1u : 0u);
      return s.next;
    case Scalar::kNumber:
      return AddNumber(record, number, p, s.next) ? s.next : nullptr;
    case Scalar::kNone:
      break;
  }
  return nullptr;
}

const u8* ReadObjectMembers(const u8* p, const u8* end, QornLibClient* record, i32 depth) {
  return ForEachMember(p + 1, end, [&](ByteRange key, const u8* at, bool* stop) {
    u32 number = 0;
    char name[88];
    KeyNumberOrName(key, &number, name);
    if (*at == '{') {
      if (depth >= QornLibClient::kMaxDepth) {
        SkipJsonValue(&at, end);
        return at;
      }
      char tag[16];
      if (number) {
        std::snprintf(tag, sizeof tag, "f%" PRIu32, number);
      } else {
        std::snprintf(tag, sizeof tag, "%.4s", name);
      }
      QornLibClient sub;
      sub.StartRecordU32(TagOf(tag, static_cast<i32>(std::strlen(tag))));
      i32 ok = 0;
      at = ReadValue(at, end, &ok, &sub, nullptr, depth + 1);
      if (record) record->EmbedRecord(&sub);
      return at;
    }
    if (record) {
      if (const u8* q = WriteScalarDirect(record, number, at, end)) return q;
    }
    FieldValue v;
    i32 ok = 0;
    const u8* q = ReadValue(at, end, &ok, nullptr, &v, depth + 1);
    if (ok < 0 && record) record->NoteOutOfMemory();
    if (ok > 0 && record) record->AddValue(number, &v);
    if (q == at) SkipJsonValue(&q, end);
    if (q == at) *stop = true;
    return q;
  });
}

// A text scalar into value, escapes undone. False when no memory could be had for it.
bool SetTextValue(FieldValue* value, const Scalar& s) {
  if (!s.escaped) return value->SetText(s.text.data(), static_cast<u32>(Len(s.text)));
  RString text;
  // Undoing escapes never lengthens a text: one block of the escaped length holds the result, and the
  // appends below need no more memory.
  if (text.GetBufferForWrite(Len(s.text)) == nullptr) {
    value->SetNull();
    return false;
  }
  text.ReleaseBuffer(0);
  AppendJsonUnescaped(s.text.data(), Len(s.text), &text);
  return value->SetText(text.GetText(), static_cast<u32>(text.GetLength()));
}

const u8* ReadValue(const u8* p, const u8* end, i32* ok, QornLibClient* record, FieldValue* value, i32 depth) {
  *ok = 0;
  p = SkipWs(p, end);
  if (p >= end) return end;
  if (*p == '{') {
    if (depth > QornLibClient::kMaxDepth) {
      SkipJsonValue(&p, end);
      return p;
    }
    *ok = 1;
    return ReadObjectMembers(p, end, record, depth);
  }
  if (!value) return p;
  const Scalar s = ScanScalar(p, end);
  switch (s.kind) {
    case Scalar::kText:
      if (!SetTextValue(value, s)) {
        *ok = -1;  // out of memory: the caller cuts the record short rather than write a null
        return s.next;
      }
      break;
    case Scalar::kNull:
      value->SetNull();
      break;
    case Scalar::kTrue:
    case Scalar::kFalse:
      value->SetLong(s.kind == Scalar::kTrue ? 1 : 0);
      break;
    case Scalar::kNumber: {
      bool isLong = false;
      i32 n = 0;
      f64 d = 0;
      if (!ParseNumber(p, s.next, &isLong, &n, &d)) return p;
      if (isLong) {
        value->SetLong(n);
      } else {
        value->SetDouble(d);
      }
      break;
    }
    case Scalar::kNone:
      return p;
  }
  *ok = 1;
  return s.next;
}

}  // namespace

const u8* ReadJsonValue(const u8* p, const u8* end, i32* ok, QornLibClient* record, FieldValue* value) {
  i32 dummy = 0;
  if (!ok) ok = &dummy;
  *ok = 0;
  if (!p) return p;
  return ReadValue(p, EndOf(p, end), ok, record, value, 0);
}

const u8* JsonToRecordPlain(QornLibClient* target, const u8* text, const u8* end) {
  if (!target || !text) return text;
  end = EndOf(text, end);
  ReserveForText(target, text, end, 1);
  const u8* p = SkipWs(text, end);
  if (p < end && *p == '{') ++p;
  QornLibClient sub;
  return ForEachMember(p, end, [&](ByteRange key, const u8* at, bool* stop) {
    u32 number = 0;
    u8 t = 0;
    if (ParseNumberedKey(key, &number, &t)) {
      if (*at == '"' || *at == '\'') {
        ByteRange body;
        bool escaped = false;
        bool closed = false;
        at = ReadQuoted(at, end, &body, &escaped, &closed);
        target->AddString(number, body.data(), Len(body));
        return at;
      }
      const u8* q = NumberEnd(at, end);
      bool isLong = false;
      i32 n = 0;
      f64 d = 0;
      if (q > at && ParseNumber(at, q, &isLong, &n, &d)) {
        if (isLong) {
          target->AddLong(number, static_cast<u32>(n));
        } else {
          target->AddDouble(number, d);
        }
        return q;
      }
      target->AddLong(number, 0);
      *stop = true;
      return at;
    }
    if (*at == '[') {
      return ForEachElement(
          at, end,
          [&](const u8* e) {
            if (*e == '{') {
              // One client for all the rows, cleared for each: no buffer allocated per row.
              sub.Clear();
              sub.StartRecordU32(TagOf(Chars(key), Len(key)));
              i32 ok = 0;
              e = ReadValue(e, end, &ok, &sub, nullptr, 1);
              target->EmbedRecord(&sub);
            } else {
              SkipJsonValue(&e, end);
            }
            return e;
          },
          stop);
    }
    SkipJsonValue(&at, end);
    return at;
  });
}

}  // namespace lw::records
