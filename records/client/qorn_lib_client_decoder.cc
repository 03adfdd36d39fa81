// QornLibClient's field readers: NextField over memory (the codec's reader, with a META record for the
// items of a '*' group), and the reader of fields from a file.
//
// A file is outside input as any record is: nothing read from it is trusted before it is checked.
#include <cstring>

#include "foundation/values/field_value.h"
#include "records/client/meta_record_sink.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_head.h"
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
    // The field's head first (the codec says how long it is), then its value.
    u8 head[wire::kMaxFieldHead];
    if (!r.Read(head, 1)) return ended();
    if (type) *type = head[0];
    if (head[0] == '$') continue;  // the prefixed field follows; its number is reported as -3 below
    const i32 need = wire::FieldHeadSize(head[0]);
    if (need == 0) return 0;  // not a field, or '#', 'j' and '*', read from memory only
    if (!r.Read(head + 1, need - 1)) return ended();
    wire::FieldHead h;
    if (!wire::ReadFieldHead(head, head + need, &h)) return 0;
    // The value's first bytes may lie in the head ('+': its record header).
    const u32 inHead = static_cast<u32>(h.need - h.dataAt);
    if (h.length > static_cast<u32>(capacity < 0 ? 0 : capacity)) {
      if (!r.Skip(h.length - inHead)) return ended();
      return -3;
    }
    std::memcpy(data, head + h.dataAt, inHead);
    if (!r.Read(data + inHead, static_cast<i32>(h.length - inHead))) return ended();
    *id = depth > 0 ? wire::kIdPrefixed : h.id;
    *length = static_cast<i32>(h.length);
    if (type) *type = h.letter;
    // Decoded as the codec's reader decodes the field in memory.
    if (value && h.letter != '-' && h.letter != '+' && h.letter != '!') {
      wire::DecodePlainValue(static_cast<u8>(h.type & ~wire::kWide), data, static_cast<i32>(h.length), value);
    }
    return 1;
  }
  return 0;  // a chain of '$' prefixes deeper than any writer makes
}

}  // namespace lw::records
