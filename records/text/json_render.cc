// The JSON rendering of records: two passes over the fields (count the numbers, then write), members
// gathered for repeats and embedded records, then the groups.
//
// Both renderers share one core; a small set of switches says which dialect is written. Every nested
// rendering is given its mode explicitly: an embedded record carries its header (plain-object mode, or
// the options' mode when it is rendered at level 0), a '!' body never does (bare-field mode).
#include "records/text/json_render.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "foundation/encoding/ascii.h"
#include "foundation/values/field_value.h"
#include "records/text/internal/json_escape.h"
#include "records/text/internal/json_field_counts.h"
#include "records/text/internal/rendered_text.h"
#include "records/text/internal/text_out.h"
#include "records/text/json_text.h"
#include "records/client/qorn_lib_client.h"
#include "records/codec/field_reader.h"
#include "records/codec/record_walk.h"
#include "records/text/render_text.h"
#include "records/tools/compound_key.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

using internal::TextOut;

constexpr i32 kMaxNameLength = 99;       // member names
constexpr i32 kMaxGroupNameLength = 54;  // names of in-place fields from their group
constexpr i32 kMaxMarkerName = 100;      // a 2000 marker's text must be shorter
constexpr i32 kCompoundKeyText = 87;
constexpr u32 kMarkerName = 2000;
constexpr u32 kMarkerArray = 2001;
constexpr u32 kMarkerSingle = 2002;
constexpr u32 kRawModeField = 120;
constexpr u32 kCompoundKeyField = 50;
constexpr i32 kRecordHeader = static_cast<i32>(kRecordHeaderSize);
constexpr size_t kFieldRoom = 64;  // a separator, a name "f<number>" and a number

struct Dialect {
  bool withOptions = false;  // RecordToJsonText; else RecordToJson
  bool groupNames = true;    // style 'J'
  bool skipMarkers = true;
  bool readMarkers = true;
  bool field120 = false;     // RecordToJson with style 7
  i32 optionMode = 0;        // the options' mode, bit 1024 removed
  i32 single = 1;            // single-member flag at the start of every call
  i32 dateForm = 1;
  bool lineBreaks = false;
  std::string datsName;      // option 114 (read at level 0 only)
  std::string rootName;      // option 115
  i32 rawField = 0;
};

// A member gathered for the groups: its name, and where its value stands in the frame's member text.
// A '*' group read without the general reader, for the shape nearly every group has: texts and wrapped
// fields of the common letters. The field is the group's last (the first only, when all is false, as
// the general reader gives it without a sink) and the name its first text of kind 2. Returns false,
// having changed nothing, when the group wraps anything else: the general reader then reads it. On
// true, *cursor is past the group, or null when the group is malformed.
// Inline in the walks, so that what it reads stays in registers.
[[gnu::always_inline]] inline bool ReadPlainGroup(const u8** cursor, const u8* end, bool all, u32* id,
                                                  const u8** data, i32* length, u8* type, const u8** name,
                                                  i32* nameLength, u32* firstId = nullptr,
                                                  u8* firstType = nullptr) {
  const u8* p = *cursor;
  const i64 avail = end - p;
  if (avail < 5) {
    *cursor = nullptr;
    return true;
  }
  const u32 groupLength = foundation::LoadU32(p + 1);
  if (groupLength < 4 || static_cast<u64>(groupLength) > static_cast<u64>(avail - 1)) {
    *cursor = nullptr;
    return true;
  }
  const u8* const groupEnd = p + 1 + groupLength;
  bool hasField = false;
  u32 fieldId = 0;
  const u8* fieldData = nullptr;
  i32 fieldLength = 0;
  u8 fieldType = '*';
  const u8* firstName = nullptr;
  i32 firstNameLength = 0;
  u32 firstFieldId = 0;
  u8 firstFieldType = '*';
  const u8* q = p + 5;
  while (q < groupEnd) {
    const u8 kind = *q++;
    if (kind == wire::kGroupItemField) {
      if (q >= groupEnd) {
        *cursor = nullptr;
        return true;
      }
      const u8* c = q;
      if (!wire::NextCommonField(&c, groupEnd, &fieldId, &fieldData, &fieldLength, &fieldType, nullptr)) {
        return false;
      }
      if (!c) {
        *cursor = nullptr;
        return true;
      }
      if (!hasField) {
        firstFieldId = fieldId;
        firstFieldType = fieldType;
      }
      hasField = true;
      if (!all) {
        q = groupEnd;
        break;
      }
      q = c;
      continue;
    }
    const i32 lw = kind < 0x80 ? 1 : 4;
    if (groupEnd - q < lw) {
      *cursor = nullptr;
      return true;
    }
    const u32 n = lw == 1 ? q[0] : foundation::LoadU32(q);
    q += lw;
    if (static_cast<u64>(n) > static_cast<u64>(groupEnd - q)) {
      *cursor = nullptr;
      return true;
    }
    if (all && kind == 2 && !firstName) {
      firstName = q;
      firstNameLength = static_cast<i32>(n);
    }
    q += n;
  }
  *cursor = groupEnd;
  *type = fieldType;
  if (hasField) {
    *id = fieldId;
    *data = fieldData;
    *length = fieldLength;
  }
  if (name) {
    *name = firstName;
    *nameLength = firstNameLength;
  }
  if (firstId) {
    *firstId = firstFieldId;
    *firstType = firstFieldType;
  }
  return true;
}

struct Member {
  std::string name;
  size_t begin = 0;
  size_t end = 0;
};

void CutName(std::string* name, size_t max) {
  if (name->size() > max) name->resize(max);
}

// At most kMaxOptionText characters (the longest option text read).
constexpr i32 kMaxOptionText = 165;
std::string TextOption(QornLibClient* options, u32 id, i32 maxChars) {
  char buf[kMaxOptionText + 1];
  if (maxChars > kMaxOptionText) maxChars = kMaxOptionText;
  if (!options->GetText(id, buf, maxChars + 1, 0)) return {};
  return std::string(buf);
}

