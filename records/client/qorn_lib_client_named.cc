// Named fields: a field wrapped in a '*' group whose items carry the field's name and, for a few
// writers, a trailing mark.
//
//   '*'  u32 L (from this word to the group's end)  items...
//   item: code 1 = the field follows; codes below 0x80: u8 n, n bytes; codes from 0x80: u32 n, n bytes.
//
// Readers that do not ask for names see the wrapped field as if it stood alone (NextField), so a named
// writer can stand wherever the plain writer could.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime.h"
#include "foundation/values/rdecimal.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/short_copy.h"

namespace lw::records {

namespace {

constexpr u8 kItemName = 2;
constexpr u8 kItemMark = 3;
constexpr u8 kItemCode = 4;
constexpr u8 kLongLengthCode = 0x80;

// Room for the group header and the item-1 code byte, with a spare so that the common short field
// fits the same growth.
constexpr i32 kGroupHeaderRoom = 15;

using internal::CopyBytes;

}  // namespace

void ClientWriter::BeginNamedField() {
  if (!Reserve(kGroupHeaderRoom)) return;
  *writePos_++ = '*';
  openGroup_ = static_cast<i32>(writePos_ - txStart_);
  PutU32(0);
  UpdateLengths();
}

void ClientWriter::AddGroupItem(u8 code, const u8* data, i32 length) {
  i32 n = (!data || length < 0) ? 0 : length;
  if (!Reserve(static_cast<i64>(n) + 5)) return;
  if (code == wire::kGroupItemField) {
    *writePos_++ = code;
    return;
  }
  // A code from 0x80 on tells readers that a u32 length follows, whatever the length is; so does any
  // item of 256 bytes or more, whose code is raised to say so.
  if (code >= kLongLengthCode || n > 255) {
    *writePos_++ = static_cast<u8>(code | kLongLengthCode);
    PutU32(static_cast<u32>(n));
  } else {
    *writePos_++ = code;
    *writePos_++ = static_cast<u8>(n);
  }
  PutBytes(data, n);
}

void ClientWriter::BeginNamedFieldWithName(const char* name, i32 length) {
  const i32 n = (!name || length < 0) ? 0 : length;
  const bool longName = n > 255;
  if (!Reserve(static_cast<i64>(n) + 16)) return;
  u8* p = writePos_;
  *p++ = '*';
  openGroup_ = static_cast<i32>(p - txStart_);
  foundation::StoreU32(p, 0);
  p += 4;
  if (longName) {
    *p++ = static_cast<u8>(kItemName | kLongLengthCode);
    foundation::StoreU32(p, static_cast<u32>(n));
    p += 4;
  } else {
    *p++ = kItemName;
    *p++ = static_cast<u8>(n);
  }
  if (n > 0) std::memcpy(p, name, static_cast<size_t>(n));
  p += n;
  *p++ = wire::kGroupItemField;
  writePos_ = p;
  UpdateLengths();
}

void ClientWriter::EndNamedField() {
  if (openGroup_ != 0 && writePos_ && !writeFault_) {
    u8* lengthWord = txStart_ + openGroup_;
    foundation::StoreU32(lengthWord, static_cast<u32>(writePos_ - lengthWord));
  }
  openGroup_ = 0;
  if (writePos_) UpdateLengths();
}

namespace {

// Writes one named field: the group, the name, the field by `field` and the trailing item, if any.
// When the field writer wrote nothing (a null argument, a refused type), the group is taken back so
// that no item 1 stands without its field: readers would stop the whole walk there.
template <typename FieldWriter>
void WriteNamedN(ClientWriter* c, std::string_view name, bool alwaysGroup, const u8* trailCode, const u8* trail,
                 i32 trailLength, FieldWriter field) {
  if (!alwaysGroup && c->GetPlainNames()) {
    field();
    return;
  }
  if (c->GetWriteFault()) return;
  const i32 groupStart = c->GetTxLength();
  c->BeginNamedFieldWithName(name.data(), static_cast<i32>(std::min<size_t>(name.size(), 0x7FFFFFF0)));
  const i32 fieldStart = c->GetTxLength();
  field();
  if (c->GetTxLength() == fieldStart) {
    c->AbandonNamedField(groupStart);
    return;
  }
  if (trailCode) c->AddGroupItem(*trailCode, trail, trailLength);
  c->EndNamedField();  // after a write fault it only forgets the group
}

template <typename FieldWriter>
void WriteNamed(ClientWriter* c, const char* name, bool alwaysGroup, const u8* trailCode, const u8* trail,
                i32 trailLength, FieldWriter field) {
  assert(name != nullptr);
  WriteNamedN(c, name ? std::string_view(name) : std::string_view(), alwaysGroup, trailCode, trail, trailLength,
              field);
}

}  // namespace

void ClientWriter::AbandonNamedField(i32 groupStart) {
  // Only the open group may be taken back: its '*' byte stands at groupStart.
  if (openGroup_ == 0 || !writePos_ || groupStart != openGroup_ - 1) return;
  openGroup_ = 0;
  writePos_ = txStart_ + groupStart;
  UpdateLengths();
}

void ClientWriter::AddNamedCString(u32 id, const char* name, const char* text) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddCString(id, text); });
}

