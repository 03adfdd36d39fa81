// Runs the readers of named fields, the record cursor, record holders, rule lists and compound keys
// over arbitrary bytes. Shared by the fuzz target and the bounded mutation test; both rely on the
// sanitizers to catch any read outside the bytes.
#pragma once

#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/rdatetime.h"
#include "foundation/values/rstring.h"
#include "records/tools/compound_key.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/client/record_holder.h"
#include "records/tools/rule_list.h"
#include "records/codec/foundation_names.h"

namespace lw::records::rectest {

// The bytes as a record: every step of the cursor must consume bytes, so a walk has at most size
// steps (plus the one that reports a byte that is no field). Returns false for a walk that does not end.
inline bool WalkDecoder(const u8* data, size_t size, i32 lastOnly) {
  QornLibClientDecoder d(data, static_cast<i32>(size));
  d.lastOccurrenceOnly = lastOnly;
  QornLibClient copy;
  copy.StartRecord("COPY");
  size_t steps = 0;
  while (d.Next()) {
    if (++steps > size + 1) return false;
    (void)d.GetLong();
    (void)d.GetInt64();
    (void)d.GetDouble();
    RString text = d.GetText();
    RString name = d.GetName();
    SystemTime st;
    (void)d.GetDateTime(&st);
    copy.AddDecodedField(&d, 1);
  }
  // The copy is a record our own readers must walk to its end.
  QornLibClientDecoder again(&copy);
  size_t copied = 0;
  while (again.Next()) {
    if (++copied > static_cast<size_t>(copy.GetTxLength())) return false;
  }
  return true;
}

inline bool WalkNamedReaders(const u8* data, size_t size) {
  if (!WalkDecoder(data, size, 0) || !WalkDecoder(data, size, 1)) return false;

  QornLibClientDecoder d(data, static_cast<i32>(size));
  FieldValue v;
  (void)d.FindText(2, 1);
  (void)d.FindLong(3, 0, -1);
  (void)d.FindValue(5, &v, 0);
  (void)d.FindTemplate("name", &v);
  (void)d.GetTemplateText("Name", "none", 1);
  (void)d.GetFieldOrTemplateText(7, "name", "none", 0);

  QornLibClientRecord r;
  r.SetData(data, static_cast<i32>(size));
  (void)r.GetNamedValue("name", &v);
  (void)r.GetNamedValue(nullptr, &v);
  (void)r.GetValueByIdOrName(9, "StartAddress", &v);
  char range[QornLibClientRecord::kRangeTextMax + 1];
  (void)r.GetRangeText(0, 1, range, 0);
  (void)r.GetCharacterSet(0, 0);
  RDateTime dt{SystemTime{}};
  (void)r.GetDateTime(4, &dt);
  QornLibRecordList rules;
  if (rules.AddRecord(&r, 0)) {
    (void)rules.CheckText("12345", 0);
    (void)rules.CheckText("", 0);
  }

  // The bytes as a key text, and the key against a fixed one.
  CompoundKey key, fixed;
  // (A length of 0 would mean "up to the NUL", which arbitrary bytes need not have.)
  if (size > 0) key.Parse(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  fixed.Parse("b00000001$5|0000000200000003", 0);
  RString text = key.ToRString(0);
  char small[16];
  key.Format(small, sizeof small, 1);
  CompoundKeyRange range2;
  (void)key.Overlap(&fixed, &range2);
  (void)fixed.Overlap(&key, &range2);
  (void)key.CommonPrefix(&fixed);
  CompoundKey back;
  back.Parse(text.GetText(), text.GetLength());
  if (!back.Equals(&key) && key.GetCount() > 0 && key.GetCount() < CompoundKey::kInlineParts) return false;
  return true;
}

}  // namespace lw::records::rectest
