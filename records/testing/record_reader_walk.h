// Runs every reader of fields over arbitrary bytes: the walk (its quick read checked against the general
// one), the decoder, the finders, the converters, the copy of decoded fields and the reader of fields from
// a file. Shared by the fuzz target and the bounded mutation test; both rely on the sanitizers to catch
// any read outside the bytes.
#pragma once

#include <cstdio>
#include <cstring>

#include "foundation/values/field_value.h"
#include "foundation/values/rstring.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/codec/foundation_names.h"

namespace lw::records::rectest {

// Walks data[0..size) as a record's fields. Returns false when a step did not move the cursor forward
// (a walk that could loop for ever).
inline bool WalkAllReaders(const u8* data, size_t size) {
  const u8* end = data + size;
  QornLibClient meta;
  QornLibClient copy;
  copy.StartRecord("COPY");
  FieldValue value;
  for (const u8* p = data; p && p < end;) {
    const u8* before = p;
    u32 id = 0;
    const u8* d = nullptr;
    i32 n = 0;
    u8 type = 0;
    ByteRange span;
    // The quick read (no value) of a field outside a group must give what the general read gives.
    const u8* quick = p;
    u32 quickId = 0;
    const u8* quickData = nullptr;
    i32 quickLength = 0;
    u8 quickType = 0;
    ByteRange quickSpan;
    QornLibClient::NextField(&quick, end, &quickId, &quickData, &quickLength, &quickType, nullptr, nullptr, &quickSpan);
    QornLibClient::NextField(&p, end, &id, &d, &n, &type, &value, &meta, &span);
    if (*before != '*' && (quick != p || quickType != type ||
                           (p && (quickId != id || quickData != d || quickLength != n ||
                                  quickSpan.data() != span.data() || quickSpan.size() != span.size())))) {
      std::fprintf(stderr, "quick and general reads differ at offset %td\n", before - data);
      return false;
    }
    if (!p) break;
    if (p <= before) return false;
    if (!d) continue;
    // Converters over the field as reported.
    (void)QornLibClient::FieldToLong(d, n, type);
    (void)QornLibClient::FieldToBool(d, n, type);
    (void)QornLibClient::FieldToChar(d, n, type);
    (void)QornLibClient::FieldToInt64(d, n, type);
    (void)QornLibClient::FieldToDouble(d, n, type, 0.0);
    u8 gid[32];
    (void)QornLibClient::FieldToGlobalId(d, n, type, gid);
    FieldValue v;
    QornLibClient::FieldToValue(d, n, type, &v);
    QornLibClient::FieldToValueAs(d, n, type, &v, 5);
    QornLibClient::FieldToValueAs(d, n, type, &v, 260);
    RString s = QornLibClient::FieldToRString(d, n, type);
    char text[80];
    if (type == '#') (void)QornLibClient::DecimalFieldToText(d, n, text, sizeof text);
    // Re-encoding: the copy must stay walkable.
    if (!span.empty()) copy.CopyField(id & 0x1FF, span.data(), RangeEnd(span));
    copy.AddDecodedFieldFrom(id, type, d, n, span, &meta, 1);
  }
  const u8* cend = copy.GetTxWritePos();
  for (const u8* p = copy.GetTxBuffer() + 8; p && p < cend;) {
    const u8* before = p;
    u32 id;
    const u8* d;
    i32 n;
    QornLibClient::NextField(&p, cend, &id, &d, &n, nullptr);
    if (p && p <= before) return false;
  }
  // The bytes as a record through the decoder, every getter at every step, both walking modes.
  for (i32 lastOnly = 0; lastOnly < 2; ++lastOnly) {
    QornLibClientDecoder decoder(data, static_cast<i32>(size));
    decoder.lastOccurrenceOnly = lastOnly;
    for (size_t steps = 0; decoder.Next(); ++steps) {
      if (steps > size) return false;  // every step reads at least one byte
      (void)decoder.GetLong();
      (void)decoder.GetInt64();
      (void)decoder.GetDouble();
      (void)decoder.GetText();
      (void)decoder.GetName();
      SystemTime when;
      (void)decoder.GetDateTime(&when);
      (void)decoder.GetValue().GetByteCount();
    }
  }
  // Finders over the bytes as a record and as fields.
  const u8* d = nullptr;
  i32 n = 0;
  (void)QornLibClient::FindFieldInRecord(data, static_cast<i32>(size), 3, &d, &n);
  (void)QornLibClient::FindFieldInBuffer(data, static_cast<i32>(size), 7, &n);
  QornLibClient reply;
  reply.SetReply(data, static_cast<i32>(size));
  (void)reply.FindRxField(5, &n);
  // The same bytes as a file.
  if (size > 0) {
    FILE* f = fmemopen(const_cast<u8*>(data), size, "rb");
    if (f) {
      i32 remaining = static_cast<i32>(size);
      u8 buf[64];
      for (int i = 0; i < 10000 && remaining > 0; ++i) {
        u32 id;
        i32 len;
        u8 t;
        FieldValue fv;
        i32 r = QornLibClient::NextFieldFromFile(f, &remaining, &id, buf, sizeof buf, &len, &t, &fv);
        if (r == 0 || r == -2) break;
      }
      std::fclose(f);
    }
  }
  return true;
}

}  // namespace lw::records::rectest
