// The XML rendering of records. One output string is passed down through every level of embedding, so a
// deep record costs its own bytes, not a fresh buffer per level.
#include "records/text/xml_render.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "foundation/encoding/base64.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"
#include "records/text/internal/rendered_text.h"
#include "records/text/render_text.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

constexpr i32 kMaxNameLength = 131;
constexpr u32 kRawModeField = 120;
// The object's own XML forms go into trace files and crash reports: the password of a login request
// and the API key of a login reply are not written there.
constexpr u32 kLoginPasswordField = 3;
constexpr u32 kApiKeyField = 601;
constexpr char kRedacted[] = "********";

// Element names come from record bytes; a byte that cannot stand in an XML name becomes '_' so that a
// damaged tag cannot open markup of its own. The tags and names the system writes are unchanged.
void AppendNameBytes(std::string* out, const u8* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    u8 c = p[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.' || c >= 0x80;
    out->push_back(ok ? static_cast<char>(c) : '_');
  }
}

// Text of a field value: '&', '<', '>' as entities; printable ASCII, tab, LF and CR kept; 0x92 as an
// apostrophe; 0xA0-0xFF as UTF-8; every other byte '.'. Byte for byte FieldValue::EscapeXmlUtf8.
void AppendXmlText(std::string* out, const u8* p, i32 n) {
  for (i32 i = 0; i < n; ++i) {
    const u8 b = p[i];
    if (b == '&') {
      out->append("&amp;");
    } else if (b == '<') {
      out->append("&lt;");
    } else if (b == '>') {
      out->append("&gt;");
    } else if ((b >= 32 && b < 128) || b == 9 || b == 10 || b == 13) {
      out->push_back(static_cast<char>(b));
    } else if (b == 0x92) {
      out->push_back('\'');
    } else if (b >= 0xA0) {
      out->push_back(static_cast<char>(0xC0 | (b >> 6)));
      out->push_back(static_cast<char>(0x80 | (b & 0x3F)));
    } else {
      out->push_back('.');
    }
  }
}

void AppendBase64(std::string* out, const u8* p, i32 n) {
  if (n <= 0) return;
  size_t at = out->size();
  out->resize(at + Base64::EncodedLength(static_cast<size_t>(n)) + 1);
  size_t k = Base64::Encode(0, p, static_cast<size_t>(n), out->data() + at);
  out->resize(at + k);
}

void AppendDouble(std::string* out, f64 v) {
  if (internal::AppendFixed6(out, v)) return;
  // What "%f" prints for the values that have no digits.
  if (std::isnan(v)) {
    out->append(std::signbit(v) ? "-nan" : "nan");
  } else {
    out->append(v < 0 ? "-inf" : "inf");
  }
}

void AppendBarDate(std::string* out, const internal::DateParts& d) {
  for (i32 v : {d.year, d.month, d.day, d.hour, d.minute, d.second}) {
    internal::AppendI32(out, v);
    out->push_back('|');
  }
  out->push_back('|');
}

// What the fields of one record share: the element-name prefix, the raw-mode flag and whether the
// record is a login request.
struct RecordState {
  std::string prefix;
  bool raw = false;
  bool login = false;
};

class XmlRenderer {
 public:
  XmlRenderer(u8 style, QornLibClient* dictionary, bool redact = false) : style_(style), redact_(redact) {
    if (style_ == kXmlDictionary && dictionary) LoadDictionary(dictionary);
  }

  void Records(std::string* out, const u8* data, const u8* end, i32 depth) const;
  // One field; returns the position after it, or null to stop the walk.
  // One field met by the walk (never a marker); where the walk goes on, or null where it stops.
  const u8* Field(std::string* out, const FieldView& f, ByteRange groupName, const u8* end, RecordState* rs,
                  i32 depth) const;
  // The field at p, the markers before it passed over: where the walk goes on, or null where it stops.
  const u8* FieldAt(std::string* out, const u8* p, const u8* end, RecordState* rs, i32 depth) const;
  FieldWalk Walk() const { return style_ == kXmlGroupNames ? kGroupNames : kPlainFields; }

 private:
  void LoadDictionary(QornLibClient* dictionary);
  void Value(std::string* out, u8 type, const u8* data, i32 length, const u8* field, const u8* end,
             RecordState* rs, i32 depth) const;

