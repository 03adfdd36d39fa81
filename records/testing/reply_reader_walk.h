// Runs the readers of replies over arbitrary bytes: compact values, "ARAY" parsing and the column walk,
// the getters and sub-record lookups, embedded-record lookups, the error reply and the pipe handle's
// lookups. Shared by the bounded mutation test and a fuzz target; both rely on the sanitizers to catch
// any read outside the bytes. Returns false when a walk did not move forward (one that could loop).
#pragma once

#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/rdecimal.h"
#include "foundation/collections/rlong_array.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_pipe_handle.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/codec/foundation_names.h"

namespace lw::records::rectest {

inline bool WalkCompactValues(const u8* data, size_t size) {
  const u8* end = data + size;
  FieldValue v;
  for (const u8* p = data; p && p < end;) {
    const u8* before = p;
    QornLibClient::ReadCompactValue(&p, end, &v);
    if (p <= before || p > end) return false;
  }
  for (const u8* p = data; p && p < end;) {
    const u8* d = nullptr;
    i32 n = 0, kind = 0;
    const u8* before = p;
    if (QornLibClient::PeekCompactValue(&p, end, &d, &n, &kind) == 0 && p == before) break;
    if (p <= before || p > end) return false;
  }
  char text[24];
  for (const u8* p = data; p && p < end;) {
    const u8* before = p;
    if (QornLibClient::CompactValueToText(&p, end, text, sizeof text) == 0) break;
    if (p <= before || p > end) return false;
  }
  for (const char* picture : {"T#", "#.00", "Z", "0#0", "dd.MM.yyyy"}) {
    for (const u8* p = data; p && p < end;) {
      const u8* before = p;
      if (QornLibClient::CompactValueToPictureText(&p, end, text, sizeof text, picture) == 0) break;
      if (p <= before || p > end) return false;
    }
  }
  return true;
}

inline bool WalkReplyReaders(const u8* data, size_t size) {
  if (!WalkCompactValues(data, size)) return false;

  // As an "ARAY" reply, in two parts, with every row's columns read forwards and backwards.
  QornLibClient c;
  c.AppendReply(ByteRange(data, size / 2));
  c.AppendReply(ByteRange(data + size / 2, size - size / 2));
  (void)c.GetDeclaredRowCount();
  (void)c.FindReplySetByColumn("Name");
  char text[32];
  FieldValue v;
  // The first rows in order, then the last ones from the end backwards (rows made from a later mark).
  const i32 count = c.GetReplySetCount();
  for (i32 k = 0; k < count && k < 80; ++k) {
    QornLibReplySet* set = c.GetReplySet(k < 64 ? k : count - 1 - (k - 64));
    if (!set) continue;
    for (i32 col : {0, 1, 2, 5, 1, 0, 17}) {
      (void)set->SeekColumn(col);
      set->GetColumnValue(col, &v);
      (void)set->GetColumnText(col, text, sizeof text);
    }
  }

  // As a reply record read by the getters.
  i32 n = 0;
  i64 big = 0;
  f64 d = 0;
  u8 b = 0;
  u8 bytes[16];
  RDecimal64 dec;
  RString s;
  for (u32 id : {1u, 2u, 3u, 7u, 300u, 0xFFFFFFFFu}) {
    (void)c.GetLong(id, &n, 0x7FFFFFFF);
    (void)c.GetLong(id, &n, 1);
    (void)c.GetInt64(id, &big, 0);
    (void)c.GetDouble(id, &d, 0);
    (void)c.GetDecimal64(id, &dec, 0);
    (void)c.GetByte(id, &b);
    (void)c.GetText(id, text, sizeof text, 1);
    (void)c.GetTextN(id, 1, text, sizeof text, 0);
    (void)c.GetBytes(id, 0, bytes, sizeof bytes, &b);
    (void)c.GetFieldValue(id, &v, 0);
    (void)c.GetFieldValueInTaggedRecord("COLD", id, &v, 0);
    QornLibClient target;
    (void)c.GetFieldAsRecord(id, &target, 0, 0);
    (void)target.GetLong(1, &n, 0);
    (void)c.GetNumberedSubRecord(id, 0, &target);
  }
  (void)c.GetField2Text(0, &s, 0, 0);
  for (i32 index : {0, 1, 3, 2}) {
    QornLibClient target;
    if (c.GetSubRecord(index & 1 ? nullptr : "COLD", index, &target, index & 2)) (void)target.GetLong(3, &n, 0);
  }
  for (const char* path : {"f1.f2", "f7", "f4294967295.f3", "f3x"}) {
    const char* p = path;
    (void)c.GetValueByPath(&p, &v);
  }
  i32 bad = 0;
  (void)QornLibClient::CountRecords(data, static_cast<i32>(size), &bad);
  (void)c.ReplyHasTag("ARAY");

  // Embedding the reply elsewhere must leave a walkable record.
  QornLibClient outer;
  outer.StartRecord("WRAP");
  outer.EmbedRecord(&c);
  const u8* oend = outer.GetTxWritePos();
  for (const u8* p = outer.GetTxBuffer() + 8; p && p < oend;) {
    const u8* before = p;
    u32 id;
    const u8* fd;
    i32 fn;
    QornLibClient::NextField(&p, oend, &id, &fd, &fn, nullptr);
    if (p && p <= before) return false;
  }

  // As the fields of an error reply, and as the reply of a pipe handle.
  QornLibErrorBlock e;
  e.SetFromErrorReply(data, static_cast<i32>(size));
  QornLibPipeJob job;
  job.request.SetReply(data, static_cast<i32>(size));
  QornLibPipeHandle h;
  h.job = &job;
  h.GetReplyField(51, &v, 1);
  h.GetParameter(1, &v);
  h.GetParameterByName("Qty", &v);
  RLongArray numbers;
  h.CollectField51(&numbers);
  const u8* rd = nullptr;
  i32 rn = 0;
  (void)h.FindReplyRecord("COLD", &rd, &rn);
  return true;
}

}  // namespace lw::records::rectest
