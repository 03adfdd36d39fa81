// Small walks over a record's fields shared by the lookups and getters of QornLibClient.
#pragma once

#include <cstring>

#include "platform/types.h"
#include "records/qorn_lib_client.h"

namespace recwalk {

// A byte range of fields [begin, end); empty when begin is null or not below end.
struct Range {
  const u8* begin = nullptr;
  const u8* end = nullptr;
  bool Empty() const { return !begin || begin >= end; }
};

struct Found {
  const u8* data = nullptr;
  i32 length = 0;
  u8 type = 0;
  const u8* field = nullptr;  // the field's type byte
};

// The occurrence-th (0 = first, negative = first) field with the number in range.
inline bool FindNth(Range r, u32 id, i32 occurrence, Found* out) {
  if (occurrence < 0) occurrence = 0;
  for (const u8* p = r.begin; p && p < r.end;) {
    const u8* at = p;
    u32 fid = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    QornLibClient::NextField(&p, r.end, &fid, &data, &len, &type);
    if (!p || p == at) return false;
    if (fid == id && occurrence-- == 0) {
      if (out) *out = {data, len, type, at};
      return true;
    }
  }
  return false;
}

// A 4-character tag argument as its 4 bytes: read up to its NUL, padded with zero bytes, so a short text
// is never read past its end.
inline u32 TagValue(const char* tag) {
  u8 b[4] = {};
  if (tag) {
    for (int i = 0; i < 4 && tag[i]; ++i) b[i] = static_cast<u8>(tag[i]);
  }
  u32 v;
  std::memcpy(&v, b, 4);
  return v;
}

// The letter FieldValue::DecodeWire knows a reported type by: the wide typed value reads as 'j'.
inline char WireLetter(u8 type) { return static_cast<char>(type == 0xEA ? 'j' : type); }

inline bool TagIs(const u8* record, u32 tag) { return std::memcmp(record, &tag, 4) == 0; }

}  // namespace recwalk