void ClientWriter::AddNamedString(u32 id, const char* name, const u8* data, i32 length) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddString(id, data, length); });
}

void ClientWriter::AddNamedBoundedText(u32 id, const char* name, const char* text, size_t size) {
  AddNamedString(id, name, reinterpret_cast<const u8*>(text), static_cast<i32>(strnlen(text, size)));
}

void ClientWriter::AddNamedRString(u32 id, const char* name, const RString* text) {
  const char* s = text ? text->GetData() : nullptr;
  AddNamedString(id, name, reinterpret_cast<const u8*>(s), s ? text->GetLength() : 0);
}

void ClientWriter::AddNamedXmlText(u32 id, const char* name, const u8* data, i32 length) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddXmlText(id, data, length); });
}

void ClientWriter::AddNamedXmlAttributeText(u32 id, const char* name, const u8* data, i32 length) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddXmlAttributeText(id, data, length); });
}

void ClientWriter::AddNamedTime(u32 id, const char* name, const SystemTime* time) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddTime(id, time); });
}

void ClientWriter::AddNamedRDateTime(u32 id, const char* name, const RDateTime* time) {
  if (!time) {
    AddNamedTime(id, name, nullptr);
    return;
  }
  SystemTime st = time->Get();
  AddNamedTime(id, name, &st);
}

void ClientWriter::AddNamedTimeValue(u32 id, const char* name, FieldValue* value) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddTimeValue(id, value); });
}

void ClientWriter::AddNamedByte(u32 id, const char* name, u8 value) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddByte(id, value); });
}

void ClientWriter::AddNamedLong(u32 id, const char* name, i32 value) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddLong(id, static_cast<u32>(value)); });
}

void ClientWriter::AddNamedStartAddress(u32, const char*, const u32* address) {
  WriteNamed(this, "StartAddress", false, nullptr, nullptr, 0, [&] { AddField(200, '0', address, 4); });
}

void ClientWriter::AddNamedLongPair(u32 id, const char* name, u32 low, u32 high) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddLongPair(id, low, high); });
}

void ClientWriter::AddNamedInt64(u32 id, const char* name, u32 low, u32 high) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddInt64(id, low, high); });
}

void ClientWriter::AddNamedNull(u32 id, const char* name) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddNull(id); });
}

void ClientWriter::AddNamedField(u32 id, const char* name, u8 type, const u8* data, i32 length) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddField(static_cast<i32>(id), type, data, length); });
}

void ClientWriter::AddNamedValue(u32 id, const char* name, const FieldValue* value) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddValue(id, value); });
}

void ClientWriter::AddNamedValueIfAny(u32 id, const char* name, const FieldValue* value) {
  if (!value) return;
  AddNamedValue(id, name, value);
}

void ClientWriter::AddNamedValueWithMark(u32 id, const char* name, const FieldValue* value) {
  // Without a value there is no field for the mark to qualify: nothing is written.
  if (!value) return;
  static constexpr u8 kMarkCode = kItemMark;
  static constexpr u8 kMark = 'O';
  WriteNamed(this, name, false, &kMarkCode, &kMark, 1, [&] { AddValue(id, value); });
}

void ClientWriter::AddNamedDecimal(u32 id, const char* name, const RDecimal* value) {
  if (!value) return;
  char text[50];
  value->ToText(text, sizeof text);
  AddNamedString(id, name, reinterpret_cast<const u8*>(text), static_cast<i32>(strnlen(text, sizeof text)));
}

void ClientWriter::AddNamedDecimal64(u32 id, const char* name, const RDecimal64* value) {
  if (!value) return;
  // Room for a sign, twenty integer digits, the point, leading fraction zeros and twenty fraction
  // digits: a shorter buffer would cut the amount's digits silently.
  char text[80];
  value->ToText(text, sizeof text);
  AddNamedString(id, name, reinterpret_cast<const u8*>(text), static_cast<i32>(strnlen(text, sizeof text)));
}

void ClientWriter::AddNamedDateTimeNow(u32 id, const char* name) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddDateTimeNow(id); });
}

void ClientWriter::AddNamedTimeNow(u32 id, const char* name) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddTimeNowUtc(id); });
}

