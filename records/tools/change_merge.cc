// Change-record merge: the fields a change carries replace those of a record image; numbered
// sub-records whose change carries a "DATE" record with instructions are merged element by element.
//
// Fields are moved as their own bytes (never re-encoded from a decoded value), so every type survives a
// merge: '#', 'j', 'r', wide numbers, '$' prefixes and named groups. The image is only read until the
// new record is complete; a merge that could not be written leaves the image as it was.
#include "records/tools/change_merge.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_dictionary.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

constexpr u32 kTagDate = 0x45544144u;  // "DATE"
constexpr u32 kTagElem = 0x4D454C45u;  // "ELEM"

// A field as the walk meets it: at its type byte (or '$'), next behind it.
using Field = FieldView;

// Calls f(field) for every field of [begin, end); '-' fillers carry nothing and are passed over.
template <class F>
void Walk(ByteRange fields, F&& f) {
  FieldIterator it(fields);
  Field fl;
  while (it.Next(&fl)) {
    if (*fl.at != '-') f(static_cast<const Field&>(fl));
  }
}
template <class F>
void Walk(const u8* begin, const u8* end, F&& f) {
  Walk(MakeByteRange(begin, end), f);
}

// Field numbers seen: a short list searched in order while small (a change carries a few fields), hashed
// once it grows, so that a change of many fields does not make the merge quadratic.
class IdSet {
 public:
  bool Has(u32 id) const {
    if (large_) return large_->count(id) != 0;
    return std::find(small_, small_ + count_, id) != small_ + count_;
  }
  // True when the number was not in the set.
  bool Add(u32 id) {
    if (large_) return large_->insert(id).second;
    if (std::find(small_, small_ + count_, id) != small_ + count_) return false;
    if (count_ < kSmall) {
      small_[count_++] = id;
    } else {
      large_ = std::make_unique<std::unordered_set<u32>>(small_, small_ + count_);
      large_->insert(id);
    }
    return true;
  }

 private:
  static constexpr size_t kSmall = 24;
  u32 small_[kSmall];
  size_t count_ = 0;
  std::unique_ptr<std::unordered_set<u32>> large_;
};

void Append(QornLibClient* to, const Field& f) { to->AppendRaw(f.at, static_cast<i32>(f.next - f.at)); }

bool Below100(u32 id) { return static_cast<i32>(id) < 100; }

// The body of the first '!' field with the number in [begin, end).
bool FindNumbered(const u8* begin, const u8* end, u32 id, Field* out) {
  bool found = false;
  Walk(begin, end, [&](const Field& f) {
    if (!found && f.type == '!' && f.id == id) {
      *out = f;
      found = true;
    }
  });
  return found;
}

// The first embedded record with the tag in [begin, end).
bool FindEmbedded(const u8* begin, const u8* end, u32 tag, Field* out) {
  bool found = false;
  Walk(begin, end, [&](const Field& f) {
    if (!found && f.type == '+' && wire::TagIs(f.data, tag)) {
      *out = f;
      found = true;
    }
  });
  return found;
}

bool FieldValueOf(const u8* record, i32 length, u32 id, FieldValue* value) {
  FieldIterator it(dict::RecordFields(record, length));
  FieldView f;
  while (it.Next(&f)) {
    if (f.id == id) return DecodeFieldValue(f.at, f.next, value);
  }
  return false;
}

void Merge(QornLibClient* image, QornLibClient* change, u32 flags, i32 depth);

// The image's sub-record body merged with the change's sub-record (from W) by its instructions.
void MergeSubRecord(const Field& changeSub, const u8* imageBody, i32 imageLength, QornLibClient* x, i32 depth) {
  x->StartRecord("WORK");
  x->AppendRaw(imageBody, imageLength);
  const u8* uBegin = changeSub.data;
  const u8* uEnd = changeSub.data + changeSub.length;
  Field date{};
  if (!FindEmbedded(uBegin, uEnd, kTagDate, &date)) return;
  RString instructions = dict::FieldText(date.data, date.length, 10);
  const char* s = instructions.GetText();
  const i32 n = instructions.GetLength();
  for (i32 i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == 'R' || c == 'I') {
      x->AppendRaw(uBegin, static_cast<i32>(uEnd - uBegin));
      continue;
    }
    if (c != 'E') continue;
    u32 key = 0;
    while (i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9') key = key * 10u + static_cast<u32>(s[++i] - '0');
    Field first{};
    if (!FindEmbedded(uBegin, uEnd, kTagElem, &first)) continue;
    FieldValue wanted;
    if (!FieldValueOf(first.data, first.length, key, &wanted)) continue;
    if (depth >= QornLibClient::kMaxDepth) continue;
    QornLibClient e1;
    e1.AttachTxBuffer(const_cast<u8*>(first.data), first.length, 1);
    // The elements are taken before the instruction changes the list, so each is examined once.
    std::vector<std::vector<u8>> elements;
    Walk(FieldsAfterHeader(x->GetTxBuffer(), x->GetTxWritePos()), [&](const Field& f) {
      if (f.type == '+' && wire::TagIs(f.data, kTagElem)) elements.emplace_back(f.data, f.data + f.length);
    });
    for (auto& bytes : elements) {
      FieldValue have;
      if (!FieldValueOf(bytes.data(), static_cast<i32>(bytes.size()), key, &have) || !have.SameAs(wanted)) continue;
      QornLibClient y;
      y.AttachTxBuffer(bytes.data(), static_cast<i32>(bytes.size()), 1);
      x->RemoveEmbeddedRecord(&y);
      Merge(&y, &e1, 0, depth + 1);
      x->EmbedRecord(&y);
    }
  }
}

