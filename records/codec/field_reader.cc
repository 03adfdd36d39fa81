// NextField: the one reader of the field layouts. See field_reader.h.
#include "records/codec/field_reader.h"

#include <cstring>

#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/codec/record_format.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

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

// A field of fixed size: the type byte, the number (one byte, or four when wide), then size bytes of data.
// Returns the position after it, or null when it would pass the avail bytes at p.
const u8* FixedField(const u8* p, i64 avail, bool wide, u8 letter, i32 size, Out* o) {
  const i32 hdr = wide ? 5 : 2;
  if (avail < hdr + size) return nullptr;
  o->id = wide ? LoadU32(p + 1) : p[1];
  o->hasId = o->hasData = true;
  o->data = p + hdr;
  o->length = size;
  o->type = letter;
  o->span = MakeByteRange(p, p + hdr + size);
  return p + hdr + size;
}

// Decodes the field at p (p < end). Returns the position after it, or null when the field is not one
// or would pass end. On null only o->type may have changed.
const u8* Decode(const u8* p, const u8* end, Out* o, FieldValue* value, FieldGroupSink* meta, i32 depth) {
  if (depth > kMaxFieldDepth || p >= end) return nullptr;
  const i64 avail = end - p;
  const u8 t = p[0];
  o->type = t;

  // Fixed-size letters, narrow and wide.
  if ((t >= 'A' && t <= 'Z') || (t >= 0xC1 && t <= 0xDA)) {
    const u8 letter = t & 0x7F;
    const i32 size = letter - 'A';
    const u8* next = FixedField(p, avail, t & 0x80, letter, size, o);
    if (!next) return nullptr;
    if (value) {
      if (letter == 'A') {
        value->SetNull();
      } else if (letter == 'E') {
        value->SetLong(foundation::LoadI32(o->data));
      } else {
        SetBytesValue(value, o->data, size, 0);
      }
    }
    return next;
  }

  switch (t) {
    case '-':
      o->id = 0;
      o->hasId = true;
      o->type = '-';
      o->span = MakeByteRange(p, p + 1);
      return p + 1;

    case 's': case 0xF3: case 'r': case 0xF2: case 't': case 0xF4: {
      bool wide = t & 0x80;
      u8 letter = t & 0x7F;
      i32 hdr = wide ? 5 : 2;
      i32 lw = letter == 't' ? 1 : 4;
      if (avail < hdr + lw) return nullptr;
      u32 n = letter == 't' ? p[hdr] : LoadU32(p + hdr);
      if (static_cast<u64>(n) > static_cast<u64>(avail - hdr - lw)) return nullptr;
      o->id = wide ? LoadU32(p + 1) : p[1];
      o->hasId = o->hasData = true;
      o->data = p + hdr + lw;
      o->length = static_cast<i32>(n);
      o->type = letter == 'r' ? 'r' : 's';
      const u8* next = o->data + n;
      o->span = MakeByteRange(p, next);
      if (value) {
        if (letter == 'r') {
          value->SetText(o->data, n);
          value->subtype = kFvsPreformatted;
        } else {
          SetBytesValue(value, o->data, o->length, 0);
        }
      }
      return next;
    }

    case 'e': case '1': case 0xE5: case 'i': case 0xE9: case '0': case '2': case '8':
    case 'y': case 0xF9: case '.': case 0xAE: {
      const u8 letter = t & 0x7F;
      const i32 size = (letter == 'e' || letter == '1' || letter == 'i') ? 8
                       : letter == '2'                                  ? 16
                       : letter == '8'                                  ? 32
                       : letter == 'y'                                  ? wire::kTimeFieldSize
                                                                        : 4;
      const u8* next = FixedField(p, avail, t & 0x80, letter, size, o);
      if (!next) return nullptr;
      if (value) {
        switch (letter) {
          case 'e': case '1': value->SetLong64(foundation::LoadI64(o->data)); break;
          case 'i': value->SetDouble(foundation::LoadF64(o->data)); break;
          case '0': value->SetLong(foundation::LoadI32(o->data)); break;
          case '2': value->SetBytes(o->data, 16); break;
          case '8': SetBytesValue(value, o->data, 32, kFvsBytes518); break;
          default: value->DecodeWire(static_cast<char>(letter), o->data, size); break;
        }
      }
      return next;
    }

    case '#': {
      if (avail < 2) return nullptr;
      u8 flags = p[1];
      bool longForm = flags & wire::kDecLong;
      i32 idw = (flags & wire::kDecWideId) ? 4 : 1;
      i32 pre = 2 + (longForm ? 1 : 0);  // '#', flags, [count]
      if (avail < pre + idw) return nullptr;
      i32 digits = wire::DecimalDigitBytes(flags, longForm ? p[2] : 0);
      i64 total = pre + idw + digits;
      if (avail < total) return nullptr;
      o->id = idw == 4 ? LoadU32(p + pre) : p[pre];
      o->hasId = o->hasData = true;
      o->data = p + 1;
      o->length = static_cast<i32>(total - 1);
      o->type = '#';
      o->span = MakeByteRange(p, p + total);
      return p + total;
    }

    case 'j': case 0xEA: {
      i32 lw = t == 0xEA ? 4 : 1;
      if (avail < 1 + lw) return nullptr;
      u32 L = lw == 4 ? LoadU32(p + 1) : p[1];
      const u8* f = p + 1 + lw;
      if (static_cast<u64>(L) > static_cast<u64>(end - f)) return nullptr;
      if (L < 1) return nullptr;
      u8 flags = f[0];
      i32 idw = (flags & 3) + 1;
      i32 subw = ((flags >> 2) & 3) + 1;
      i64 fixed = 1 + idw + 1 + subw;
      if (static_cast<i64>(L) < fixed) return nullptr;
      o->id = LoadUVar(f + 1, idw);
      o->hasId = o->hasData = true;
      o->data = f;
      o->length = static_cast<i32>(L);
      o->type = t;
      o->span = MakeByteRange(p, f + L);
      // One reader of typed values for the whole system: it keeps every value type within the bytes
      // it stores.
      if (value) value->DecodeWire('j', f, static_cast<i32>(L));
      return f + L;
    }

    case '+': {
      if (avail < 9) return nullptr;
      u32 len = LoadU32(p + 5);
      if (len < 8 || static_cast<u64>(len) > static_cast<u64>(avail - 1)) return nullptr;
      o->id = wire::kIdEmbedded;
      o->hasId = o->hasData = true;
      o->data = p + 1;
      o->length = static_cast<i32>(len);
      o->type = '+';
      o->span = MakeByteRange(p, p + 1 + len);
      return p + 1 + len;
    }

    case '!': {
      if (avail < 9) return nullptr;
      u32 m = LoadU32(p + 5);
      if (m < 8 || static_cast<u64>(m) > static_cast<u64>(avail - 1)) return nullptr;
      o->id = LoadU32(p + 1);
      o->hasId = o->hasData = true;
      o->data = p + 9;
      o->length = static_cast<i32>(m - 8);
      o->type = '!';
      o->span = MakeByteRange(p, p + 1 + m);
      return p + 1 + m;
    }

    case '$': {
      const u8* next = Decode(p + 1, end, o, value, nullptr, depth + 1);
      if (next) {
        o->id = wire::kIdPrefixed;
        o->hasId = true;
      }
      return next;
    }

    case '*': {
      if (avail < 5) return nullptr;
      u32 L = LoadU32(p + 1);
      if (L < 4 || static_cast<u64>(L) > static_cast<u64>(avail - 1)) return nullptr;
      const u8* groupEnd = p + 1 + L;
      if (meta) meta->Begin();
      const u8* q = p + 5;
      while (q < groupEnd) {
        u8 kind = *q++;
        if (kind == wire::kGroupItemField) {
          const u8* next = Decode(q, groupEnd, o, value, nullptr, depth + 1);
          if (!next) return nullptr;
          if (!meta) return groupEnd;  // the group reads as its first field
          meta->Field(o->id, o->span);
          q = next;
          continue;
        }
        i32 lw = kind < 0x80 ? 1 : 4;
        if (groupEnd - q < lw) return nullptr;
        u32 n = lw == 1 ? q[0] : LoadU32(q);
        q += lw;
        if (static_cast<u64>(n) > static_cast<u64>(groupEnd - q)) return nullptr;
        if (meta) meta->Text(kind, q, static_cast<i32>(n));
        q += n;
      }
      return groupEnd;
    }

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
