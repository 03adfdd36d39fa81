// NextField: the one reader of the field layouts. See field_reader.h.
#include "records/codec/field_reader.h"

#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/codec/record_format.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

// Programs built against earlier headers read kCommonFields from this library, which reads its own table
// (internal::kCommonFieldKinds): the address taken here keeps the exported one emitted.
[[gnu::used]] const void* const kExportedCommonFields = &wire::kCommonFields;

// The layouts that are the full reader's alone: '#', 'j' and '*' (field_head.h has the plain heads).
constexpr i32 kLengthBytes = 4;  // a wide number, a '*' group's length word, a long 'j' or group text
// '*': the type byte and the group's length word, which counts itself.
constexpr i32 kGroupHeader = wire::kTypeByte + kLengthBytes;
constexpr u32 kMinGroupLength = kLengthBytes;
constexpr u8 kLongKindBit = 0x80;  // a group text kind with a four-byte length

struct Out {
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  bool hasId = false;    // a '*' group without a field leaves the outputs as they were
  bool hasData = false;  // a '-' filler reports number 0 and leaves data and length
  ByteRange span;
};

void SetBytesValue(FieldValue* value, const u8* data, i32 n, u32 subtype) {
  value->SetBytes(data, static_cast<u32>(n));
  value->subtype = subtype;
}

const u8* Decode(const u8* p, const u8* end, Out* o, FieldValue* value, FieldGroupSink* meta, i32 depth);

}  // namespace

void wire::DecodePlainValue(u8 letter, const u8* data, i32 n, FieldValue* value) {
  switch (letter) {
    case 'A': value->SetNull(); return;
    case 'E': value->SetLong(foundation::LoadI32(data)); return;
    case 'r':
      value->SetText(data, static_cast<u32>(n));
      value->subtype = kFvsPreformatted;
      return;
    case 's': case 't': SetBytesValue(value, data, n, 0); return;
    case 'e': case '1': value->SetLong64(foundation::LoadI64(data)); return;
    case 'i': value->SetDouble(foundation::LoadF64(data)); return;
    case '0': value->SetLong(foundation::LoadI32(data)); return;
    case '2': value->SetBytes(data, static_cast<u32>(FixedValueSize('2'))); return;
    case '8': SetBytesValue(value, data, FixedValueSize('8'), kFvsBytes518); return;
    case '.': case 'y': value->DecodeWire(static_cast<char>(letter), data, n); return;
    default: SetBytesValue(value, data, n, 0); return;  // 'B'..'Z' but 'E'
  }
}

