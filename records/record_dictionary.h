// Walks over dictionary records: a client whose record holds "DMEF" field definitions (10 number,
// 162 name, 166 further names) and "DMEG" group definitions (1100 tag, 1108 names, their own "DMEF"
// records). The text readers resolve names through them.
//
// Thread safety: pure functions over caller memory.
#pragma once

#include <cstring>

#include "foundation/rstring.h"
#include "platform/types.h"
#include "records/qorn_lib_client.h"
#include "records/record_walk.h"

namespace recdict {

inline constexpr u32 kTagDmef = 0x46454D44u;  // "DMEF"
inline constexpr u32 kTagDmeg = 0x47454D44u;  // "DMEG"

// The fields a client's getters read: its reply when it holds more than a header, else its transmit
// record. Empty for a null client.
recwalk::Range ClientFields(QornLibClient* client);

// The fields of the record at [record, record + length): from record + 8 to the smaller of its length
// word and length.
recwalk::Range RecordFields(const u8* record, i32 length);

// Calls f(record, length) for every embedded '+' record in r (tag 0: any), in order, until f returns
// true. Returns whether f stopped the walk.
template <class F>
bool ForEachEmbedded(recwalk::Range r, u32 tag, F&& f) {
  for (const u8* p = r.begin; p && p < r.end;) {
    const u8* at = p;
    u32 id = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    QornLibClient::NextField(&p, r.end, &id, &data, &len, &type);
    if (!p || p == at) break;
    if (type == '+' && (tag == 0 || recwalk::TagIs(data, tag))) {
      if (f(data, len)) return true;
    }
  }
  return false;
}

// Calls f(data, length, type) for every field with the number in r until f returns true.
template <class F>
bool ForEachField(recwalk::Range r, u32 id, F&& f) {
  for (const u8* p = r.begin; p && p < r.end;) {
    const u8* at = p;
    u32 fid = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    QornLibClient::NextField(&p, r.end, &fid, &data, &len, &type);
    if (!p || p == at) break;
    if (fid == id && f(data, len, type)) return true;
  }
  return false;
}

// The text of the first field with the number in the record (empty when absent).
RString FieldText(const u8* record, i32 length, u32 id);
// The number of the first field with the number, converted (0 when absent).
i32 FieldLong(const u8* record, i32 length, u32 id);

// Equality ignoring ASCII letter case over exactly the two lengths.
bool SameNoCase(const char* a, i32 an, const char* b, i32 bn);

}  // namespace recdict