void ClientWriter::AddNamedDouble(u32 id, const char* name, f64 value) {
  WriteNamed(this, name, false, nullptr, nullptr, 0, [&] { AddDouble(id, value); });
}

void ClientWriter::AddNamedLongWithCode(u32 id, const char* name, i32 value) {
  static constexpr u8 kCode = kItemCode;
  u8 word[4];
  foundation::StoreU32(word, 4);
  WriteNamed(this, name, true, &kCode, word, 4, [&] { AddLong(id, static_cast<u32>(value)); });
}

void ClientWriter::AddNamedNullWithCode(u32 id, const char* name) {
  static constexpr u8 kCode = kItemCode;
  u8 word[4];
  foundation::StoreU32(word, 5);
  WriteNamed(this, name, true, &kCode, word, 4, [&] { AddNull(id); });
}

u8* ClientWriter::BeginNamedInPlace(std::string_view name, i64 fieldRoom) {
  if (plainNames_ || writeFault_ || (duplicateCheck_ & 1u) || name.size() > 0x7FFFFFF0u) return nullptr;
  const i32 n = static_cast<i32>(name.size());
  const bool longName = n > 255;
  if (!Reserve(static_cast<i64>(n) + 12 + fieldRoom)) return nullptr;
  u8* p = writePos_;
  *p++ = '*';
  u8* groupLength = p;
  p += 4;
  if (longName) {
    *p++ = static_cast<u8>(kItemName | kLongLengthCode);
    foundation::StoreU32(p, static_cast<u32>(n));
    p += 4;
  } else {
    *p++ = kItemName;
    *p++ = static_cast<u8>(n);
  }
  CopyBytes(p, name.data(), n);
  p += n;
  *p++ = wire::kGroupItemField;
  writePos_ = p;
  return groupLength;
}

void ClientWriter::EndNamedInPlace(u8* groupLength) {
  foundation::StoreU32(groupLength, static_cast<u32>(writePos_ - groupLength));
  openGroup_ = 0;  // as EndNamedField leaves it
  UpdateLengths();
}

void ClientWriter::AddNamedCString(u32 id, std::string_view name, const char* text) {
  const char* t = text ? text : "";
  AddNamedString(id, name, reinterpret_cast<const u8*>(t), static_cast<i32>(std::strlen(t)));
}

void ClientWriter::AddNamedString(u32 id, std::string_view name, const u8* data, i32 length) {
  // What AddString writes, without its own checks: the group's road made room for it.
  const i32 n = (!data || length < 0) ? 0 : length;
  const bool shortForm = length <= 127 && compactText_;
  const bool wide = id > 255;
  if (u8* group = BeginNamedInPlace(name, static_cast<i64>(n) + (wide ? 5 : 2) + (shortForm ? 1 : 4))) {
    PutHeader(shortForm ? 't' : 's', id, wide);
    if (shortForm) {
      *writePos_++ = static_cast<u8>(n);
    } else {
      PutU32(static_cast<u32>(n));
    }
    if (data) {
      CopyBytes(writePos_, data, n);
      writePos_ += n;
    } else {
      PutBytes(nullptr, n);  // n is 0 without data
    }
    EndNamedInPlace(group);
    return;
  }
  WriteNamedN(this, name, false, nullptr, nullptr, 0, [&] { AddString(id, data, length); });
}

void ClientWriter::AddNamedRString(u32 id, std::string_view name, const RString* text) {
  const char* s = text ? text->GetData() : nullptr;
  AddNamedString(id, name, reinterpret_cast<const u8*>(s), s ? text->GetLength() : 0);
}

void ClientWriter::AddNamedLong(u32 id, std::string_view name, i32 value) {
  const bool wide = id > 255;
  if (u8* group = BeginNamedInPlace(name, wide ? 9 : 6)) {
    const u32 word = static_cast<u32>(value);
    PutHeader('E', id, wide);
    PutBytes(&word, 4);
    EndNamedInPlace(group);
    return;
  }
  WriteNamedN(this, name, false, nullptr, nullptr, 0, [&] { AddLong(id, static_cast<u32>(value)); });
}

void ClientWriter::AddNamedNull(u32 id, std::string_view name) {
  WriteNamedN(this, name, false, nullptr, nullptr, 0, [&] { AddNull(id); });
}

void ClientWriter::AddNamedDouble(u32 id, std::string_view name, f64 value) {
  const bool wide = id > 255;
  if (u8* group = BeginNamedInPlace(name, wide ? 13 : 10)) {
    PutHeader('i', id, wide);
    PutBytes(&value, 8);
    EndNamedInPlace(group);
    return;
  }
  WriteNamedN(this, name, false, nullptr, nullptr, 0, [&] { AddDouble(id, value); });
}

}  // namespace lw::records
