// The record holder: storage, lookups by number and by name, and the named writers.
#include "records/client/record_holder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/system/allocation.h"
#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/client/range_texts.h"
#include "records/codec/field_iterator.h"
#include "records/codec/record_walk.h"

namespace lw::records {

using namespace ::lw::foundation;

QornLibClientRecord::~QornLibClientRecord() { Release(); }

// Only a heap copy is freed, never the inline buffer. A null data_ is what marks the record empty;
// the inline bytes and the identifier stay as they are.
void QornLibClientRecord::Release() {
  if (data_ && data_ != inline_) FreeBlock(data_);
  data_ = nullptr;
  length_ = 0;
}

void QornLibClientRecord::SetData(const u8* data, i32 length) {
  if (!data || length <= 0) {
    Release();
    return;
  }
  if (length <= kInlineSize) {
    std::memmove(inline_, data, static_cast<size_t>(length));  // data may be this record's own bytes
    // Freed only after the copy, since data may lie inside this block, as when a 100-byte record
    // is cut to 40 of its own bytes.
    if (data_ && data_ != inline_) FreeBlock(data_);
    data_ = inline_;
    length_ = length;
    return;
  }
  // The new block is filled before the old one is released, again because data may point into it.
  // This holds both blocks for a moment.
  u8* copy = static_cast<u8*>(AllocateBlock(static_cast<size_t>(length)));
  if (copy) std::memcpy(copy, data, static_cast<size_t>(length));
  Release();
  data_ = copy;
  length_ = copy ? length : 0;
}

void QornLibClientRecord::SetFromClient(QornLibClient* client) {
  if (!client) {
    Release();
    return;
  }
  SetData(client->GetTxBuffer(), client->GetTxLength());
}

// A null source leaves this record unchanged, whereas SetFromClient empties it for a null client.
// The self test spares a needless copy.
void QornLibClientRecord::CopyFrom(const QornLibClientRecord* other) {
  if (!other || other == this) return;
  SetData(other->data_, other->length_);
  identifier_ = other->identifier_;
}

// ---- Lookups ----

bool QornLibClientRecord::FindFirst(u32 id, bool textOnly, const u8** at, const u8** data, i32* length,
                                    u8* type) const {
  // Fewer than 8 bytes cannot hold the record header, so there are no fields to walk.
  if (!data_ || length_ < 8) return false;
  FieldIterator it(FieldsAfterHeader(data_, data_ + length_));
  FieldView f;
  while (it.Next(&f)) {
    // Fillers are no fields.
    if (*f.at == '-' || f.id != id || (textOnly && f.type != 's')) continue;
    *at = f.at;
    *data = f.data;
    *length = f.length;
    *type = f.type;
    return true;
  }
  return false;
}

// A null value turns this into a plain test for the field's presence.
u32 QornLibClientRecord::GetValue(u32 id, FieldValue* value) const {
  const u8 *at, *d;
  i32 n;
  u8 t;
  if (!FindFirst(id, false, &at, &d, &n, &t)) return 0;
  if (value) {
    FieldValue decoded;
    // Decoding starts at the field's type byte, not at its data, and is given the record's end as
    // its limit.
    DecodeFieldValue(at, data_ + length_, &decoded);
    value->Assign(decoded);
  }
  return 1;
}

i32 QornLibClientRecord::GetLong(u32 id, i32 fallback) const {
  const u8 *at, *d;
  i32 n;
  u8 t;
  // The fallback stands for a missing field only. A field that is present but not numeric gives
  // the converter's result: the text "off" gives 0 whatever the fallback.
  return FindFirst(id, false, &at, &d, &n, &t) ? QornLibClient::FieldToLong(d, n, t) : fallback;
}

f64 QornLibClientRecord::GetDouble(u32 id, f64 fallback) const {
  const u8 *at, *d;
  i32 n;
  u8 t;
  // The converter gets 0.0 and not the caller's fallback, so an empty text field reads as 0.0 and
  // only a missing field gives the fallback.
  return FindFirst(id, false, &at, &d, &n, &t) ? QornLibClient::FieldToDouble(d, n, t, 0.0) : fallback;
}

u32 QornLibClientRecord::GetDateTime(u32 id, RDateTime* out) const {
  FieldValue v;
  if (!out || !GetValue(id, &v)) return 0;
  // A field that holds no date is reported as absent rather than as a zero date.
  if (!v.ConvertToSystemTime() || v.type != kFvSystemTime) return 0;
  out->Set(v.GetSystemTime());
  return 1;
}

// The pointer leads into this record's own bytes: it goes stale when the record is changed or
// destroyed. The text has no NUL of its own, so callers need the length.
const u8* QornLibClientRecord::GetTextPointer(u32 id, i32* length) const {
  const u8 *at, *d;
  i32 n;
  u8 t;
  if (!FindFirst(id, true, &at, &d, &n, &t)) {
    if (length) *length = 0;
    return nullptr;
  }
  if (length) *length = n;
  return d;
}

u32 QornLibClientRecord::GetRangeText(i32, i32 occurrence, char* buffer, i32) const {
  // Cleared first so that a search without a match leaves an empty text.
  if (buffer) buffer[0] = 0;
  if (!buffer) return 0;
  if (occurrence < 0) occurrence = 0;
  // The text at the position, or when that field 152 is no text, the first text behind it.
  const bool found = dict::ForEachRangeText(data_, length_, [&](i32 position, const char* text, i32 n) {
    if (position < occurrence) return false;
    // The extra byte is the NUL, so this relies on the walk handing over terminated text.
    std::memcpy(buffer, text, static_cast<size_t>(n) + 1);
    return true;
  });
  return found ? 1 : 0;
}

RString QornLibClientRecord::GetCharacterSet(i32, i32) const {
  i32 n = 0;
  const u8* d = GetTextPointer(153, &n);
  // An empty field and a missing one both give an empty text; callers cannot tell them apart.
  return d && n > 0 ? RString(reinterpret_cast<const char*>(d), n) : RString();
}

u32 QornLibClientRecord::GetNamedValue(const char* name, FieldValue* value) const {
  // An id of 0 switches off matching by number, leaving the name to decide.
  return GetValueByIdOrName(0, name, value);
}

u32 QornLibClientRecord::GetValueByIdOrName(i32 id, const char* name, FieldValue* value) const {
  if (!data_) return 0;
  QornLibClientDecoder decoder(this);
  while (decoder.Next()) {
    const i32 number = static_cast<i32>(decoder.GetId());
    // Read as signed, numbered fields are 1 and above; embedded records are handled in the other
    // branch.
    if (number >= 1) {
      bool match = id > 0 && number == id;
      if (!match) {
        RString fieldName = decoder.GetName();
        if (fieldName.IsEmpty()) {
          // A field without a name matches only a null name. An empty, non-null name matches no
          // field at all.
          match = name == nullptr;
        } else {
          match = name && *name && fieldName.CompareNoCase(name) == 0;
        }
      }
      if (match) {
        if (value) value->Assign(decoder.GetValue());
        return 1;
      }
    } else if (decoder.GetId() == wire::kIdEmbedded) {
      const u8* vd;
      i32 vn;
      u8 vt;
      if (QornLibClientDecoder::ReadTemplate(decoder.GetData(), decoder.GetLength(), name, &vd, &vn, &vt)) {
        if (value) {
          // Emptied first, so a matching template that carries no data leaves an empty value and
          // not the caller's old one.
          value->Release();
          value->Init();
          if (vd) value->DecodeWire(wire::WireLetter(vt), vd, vn);
        }
        return 2;
      }
    }
  }
  return 0;
}

// ---- Writers ----

template <typename Writer>
void QornLibClientRecord::Extend(Writer write) {
  // The record is extended in a temporary client and copied back at the end, so this holder
  // changes only when the write succeeded.
  QornLibClient client;
  if (data_ && length_ >= 8) {
    client.AttachTxBuffer(data_, length_, 1);
  } else {
    // Also taken when the holder has fewer than 8 bytes; these are dropped for a fresh record.
    client.StartRecord("DATS");
  }
  write(client);
  if (client.GetWriteFault()) return;  // keep the record as it was rather than store a torn one
  SetFromClient(&client);
}

void QornLibClientRecord::AddNamedCString(u32 id, const char* name, const char* text) {
  Extend([&](QornLibClient& c) { c.AddNamedCString(id, name, text); });
}

void QornLibClientRecord::AddNamedLong(u32 id, const char* name, i32 value) {
  Extend([&](QornLibClient& c) { c.AddNamedLong(id, name, value); });
}

}  // namespace lw::records