  u8 style_;
  bool redact_;
  // Field number -> name from the dictionary's "DMEF" records (the last one for a number wins).
  std::unordered_map<u32, std::string> names_;
};

void XmlRenderer::LoadDictionary(QornLibClient* dictionary) {
  const u8* p = dictionary->GetTxBuffer();
  const u8* end = dictionary->GetTxWritePos();
  if (!p || !end) return;
  // Record by record, so that a dictionary of several records never has a header read as fields.
  while (end - p >= 8) {
    u32 len = foundation::LoadU32(p + 4);
    if (len < 8) break;
    const u8* recEnd = static_cast<u64>(len) > static_cast<u64>(end - p) ? end : p + len;
    FieldIterator it(FieldsAfterHeader(p, recEnd));
    FieldView f;
    while (it.Next(&f)) {
      const u8* data = f.data;
      const i32 n = f.length;
      if (f.type != '+' || n < 8 || !wire::TagIs(data, "DMEF")) continue;
      const u8* name = nullptr;
      i32 nameLength = 0;
      // The number's type is needed to read it.
      wire::Found number;
      if (!wire::FindNth(FieldsAfterHeader(data, data + n), 10, 0, &number)) continue;
      if (!QornLibClient::FindFieldInRecord(data, n, 162, &name, &nameLength) || nameLength <= 0) continue;
      u32 key = static_cast<u32>(QornLibClient::FieldToLong(number.data, number.length, number.type));
      std::string text;
      AppendNameBytes(&text, name, static_cast<size_t>(nameLength < kMaxNameLength ? nameLength : kMaxNameLength));
      names_[key] = std::move(text);
    }
    p += len;
    if (p >= end) break;
  }
}

void XmlRenderer::Records(std::string* out, const u8* data, const u8* end, i32 depth) const {
  const u8* cursor = data;
  while (cursor && cursor < end) {
    if (end - cursor < 8) return;
    const u32 len = foundation::LoadU32(cursor + 4);
    // The record ends at its length word, and never beyond the bytes given.
    const u8* recEnd = static_cast<u64>(len) > static_cast<u64>(end - cursor) ? end : cursor + len;
    out->push_back('<');
    const size_t nameAt = out->size();
    bool named = false;
    if (style_ != kXmlGroupNames && wire::TagIs(cursor, "APPE")) {
      wire::Found f;
      if (wire::FindNth(FieldsAfterHeader(cursor, recEnd), 2, 0, &f)) {
        i32 v = QornLibClient::FieldToLong(f.data, f.length, f.type);
        if (v > 0) {
          out->push_back('f');
          internal::AppendI32(out, v);
          named = true;
        }
      }
    }
    if (!named) AppendNameBytes(out, cursor, 4);
    const size_t nameLength = out->size() - nameAt;
    out->push_back('>');

    RecordState rs;
    rs.login = wire::TagIs(cursor, "LGIN");
    std::string& prefix = rs.prefix;
    if (style_ == kXmlAppointment && wire::TagIs(cursor, "APPT")) {
      // Fields 3 and 2, the last occurrence of each counting.
      i32 v3 = 0, v2 = 0;
      FieldIterator it(FieldsAfterHeader(cursor, recEnd));
      FieldView f;
      while (it.Next(&f)) {
        if (f.id == 3) v3 = QornLibClient::FieldToLong(f.data, f.length, f.type);
        if (f.id == 2) v2 = QornLibClient::FieldToLong(f.data, f.length, f.type);
      }
      prefix = "appt_";
      internal::AppendI32(&prefix, v3);
      prefix.push_back('_');
      internal::AppendI32(&prefix, v2);
      prefix.push_back('_');
    }

    const u8* p = cursor + kRecordHeaderSize;
    FieldIterator it(MakeByteRange(p, recEnd), Walk());
    FieldView f;
    while (p && it.Next(&f)) {
      // Markers are passed over, never beyond the end of what is walked.
      p = *f.at == '$' ? f.next : Field(out, f, it.GroupName(f), recEnd, &rs, depth);
    }
    if (it.broken()) p = nullptr;

    const std::string name = out->substr(nameAt, nameLength);
    out->append("</");
    out->append(name);
    out->push_back('>');
    // A record whose length word is below 8 has no fields: the next one starts behind its header.
    cursor = p;
  }
}

