// Runs the readers of this layer's text forms and record files, and the record gate with every walker
// of an accepted record, over arbitrary bytes. Shared by the fuzz entry and the bounded mutation test;
// both rely on the sanitizers to catch any read outside the bytes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/values/field_value.h"
#include "foundation/collections/rlong_array.h"
#include "foundation/values/rstring.h"
#include "records/text/json_render.h"
#include "records/text/posstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/record_json_reader.h"
#include "records/testing/record_reader_walk.h"
#include "records/text/record_xml_reader.h"
#include "records/text/xml_render.h"
#include "records/codec/field_iterator.h"
#include "records/codec/foundation_names.h"
#include "records/tools/change_merge.h"
#include "records/tools/record_checks.h"

namespace lw::records::rectest {

// An exact-size heap copy, so that a read one byte too far is outside the block.
inline std::unique_ptr<u8[]> ExactCopy(const u8* data, size_t size) {
  std::unique_ptr<u8[]> copy(new u8[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  return copy;
}

// The text readers over data as text. Returns false when a reader produced a record that is not sound
// or stopped outside the text.
inline bool ReadAllTexts(const u8* data, size_t size, QornLibClient* dictionary) {
  auto text = ExactCopy(data, size);
  const u8* begin = text.get();
  const u8* end = begin + size;
  bool ok = true;
  auto check = [&](QornLibClient& c, const u8* stop) {
    if (stop && (stop < begin || stop > end)) ok = false;
    if (!IsValidRecord(c)) ok = false;
  };
  {
    QornLibClient c;
    FromPosString(c, begin, static_cast<i32>(size), dictionary);
    check(c, nullptr);
    RString out;
    RecordToPosString(&out, &c, 3, dictionary);
  }
  {
    QornLibClient c, errors;
    c.StartRecord("DATS");
    check(c, XmlToRecord(&c, begin, end, dictionary, &errors));
  }
  {
    QornLibClient c, errors;
    c.StartRecord("DATS");
    check(c, JsonToRecord(&c, begin, end, dictionary, &errors));
  }
  {
    QornLibClient c;
    c.StartRecord("DATS");
    check(c, JsonToRecordPlain(&c, begin, end));
  }
  {
    QornLibClient c, errors;
    c.StartRecord("DATS");
    check(c, JsonToRecordMapped(&c, "a=f1,b=[c=f2,d=[e=f3]],f=f4:s", begin, end, &errors));
  }
  {
    QornLibClient c;
    FieldValue v;
    i32 got = 0;
    const u8* stop = ReadJsonValue(begin, end, &got, &c, &v);
    if (stop < begin || stop > end) ok = false;
  }
  return ok;
}

// The record gate: when IsValidRecord accepts the record at data, every walker of records runs over an
// exact-size copy of it. Returns false when a walker did not move forward.
inline bool GateAndWalk(const u8* data, size_t size, const u8* changeRecord, i32 changeLength) {
  auto bytes = ExactCopy(data, size);
  QornLibClient gate;
  if (size >= 8) gate.AttachTxBuffer(bytes.get(), static_cast<i32>(size), 0);
  // The walk that checks and picks fields at once judges alike, and picks what a plain walk finds first.
  if (const i64 held = gate.GetTxLength(); held >= 8) {
    FieldPick picks[2];
    picks[0].id = 7;
    picks[1].id = kFieldIdEmbedded;
    bool picked = false;
    const bool sound = IsValidRecordPicking(bytes.get(), held, picks, 2, &picked);
    if (sound != (IsValidRecord(gate) == 1)) return false;
    if (sound && picked) {
      for (const FieldPick& p : picks) {
        FieldView f;
        const bool found = FindField(FieldsAfterHeader(bytes.get(), held), p.id, &f);
        if (found != p.found || (found && (f.data != p.data || f.length != p.length))) return false;
      }
    }
  }
  if (!IsValidRecord(gate) || gate.GetTxLength() < 8) return true;
  const size_t n = static_cast<size_t>(gate.GetTxLength());
  auto record = ExactCopy(bytes.get(), n);
  const u8* r = record.get();

  bool ok = WalkAllReaders(r + 8, n - 8);
  QornLibClient view;
  view.AttachTxBuffer(record.get(), static_cast<i32>(n), 0);
  RString text;
  RecordToPosString(&text, &view, 1, nullptr);
  RecordToPosString(&text, &view, 2, nullptr);
  text = RecordToJsonText(r, static_cast<i32>(n), nullptr, 0);
  text = RecordsToXml(r, static_cast<i32>(n), 'x', nullptr);
  QornLibClient sub;
  view.GetSubRecord(nullptr, 1, &sub, 1);
  i32 v = 0;
  view.GetLong(7, &v, 1);
  view.FindFieldNumberByName("name");

  QornLibClient copy;
  copy.AttachTxBuffer(record.get(), static_cast<i32>(n), 1);
  FlattenArrayRecord(copy);
  QornLibClient transfer;
  transfer.AppendRecordFields(r, static_cast<i32>(n), 4);
  transfer.AppendFieldsWithNumber(r, static_cast<i32>(n), 1, 7);
  if (!IsValidRecord(transfer)) ok = false;

  QornLibClient image, change;
  image.AttachTxBuffer(record.get(), static_cast<i32>(n), 1);
  change.AttachTxBuffer(const_cast<u8*>(changeRecord), changeLength, 1);
  MergeChangeRecord(image, &change, 1);
  change.AttachTxBuffer(record.get(), static_cast<i32>(n), 1);
  QornLibClient image2;
  image2.AttachTxBuffer(const_cast<u8*>(changeRecord), changeLength, 1);
  MergeChangeRecord(image2, &change, 0);
  if (!IsValidRecord(image) || !IsValidRecord(image2)) ok = false;

  QornLibClient replies;
  replies.SetReply(r, static_cast<i32>(n));
  RLongArray changed;
  replies.ListChangedFields(&view, &changed);
  return ok;
}

// The record file reader over data as a file's bytes. Returns false when it made room for more than
// the file holds plus the buffer's ordinary growth (the inline buffer, or half the size again and at
// least the minimum slack): a length word that promises more than the file holds must not make a block.
inline bool ReadAsFile(const u8* data, size_t size) {
  std::FILE* f = std::tmpfile();
  if (!f) return true;
  if (size) std::fwrite(data, 1, size, f);
  std::rewind(f);
  QornLibClient c;
  c.ReadRecordFromFile(f);
  std::fclose(f);
  const i64 file = static_cast<i64>(size);
  const i64 slack = std::max<i64>({QornLibClient::kInlineSize, file / 2, QornLibClient::kMinTxSlack});
  return c.GetTxCapacity() <= file + slack;
}

}  // namespace lw::records::rectest
