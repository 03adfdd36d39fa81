// JSON readers of records. Hand-written and bounded: the texts come from other systems, so every step
// checks `end`, nesting beyond QornLibClient::kMaxDepth is skipped without recursion, and a step that
// makes no progress ends the parse.
#include "records/text/record_json_reader.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/encoding/ascii.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_dictionary.h"
#include "records/text/internal/key_memo.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

constexpr i32 kAutoNameMax = 199;

// The length and the characters of a range of the text.
i32 Len(ByteRange s) { return static_cast<i32>(s.size()); }
const char* Chars(ByteRange s) { return reinterpret_cast<const char*>(s.data()); }

const u8* SkipWs(const u8* p, const u8* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  return p;
}


// The quoted text at p (p at its quote, single or double). Returns the position behind the closing
// quote, or end when the text is not closed (closed = false).
const u8* ReadQuoted(const u8* p, const u8* end, ByteRange* body, bool* escaped, bool* closed) {
  const u8 quote = *p++;
  const u8* start = p;
  *escaped = false;
  while (p < end && *p != quote) {
    if (*p == '\\') {
      *escaped = true;
      p += (end - p >= 2) ? 2 : 1;
    } else {
      ++p;
    }
  }
  if (p > end) p = end;
  *body = ByteRange(start, static_cast<size_t>(p - start));
  *closed = p < end;
  return p < end ? p + 1 : end;
}

// "f<N>" or "F<N>", optionally '_' or '-' and one type character, and nothing else.
bool ParseNumberedKey(ByteRange key, u32* number, u8* typeChar) {
  if (Len(key) < 2 || (key[0] != 'f' && key[0] != 'F') || !IsCDigit(key[1])) return false;
  i32 i = 1;
  u32 n = 0;
  while (i < Len(key) && IsCDigit(key[i])) n = n * 10u + static_cast<u32>(key[i++] - '0');
  u8 t = 0;
  if (i < Len(key)) {
    if ((key[i] != '_' && key[i] != '-') || i + 2 != Len(key)) return false;
    t = key[i + 1];
  }
  *number = n;
  *typeChar = t;
  return true;
}

bool Word(const u8* p, const u8* end, const char* w) {
  size_t n = std::strlen(w);
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, w, n) == 0;
}