namespace {

// Every field of a plain head (field_head.h): the fixed sizes, the texts, '+', '!' and the '-' filler.
const u8* DecodePlainField(const u8* p, const u8* end, Out* o, FieldValue* value) {
  wire::FieldHead h;
  if (!wire::ReadFieldHead(p, end, &h)) return nullptr;
  if (static_cast<u64>(h.dataAt) + h.length > static_cast<u64>(end - p)) return nullptr;
  const u8* next = p + h.dataAt + h.length;
  o->id = h.id;
  o->hasId = true;
  o->type = h.letter;
  o->span = MakeByteRange(p, next);
  if (h.letter == '-') return next;  // number 0; data and length stay as they were
  o->hasData = true;
  o->data = p + h.dataAt;
  o->length = static_cast<i32>(h.length);
  if (value && h.letter != '+' && h.letter != '!') {
    wire::DecodePlainValue(wire::NarrowLetter(h.type), o->data, o->length, value);
  }
  return next;
}

// '#': flags, [count], number, digits; the data reported from the flags byte.
const u8* DecodeDecimal(const u8* p, i64 avail, Out* o) {
  if (avail < 2) return nullptr;
  const u8 flags = p[1];
  const bool longForm = flags & wire::kDecLong;
  const i32 idw = (flags & wire::kDecWideId) ? kLengthBytes : 1;
  const i32 pre = 2 + (longForm ? 1 : 0);  // '#', flags, [count]
  if (avail < pre + idw) return nullptr;
  const i32 digits = wire::DecimalDigitBytes(flags, longForm ? p[2] : 0);
  const i64 total = pre + idw + digits;
  if (avail < total) return nullptr;
  o->id = idw == kLengthBytes ? LoadU32(p + pre) : p[pre];
  o->hasId = o->hasData = true;
  o->data = p + 1;
  o->length = static_cast<i32>(total - 1);
  o->type = '#';
  o->span = MakeByteRange(p, p + total);
  return p + total;
}

// 'j' and its wide form: a length, then flags, number, value type, subtype and value.
const u8* DecodeTypedValue(const u8* p, const u8* end, u8 t, Out* o, FieldValue* value) {
  const i64 avail = end - p;
  const i32 lw = t == 0xEA ? kLengthBytes : 1;
  if (avail < 1 + lw) return nullptr;
  const u32 L = lw == kLengthBytes ? LoadU32(p + 1) : p[1];
  const u8* f = p + 1 + lw;
  if (static_cast<u64>(L) > static_cast<u64>(end - f)) return nullptr;
  if (L < 1) return nullptr;
  const u8 flags = f[0];
  const i32 idw = (flags & 3) + 1;
  const i32 subw = ((flags >> 2) & 3) + 1;
  const i64 fixed = 1 + idw + 1 + subw;
  if (static_cast<i64>(L) < fixed) return nullptr;
  o->id = LoadUVar(f + 1, idw);
  o->hasId = o->hasData = true;
  o->data = f;
  o->length = static_cast<i32>(L);
  o->type = t;
  o->span = MakeByteRange(p, f + L);
  // One reader of typed values for the whole system: it keeps every value type within the bytes it
  // stores.
  if (value) value->DecodeWire('j', f, static_cast<i32>(L));
  return f + L;
}

// '*': texts and wrapped fields. Without a sink the group reads as its first field; with one, every item
// is read and told, and the group reads as its last field.
const u8* DecodeGroup(const u8* p, const u8* end, Out* o, FieldValue* value, FieldGroupSink* meta, i32 depth) {
  const i64 avail = end - p;
  if (avail < kGroupHeader) return nullptr;
  const u32 L = LoadU32(p + 1);
  if (L < kMinGroupLength || static_cast<u64>(L) > static_cast<u64>(avail - 1)) return nullptr;
  const u8* groupEnd = p + 1 + L;
  if (meta) meta->Begin();
  const u8* q = p + kGroupHeader;
  while (q < groupEnd) {
    const u8 kind = *q++;
    if (kind == wire::kGroupItemField) {
      const u8* next = Decode(q, groupEnd, o, value, nullptr, depth + 1);
      if (!next) return nullptr;
      if (!meta) return groupEnd;  // the group reads as its first field
      meta->Field(o->id, o->span);
      q = next;
      continue;
    }
    const i32 lw = kind < kLongKindBit ? 1 : kLengthBytes;
    if (groupEnd - q < lw) return nullptr;
    const u32 n = lw == 1 ? q[0] : LoadU32(q);
    q += lw;
    if (static_cast<u64>(n) > static_cast<u64>(groupEnd - q)) return nullptr;
    if (meta) meta->Text(kind, q, static_cast<i32>(n));
    q += n;
  }
  return groupEnd;
}

// Decodes the field at p (p < end). Returns the position after it, or null when the field is not one
// or would pass end. On null only o->type may have changed.
const u8* Decode(const u8* p, const u8* end, Out* o, FieldValue* value, FieldGroupSink* meta, i32 depth) {
  if (depth > kMaxFieldDepth || p >= end) return nullptr;
  const i64 avail = end - p;
  const u8 t = p[0];
  o->type = t;
  if (wire::internal::kFieldShapes.kind[t].head != 0) return DecodePlainField(p, end, o, value);
  switch (t) {
    case '#':
      return DecodeDecimal(p, avail, o);
    case 'j': case 0xEA:
      return DecodeTypedValue(p, end, t, o, value);
    case '$': {
      const u8* next = Decode(p + wire::kTypeByte, end, o, value, nullptr, depth + 1);
      if (next) {
        o->id = wire::kIdPrefixed;
        o->hasId = true;
      }
      return next;
    }
    case '*':
      return DecodeGroup(p, end, o, value, meta, depth);
    default:
      return nullptr;
  }
}

}  // namespace

namespace wire {

void NextFieldGeneral(const u8** cursor, const u8* end, u32* id, const u8** data, i32* length, u8* type,
                      FieldValue* value, FieldGroupSink* meta, ByteRange* span) {
  if (!cursor || !*cursor) return;
  Out o;
  const u8* next = Decode(*cursor, end, &o, value, meta, 0);
  if (type) *type = o.type;
  if (next) {
    if (o.hasId) *id = o.id;
    if (o.hasData) {
      *data = o.data;
      *length = o.length;
    }
    if (span) *span = o.span;
  }
  *cursor = next;
}

}  // namespace wire

}  // namespace lw::records
