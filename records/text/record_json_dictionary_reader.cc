// The JSON reader through a dictionary client: keys resolve to fields and records of the dictionary's
// definitions. Hand-written and bounded, as all the JSON readers: the texts come from other systems, so
// every step checks `end`, nesting beyond QornLibClient::kMaxDepth is skipped without recursion, and a
// step that makes no progress ends the parse.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/encoding/ascii.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_dictionary.h"
#include "records/text/internal/json_lexer.h"
#include "records/text/internal/json_reading.h"
#include "records/text/internal/key_memo.h"
#include "records/text/record_json_reader.h"

namespace lw::records {

using namespace ::lw::foundation;
using namespace internal::json;

namespace {

constexpr i32 kAutoNameMax = 199;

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

}  // namespace lw::records
