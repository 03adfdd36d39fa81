// Shared by the rendering and text-reader fuzz targets and their bounded mutation tests: arbitrary bytes
// rendered every way the renderers offer, and read by every text reader. Under the sanitizers a read
// outside the bytes fails at once; the functions themselves check the properties that hold for any
// input: the wizard's JSON is JSON, unless the record asks for one of the two dialect forms that are not
// (raw-mode byte strings of "SCR" records, "??????" of unknown types inside arrays).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/values/field_value.h"
#include "records/text/json_render.h"
#include "records/text/json_text.h"
#include "records/client/qorn_lib_client.h"
#include "records/text/text_readers.h"
#include "records/text/variant_loader.h"
#include "records/text/xml_render.h"
#include "records/codec/foundation_names.h"

namespace lw::records::rectest {

inline QornLibClient* JsonOptions(i32 which) {
  static QornLibClient* options[4] = {};
  if (!options[which]) {
    auto* c = new QornLibClient;
    c->StartRecord("DATS");
    switch (which) {
      case 0:  // the wizard's
        c->AddLong(kJsonMode, 3);
        c->AddLong(kJsonRawJsonField, 220);
        break;
      case 1:
        c->AddLong(kJsonMode, 1 | kJsonModeSingleFlag);
        c->AddCString(kJsonRootName, "Root");
        c->AddCString(kJsonDatsName, "Rows");
        c->AddLong(kJsonDateForm, 2);
        break;
      case 2:
        c->AddLong(kJsonMode, 3);
        c->AddCString(kJsonRootName, "Inner");
        c->AddLong(kJsonLineBreaks, 1);
        c->AddLong(kJsonRawJsonField, 1);
        break;
      default:
        c->AddByte(kJsonStyle, 'x');
        c->AddLong(kJsonMode, 2);
        c->AddLong(kJsonDateForm, 7);
        break;
    }
    options[which] = c;
  }
  return options[which];
}

inline QornLibClient* FieldDictionary() {
  static QornLibClient* dict = [] {
    auto* d = new QornLibClient;
    d->StartRecord("DICT");
    for (u32 n : {1u, 2u, 5u, 300u}) {
      QornLibClient def;
      def.StartRecord("DMEF");
      def.AddLong(10, n);
      def.AddCString(162, n == 5 ? "Price" : "Name");
      d->EmbedRecord(&def);
    }
    return d;
  }();
  return dict;
}

inline bool RenderJsonAllWays(const u8* data, size_t size) {
  const i32 n = static_cast<i32>(size);
  bool ok = true;
  const bool mayBeRaw = std::string_view(reinterpret_cast<const char*>(data), size).find("SCR") != std::string_view::npos;
  for (i32 which = 0; which < 4; ++which) {
    for (i32 level : {0, 2}) {
      std::string text;
      AppendRecordJsonText(&text, data, n, JsonOptions(which), level);
      if (!text.empty() && !mayBeRaw && text.find("??????") == std::string::npos &&
          !json::CheckValue(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()), nullptr,
                                nullptr, 1000)) {
        std::fprintf(stderr, "not JSON: %s\n", text.c_str());
        ok = false;
      }
    }
  }
  for (u8 style : {u8{'j'}, u8{7}, u8{'x'}, u8{'J'}}) {
    for (i32 mode : {0, 1, 2}) {
      std::string text;
      AppendRecordJson(&text, data, n, style, mode);
    }
  }
  return ok;
}

inline void RenderXmlAllWays(const u8* data, size_t size) {
  const i32 n = static_cast<i32>(size);
  for (u8 style : {u8{'x'}, u8{7}, u8{'X'}, u8{'M'}, u8{'e'}}) {
    std::string text;
    AppendRecordsXml(&text, data, n, style, style == 'X' ? FieldDictionary() : nullptr);
    (void)BreakXmlLines(text);
  }
}

inline bool RenderAllWays(const u8* data, size_t size) {
  RenderXmlAllWays(data, size);
  return RenderJsonAllWays(data, size);
}

inline void ReadTextAllWays(const u8* data, size_t size) {
  for (QornLibClient* dictionary : {static_cast<QornLibClient*>(nullptr), FieldDictionary()}) {
    FILE* f = size ? fmemopen(const_cast<u8*>(data), size, "r") : nullptr;
    QornLibClient c;
    TextFileToArray(c, f, 1, dictionary);
    if (f) std::fclose(f);
  }
  FieldValue v;
  v.SetBytes(data, static_cast<u32>(size));
  for (i32 form : {0, 2, 6}) {
    QornLibClient c;
    if (SetFromVariant(c, form, &v) == 1) {
      // A record accepted as sound renders like any other.
      RenderAllWays(c.GetTxBuffer(), static_cast<size_t>(c.GetTxLength()));
    }
  }
  QornLibClient p;
  p.StartRecord("DATS");
  p.AddString(20, data, static_cast<i32>(size));
  FieldValue params[7];
  ParsePositionalParameters(p, params, 7);
}

}  // namespace lw::records::rectest