const u8* XmlRenderer::FieldAt(std::string* out, const u8* p, const u8* end, RecordState* rs, i32 depth) const {
  FieldIterator it(MakeByteRange(p, end), Walk());
  FieldView f;
  while (it.Next(&f)) {
    if (*f.at != '$') return Field(out, f, it.GroupName(f), end, rs, depth);
  }
  if (it.broken()) return nullptr;
  return p < end ? end : p;
}

const u8* XmlRenderer::Field(std::string* out, const FieldView& f, ByteRange groupName, const u8* end,
                             RecordState* rs, i32 depth) const {
  bool* raw = &rs->raw;
  const std::string& prefix = rs->prefix;
  const u8* const at = f.at;
  const u8* const p = f.next;
  const u32 id = f.id;
  const u8* const data = f.data;
  const i32 length = f.length;
  const u8 type = f.type;

  if (style_ == kXmlRawSwitch && id == kRawModeField && length >= 1) *raw = true;

  if (type == '+') {
    if (std::memcmp(data, "SCR", 3) == 0) *raw = true;
    if (*raw || depth + 1 > QornLibClient::kMaxDepth) {
      size_t tagLength = strnlen(reinterpret_cast<const char*>(data), 4);
      out->push_back('<');
      AppendNameBytes(out, data, tagLength);
      out->push_back('>');
      AppendBase64(out, data + kRecordHeaderSize, length - static_cast<i32>(kRecordHeaderSize));
      out->append("</");
      AppendNameBytes(out, data, tagLength);
      out->push_back('>');
    } else {
      Records(out, data, data + length, depth + 1);
    }
    return p;
  }
  if (static_cast<i32>(id) <= 0 && type != 'E') return nullptr;

  const std::string* name = nullptr;
  std::string groupNameText;
  if (type != 'j' && type != 0xEA) {
    if (!names_.empty()) {
      auto it = names_.find(id);
      if (it != names_.end()) name = &it->second;
    } else if (!groupName.empty()) {
      const i32 n = static_cast<i32>(groupName.size());
      AppendNameBytes(&groupNameText, groupName.data(), static_cast<size_t>(n < kMaxNameLength ? n : kMaxNameLength));
      name = &groupNameText;
    }
  }

  out->push_back('<');
  const size_t nameAt = out->size();
  if (name) {
    out->append(*name);
  } else {
    out->push_back('f');
    out->append(prefix);
    internal::AppendU32(out, id);
  }
  const std::string element = out->substr(nameAt);
  if (type == 'j' || type == 0xEA) {
    FieldValue value;
    DecodeFieldValue(at, end, &value);
    out->append(" p=\"");
    internal::AppendI32(out, static_cast<i32>(value.type));
    out->append("\" l=\"");
    internal::AppendI32(out, static_cast<i32>(value.subtype));
    out->append("\">");
    // A number is written as its text whatever its subtype says; its raw bytes would put NUL and
    // control bytes into the document.
    if (value.type == kFvLong || value.type == kFvLong64) value.subtype = kFvsInteger;
    if (value.type == kFvDouble) value.subtype = kFvsFloat;
    FieldValue text;
    value.EscapeXml(&text);
    out->append(text.CStr(), static_cast<size_t>(text.GetByteCount() > 0 ? text.GetByteCount() : 0));
  } else {
    out->push_back('>');
    if (redact_ && type == 's' && ((rs->login && id == kLoginPasswordField) || id == kApiKeyField)) {
      out->append(kRedacted);
    } else {
      Value(out, type, data, length, at, end, rs, depth);
    }
  }
  out->append("</");
  out->append(element);
  out->push_back('>');
  return p;
}

void XmlRenderer::Value(std::string* out, u8 type, const u8* data, i32 length, const u8*, const u8*,
                        RecordState* rs, i32 depth) const {
  using namespace internal;
  switch (type) {
    case 'A':
      return;
    case 'B':
      AppendU32(out, data[0]);
      return;
    case 'E':
      AppendI32(out, foundation::LoadI32(data));
      return;
    case 'e':
      AppendI64(out, foundation::LoadI64(data));
      return;
    case 'i':
      AppendDouble(out, foundation::LoadF64(data));
      return;
    case '#':
      AppendDouble(out, QornLibClient::FieldToDouble(data, length, '#', 0.0));
      return;
    case 'I': case 'M': case 'Q': case '8':
      AppendWordList(out, data, length, type == 'I' ? 2 : type == 'M' ? 3 : type == 'Q' ? 4 : 8);
      return;
    case 's':
      AppendXmlText(out, data, length);
      return;
    case 'y':
      AppendBarDate(out, UnpackTimeField(data));
      return;
    case '.':
      AppendBarDate(out, UnpackPackedDate(foundation::LoadU32(data), true));
      return;
    case '!': {
      if (depth + 1 > QornLibClient::kMaxDepth) {
        AppendBase64(out, data, length);
        return;
      }
      const u8* end = data + length;
      for (const u8* q = data; q && q < end;) q = FieldAt(out, q, end, rs, depth + 1);
      return;
    }
    default:
      out->append("??????");
      return;
  }
}

}  // namespace