// The characters a JSON number may be made of.
const u8* NumberEnd(const u8* p, const u8* end) {
  while (p < end && (IsCDigit(*p) || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E')) ++p;
  return p;
}

// Plain decimals ("-12", "12.5") of at most 15 digits with at most 22 after the point, read without the
// general parse: such a number's digits form an integer a double holds exactly, and so does the power
// of ten, so the one correctly rounded division gives the correctly rounded value the general parse
// gives. False for every other form.
//
// ScanPlainDecimal reads such a number at p as it scans it, for the readers' common case: behind it, or
// null when the number there (up to where NumberEnd stops) takes another form.
bool IsNumberChar(u8 c) { return IsCDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

const u8* ScanPlainDecimal(const u8* p, const u8* end, f64* out) {
  static constexpr f64 kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = p < end && *p == '-';
  const u8* d = negative ? p + 1 : p;
  u64 digits = 0;
  i32 count = 0;
  i32 fraction = 0;
  const u8* const first = d;
  for (; d < end && IsCDigit(*d); ++d, ++count) digits = digits * 10 + static_cast<u64>(*d - '0');
  if (d == first) return nullptr;
  if (d < end && *d == '.') {
    const u8* const point = ++d;
    for (; d < end && IsCDigit(*d); ++d, ++count, ++fraction) digits = digits * 10 + static_cast<u64>(*d - '0');
    if (d == point) return nullptr;
  }
  if ((d < end && IsNumberChar(*d)) || count > 15 || fraction > 22) return nullptr;
  f64 v = static_cast<f64>(digits);
  if (fraction > 0) v /= kPowersOfTen[fraction];
  *out = negative ? -v : v;
  return d;
}

bool ParsePlainDecimal(const u8* p, const u8* q, f64* out) {
  f64 v = 0;
  if (ScanPlainDecimal(p, q, &v) != q) return false;
  *out = v;
  return true;
}

bool ParseDouble(const u8* p, const u8* q, f64* out) {
  if (ParsePlainDecimal(p, q, out)) return true;
  const char* b = reinterpret_cast<const char*>(p);
  if (b < reinterpret_cast<const char*>(q) && *b == '+') ++b;
  auto r = std::from_chars(b, reinterpret_cast<const char*>(q), *out);
  return r.ec == std::errc() && r.ptr != b;
}

bool HasFraction(const u8* p, const u8* q) {
  for (; p < q; ++p) {
    if (*p == '.' || *p == 'e' || *p == 'E') return true;
  }
  return false;
}

// An integer token as i64 when it has no fraction and fits; false otherwise.
bool ParseInteger(const u8* p, const u8* q, i64* out) {
  const char* b = reinterpret_cast<const char*>(p);
  if (b < reinterpret_cast<const char*>(q) && *b == '+') ++b;
  auto r = std::from_chars(b, reinterpret_cast<const char*>(q), *out);
  return r.ec == std::errc() && r.ptr == reinterpret_cast<const char*>(q);
}

void AddError(QornLibClient* errors) {
  if (!errors) return;
  if (errors->GetTxLength() == 0) errors->StartRecord("QERR");
  static const u8 kEmpty[8] = {'Q', 'E', 'R', 'R', 8, 0, 0, 0};
  errors->EmbedRecordBytes(kEmpty, 8);
}

u32 TagOf(const char* text, i32 n) {
  u8 b[4] = {};
  for (i32 i = 0; i < 4 && i < n; ++i) b[i] = static_cast<u8>(text[i]);
  return LoadU32(b);
}

// What a scalar value at some position is; the readers differ only in what they make of it.
struct Scalar {
  enum Kind { kNone, kText, kTrue, kFalse, kNull, kNumber } kind = kNone;
  ByteRange text;            // kText: the body between the quotes
  bool escaped = false;      // kText: the body holds backslash escapes
  const u8* next = nullptr;  // behind the scalar
};

Scalar ScanScalar(const u8* p, const u8* end) {
  Scalar s;
  if (*p == '"' || *p == '\'') {
    bool closed = false;
    s.kind = Scalar::kText;
    s.next = ReadQuoted(p, end, &s.text, &s.escaped, &closed);
  } else if (*p == 't' && Word(p, end, "true")) {
    s.kind = Scalar::kTrue;
    s.next = p + 4;
  } else if (*p == 'f' && Word(p, end, "false")) {
    s.kind = Scalar::kFalse;
    s.next = p + 5;
  } else if (*p == 'n' && Word(p, end, "null")) {
    s.kind = Scalar::kNull;
    s.next = p + 4;
  } else {
    s.next = NumberEnd(p, end);
    if (s.next > p) s.kind = Scalar::kNumber;
  }
  return s;
}

// A number as a 32-bit integer when it has no fraction and fits, otherwise as a double (a value beyond
// 32 bits keeps its magnitude instead of wrapping). False when the text is no number.
bool ParseNumber(const u8* p, const u8* q, bool* isLong, i32* asLong, f64* asDouble) {
  // Most numbers are short plain integers: digits, perhaps after a '-', read here directly (18 digits
  // cannot overflow 64 bits); every other form goes through the general parse below.
  const bool negative = p < q && *p == '-';
  const u8* digits = negative ? p + 1 : p;
  if (q > digits && q - digits <= 18) {
    i64 v = 0;
    const u8* d = digits;
    while (d < q && IsCDigit(*d)) v = v * 10 + (*d++ - '0');
    if (d == q) {
      if (negative) v = -v;
      if (v >= INT32_MIN && v <= INT32_MAX) {
        *isLong = true;
        *asLong = static_cast<i32>(v);
        return true;
      }
    }
  }
  i64 n = 0;
  if (!HasFraction(p, q) && ParseInteger(p, q, &n) && n >= INT32_MIN && n <= INT32_MAX) {
    *isLong = true;
    *asLong = static_cast<i32>(n);
    return true;
  }
  *isLong = false;
  return ParseDouble(p, q, asDouble);
}

// The members of an object, p behind its '{'. For each "key": value, member(key, p, &stop) is called with
// p at the value and returns where the object goes on; setting stop ends the object there. Returns behind
// the closing '}', at the end of the text, or where a step made no progress.
template <typename Member>
const u8* ForEachMember(const u8* p, const u8* end, Member&& member) {
  for (;;) {
    p = SkipWs(p, end);
    if (p >= end) return end;
    if (*p == '}') return p + 1;
    if (*p == ',') {
      ++p;
      continue;
    }
    const u8* before = p;
    if (*p != '"' && *p != '\'') {
      SkipJsonValue(&p, end);
      if (p == before) return p;
      continue;
    }
    ByteRange key;
    bool escaped = false;
    bool closed = false;
    p = ReadQuoted(p, end, &key, &escaped, &closed);
    if (!closed) return end;
    p = SkipWs(p, end);
    if (p >= end) return end;
    if (*p != ':') continue;
    p = SkipWs(p + 1, end);
    if (p >= end) return end;
    bool stop = false;
    p = member(key, p, &stop);
    if (stop) return p;
  }
}

// The elements of an array, p at its '['. element(p) reads one element and returns behind it. Returns
// behind the closing ']', at the end of the text, or (stalled set) where an element made no progress.
template <typename Element>
const u8* ForEachElement(const u8* p, const u8* end, Element&& element, bool* stalled = nullptr) {
  ++p;
  for (;;) {
    p = SkipWs(p, end);
    if (p >= end) return end;
    if (*p == ']') return p + 1;
    if (*p == ',') {
      ++p;
      continue;
    }
    const u8* before = p;
    p = element(p);
    if (p == before) {
      if (stalled) *stalled = true;
      return p;
    }
  }
}

// Behind a scalar written by write(p) (null when p holds none), or behind the value skipped instead.
template <typename Write>
const u8* WriteOrSkip(const u8* p, const u8* end, Write&& write) {
  if (const u8* q = write(p)) return q;
  SkipJsonValue(&p, end);
  return p;
}

// A number key "f<N>" gives the number, any other key its first 87 characters as the name.
void KeyNumberOrName(ByteRange key, u32* number, char name[88]) {
  *number = 0;
  name[0] = 0;
  u8 t = 0;
  if (ParseNumberedKey(key, number, &t)) return;
  i32 n = Len(key) < 87 ? Len(key) : 87;
  std::memcpy(name, key.data(), static_cast<size_t>(n));
  name[n] = 0;
}

constexpr u32 kTagDats = 0x53544144u;  // "DATS"

// What a key stands for.
struct Resolved {
  enum Kind { kUnknown, kField, kRecord } kind = kUnknown;
  u32 number = 0;
  // The field's name: a dictionary definition's (dictName, which outlives the read) or, for a key
  // given the next free number, the key itself (autoName). Pointing at the definition spares a shared
  // string's reference count, and its lock, for every member read. A name ends at its first NUL, as
  // the named writers' C-string form reads it; a definition's length is measured once, here.
  const RString* dictName = nullptr;
  size_t dictNameLength = 0;
  std::string autoName;
  size_t autoNameLength = 0;  // to its first NUL, measured once
  std::string_view Name() const {
    if (dictName) return std::string_view(dictName->GetText(), dictNameLength);
    return std::string_view(autoName.data(), autoNameLength);
  }
  bool autoNumbered = false;  // given the next free number: an answer for this object only
  u8 typeChar = 0;
  u32 tag = kTagDats;
  ByteRange dict;  // the dictionary of a nested object
};

struct Reader {
  QornLibClient* errors;
  // Objects are written straight into the target, their record header first and its length set when
  // they end, rather than read into a client of their own and copied in. A fresh client writes with
  // the default settings, so this is done only when the target's writers would write the same bytes.
  bool writeInPlace = false;

  dict::DictIndexCache indexes;
  std::vector<std::unique_ptr<QornLibClient>> subRecords;
  // The keys' answers of each dictionary level met, and the level asked for last (the rows of an array
  // share one).
  using Memo = internal::KeyMemo<Resolved>;
  std::unordered_map<const dict::DictIndex*, std::unique_ptr<Memo>> memos;
  const dict::DictIndex* lastMemoLevel = nullptr;
  Memo* lastMemo = nullptr;

  Memo& MemoOf(const dict::DictIndex* level) {
    if (level != lastMemoLevel || !lastMemo) {
      std::unique_ptr<Memo>& slot = memos[level];
      if (!slot) slot = std::make_unique<Memo>();
      lastMemoLevel = level;
      lastMemo = slot.get();
    }
    return *lastMemo;
  }

  // The key's answer: remembered for the level when it depends on nothing else (a dictionary
  // definition or an "f<N>" key); a key given the next free number, or none, is resolved each time.
  const Resolved& ResolveAt(const dict::DictIndex* level, size_t place, ByteRange key, i32* next, i32 limit,
                            Resolved* scratch) {
    if (!level) {
      *scratch = Resolve(level, key, next, limit);
      return *scratch;
    }
    Memo& memo = MemoOf(level);
    const std::string_view text(Chars(key), key.size());
    if (const Resolved* known = memo.Find(place, text)) return *known;
    *scratch = Resolve(level, key, next, limit);
    if (scratch->kind == Resolved::kUnknown || scratch->autoNumbered) return *scratch;
    const Resolved* kept = memo.Add(place, text, *scratch);
    return kept ? *kept : *scratch;
  }

  // index: the dictionary level of the object being read (null without one), looked up once per object.
  Resolved Resolve(const dict::DictIndex* dictIndex, ByteRange key, i32* next, i32 limit) {
    Resolved r;
    if (dictIndex) {
      const dict::DictIndex& index = *dictIndex;
      const i32 byName = index.FindByAnyName(Chars(key), Len(key));
      const i32 byTag = index.FindByTag(Chars(key), Len(key));
      const i32 byGroup = index.FindGroup(Chars(key), Len(key), false);
      // The first definition in record order that matches in any of the three ways.
      i32 best = -1;
      for (i32 i : {byName, byTag, byGroup}) {
        if (i >= 0 && (best < 0 || i < best)) best = i;
      }
      if (best >= 0) {
        const dict::DictIndex::Def& d = index.Get(best);
        r.dict = d.fields;
        if (best == byName) {
          r.kind = Resolved::kField;
          r.number = d.number;
          r.dictName = &d.name;
          r.dictNameLength = std::strlen(d.name.GetText());
        } else if (best == byTag) {
          r.kind = Resolved::kRecord;
          r.tag = d.tag;
        } else {
          r.kind = Resolved::kRecord;
          r.tag = d.groupTag;
        }
      }
    }
    if (r.kind != Resolved::kUnknown) return r;
    if (ParseNumberedKey(key, &r.number, &r.typeChar)) {
      r.kind = Resolved::kField;
      return r;
    }
    if (*next > 0) {
      r.kind = Resolved::kField;
      r.autoNumbered = true;
      r.number = static_cast<u32>(*next);
      *next = *next + 1 < limit ? *next + 1 : limit;
      r.autoName.assign(Chars(key), static_cast<size_t>(Len(key) < kAutoNameMax ? Len(key) : kAutoNameMax));
      r.autoNameLength = std::strlen(r.autoName.c_str());
    }
    return r;
  }

  // A scalar under the number and name; null when the text at p is no scalar.
  const u8* WriteScalar(QornLibClient* target, const Resolved& r, const u8* p, const u8* end) {
    const std::string_view name = r.Name();
    if (IsCDigit(*p) || *p == '-') {
      // Most numbers are plain decimals, read in the one pass that finds their end.
      f64 v = 0;
      if (const u8* q = ScanPlainDecimal(p, end, &v)) {
        target->AddNamedDouble(r.number, name, v);
        return q;
      }
    }
    const Scalar s = ScanScalar(p, end);
    switch (s.kind) {
      case Scalar::kText:
        if (s.escaped) {
          RString text;
          AppendJsonUnescaped(s.text.data(), Len(s.text), &text);
          target->AddNamedRString(r.number, name, &text);
        } else {
          target->AddNamedString(r.number, name, s.text.data(), Len(s.text));
        }
        return s.next;
      case Scalar::kTrue:
      case Scalar::kFalse: {
        const bool on = s.kind == Scalar::kTrue;
        if (r.typeChar == 's') {
          target->AddNamedCString(r.number, name, on ? "1" : "0");
        } else {
          target->AddNamedLong(r.number, name, on ? 1 : 0);
        }
        return s.next;
      }
      case Scalar::kNull:
        target->AddNamedNull(r.number, name);
        return s.next;
      case Scalar::kNumber: {
        f64 v = 0;
        if (!ParseDouble(p, s.next, &v)) return nullptr;
        target->AddNamedDouble(r.number, name, v);
        return s.next;
      }
      case Scalar::kNone:
        break;
    }
    return nullptr;
  }

  void Embed(QornLibClient* target, const Resolved& r, QornLibClient* sub) {
    if (r.kind == Resolved::kRecord) {
      target->EmbedRecord(sub);
    } else {
      target->EmbedRecordWithId(r.number, sub);
    }
  }

  const u8* ReadObjectInto(QornLibClient* target, const Resolved& r, const u8* p, const u8* end, i32 depth) {
    if (depth >= QornLibClient::kMaxDepth) {
      SkipJsonValue(&p, end);
      return p;
    }
    if (writeInPlace) return ReadObjectInPlace(target, r, p, end, depth);
    QornLibClient& sub = SubRecord(depth);
    sub.StartRecordU32(r.tag);
    p = ParseObject(&sub, p, end, r.dict, depth + 1);
    Embed(target, r, &sub);
    return p;
  }

  // The bytes Embed writes for the object ('+' and the record, or '!' and the record with the field's
  // number in place of its tag), written as the object is read. Out of memory the target carries the
  // fault (the record is cut short, as when Embed meets a client that ran out); the object's length
  // still covers what was written, so the bytes stay walkable.
  const u8* ReadObjectInPlace(QornLibClient* target, const Resolved& r, const u8* p, const u8* end, i32 depth) {
    const i32 start = target->GetTxLength();
    u8 head[9];
    if (r.kind == Resolved::kRecord) {
      head[0] = '+';
      std::memcpy(head + 1, &r.tag, 4);  // as StartRecordU32 writes a tag
    } else {
      head[0] = '!';
      StoreU32(head + 1, r.number);  // as an embed with a number writes it
    }
    StoreU32(head + 5, 8);
    target->AppendRaw(head, sizeof head);
    const bool opened = target->GetTxLength() == start + static_cast<i32>(sizeof head);
    p = ParseObject(target, p, end, r.dict, depth + 1);
    if (opened) {
      StoreU32(target->GetTxBuffer() + start + 5, static_cast<u32>(target->GetTxLength() - start - 1));
    }
    return p;
  }

  // The client an object at this depth is read into before it is embedded: one per depth for the whole
  // read, cleared for each object, so that the rows of an array do not each allocate a buffer.
  QornLibClient& SubRecord(i32 depth) {
    if (subRecords.size() <= static_cast<size_t>(depth)) subRecords.resize(static_cast<size_t>(depth) + 1);
    std::unique_ptr<QornLibClient>& sub = subRecords[static_cast<size_t>(depth)];
    if (sub) {
      sub->Clear();
    } else {
      sub = std::make_unique<QornLibClient>();
    }
    return *sub;
  }

  const u8* ReadMember(QornLibClient* target, const Resolved& r, const u8* p, const u8* end, i32 depth) {
    auto scalar = [&](const u8* at) { return WriteScalar(target, r, at, end); };
    if (*p == '{') return ReadObjectInto(target, r, p, end, depth);
    if (*p == '[') {
      return ForEachElement(p, end, [&](const u8* at) {
        if (*at == '{') return ReadObjectInto(target, r, at, end, depth);
        if (r.kind == Resolved::kRecord || *at == '[') {
          SkipJsonValue(&at, end);
          return at;
        }
        return WriteOrSkip(at, end, scalar);
      });
    }
    if (r.kind == Resolved::kRecord) {
      AddError(errors);
      SkipJsonValue(&p, end);
      return p;
    }
    return WriteOrSkip(p, end, scalar);
  }

  const u8* ParseObject(QornLibClient* target, const u8* p, const u8* end, ByteRange dict, i32 depth) {
    p = SkipWs(p, end);
    if (p < end && *p == '{') ++p;
    i32 next = 0;
    i32 limit = 0;
    const dict::DictIndex* index = dict.empty() ? nullptr : &indexes.Get(dict);
    if (index) {
      next = index->AutoFirst();
      limit = index->AutoLast();
    }
    size_t place = 0;
    Resolved scratch;
    return ForEachMember(p, end, [&](ByteRange key, const u8* at, bool*) {
      const Resolved& r = ResolveAt(index, place++, key, &next, limit, &scratch);
      if (r.kind == Resolved::kUnknown) {
        AddError(errors);
        SkipJsonValue(&at, end);
        return at;
      }
      return ReadMember(target, r, at, end, depth);
    });
  }
};

const u8* EndOf(const u8* text, const u8* end) {
  return end ? end : text + std::strlen(reinterpret_cast<const char*>(text));
}

// One reservation per document: the record read from a JSON text is about as long as the text (keys
// resolved through a dictionary wrap each field in a group with its name: about one and a half times),
// so a long text grows the target's buffer once up front instead of step by step, each step copying the
// record so far into fresh pages. The reservation is room, not memory used: pages the record never
// reaches are never touched, so it errs on the generous side (factor), since falling short costs a copy
// of everything read so far. Short texts (most) keep the usual growth; the reservation is capped so that
// a huge text does not claim room its record may never need.
void ReserveForText(QornLibClient* target, const u8* text, const u8* end, i64 factor) {
  constexpr i64 kWorthReserving = 64 << 10;
  constexpr i64 kMaxReservation = 64 << 20;
  const i64 length = end - text;
  const i64 n = std::min<i64>(length * factor, kMaxReservation);
  if (length >= kWorthReserving && n > target->GetTxCapacity() - target->GetTxLength()) {
    target->ReserveTxAhead(static_cast<i32>(n));
  }
}

// ---- Scalars into values, objects into records (no dictionary) ----

const u8* ReadValue(const u8* p, const u8* end, i32* ok, QornLibClient* record, FieldValue* value, i32 depth);

// The number in [p, next) as a 32-bit integer when it is one, else a double; false when it is no number.
bool AddNumber(QornLibClient* record, u32 number, const u8* p, const u8* next) {
  bool isLong = false;
  i32 n = 0;
  f64 d = 0;
  if (!ParseNumber(p, next, &isLong, &n, &d)) return false;
  if (isLong) {
    record->AddLong(number, static_cast<u32>(n));
  } else {
    record->AddDouble(number, d);
  }
  return true;
}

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

const u8* ReadJsonKey(const u8* p, const u8* end, u32* number, char name[88]) {
  *number = 0;
  name[0] = 0;
  if (!p || p >= end || (*p != '"' && *p != '\'')) return p;
  ByteRange key;
  bool escaped = false;
  bool closed = false;
  const u8* q = ReadQuoted(p, end, &key, &escaped, &closed);
  KeyNumberOrName(key, number, name);
  return q;
}

void SkipJsonValue(const u8** pp, const u8* end) {
  const u8* p = *pp;
  i64 depth = 0;
  while (p < end) {
    u8 c = *p;
    if (c == '"' || c == '\'') {
      ByteRange body;
      bool escaped = false;
      bool closed = false;
      p = ReadQuoted(p, end, &body, &escaped, &closed);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      ++p;
      break;
    }
    ++p;
  }
  *pp = p;
}

void AppendJsonUnescaped(const u8* text, i32 length, RString* out) {
  if (!text || length <= 0 || !out) return;
  auto hex4 = [&](i32 at, i32* cp) {
    if (at + 4 > length) return false;
    i32 v = 0;
    for (i32 k = 0; k < 4; ++k) {
      u8 c = text[at + k];
      i32 d = IsCDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    *cp = v;
    return true;
  };
  i32 i = 0;
  while (i < length) {
    i32 run = i;
    while (run < length && text[run] != '\\') ++run;
    if (run > i) out->Append(reinterpret_cast<const char*>(text + i), run - i);
    i = run;
    if (i >= length) break;
    if (i + 1 >= length) {  // a lone backslash at the end stays
      *out += '\\';
      break;
    }
    u8 c = text[i + 1];
    i32 cp = 0;
    if (c == 'u' && hex4(i + 2, &cp)) {
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        i32 low = 0;
        if (i + 1 < length && text[i] == '\\' && text[i + 1] == 'u' && hex4(i + 2, &low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      if (cp < 0x80) {
        *out += static_cast<char>(cp);
      } else {
        u8 buf[4];
        u8* w = buf;
        QornLibClient::WriteUtf8Char(&w, cp);
        out->Append(reinterpret_cast<const char*>(buf), static_cast<i32>(w - buf));
      }
      continue;
    }
    char o = static_cast<char>(c);
    switch (c) {
      case 'b': o = 8; break;
      case 'f': o = 12; break;
      case 'n': o = 10; break;
      case 'r': o = 13; break;
      case 't': o = 9; break;
      default: break;
    }
    *out += o;
    i += 2;
  }
}

namespace {

// Whether the client's writers write what a fresh client's would: texts in the compact form, names in
// their groups, no duplicate check.
bool WritesAsAFreshClient(const QornLibClient& c) {
  static const QornLibClient fresh;
  return c.GetCompactText() == fresh.GetCompactText() && c.GetPlainNames() == fresh.GetPlainNames() &&
         (c.GetDuplicateCheck() & 1u) == (fresh.GetDuplicateCheck() & 1u);
}

}  // namespace

const u8* JsonToRecord(QornLibClient* target, const u8* text, const u8* end, QornLibClient* dictionary,
                       QornLibClient* errors) {
  if (!target || !text) return text;
  end = EndOf(text, end);
  ReserveForText(target, text, end, 2);
  Reader reader{errors, WritesAsAFreshClient(*target), {}, {}, {}, nullptr, nullptr};
  return reader.ParseObject(target, text, end, dict::ClientFields(dictionary), 0);
}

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

// ---- Readers through a mapping text ----

namespace {

struct MapEntry {
  std::string key;
  u32 number = 0;
  u8 type = 0;
  bool nested = false;
  std::vector<MapEntry> children;
};

// Entries up to the ']' that closes this level (or the end); p is left behind that ']'.
void ParseMapping(const char*& p, const char* end, std::vector<MapEntry>* out, i32 depth) {
  while (p < end) {
    while (p < end && (*p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    if (p >= end) return;
    if (*p == ']') {
      ++p;
      return;
    }
    MapEntry e;
    const char* k = p;
    while (p < end && *p != '=' && *p != ',' && *p != ']') ++p;
    e.key.assign(k, static_cast<size_t>(p - k));
    while (!e.key.empty() && (e.key.back() == ' ' || e.key.back() == '\t')) e.key.pop_back();
    if (p < end && *p == '=') {
      ++p;
      if (p < end && *p == '[') {
        ++p;
        e.nested = true;
        if (depth < QornLibClient::kMaxDepth) {
          ParseMapping(p, end, &e.children, depth + 1);
        } else {
          for (i64 open = 1; p < end && open > 0; ++p) open += *p == '[' ? 1 : *p == ']' ? -1 : 0;
        }
      } else if (p < end && (*p == 'f' || *p == 'F')) {
        ++p;
        while (p < end && IsCDigit(static_cast<u8>(*p))) e.number = e.number * 10u + static_cast<u32>(*p++ - '0');
        if (p + 1 < end && (*p == ':' || *p == '_' || *p == '-')) {
          e.type = static_cast<u8>(p[1]);
          p += 2;
        }
      }
    }
    while (p < end && *p != ',' && *p != ']') ++p;
    if (!e.key.empty()) out->push_back(std::move(e));
  }
}

const MapEntry* Lookup(const std::vector<MapEntry>& level, ByteRange key) {
  for (const MapEntry& e : level) {
    if (static_cast<i32>(e.key.size()) == Len(key) && std::memcmp(e.key.data(), key.data(), e.key.size()) == 0) return &e;
  }
  return nullptr;
}

struct MappedReader {
  QornLibClient* errors;

  // One scalar as the mapped field; null when the text at p is no scalar.
  const u8* WriteScalar(QornLibClient* target, u32 number, u8 type, const u8* p, const u8* end) {
    const Scalar s = ScanScalar(p, end);
    switch (s.kind) {
      case Scalar::kText:
        target->AddString(number, s.text.data(), Len(s.text));
        return s.next;
      case Scalar::kTrue:
      case Scalar::kFalse: {
        const bool on = s.kind == Scalar::kTrue;
        if (type == 's') {
          target->AddCString(number, on ? "1" : "0");
        } else {
          target->AddLong(number, on ? 1u : 0u);
        }
        return s.next;
      }
      case Scalar::kNull:
        target->AddNull(number);
        return s.next;
      case Scalar::kNumber:
        return AddNumber(target, number, p, s.next) ? s.next : nullptr;
      case Scalar::kNone:
        break;
    }
    return nullptr;
  }

  const u8* ReadObject(QornLibClient* target, const std::vector<MapEntry>& level, const u8* p, const u8* end,
                       i32 depth) {
    p = SkipWs(p, end);
    if (p < end && *p == '{') ++p;
    return ForEachMember(p, end, [&](ByteRange key, const u8* at, bool*) {
      const MapEntry* e = Lookup(level, key);
      MapEntry numbered;
      if (!e && ParseNumberedKey(key, &numbered.number, &numbered.type)) e = &numbered;
      if (!e) {
        AddError(errors);
        SkipJsonValue(&at, end);
        return at;
      }
      return ReadValue(target, *e, key, at, end, depth);
    });
  }

  const u8* ReadNested(QornLibClient* target, const MapEntry& e, ByteRange key, const u8* p, const u8* end, i32 depth) {
    if (depth >= QornLibClient::kMaxDepth) {
      SkipJsonValue(&p, end);
      return p;
    }
    QornLibClient sub;
    sub.StartRecordU32(TagOf(Chars(key), Len(key)));
    p = ReadObject(&sub, e.children, p, end, depth + 1);
    target->EmbedRecord(&sub);
    return p;
  }

  const u8* ReadValue(QornLibClient* target, const MapEntry& e, ByteRange key, const u8* p, const u8* end, i32 depth) {
    auto scalar = [&](const u8* at) { return WriteScalar(target, e.number, e.type, at, end); };
    if (*p == '{') {
      if (e.nested) return ReadNested(target, e, key, p, end, depth);
      AddError(errors);
      SkipJsonValue(&p, end);
      return p;
    }
    if (*p == '[') {
      return ForEachElement(p, end, [&](const u8* at) {
        if (*at == '{' && e.nested) return ReadNested(target, e, key, at, end, depth);
        if (*at == '{' || *at == '[' || e.nested) {
          SkipJsonValue(&at, end);
          return at;
        }
        return WriteOrSkip(at, end, scalar);
      });
    }
    if (e.nested) {
      SkipJsonValue(&p, end);
      return p;
    }
    return WriteOrSkip(p, end, scalar);
  }
};

}  // namespace

const u8* JsonToRecordMapped(QornLibClient* target, const char* mapping, const u8* text, const u8* end,
                             QornLibClient* errors) {
  if (!target || !text) return text;
  end = EndOf(text, end);
  std::vector<MapEntry> top;
  if (mapping) {
    const char* m = mapping;
    ParseMapping(m, mapping + std::strlen(mapping), &top, 0);
  }
  MappedReader reader{errors};
  return reader.ReadObject(target, top, text, end, 0);
}

}  // namespace lw::records
