// Every reader of definition input over the same bytes: the fuzz target and the mutation test feed it.
// The first byte picks the reader, the rest is its input; texts get a NUL behind them, records are
// given in a block of exactly their size so that a read past the end is a sanitizer error.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "data/definitions/table_def.h"
#include "data/definitions/tvch.h"
#include "data/steps/query_step.h"
#include "records/client/presentation_info.h"
#include "records/client/qorn_lib_column_def.h"

namespace lw::data::testing {

inline void WalkDefinitionReaders(const u8* data, size_t size) {
  if (size == 0) return;
  const u8 which = data[0] % 8;
  const size_t n = size - 1;
  std::unique_ptr<u8[]> bytes(new u8[n ? n : 1]);
  if (n) std::memcpy(bytes.get(), data + 1, n);
  const std::string text(reinterpret_cast<const char*>(data + 1), n);  // stops at the first NUL for the parsers
  const i32 length = static_cast<i32>(n);
  switch (which) {
    case 0: {
      QornLibTableDef def;
      def.ParseReply(bytes.get(), length);
      for (i32 i = 0; i < def.ColumnCount(); ++i) def.ColumnAt(i)->IsSearchable();
      break;
    }
    case 1: {
      QornLibTableDef def;
      if (FILE* f = fmemopen(const_cast<char*>(text.data()), text.size() ? text.size() : 1, "r")) {
        def.LoadDefinitionStream(f);
        std::fclose(f);
      }
      break;
    }
    case 2: {
      records::QornLibColumnDef column;
      const char* p = text.c_str();
      column.ParseAttributes(&p);
      break;
    }
    case 3: {
      records::PresentationInfo info;
      const char* p = text.c_str();
      info.ParseText(&p);
      records::QornLibClient out;
      info.WriteDMEE(&out);
      break;
    }
    case 4: {
      QornLibTVCH entry;
      const char* p = text.c_str();
      entry.ParseText(&p);
      entry.ReadTVCH(bytes.get(), length);
      break;
    }
    case 5: {
      QornLibQueryStep step;
      step.Read(bytes.get(), length);
      records::QornLibClient out;
      step.Write(&out);
      break;
    }
    case 6: {
      records::QornLibColumnDef column;
      column.ReadFields(bytes.get(), length);
      column.ReadDMEF(bytes.get(), length);
      break;
    }
    default: {
      QornLibQueryStep step;
      step.ParseText(text.c_str());
      step.ParseGidReference(text.c_str());
      break;
    }
  }
}

}  // namespace lw::data::testing