// Two decimal digits of every number below 100.
struct DigitPairs {
  char pair[200];
  constexpr DigitPairs() : pair{} {
    for (int i = 0; i < 100; ++i) {
      pair[2 * i] = static_cast<char>('0' + i / 10);
      pair[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigits;

// The decimal digits of v, at least minDigits of them (zeros in front, at most 20 in all), written at w;
// returns the end. The digits are written in place from the back, so no copy follows.
constexpr u64 kPowersOf10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// The decimal digits of v: from its bit width (log10 of 2 is close to 1233 / 4096), one compare
// corrects the estimate.
inline i32 DecimalDigits(u64 v) {
  const u64 w = v | 1;
  const i32 estimate = ((64 - std::countl_zero(w)) * 1233) >> 12;
  return estimate + (w >= kPowersOf10[estimate] ? 1 : 0);
}

// The digits of every number below 1000, left-aligned in three bytes, and their count in the fourth.
struct SmallNumbers {
  char text[1000][4];
  constexpr SmallNumbers() : text{} {
    for (int v = 0; v < 1000; ++v) {
      const int n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
      for (int i = 0, d = v; i < n; ++i, d /= 10) text[v][n - 1 - i] = static_cast<char>('0' + d % 10);
      text[v][3] = static_cast<char>(n);
    }
  }
};
constexpr SmallNumbers kSmallNumbers;

// The caller's room takes four bytes more than the digits it needs, at least.
[[gnu::always_inline]] inline char* PutDigits(char* w, u64 v, i32 minDigits = 1) {
  if (v < 1000 && minDigits <= 1) {
    // Field numbers and most values: one copy.
    std::memcpy(w, kSmallNumbers.text[v], 4);
    return w + kSmallNumbers.text[v][3];
  }
  if (v < 10000000 && minDigits <= 1) {
    // Up to seven digits: the last four as two pairs, those in front of them (if any) from the table;
    // the two halves do not wait on each other.
    u32 low = static_cast<u32>(v);
    if (low >= 10000) {
      const u32 high = low / 10000;
      low -= high * 10000;
      std::memcpy(w, kSmallNumbers.text[high], 4);
      w += kSmallNumbers.text[high][3];
    }
    const u32 lowPair = low / 100;
    std::memcpy(w, kDigits.pair + 2 * lowPair, 2);
    std::memcpy(w + 2, kDigits.pair + 2 * (low - lowPair * 100), 2);
    return w + 4;
  }
  i32 n = DecimalDigits(v);
  if (n < minDigits) n = minDigits;
  char* const e = w + n;
  char* t = e;
  while (v > 0xFFFFFFFFull) {
    const u64 q = v / 100;
    t -= 2;
    std::memcpy(t, kDigits.pair + 2 * (v - q * 100), 2);
    v = q;
  }
  // Below 2^32 the divisions are of 32-bit words.
  u32 x = static_cast<u32>(v);
  while (x >= 100) {
    const u32 q = x / 100;
    t -= 2;
    std::memcpy(t, kDigits.pair + 2 * (x - q * 100), 2);
    x = q;
  }
  v = x;
  if (v >= 10) {
    t -= 2;
    std::memcpy(t, kDigits.pair + 2 * v, 2);
  } else {
    *--t = static_cast<char>('0' + v);
  }
  while (t > w) *--t = '0';
  return e;
}

// Numbers in the C locale straight into the text: room for the longest, one conversion, no copy.
inline void PutInteger(TextOut* out, u64 v) { out->Commit(PutDigits(out->Reserve(24), v)); }
inline void PutInteger(TextOut* out, u32 v) { PutInteger(out, static_cast<u64>(v)); }
inline void PutInteger(TextOut* out, i64 v) {
  char* w = out->Reserve(24);
  if (v < 0) *w++ = '-';
  out->Commit(PutDigits(w, v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v)));
}
inline void PutInteger(TextOut* out, i32 v) { PutInteger(out, static_cast<i64>(v)); }

// "%f" (six decimals) as the C library writes it in the C locale; false (nothing written) for NaN and
// the infinities. Below 1e8 the magnitude times a million is within 2^-6 of the exact product, so when
// its fraction is clearly away from one half, rounding it gives the digits the exact value rounds to;
// values near a tie, and larger ones, take to_chars.
// The fast form at w (room for 32 bytes); null, with nothing written, where to_chars must decide.
inline char* WriteFixed6(char* w, f64 v) {
  const f64 magnitude = std::fabs(v);
  if (!(magnitude < 1e8)) return nullptr;  // NaN too
  const f64 scaled = magnitude * 1e6;  // below 2^47: its rounding error is at most 2^-6 of a unit
  const u64 whole = static_cast<u64>(scaled);
  const f64 fraction = scaled - static_cast<f64>(whole);
  if (!(std::fabs(fraction - 0.5) > 0.0625)) return nullptr;
  const u64 units = whole + (fraction > 0.5 ? 1 : 0);
  if (std::signbit(v)) *w++ = '-';
  w = PutDigits(w, units / 1000000);
  *w++ = '.';
  const u32 millionths = static_cast<u32>(units % 1000000);
  std::memcpy(w, kDigits.pair + 2 * (millionths / 10000), 2);
  std::memcpy(w + 2, kDigits.pair + 2 * (millionths / 100 % 100), 2);
  std::memcpy(w + 4, kDigits.pair + 2 * (millionths % 100), 2);
  return w + 6;
}

bool PutFixed6(TextOut* out, f64 v) {
  if (!std::isfinite(v)) return false;
  if (char* e = WriteFixed6(out->Reserve(32), v)) {
    out->Commit(e);
    return true;
  }
  char* w = out->Reserve(400);  // the largest double needs 309 integer digits
  auto r = std::to_chars(w, w + 400, v, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return false;
  out->Commit(r.ptr);
  return true;
}

// A double written where the loop's room starts at w: the short form in place, else the room given back
// and the full form (or "null").
inline void PutDoubleAt(TextOut* out, char* w, f64 v) {
  if (char* e = WriteFixed6(w, v)) {
    out->Commit(e);
  } else {
    out->Commit(w);
    if (!PutFixed6(out, v)) out->append("null");
  }
}

void PutWordList(TextOut* out, const u8* data, i32 length, i32 words) {
  for (i32 i = 0; i < words && (i + 1) * 4 <= length; ++i) {
    if (i) out->push_back(',');
    PutInteger(out, foundation::LoadI32(data + i * 4));
  }
}

// The quoted text of a compound key: parsed and written back, so that only the key's own characters
// reach the page.
void AppendCompoundKey(TextOut* out, const u8* data, i32 length) {
  CompoundKey key;
  std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  key.Parse(text.c_str(), static_cast<i32>(text.size()));
  char buf[kCompoundKeyText + 4] = {};
  key.Format(buf, kCompoundKeyText, 1);
  out->append(buf, strnlen(buf, sizeof buf));
}

class JsonRenderer {
 public:
  explicit JsonRenderer(const Dialect& d) : d_(d) {}

  // One object (or, at the top, the empty text for an empty object) appended to out.
  void Render(TextOut* out, const u8* data, i32 length, i32 mode, i32 level, i32 depth) const;

 private:
  struct Frame {
    TextOut* out = nullptr;
    i32 mode = 0;
    i32 level = 0;
    i32 depth = 0;
    i32 indent = 0;
    i32 single = 1;
    bool first = false;
    bool raw = false;
    bool dats = false;  // the record rendered is tagged "DATS"
    JsonFieldCounts counts;
    bool repeats = false;
    std::vector<Member> members;
    // The values of the members, one after the other; opened at the first member.
    std::string memberText;
    std::optional<TextOut> memberOut;

    TextOut* MemberOut() {
      if (!memberOut) {
        members.reserve(8);
        memberText.reserve(512);  // room for a few members before the first growth
        memberOut.emplace(&memberText);
      }
      return &*memberOut;
    }
  };

  // One field as the general walk reads it for writing: a '*' group as all its items give it (its last
  // field, named by its first name text), with its first field beside for the count.
  struct Item {
    const u8* at = nullptr;
    const u8* next = nullptr;  // null: the field cannot be read
    u32 id = 0;
    const u8* data = nullptr;
    i32 length = 0;
    u8 type = 0;
    bool marker = false;
    bool grouped = false;
    bool plainGroup = false;  // read by ReadPlainGroup, with firstId and firstType
    const u8* groupName = nullptr;
    i32 groupNameLength = 0;
    u32 firstId = 0;
    u8 firstType = 0;
  };

  void CountFields(Frame* f, const u8* p, const u8* end) const;
  // One field of the count: where the next field starts (null: the count ends).
  const u8* CountField(Frame* f, const u8* p, const u8* end) const;
  void CountNumber(Frame* f, u32 id, u8 type) const;
  void CountMarker(Frame* f, const FieldView& marker) const;
  // The count's share of a field the writing read (where the count goes on into *countFrom); false as
  // soon as a number repeats.
  bool CountItem(Frame* f, const Item& item, const u8* end, const u8** countFrom) const;
  void ReadItem(const u8* p, const u8* end, Item* item) const;
  // The fields written other than as a name and a value: the raw field, the compound key, embedded
  // records and '!' bodies. True when the field was written so.
  bool WriteSpecial(Frame* f, const Item& item) const;
  // A field written as a name and its value: in place, or gathered as a member when its number repeats.
  void WriteItem(Frame* f, const Item& item, const u8* end) const;
  void WriteMember(Frame* f, const Item& item, const char* name, size_t nameLength, const u8* end) const;
  // The fields written in place and gathered as members. counting: the fields are counted on the way
  // and the writing is given up (false) as soon as a number turns out to repeat, since then fields
  // already written belonged among the members; without, the count must have been made first.
  bool WriteFields(Frame* f, const u8* p, const u8* end, bool counting) const;
  [[gnu::noinline]] const u8* PlainFields(Frame* f, const u8* p, const u8* end, bool counting,
                                          const u8** countFrom) const;
  void WriteGroups(Frame* f) const;
  void Separator(Frame* f) const;
  void Embedded(Frame* f, const u8* record, i32 length) const;
  void SubRecord(Frame* f, u32 id, const u8* body, i32 length) const;
  void RawField(Frame* f, u32 id, const u8* data, i32 length) const;
  // The value text of a plain field; false when the type has no text form ("??????").
  bool Value(TextOut* out, u8 type, const u8* data, i32 length, const u8* field, const u8* end) const;
  void DateText(TextOut* out, const internal::DateParts& t, bool packed) const;
  i32 NestedMode(const Frame& f) const {
    if (!d_.withOptions || f.indent > 0) return 0;
    return d_.optionMode == 2 ? 0 : d_.optionMode;
  }

  const Dialect& d_;
};

inline void JsonRenderer::Separator(Frame* f) const {
  if (!f->first) return;
  if (d_.lineBreaks) {
    f->out->append(",\n");
    f->out->append(static_cast<size_t>(f->indent > 0 ? f->indent : 0), ' ');
  } else {
    f->out->push_back(',');
  }
}

void JsonRenderer::CountFields(Frame* f, const u8* p, const u8* end) const {
  while (p && p < end) p = CountField(f, p, end);
}

const u8* JsonRenderer::CountField(Frame* f, const u8* p, const u8* end) const {
  if (*p == '*') {
    // The common group inline; a group reads as its first field.
    const u8* q = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 length = 0;
    u8 type = 0;
    if (ReadPlainGroup(&q, end, false, &id, &data, &length, &type, nullptr, nullptr)) {
      if (q) CountNumber(f, id, type);
      return q;
    }
  }
  FieldIterator one(MakeByteRange(p, end), d_.readMarkers ? kMarkers : kPlainFields);
  FieldView v;
  if (!one.Next(&v)) return nullptr;
  if (one.IsMarker(v)) {
    CountMarker(f, v);
  } else {
    CountNumber(f, v.id, v.type);
  }
  return v.next;
}

inline void JsonRenderer::CountNumber(Frame* f, u32 id, u8 type) const {
  if (type == '+' || static_cast<i32>(id) <= 0) return;
  if (f->counts.Add(static_cast<i32>(id))) f->repeats = true;
}

// A marker: the marked field's own number and value steer the rendering.
void JsonRenderer::CountMarker(Frame* f, const FieldView& marker) const {
  if (marker.id == kMarkerArray) {
    i32 v = QornLibClient::FieldToLong(marker.data, marker.length, marker.type);
    if (v != 0) {
      f->counts.ForceRepeat(v);
      f->repeats = true;
    }
  } else if (marker.id == kMarkerSingle) {
    f->single = 0;
  }
}

void JsonRenderer::DateText(TextOut* out, const internal::DateParts& t, bool packed) const {
  char buf[96];
  i32 n;
  if (d_.withOptions && (d_.dateForm == 1 || d_.dateForm == 2)) {
    char sep = d_.dateForm == 1 ? 'T' : ' ';
    if (packed) {
      n = std::snprintf(buf, sizeof buf, "\"%4.4d-%2.2d-%2.2d%c%2.2d:%2.2d:%2.2d.%3.3d\"", t.year, t.month, t.day,
                        sep, t.hour, t.minute, t.second, 0);
    } else if (t.hour == 0 && t.minute == 0 && t.second == 0) {
      n = std::snprintf(buf, sizeof buf, "\"%4.4d-%2.2d-%2.2d\"", t.year, t.month, t.day);
    } else {
      n = std::snprintf(buf, sizeof buf, "\"%4.4d-%2.2d-%2.2d%c%2.2d:%2.2d:%2.2d\"", t.year, t.month, t.day, sep,
                        t.hour, t.minute, t.second);
    }
  } else if (packed) {
    n = std::snprintf(buf, sizeof buf, "\"%d|%d|%d|%d|%d|%d|%d|\"", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, 0);
  } else {
    n = std::snprintf(buf, sizeof buf, "\"%d|%d|%d|%d|%d|%d||\"", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
  }
  if (n > 0) out->append(buf, static_cast<size_t>(n < static_cast<i32>(sizeof buf) ? n : sizeof buf - 1));
}

bool JsonRenderer::Value(TextOut* out, u8 type, const u8* data, i32 length, const u8* field,
                         const u8* end) const {
  using namespace internal;
  switch (type) {
    case 'A':
      out->append("null");
      return true;
    case 'B':
      PutInteger(out, static_cast<u32>(data[0]));
      return true;
    case 'E':
      PutInteger(out, foundation::LoadI32(data));
      return true;
    case 'e':
      PutInteger(out, foundation::LoadI64(data));
      return true;
    case 'i':
      if (!PutFixed6(out, foundation::LoadF64(data))) out->append("null");
      return true;
    case '#':
      if (!PutFixed6(out, QornLibClient::FieldToDouble(data, length, '#', 0.0))) out->append("null");
      return true;
    case 'I': case 'M': case 'Q': case '8':
      out->push_back('"');
      PutWordList(out, data, length, type == 'I' ? 2 : type == 'M' ? 3 : type == 'Q' ? 4 : 8);
      out->push_back('"');
      return true;
    case 's':
      internal::AppendString(out, data, length);
      return true;
    case 'j': case 0xEA: {
      // The typed value decides: a number of a numeric type goes out bare, anything else quoted (a text
      // marked as a number could otherwise splice server bytes into the page unquoted).
      FieldValue value;
      DecodeFieldValue(field, end, &value);
      bool numeric = value.type == kFvLong || value.type == kFvLong64 || value.type == kFvDouble;
      if (value.subtype == kFvsInteger || value.subtype == kFvsFloat) {
        if (numeric) {
          FieldValue text;
          value.EscapeJson(&text);
          i32 b = 0, e = 0;
          const u8* t = text.GetStoredBytes();
          i32 tn = text.GetByteCount();
          if (t && json::CheckValue(t, tn, &b, &e) && (t[b] == '-' || (t[b] >= '0' && t[b] <= '9'))) {
            out->append(reinterpret_cast<const char*>(t + b), static_cast<size_t>(e - b));
          } else {
            out->append("null");  // NaN and the infinities have no JSON number
          }
          return true;
        }
        value.subtype = kFvsRaw;
      }
      FieldValue text;
      value.EscapeJson(&text);
      if (text.GetByteCount() > 0) {
        out->append(text.CStr(), static_cast<size_t>(text.GetByteCount()));
      } else {
        out->append("\"\"");
      }
      return true;
    }
    case 'y':
      DateText(out, UnpackTimeField(data), false);
      return true;
    case '.':
      DateText(out, UnpackPackedDate(foundation::LoadU32(data), true), true);
      return true;
    default:
      return false;
  }
}

void JsonRenderer::RawField(Frame* f, u32 id, const u8* data, i32 length) const {
  // Spliced in only as a JSON value: an object gives its members, any other value a member of its own,
  // and text that is not JSON is written as a string, so a server cannot break out of the object.
  i32 b = 0, e = 0;
  TextOut* out = f->out;
  if (json::CheckValue(data, length, &b, &e)) {
    if (data[b] == '{') {
      const u8* in = data + b + 1;
      const u8* inEnd = data + e - 1;
      while (in < inEnd && (*in == ' ' || *in == '\t' || *in == '\n' || *in == '\r')) ++in;
      while (inEnd > in && (inEnd[-1] == ' ' || inEnd[-1] == '\t' || inEnd[-1] == '\n' || inEnd[-1] == '\r')) --inEnd;
      if (inEnd == in) return;  // an empty object adds nothing
      Separator(f);
      out->append(reinterpret_cast<const char*>(in), static_cast<size_t>(inEnd - in));
    } else {
      Separator(f);
      out->append("\"f");
      PutInteger(out, id);
      out->append("\":");
      out->append(reinterpret_cast<const char*>(data + b), static_cast<size_t>(e - b));
    }
  } else {
    Separator(f);
    out->append("\"f");
    PutInteger(out, id);
    out->append("\":");
    internal::AppendString(out, data, length);
  }
  f->first = true;
}

void JsonRenderer::Embedded(Frame* f, const u8* record, i32 length) const {
  Member m;
  m.name.assign(reinterpret_cast<const char*>(record), 4);
  std::replace(m.name.begin(), m.name.end(), '\0', 'X');
  if (d_.withOptions && f->level == 0 && !d_.datsName.empty() && m.name == "DATS") {
    m.name = d_.datsName;
  } else if (m.name.compare(0, 3, "SCR") == 0) {
    f->raw = true;  // stays on for the later embedded records of this object
  }
  const u8* end = record + length;
  if (d_.readMarkers) {
    // A 2000 marker among the record's own fields names the member; an empty text does not, since a
    // member without a name could not be written.
    FieldIterator it(FieldsAfterHeader(record, end), kMarkers);
    FieldView v;
    while (it.Next(&v)) {
      if (it.IsMarker(v) && v.id == kMarkerName && v.type == 's' && v.length > 0 && v.length < kMaxMarkerName) {
        m.name.assign(reinterpret_cast<const char*>(v.data), static_cast<size_t>(v.length));
      }
    }
  }
  TextOut* value = f->MemberOut();
  m.begin = value->size();
  if (f->raw) {
    value->push_back('"');
    internal::AppendRawEscaped(value, record + kRecordHeaderSize, length - kRecordHeader);
    value->push_back('"');
  } else if (f->depth + 1 > QornLibClient::kMaxDepth) {
    // Beyond the depth limit the body becomes one JSON string, so that nesting costs no more stack or
    // memory than the input's own bytes.
    internal::AppendString(value, record + kRecordHeaderSize, length - kRecordHeader);
  } else {
    if (wire::TagIs(record, "APPE")) {
      // Named after its first field 2 when that is above 0.
      wire::Found first;
      if (wire::FindNth(FieldsAfterHeader(record, end), 2, 0, &first)) {
        i32 v = QornLibClient::FieldToLong(first.data, first.length, first.type);
        if (v > 0) {
          m.name = "f";
          internal::AppendI32(&m.name, v);
        }
      }
    }
    Render(value, record, length, NestedMode(*f), f->indent, f->depth + 1);
  }
  m.end = value->size();
  CutName(&m.name, kMaxNameLength);
  f->members.push_back(std::move(m));
}

void JsonRenderer::SubRecord(Frame* f, u32 id, const u8* body, i32 length) const {
  Member m;
  m.name = "f";
  internal::AppendI32(&m.name, static_cast<i32>(id));
  TextOut* value = f->MemberOut();
  m.begin = value->size();
  if (f->depth + 1 > QornLibClient::kMaxDepth) {
    internal::AppendString(value, body, length);
  } else {
    Render(value, body, length, 2, f->indent, f->depth + 1);
  }
  m.end = value->size();
  f->members.push_back(std::move(m));
}

// The run of plain fields from p: numbers, texts and doubles, narrow or wide, on their own or wrapped
// in a '*' group of the common shape, which make nearly every record. Each is read and written in one
// step, with the state the general walk keeps in the frame held here; returns where the run ends, at the
// first field that needs the general walk (or the end). counting as for WriteFields: a repeated number
// sets f->repeats and ends the run.
// Room for one plain field: a separator, a name of at most kMaxGroupNameLength bytes in quotes, the
// colon, and a number or a quoted text of at most kShortText bytes at six bytes each (and the eight a
// copy of an escape takes). Longer texts take room of their own.
constexpr i64 kShortText = 32;
constexpr size_t kPlainRoom = 288;
static_assert(kPlainRoom >= 1 + 2 + kMaxGroupNameLength + 1 + 2 + kShortText * 6 + 8);

// Whether a name goes out as it stands: printable ASCII but the quote and the backslash, as
// AppendName copies them.
struct PlainNameBytes {
  bool plain[256];
  constexpr PlainNameBytes() : plain{} {
    for (int b = 32; b < 128; ++b) plain[b] = b != '"' && b != '\\';
  }
};
constexpr PlainNameBytes kPlainNameBytes;
inline bool PlainName(const char* name, size_t length) {
  u8 all = 1;
  for (size_t i = 0; i < length; ++i) all &= kPlainNameBytes.plain[static_cast<u8>(name[i])];
  return all != 0;
}

// A field of the common letters at p (p < end), narrow or wide, that lies wholly below end: the codec's.
using wire::ReadCommonField;

// The shape nearly every named field has: '*', the group's length, its name (an item of kind 2), then
// one field of the common letters, which ends the group. Where the group ends, with the field and the
// name; null for any other shape (the group is then read the general way).
constexpr i64 kGroupHeaderBytes = 5;  // '*' and the length word
constexpr u32 kMinGroupLength = 4;    // the length word counts itself
constexpr u8 kGroupNameKind = 2;
[[gnu::always_inline]] inline const u8* ReadNamedCommonField(const u8* p, const u8* end, u32* id, u8* letter,
                                                             const u8** data, i64* size, const u8** name,
                                                             u8* nameLength) {
  const i64 avail = end - p;
  const u32 groupLength = avail >= kGroupHeaderBytes ? foundation::LoadU32(p + 1) : 0;
  if (groupLength < kMinGroupLength || static_cast<u64>(groupLength) > static_cast<u64>(avail - 1)) return nullptr;
  const u8* const groupEnd = p + 1 + groupLength;
  const u8* const text = p + kGroupHeaderBytes;
  // The name: its kind, its one-byte length, its bytes, with the field's item behind it.
  if (groupEnd - text < 2 || text[0] != kGroupNameKind || groupEnd - (text + 2) <= text[1]) return nullptr;
  const u8* const item = text + 2 + text[1];
  if (item[0] != wire::kGroupItemField || item + 1 >= groupEnd ||
      ReadCommonField(item + 1, groupEnd, id, letter, data, size) != groupEnd) {
    return nullptr;
  }
  *name = text + 2;
  *nameLength = text[1];
  return groupEnd;
}

// The value of a plain field ('E', 's' or 'i') written at w, in the room the loop took.
[[gnu::always_inline]] inline void PutPlainValue(TextOut* out, char* w, u8 letter, const u8* data, i64 size) {
  if (letter == 'E') {
    const i32 v = foundation::LoadI32(data);
    if (v < 0) *w++ = '-';
    out->Commit(PutDigits(w, v < 0 ? 0 - static_cast<u64>(static_cast<i64>(v)) : static_cast<u64>(v)));
  } else if (letter == 's') {
    // A short ASCII text is escaped here, byte by byte from the table; any other through AppendString.
    char* const quote = w;
    const u8* t = data;
    if (size <= kShortText) {
      *w++ = '"';
      for (const u8* const textEnd = data + size; t < textEnd && *t < 0x80; ++t) {
        const u8 n = internal::kJsonStringEscapes.length[*t];
        if (n == 0) {
          *w++ = static_cast<char>(*t);
        } else {
          std::memcpy(w, internal::kJsonStringEscapes.text[*t], 8);
          w += n;
        }
      }
      *w++ = '"';
    }
    if (t == data + size) {
      out->Commit(w);
    } else {
      out->Commit(quote);
      internal::AppendString(out, data, static_cast<i32>(size));
    }
  } else {
    PutDoubleAt(out, w, foundation::LoadF64(data));
  }
}

// Not FieldIterator: the run reads and writes each plain field in one step, by cursor, at the loop's room.
const u8* JsonRenderer::PlainFields(Frame* f, const u8* p, const u8* end, bool counting,
                                    const u8** countFrom) const {
  TextOut* const out = f->out;
  const i32 rawField = d_.rawField;
  const bool dats = f->dats;
  const bool field120 = d_.field120;
  const bool groupNames = d_.groupNames;
  bool first = f->first;
  while (p < end) {
    const u8* next = nullptr;
    u32 id = 0;
    u8 letter = 0;
    const u8* data = nullptr;
    i64 size = 0;
    u32 countId = 0;  // what the count takes: a group counts as its first field
    bool countable = true;
    const char* name = nullptr;
    size_t nameLength = 0;
    if (*p == '*') {
      const u8* groupName = nullptr;
      u8 groupNameLength = 0;
      next = ReadNamedCommonField(p, end, &id, &letter, &data, &size, &groupName, &groupNameLength);
      if (next) {
        countId = id;
        if (groupNames && groupNameLength > 0) {
          name = reinterpret_cast<const char*>(groupName);
          nameLength = std::min<size_t>(groupNameLength, kMaxGroupNameLength);
        }
      } else {
        const u8* q = p;
        i32 length = 0;
        const u8* groupName = nullptr;
        i32 groupNameLength = 0;
        u8 firstType = 0;
        if (!ReadPlainGroup(&q, end, true, &id, &data, &length, &letter, &groupName, &groupNameLength, &countId,
                            &firstType) ||
            !q) {
          break;
        }
        next = q;
        size = length;
        countable = firstType != '+';
        if (groupNames && groupName && groupNameLength > 0) {
          name = reinterpret_cast<const char*>(groupName);
          nameLength = static_cast<size_t>(std::min(groupNameLength, kMaxGroupNameLength));
        }
      }
    } else {
      next = ReadCommonField(p, end, &id, &letter, &data, &size);
      if (!next) break;
      countId = id;
    }
    const i32 number = static_cast<i32>(id);
    if (!(letter == 'E' || letter == 's' || letter == 'i') || number <= 0 || number == rawField ||
        (id == kCompoundKeyField && dats) || (field120 && id == kRawModeField)) {
      break;
    }
    p = next;
    if (counting) {
      *countFrom = p;
      if (countable && static_cast<i32>(countId) > 0 && f->counts.Add(static_cast<i32>(countId))) {
        f->repeats = true;
        break;
      }
    }
    char* w = out->Reserve(kPlainRoom);
    if (first) *w++ = ',';
    first = true;
    *w++ = '"';
    if (name == nullptr) {
      *w++ = 'f';
      w = PutDigits(w, id);
    } else if (PlainName(name, nameLength)) {
      std::memcpy(w, name, nameLength);
      w += nameLength;
    } else {
      out->Commit(w);
      internal::AppendName(out, name, nameLength);
      w = out->Reserve(kPlainRoom);
    }
    *w++ = '"';
    *w++ = ':';
    PutPlainValue(out, w, letter, data, size);
  }
  f->first = first;
  return p;
}

bool JsonRenderer::WriteFields(Frame* f, const u8* p, const u8* end, bool counting) const {
  // Where the count goes on when the writing stops before the end.
  const u8* countFrom = nullptr;
  // The plain numbers, texts and doubles of one line are read and written here, in one step each; every
  // other field (and one of these the dialect treats on its own) takes the general way below.
  const bool quick = !d_.lineBreaks && !f->repeats;
  while (p && p < end) {
    if (quick) {
      p = PlainFields(f, p, end, counting, &countFrom);
      if (f->repeats) return false;
      if (p >= end) break;
    }
    Item item;
    ReadItem(p, end, &item);
    if (counting && !CountItem(f, item, end, &countFrom)) return false;
    p = item.next;
    if (!p) break;
    if (item.marker && d_.skipMarkers) continue;
    if (!item.marker && WriteSpecial(f, item)) continue;
    if (static_cast<i32>(item.id) <= 0 && item.type != 'E') break;
    WriteItem(f, item, end);
  }
  if (counting) {
    // Fields behind a stop still count.
    CountFields(f, countFrom, end);
    if (f->repeats) return false;
  }
  return true;
}

void JsonRenderer::ReadItem(const u8* p, const u8* end, Item* item) const {
  item->at = p;
  item->marker = *p == '$';
  item->grouped = *p == '*';
  if (item->grouped) {
    const u8* q = p;
    item->plainGroup = ReadPlainGroup(&q, end, true, &item->id, &item->data, &item->length, &item->type,
                                      &item->groupName, &item->groupNameLength, &item->firstId, &item->firstType);
    if (item->plainGroup) {
      item->next = q;
      return;
    }
  }
  // Any other field, and a group of other letters with its name: one step of the iterator.
  FieldIterator one(MakeByteRange(p, end), item->grouped ? kGroupNames : kPlainFields);
  FieldView v;
  if (!one.Next(&v)) return;
  item->next = v.next;
  item->id = v.id;
  item->data = v.data;
  item->length = v.length;
  item->type = v.type;
  const ByteRange name = one.GroupName(v);
  item->groupName = name.data();
  item->groupNameLength = static_cast<i32>(name.size());
}

bool JsonRenderer::CountItem(Frame* f, const Item& item, const u8* end, const u8** countFrom) const {
  if ((item.marker && (d_.readMarkers || d_.skipMarkers)) || (item.grouped && !(item.plainGroup && item.next))) {
    // Counted in their own way (a marker as a plain field where markers are not read); a group reads as
    // its first field, which may stand where the whole group does not.
    *countFrom = CountField(f, item.at, end);
    return !f->repeats;
  }
  // The count's own read of this field gives what the writing's gave (for a group: its first field, at
  // the same end).
  *countFrom = item.next;
  if (item.next) CountNumber(f, item.grouped ? item.firstId : item.id, item.grouped ? item.firstType : item.type);
  return !f->repeats;
}

bool JsonRenderer::WriteSpecial(Frame* f, const Item& item) const {
  const i32 number = static_cast<i32>(item.id);
  if (d_.rawField > 0 && number == d_.rawField) {
    RawField(f, item.id, item.data, item.length);
    return true;
  }
  if (item.id == kCompoundKeyField && f->dats) {
    // Never gathered into an array, and never broken onto a new line.
    if (f->first) f->out->push_back(',');
    f->out->append("\"f50\":");
    AppendCompoundKey(f->out, item.data, item.length);
    f->first = true;
    return true;
  }
  if (item.type == '+') {
    Embedded(f, item.data, item.length);
    return true;
  }
  if (item.type == '!') {
    SubRecord(f, item.id, item.data, item.length);
    return true;
  }
  if (d_.field120 && item.id == kRawModeField && item.length >= 1) f->raw = true;
  return false;
}

void JsonRenderer::WriteMember(Frame* f, const Item& item, const char* name, size_t nameLength,
                               const u8* end) const {
  Member m;
  if (name == nullptr) {
    m.name = "f";
    internal::AppendU32(&m.name, item.id);
  } else {
    m.name.assign(name, nameLength);
  }
  TextOut* value = f->MemberOut();
  m.begin = value->size();
  if (!Value(value, item.type, item.data, item.length, item.at, end)) value->append("??????");
  m.end = value->size();
  f->members.push_back(std::move(m));
}

void JsonRenderer::WriteItem(Frame* f, const Item& item, const u8* end) const {
  TextOut* out = f->out;
  // The name from the field's group, as it stands in the record.
  const char* name = nullptr;
  size_t nameLength = 0;
  if (d_.groupNames && item.grouped && item.groupName && item.groupNameLength > 0) {
    name = reinterpret_cast<const char*>(item.groupName);
    nameLength = static_cast<size_t>(std::min(item.groupNameLength, kMaxGroupNameLength));
  }
  if (f->repeats && f->counts.Repeated(static_cast<i32>(item.id))) {
    WriteMember(f, item, name, nameLength, end);
    return;
  }
  // Separator, key and a number value are written through one pointer into room taken once.
  char* w;
  if (d_.lineBreaks) {
    Separator(f);
    w = out->Reserve(kFieldRoom);
  } else {
    w = out->Reserve(kFieldRoom);
    if (f->first) *w++ = ',';
  }
  if (name == nullptr) {
    *w++ = '"';
    *w++ = 'f';
    w = PutDigits(w, item.id);
    *w++ = '"';
    *w++ = ':';
  } else {
    *w++ = '"';
    out->Commit(w);
    internal::AppendName(out, name, nameLength);
    w = out->Reserve(kFieldRoom);
    *w++ = '"';
    *w++ = ':';
  }
  // The common types here, the rest through Value.
  switch (item.type) {
    case 'E': {
      const i32 v = foundation::LoadI32(item.data);
      if (v < 0) *w++ = '-';
      out->Commit(PutDigits(w, v < 0 ? 0 - static_cast<u64>(static_cast<i64>(v)) : static_cast<u64>(v)));
      break;
    }
    case 's':
      out->Commit(w);
      internal::AppendString(out, item.data, item.length);
      break;
    case 'i':
      PutDoubleAt(out, w, foundation::LoadF64(item.data));
      break;
    default:
      out->Commit(w);
      if (!Value(out, item.type, item.data, item.length, item.at, end)) out->append("\"??????\"");
      break;
  }
  f->first = true;
}

// FNV-1a of the name with ASCII letters lowered.
size_t NameHash(const std::string& name) {
  u64 h = 0xCBF29CE484222325ull;
  for (char c : name) h = (h ^ static_cast<u8>(ToLowerAscii(c))) * 0x100000001B3ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

void JsonRenderer::WriteGroups(Frame* f) const {
  std::vector<Member>& members = f->members;
  if (members.empty()) return;
  const bool brackets = !d_.withOptions || !(members.size() == 1 && f->single == 0);
  // Members of one name (without regard to case) form a group; the group whose last member was
  // collected last goes first, and it is named after that member. Members without a name are dropped.
  // A group lists its members through nextOf, from first to tail.
  constexpr size_t kEnd = ~size_t{0};
  struct Group {
    size_t last;
    size_t first;
    size_t tail;
  };
  // Groups by name without regard to ASCII case: an open-addressed table of group indexes (-1 free),
  // at most half full. The few members of most objects are grouped without the heap.
  constexpr size_t kFewMembers = 32;
  const size_t count = members.size();
  size_t slots = 16;
  while (slots < count * 2) slots *= 2;
  constexpr size_t kFewSlots = 64;  // what the table of kFewMembers needs
  static_assert(kFewSlots >= 16 && kFewSlots >= kFewMembers * 2);
  i32 fewSlots[kFewSlots];
  Group fewGroups[kFewMembers];
  size_t fewNext[kFewMembers];
  std::vector<i32> manySlots;
  std::vector<Group> manyGroups;
  std::vector<size_t> manyNext;
  i32* byName = fewSlots;
  Group* groups = fewGroups;
  size_t* nextOf = fewNext;
  if (count > kFewMembers) {
    manySlots.resize(slots);
    manyGroups.resize(count);
    manyNext.resize(count);
    byName = manySlots.data();
    groups = manyGroups.data();
    nextOf = manyNext.data();
  }
  std::fill(byName, byName + slots, -1);
  size_t groupCount = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = members[i].name;
    if (name.empty()) continue;
    size_t at = NameHash(name) & (slots - 1);
    while (byName[at] >= 0 && !SameNameNoCase(members[groups[static_cast<size_t>(byName[at])].last].name, name)) {
      at = (at + 1) & (slots - 1);
    }
    nextOf[i] = kEnd;
    if (byName[at] < 0) {
      byName[at] = static_cast<i32>(groupCount);
      groups[groupCount++] = Group{i, i, i};
      continue;
    }
    Group& g = groups[static_cast<size_t>(byName[at])];
    nextOf[g.tail] = i;
    g.tail = i;
    g.last = i;
  }
  std::sort(groups, groups + groupCount, [](const Group& a, const Group& b) { return a.last > b.last; });
  TextOut* out = f->out;
  for (const Group& g : std::span<const Group>(groups, groupCount)) {
    if (f->first) out->push_back(',');
    out->push_back('"');
    internal::AppendName(out, members[g.last].name);
    out->append(brackets ? "\":[ \n" : "\": \n");
    f->first = true;
    bool firstItem = true;
    for (size_t i = g.first; i != kEnd; i = nextOf[i]) {
      if (!firstItem) out->append(d_.lineBreaks ? ",\n" : ",");
      firstItem = false;
      out->append(f->memberOut->data() + members[i].begin, members[i].end - members[i].begin);
      out->push_back('\n');
    }
    if (brackets) out->push_back(']');
    if (d_.lineBreaks) out->push_back('\n');
  }
}

void JsonRenderer::Render(TextOut* out, const u8* data, i32 length, i32 mode, i32 level, i32 depth) const {
  const size_t start = out->size();
  Frame f;
  f.out = out;
  f.mode = mode;
  f.level = level;
  f.depth = depth;
  f.indent = level;
  f.single = d_.single;
  bool extraClose = false;
  switch (mode) {
    case 1:
      out->append("{ \"RootType\":");
      break;
    case 3:
      out->append("{ \"data\": {");
      if (d_.lineBreaks) out->push_back('\n');
      f.indent = 2;
      if (!d_.rootName.empty()) {
        out->append(d_.lineBreaks ? "  \"" : "\"");
        internal::AppendName(out, d_.rootName);
        out->append("\": {");
        f.indent = 3;
        extraClose = true;
      }
      break;
    case 4:
      out->append("{ \"error\": {");
      if (d_.lineBreaks) out->push_back('\n');
      f.indent = 2;
      break;
    default:
      out->push_back('{');
      break;
  }

  if (!data || length < 4) {
    if (mode == 1) out->append("null");
  } else {
    const u8* end = data + length;
    const u8* fields = data + kRecordHeaderSize;
    if (mode == 1) {
      out->push_back('"');
      if (!d_.rootName.empty()) {
        internal::AppendName(out, d_.rootName);
      } else {
        internal::AppendName(out, reinterpret_cast<const char*>(data), 4);
      }
      out->push_back('"');
      f.first = true;
    } else if (mode == 2) {
      fields = data;
    }
    f.dats = mode != 2 && wire::TagIs(data, "DATS");
    if (fields < end) {
      // Most records repeat no number: they are counted while they are written. Where one repeats, all
      // that was done is undone and the fields are counted first.
      const size_t mark = out->size();
      const bool first = f.first;
      const bool raw = f.raw;
      if (!WriteFields(&f, fields, end, true)) {
        out->resize(mark);
        f.first = first;
        f.raw = raw;
        f.single = d_.single;
        f.counts = JsonFieldCounts();
        f.repeats = false;
        f.members.clear();
        if (f.memberOut) f.memberOut->resize(0);
        CountFields(&f, fields, end);
        WriteFields(&f, fields, end, false);
      }
      WriteGroups(&f);
    }
  }

  out->push_back('}');
  if (mode == 3 || mode == 4) out->push_back('}');
  if (extraClose) out->push_back('}');
  // An empty object comes back as empty text; only at the top, since a member needs a value.
  if (depth == 0 && out->size() - start == 2) out->resize(start);
}

Dialect OptionsDialect(QornLibClient* options, i32 level) {
  Dialect d;
  d.withOptions = true;
  if (options) {
    u8 style = 'J';
    if (options->GetByte(kJsonStyle, &style)) d.groupNames = style == 'J';
    i32 v = 0;
    if (options->GetLong(kJsonMode, &v, 0)) {
      if (v & kJsonModeSingleFlag) d.single = 0;
      d.optionMode = v & ~kJsonModeSingleFlag;
    }
    if (options->GetLong(kJsonDateForm, &v, 0)) d.dateForm = v;
    if (options->GetLong(kJsonLineBreaks, &v, 0)) d.lineBreaks = v != 0;
    if (level == 0) d.datsName = TextOption(options, kJsonDatsName, 65);
    d.rootName = TextOption(options, kJsonRootName, 165);
    if (options->GetLong(kJsonRawJsonField, &v, 0) && v > 0) d.rawField = v;
  }
  return d;
}

}  // namespace

void AppendRecordJsonText(std::string* out, const u8* data, i32 length, QornLibClient* options, i32 level) {
  Dialect d = OptionsDialect(options, level);
  i32 mode = level > 0 ? 0 : d.optionMode;
  if (out->capacity() - out->size() < static_cast<size_t>(length > 0 ? length / 5 * 6 : 0)) {
    out->reserve(out->size() + static_cast<size_t>(length / 5 * 6));
  }
  TextOut text(out);
  JsonRenderer(d).Render(&text, data, length, mode, level > 0 ? level : 0, 0);
}

RString RecordToJsonText(const u8* data, i32 length, QornLibClient* options, i32 level) {
  return internal::RenderedText([&](std::string* out) { AppendRecordJsonText(out, data, length, options, level); });
}

void AppendRecordJson(std::string* out, const u8* data, i32 length, u8 style, i32 mode) {
  Dialect d;
  d.withOptions = false;
  d.groupNames = style == 'J';
  d.skipMarkers = style == 'j' || style == 7;
  d.readMarkers = false;
  d.field120 = style == 7;
  d.dateForm = 0;
  TextOut text(out);
  JsonRenderer(d).Render(&text, data, length, mode == 1 || mode == 2 ? mode : 0, 0, 0);
}

RString RecordToJson(const u8* data, i32 length, u8 style, i32 mode, QornLibClient*) {
  return internal::RenderedText([&](std::string* out) { AppendRecordJson(out, data, length, style, mode); });
}

RString ToJson(const QornLibClient& client, i32 mode) {
  // The open record (nothing open: nothing written). It is taken from its own tag, so that a record
  // behind a stream magic or an earlier record is rendered as itself.
  if (!client.GetTxWritePos() || !client.GetOpenRecordLength()) {
    return RecordToJson(nullptr, 0, mode == 1 ? 7 : 'j', 1, nullptr);
  }
  const u8* tag = client.GetOpenRecordLength() - 4;
  return RecordToJson(tag, static_cast<i32>(client.GetTxWritePos() - tag), mode == 1 ? 7 : 'j', 1, nullptr);
}

}  // namespace lw::records
