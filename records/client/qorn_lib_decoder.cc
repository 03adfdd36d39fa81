// The record cursor: walking, getters of the current field, lookups by number and by template name.
#include "records/client/qorn_lib_decoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/system/allocation.h"
#include "foundation/values/rdatetime.h"
#include "foundation/values/rdatetime_types.h"
#include "records/client/meta_record_sink.h"
#include "records/client/record_holder.h"
#include "records/codec/record_walk.h"

namespace lw::records {

using namespace ::lw::foundation;

namespace {

constexpr u8 kFiller = '-';
constexpr i32 kTemplateNameMax = 300;  // field 100 read into this many bytes, NUL included

bool SameNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The first 9 bytes of a 'y' value: u16 year, then month, day, hour, minute and second as signed bytes,
// then u16 milliseconds.
SystemTime WireTimeAsSystemTime(const u8* src) {
  SystemTime st;
  st.year = foundation::LoadU16(src);
  st.month = static_cast<u16>(static_cast<i8>(src[2]));
  st.day = static_cast<u16>(static_cast<i8>(src[3]));
  st.hour = static_cast<u16>(static_cast<i8>(src[4]));
  st.minute = static_cast<u16>(static_cast<i8>(src[5]));
  st.second = static_cast<u16>(static_cast<i8>(src[6]));
  st.milliseconds = foundation::LoadU16(src + 7);
  st.day_of_week = 0;
  return st;
}

// Steps one field from *p (no value, no META); fillers are stepped over first. False at the end.
// Not FieldIterator: the decoder's cursor is its interface, and its fields carry values and META records.
bool Step(const u8** p, const u8* end, u32* id, const u8** data, i32* length, u8* type, FieldValue* value) {
  while (*p && *p < end && **p == kFiller) ++*p;
  if (!*p || *p >= end) return false;
  *id = 0;
  *data = nullptr;
  *length = 0;
  QornLibClient::NextField(p, end, id, data, length, type, value);
  return *p != nullptr;
}

// Calls f(field) for each field from p to end (each value decoded into value when given) until f returns
// true. Returns whether f stopped the walk.
template <class F>
bool StepEach(const u8* p, const u8* end, FieldValue* value, F&& f) {
  wire::Field field;
  while (Step(&p, end, &field.id, &field.data, &field.length, &field.type, value)) {
    if (f(static_cast<const wire::Field&>(field))) return true;
  }
  return false;
}

}  // namespace

QornLibClientDecoder::QornLibClientDecoder(const u8* data, i32 length) {
  if (data && length > 0) {
    start_ = data;
    end_ = data + length;
  }
  Reset();
}

QornLibClientDecoder::QornLibClientDecoder(QornLibClient* client) {
  if (client && client->GetTxBuffer()) {
    start_ = client->GetTxBuffer();
    end_ = client->GetTxWritePos() ? client->GetTxWritePos() : start_;
  }
  Reset();
}

QornLibClientDecoder::QornLibClientDecoder(const QornLibClientRecord* record) {
  if (record && record->GetData() && record->GetLength() > 0) {
    start_ = record->GetData();
    end_ = start_ + record->GetLength();
  }
  Reset();
}

QornLibClientDecoder::~QornLibClientDecoder() { FreeBlock(ownedBuffer_); }

void QornLibClientDecoder::ClearCurrent() {
  id_ = 0;
  data_ = nullptr;
  length_ = 0;
  type_ = 0;
  span_ = {};
  fieldAt_ = nullptr;
  valueReady_ = false;
  if (metaFilled_) {
    meta_.Clear();
    metaFilled_ = false;
  }
}

namespace {

// Takes a group's items and keeps nothing: the second read of a field only wants its value.
class DiscardGroup final : public FieldGroupSink {
 public:
  void Begin() override {}
  void Field(u32, ByteRange) override {}
  void Text(u8, const u8*, i32) override {}
};

}  // namespace

void QornLibClientDecoder::DecodeValue() const {
  valueReady_ = true;
  value_.Release();
  value_.Init();
  if (!fieldAt_) return;
  // The same read as Next's, with the value: a group's items go through a sink as they did then, so
  // the value is the one that read would have given.
  const u8* q = fieldAt_;
  u32 id = 0;
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  DiscardGroup group;
  records::NextField(&q, end_, &id, &data, &length, &type, &value_, &group);
}

void QornLibClientDecoder::Reset() {
  cursor_ = FirstField();
  ClearCurrent();
  lastTable_.clear();
  lastBuilt_ = false;
}

// The hash slot of a number in lastTable_ (a power-of-two table of number << 32 | offset, 0 = free).
static size_t LastSlot(const std::vector<u64>& table, u32 id) {
  const size_t mask = table.size() - 1;
  size_t h = static_cast<size_t>((static_cast<u64>(id) * 0x9E3779B97F4A7C15ull) >> 40) & mask;
  while (table[h] != 0 && static_cast<u32>(table[h] >> 32) != id) h = (h + 1) & mask;
  return h;
}

void QornLibClientDecoder::BuildLastTable() {
  // One pass from the cursor records, for every field number, the offset of its last field. Offsets
  // are at least 8 (behind the record header), so 0 marks a free slot. The table is sized by the
  // distinct numbers and kept at most three quarters full.
  lastBuilt_ = true;
  lastTable_.assign(64, 0);
  size_t distinct = 0;
  const u8* p = cursor_;
  u32 id;
  const u8* data;
  i32 length;
  u8 type;
  while (p && p < end_) {
    while (p < end_ && *p == kFiller) ++p;
    const u8* at = p;
    if (!Step(&p, end_, &id, &data, &length, &type, nullptr)) break;
    const u64 entry = (static_cast<u64>(id) << 32) | static_cast<u32>(at - start_);
    size_t h = LastSlot(lastTable_, id);
    if (lastTable_[h] == 0 && ++distinct * 4 > lastTable_.size() * 3) {
      std::vector<u64> old(lastTable_.size() * 2);
      old.swap(lastTable_);
      for (u64 e : old) {
        if (e) lastTable_[LastSlot(lastTable_, static_cast<u32>(e >> 32))] = e;
      }
      h = LastSlot(lastTable_, id);
    }
    lastTable_[h] = entry;
  }
}

u32 QornLibClientDecoder::Next() {
  if (!cursor_ || cursor_ >= end_) return 0;
  if (!lastOccurrenceOnly && !metaFilled_) {
    // The common letters outside a group: one table look-up reads them, and the current field has no
    // group items to forget.
    const u8* p = cursor_;
    id_ = 0;
    data_ = nullptr;
    length_ = 0;
    type_ = 0;
    span_ = {};
    valueReady_ = false;
    if (wire::NextCommonField(&p, end_, &id_, &data_, &length_, &type_, &span_)) {
      fieldAt_ = cursor_;
      cursor_ = p;
      if (!p) {
        id_ = 0;
        data_ = nullptr;
        length_ = 0;
        span_ = {};
      }
      return 1;
    }
  }
  ClearCurrent();
  while (cursor_ < end_ && *cursor_ == kFiller) ++cursor_;
  if (cursor_ >= end_) return 0;
  if (lastOccurrenceOnly) {
    if (!lastBuilt_) BuildLastTable();
    // Pass over fields whose number comes again; a later field of that number always exists, so this
    // ends on a field (or on bytes that are none, which the decode below reports).
    for (;;) {
      const u8* q = cursor_;
      u32 id = 0;
      const u8* d;
      i32 n;
      QornLibClient::NextField(&q, end_, &id, &d, &n, nullptr);
      if (!q) break;
      const u64 e = lastTable_[LastSlot(lastTable_, id)];
      if (e == 0 || static_cast<u32>(e) == static_cast<u32>(cursor_ - start_)) break;
      cursor_ = q;
      while (cursor_ < end_ && *cursor_ == kFiller) ++cursor_;
      if (cursor_ >= end_) return 0;
    }
  }
  MetaRecordSink group(&meta_);
  fieldAt_ = cursor_;
  metaFilled_ = *cursor_ == '*';
  records::NextField(&cursor_, end_, &id_, &data_, &length_, &type_, nullptr, &group, &span_);
  if (!cursor_) {
    // Not a field: one step that reports the byte, then the walk is over.
    id_ = 0;
    data_ = nullptr;
    length_ = 0;
    span_ = {};
  }
  return 1;
}

// ---- Getters ----

RString QornLibClientDecoder::GetText() const {
  RString out;
  if (length_ <= 0 || !data_) return out;
  if (type_ == 's') {
    out.Assign(reinterpret_cast<const char*>(data_), length_);
  } else if (type_ == 'E' && length_ >= 4) {
    out.Format("%" PRId32, foundation::LoadI32(data_));
  } else {
    FieldValue copy(GetValue());
    copy.ConvertToText();
    const u8* bytes = copy.GetStoredBytes();
    if (!copy.IsNull() && bytes && copy.GetByteCount() > 0) {
      out.Assign(reinterpret_cast<const char*>(bytes), copy.GetByteCount());
    }
  }
  return out;
}

i32 QornLibClientDecoder::GetDateTime(SystemTime* out) const {
  if (!out || length_ <= 0) return 0;
  if (type_ == 's') {
    RDateTime dt{SystemTime{}};
    if (!dt.Parse(RString(reinterpret_cast<const char*>(data_), length_))) return 0;
    *out = dt.Get();
    return 1;
  }
  // A date field reads as its value: 'y' is a SystemTime already, the packed '.' a broken-down time
  // (and a typed value may hold either). The two date letters are read straight from their bytes, the
  // way the value would read them, so that a walk over dates builds no value.
  if (type_ == '.' && data_ && length_ >= 4) {
    *out = SystemTimeFromBroken(foundation::PackedDateToBrokenDownTime(foundation::LoadU32(data_)));
    return 1;
  }
  if (type_ == 'y' && data_ && length_ >= 9) {
    *out = WireTimeAsSystemTime(data_);
    return 1;
  }
  const FieldValue& value = GetValue();
  if (value.type == kFvSystemTime) {
    *out = value.GetSystemTime();
    return 1;
  }
  if (value.type == kFvBrokenTime) {
    FieldValue converted;
    converted.Assign(value);
    if (!converted.ConvertToSystemTime() || converted.type != kFvSystemTime) return 0;
    *out = converted.GetSystemTime();
    return 1;
  }
  return 0;
}

RString QornLibClientDecoder::GetName() const {
  RString out;
  if (meta_.GetTxLength() < 9) return out;
  i32 n = 0;
  const u8* name = meta_.FindTxField(2, &n);
  if (name && n > 0) out.Assign(reinterpret_cast<const char*>(name), n);
  return out;
}

// ---- Lookups ----

RString QornLibClientDecoder::FindText(u32 id, i32 occurrence) const {
  RString out;
  StepEach(FirstField(), end_, nullptr, [&](const wire::Field& f) {
    if (f.id != id || occurrence-- >= 1) return false;
    if (f.data && f.length > 0) out.Assign(reinterpret_cast<const char*>(f.data), f.length);
    return true;
  });
  return out;
}

i32 QornLibClientDecoder::FindLong(u32 id, i32 occurrence, i32 fallback) const {
  i32 out = fallback;
  StepEach(FirstField(), end_, nullptr, [&](const wire::Field& f) {
    if (f.id != id || occurrence-- >= 1) return false;
    out = QornLibClient::FieldToLong(f.data, f.length, f.type);
    return true;
  });
  return out;
}

u32 QornLibClientDecoder::FindValue(u32 id, FieldValue* value, i32) const {
  if (!value) return 0;
  return StepEach(FirstField(), end_, value, [&](const wire::Field& f) { return f.id == id; }) ? 1 : 0;
}

bool QornLibClientDecoder::ReadTemplate(const u8* data, i32 length, const char* name, const u8** valueData,
                                        i32* valueLength, u8* valueType) {
  if (!name || !data || length < 8 || !wire::TagIs(data, "TMPF")) return false;
  // The template's own length word bounds its fields when it lies inside the field.
  u32 L = foundation::LoadU32(data + 4);
  if (L < 8 || L > static_cast<u32>(length)) return false;
  ByteRange fields = FieldsAfterHeader(data, data + L);
  wire::Found f;
  if (!wire::FindNth(fields, 100, 0, &f)) return false;
  char text[kTemplateNameMax];
  if (f.type == 's') {
    i32 n = std::min(f.length, kTemplateNameMax - 1);
    if (n > 0) std::memcpy(text, f.data, static_cast<size_t>(n));
    text[n > 0 ? n : 0] = 0;
  } else {
    RString t = QornLibClient::FieldToRString(f.data, f.length, f.type);
    std::snprintf(text, sizeof text, "%s", t.GetText());
  }
  if (!SameNoCase(text, name)) return false;
  wire::Found v;
  if (wire::FindNth(fields, 101, 0, &v)) {
    *valueData = v.data;
    *valueLength = v.length;
    *valueType = v.type;
  } else {
    *valueData = nullptr;
    *valueLength = 0;
    *valueType = 0;
  }
  return true;
}

u32 QornLibClientDecoder::FindTemplate(const char* name, FieldValue* value) const {
  if (!name) return 0;
  const bool found = StepEach(FirstField(), end_, nullptr, [&](const wire::Field& f) {
    const u8* vd;
    i32 vn;
    u8 vt;
    if (f.id != wire::kIdEmbedded || !ReadTemplate(f.data, f.length, name, &vd, &vn, &vt)) return false;
    if (value) {
      value->Release();
      value->Init();
      if (vd) value->DecodeWire(wire::WireLetter(vt), vd, vn);
    }
    return true;
  });
  return found ? 1 : 0;
}

i32 QornLibClientDecoder::GetTemplateLong(const char* name, i32 fallback) const {
  FieldValue v;
  if (!FindTemplate(name, &v)) return fallback;
  return v.GetLong();
}

RString QornLibClientDecoder::ValueText(FieldValue* value, i32 convert) {
  RString out;
  if (convert) value->ConvertToText();
  const u8* bytes = value->GetStoredBytes();
  if (!value->IsNull() && bytes && value->GetByteCount() > 0) {
    out.Assign(reinterpret_cast<const char*>(bytes), value->GetByteCount());
  }
  return out;
}

RString QornLibClientDecoder::GetTemplateText(const char* name, const char* fallback, i32 convert) const {
  FieldValue v;
  if (!FindTemplate(name, &v)) return RString(fallback);
  return ValueText(&v, convert);
}

RString QornLibClientDecoder::GetFieldOrTemplateText(i32 id, const char* name, const char* fallback,
                                                     i32 convert) const {
  FieldValue v;
  if (id > 0 && FindValue(static_cast<u32>(id), &v, 0)) return ValueText(&v, convert);
  if (FindTemplate(name, &v)) return ValueText(&v, convert);
  return RString(fallback);
}

// The decoder's current field copied into this client, with its group when asked and when it had one.
void ClientWriter::AddDecodedField(QornLibClientDecoder* decoder, i32 keepGroup) {
  if (!decoder) return;
  AddDecodedFieldFrom(decoder->GetId(), decoder->GetType(), decoder->GetData(), decoder->GetLength(),
                      decoder->GetSpan(), &decoder->GetMeta(), keepGroup);
}

}  // namespace lw::records