void Merge(QornLibClient* image, QornLibClient* change, u32 flags, i32 depth) {
  if (!image || !change || change == image || change->GetTxLength() <= 8) return;
  const ByteRange changeFields = FieldsAfterHeader(change->GetTxBuffer(), change->GetTxWritePos());

  QornLibClient n;
  if (image->GetTxLength() >= 4) {
    n.StartRecordU32(LoadU32(image->GetTxBuffer()));
  } else {
    n.StartRecord("DATS");
  }
  // The change's numbered sub-records with instructions, gathered only when the change has one.
  std::optional<QornLibClient> w;
  IdSet a;
  IdSet bSet;
  std::vector<u32> b;
  u8 kind = 0;

  Walk(changeFields, [&](const Field& f) {
    if (f.id == 11 && f.type != '+') {
      i32 v = QornLibClient::FieldToLong(f.data, f.length, f.type);
      if (f.type == 'B' && f.length == 1) {
        kind = f.data[0];
      } else if (f.type == 's' && f.length == 1) {
        kind = f.data[0];
      } else {
        kind = (v >= 1 && v <= 255) ? static_cast<u8>(v) : 0;
      }
      a.Add(11);
      return;
    }
    const u32 id = f.type == '+' ? wire::kIdEmbedded : f.id;
    if (flags == 0 && Below100(id)) return;
    if (f.type == '+') {
      if (!(flags & 2u)) Append(&n, f);
      return;
    }
    if (f.type == '!') {
      Field date{};
      if (FindEmbedded(f.data, f.data + f.length, kTagDate, &date)) {
        if (!w) {
          w.emplace();
          w->StartRecord("WORK");
        }
        Append(&*w, f);
        if (bSet.Add(f.id)) b.push_back(f.id);
      } else {
        Append(&n, f);
        a.Add(f.id);
      }
      return;
    }
    Append(&n, f);
    a.Add(f.id);
  });
  if (kind != 0) n.AddByte(11, kind);

  const ByteRange wFields = w ? FieldsAfterHeader(w->GetTxBuffer(), w->GetTxWritePos()) : ByteRange();
  const u8* wBegin = wFields.data();
  const u8* wEnd = RangeEnd(wFields);
  if (image->GetTxLength() > 8) {
    Walk(FieldsAfterHeader(image->GetTxBuffer(), image->GetTxWritePos()), [&](const Field& f) {
      const u32 id = f.type == '+' ? wire::kIdEmbedded : f.id;
      if (flags == 0 && Below100(id)) {
        if (id == 11 && n.HasField(11)) return;
        Append(&n, f);
        return;
      }
      if (f.type == '+') {
        Append(&n, f);
        return;
      }
      if (a.Has(id)) return;
      if (bSet.Has(id)) {
        Field changeSub{};
        if (!FindNumbered(wBegin, wEnd, id, &changeSub)) return;
        QornLibClient x;
        const bool numbered = f.type == '!';
        MergeSubRecord(changeSub, numbered ? f.data : nullptr, numbered ? f.length : 0, &x, depth);
        n.EmbedRecordWithId(id, &x);
        return;
      }
      Append(&n, f);
    });
  }
  for (u32 id : b) {
    if (n.HasField(id)) continue;
    Field changeSub{};
    if (FindNumbered(wBegin, wEnd, id, &changeSub)) Append(&n, changeSub);
  }
  if (n.GetWriteFault()) return;
  image->AttachTxBuffer(n.GetTxBuffer(), n.GetTxLength(), 1);
}

}  // namespace

void MergeChangeRecord(QornLibClient& image, QornLibClient* change, u32 flags) { Merge(&image, change, flags, 0); }

}  // namespace lw::records
