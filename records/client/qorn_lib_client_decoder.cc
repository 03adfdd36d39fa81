// QornLibClient's field readers: NextField over memory (the codec's reader, with a META record for the
// items of a '*' group), and the reader of fields from a file.
//
// A file is outside input as any record is: nothing read from it is trusted before it is checked.
#include <cstring>

#include "foundation/values/field_value.h"
#include "records/client/meta_record_sink.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_reader.h"

namespace lw::records {

using namespace ::lw::foundation;

void QornLibClient::NextFieldWithMeta(const u8** cursor, const u8* end, u32* id, const u8** data,
                                      i32* length, u8* type, FieldValue* value, QornLibClient* meta,
                                      ByteRange* span) {
  MetaRecordSink sink(meta);
  records::NextField(cursor, end, id, data, length, type, value, &sink, span);
}

// ---- Fields from a file ----

namespace {

struct FileReader {
  FILE* file;
  i32* remaining;
  bool ended = false;

  bool Read(void* out, i32 n) {
    if (n == 0) return true;
    if (*remaining < n) {
      ended = true;
      return false;
    }
    size_t got = std::fread(out, 1, static_cast<size_t>(n), file);
    *remaining -= static_cast<i32>(got);
    if (got != static_cast<size_t>(n)) {
      ended = true;
      return false;
    }
    return true;
  }
  bool Skip(u32 n) {
    u8 buf[256];
    while (n > 0) {
      i32 k = n > sizeof buf ? static_cast<i32>(sizeof buf) : static_cast<i32>(n);
      if (!Read(buf, k)) return false;
      n -= static_cast<u32>(k);
    }
    return true;
  }
};

}  // namespace

i32 QornLibClient::NextFieldFromFile(FILE* file, i32* remaining, u32* id, u8* data, i32 capacity,
                                     i32* length, u8* type, FieldValue* value) {
  FileReader r{file, remaining};
  auto ended = [&]() {
    *remaining = 0;
    return -2;
  };
  for (i32 depth = 0; depth <= kMaxDepth; ++depth) {
    u8 t;
    if (!r.Read(&t, 1)) return ended();
    if (type) *type = t;
    bool wide = (t & 0x80) && t != 0xEA;
    u8 letter = t == 0xEA ? t : static_cast<u8>(t & 0x7F);
    i32 size = -1;  // fixed value size, or -1 for a length that follows
    if (letter >= 'A' && letter <= 'Z' && (!wide || t <= 0xDA)) {
      size = letter - 'A';
    } else if ((letter == 'e' || letter == 'i') || (!wide && letter == '1')) {
      size = 8;
    } else if (!wide && letter == '0') {
      size = 4;
    } else if (!wide && letter == '2') {
      size = 16;
    } else if (!wide && letter == '8') {
      size = 32;
    } else if (letter == 'y') {
      size = wire::kTimeFieldSize;
    } else if (letter == '.') {
      size = 4;
    } else if (letter == 's' || letter == 't' || letter == 'r') {
      size = -1;
    } else if (!wide && letter == '-') {
      *id = 0;
      *length = 0;
      return 1;
    } else if (!wide && letter == '$') {
      continue;  // the prefixed field follows; its number is reported as -3 below
    } else if (!wide && (letter == '!' || letter == '+')) {
      u8 h[8];
      if (!r.Read(h, 8)) return ended();
      u32 m = LoadU32(h + 4);
      if (m < 8) return 0;
      u32 body = m - 8;
      bool plus = letter == '+';
      i64 need = static_cast<i64>(body) + (plus ? 8 : 0);
      if (need > capacity) {
        if (!r.Skip(body)) return ended();
        return -3;
      }
      u8* dst = data;
      if (plus) {
        std::memcpy(dst, h, 8);
        dst += 8;
      }
      if (!r.Read(dst, static_cast<i32>(body))) return ended();
      *id = plus ? wire::kIdEmbedded : LoadU32(h);
      *length = static_cast<i32>(need);
      if (type) *type = letter;
      return 1;
    } else {
      return 0;  // '#', 'j' and '*' are read from memory only
    }

    u8 h[4];
    if (wide) {
      if (!r.Read(h, 4)) return ended();
      *id = LoadU32(h);
    } else {
      if (!r.Read(h, 1)) return ended();
      *id = h[0];
    }
    if (depth > 0) *id = wire::kIdPrefixed;
    u32 n;
    if (size >= 0) {
      n = static_cast<u32>(size);
    } else if (letter == 't') {
      if (!r.Read(h, 1)) return ended();
      n = h[0];
    } else {
      if (!r.Read(h, 4)) return ended();
      n = LoadU32(h);
    }
    if (n > static_cast<u32>(capacity < 0 ? 0 : capacity)) {
      if (!r.Skip(n)) return ended();
      return -3;
    }
    if (!r.Read(data, static_cast<i32>(n))) return ended();
    *length = static_cast<i32>(n);
    u8 reported = letter == 't' ? 's' : letter;
    if (type) *type = reported;
    if (value) {
      if (reported == 'A') {
        value->SetNull();
      } else if (reported == 'E') {
        value->SetLong(foundation::LoadI32(data));
      } else if (reported >= 'B' && reported <= 'Z') {
        value->SetBytes(data, n);
      } else {
        FieldToValue(data, static_cast<i32>(n), reported, value);
      }
    }
    return 1;
  }
  return 0;  // a chain of '$' prefixes deeper than any writer makes
}

}  // namespace lw::records