void AppendRecordsXml(std::string* out, const u8* data, i32 length, u8 style, QornLibClient* dictionary) {
  if (!data || length <= 0) return;
  XmlRenderer(style, dictionary).Records(out, data, data + length, 0);
}

RString RecordsToXml(const u8* data, i32 length, u8 style, QornLibClient* dictionary) {
  return internal::RenderedText([&](std::string* out) { AppendRecordsXml(out, data, length, style, dictionary); });
}

RString FieldToXml(const u8** cursor, const u8* end, QornLibClient* dictionary, u8 style, const char* prefix,
                   i32* rawFlag) {
  if (!cursor || !*cursor) return RString();
  const u8* next = end;  // out of memory: the walk ends here rather than stand still
  RString text = internal::RenderedText([&](std::string* out) {
    RecordState rs;
    rs.prefix = prefix ? prefix : "";
    rs.raw = rawFlag && *rawFlag;
    next = XmlRenderer(style, dictionary).FieldAt(out, *cursor, end, &rs, 0);
    if (rawFlag) *rawFlag = rs.raw ? 1 : 0;
  });
  *cursor = next;
  return text;
}

void FormatPackedDateTime(const u32* value, i32 length, char* out) {
  if (!out) return;
  out[0] = 0;
  if (!value || length != 4) return;
  internal::DateParts d = internal::UnpackPackedDate(*value, false);
  std::snprintf(out, 64, "%d-%d-%d %d:%2.2d:%2.2d", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

std::string BreakXmlLines(const std::string& text, i32 limit) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t from = 0;
  for (i32 n = 0; n < limit; ++n) {
    size_t at = text.find("><", from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(">\n <");
    from = at + 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// ---- The transmit record's XML forms ----

namespace {

// As AppendRecordsXml, with the login secrets left out.
void AppendForTrace(std::string* out, const u8* data, i32 length, u8 style) {
  if (!data || length <= 0) return;
  XmlRenderer(style, nullptr, true).Records(out, data, data + length, 0);
}

}  // namespace

RString ToXml(const QornLibClient& client, i32 mode) {
  // The open record, from its own tag (a record behind a stream magic or an earlier record is rendered
  // as itself); nothing when no record is open.
  return internal::RenderedText([&](std::string* text) {
    if (client.GetTxWritePos() && client.GetOpenRecordLength()) {
      const u8* tag = client.GetOpenRecordLength() - 4;
      AppendForTrace(text, tag, static_cast<i32>(client.GetTxWritePos() - tag), mode == 1 ? kXmlRawSwitch : kXmlPlain);
    }
  });
}

RString ToXmlIndented(const QornLibClient& client) {
  return internal::RenderedText([&](std::string* broken) {
    std::string text;
    if (client.GetTxWritePos() && client.GetOpenRecordLength()) {
      const u8* tag = client.GetOpenRecordLength() - 4;
      AppendForTrace(&text, tag, static_cast<i32>(client.GetTxWritePos() - tag), kXmlPlain);
    }
    *broken = BreakXmlLines(text);
  });
}

RString ToXmlStream(const QornLibClient& client, u32 flags) {
  if (!client.GetTxBuffer()) return RString();
  const u8* p = client.GetTxBuffer();
  i32 length = client.GetTxLength();
  bool wrap = false;
  if (length > 4 && wire::TagIs(p, "QORN")) {
    p += 4;
    length -= 4;
    wrap = flags & 1u;
  }
  return internal::RenderedText([&](std::string* out) {
    if (wrap) out->append("<QORN>");
    if (length > 4) AppendForTrace(out, p, length, kXmlPlain);
    if (wrap) out->append("</QORN>");
  });
}

}  // namespace lw::records
