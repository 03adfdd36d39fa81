// Definition text files:
//   ; comment
//   f10=items          the table's name (a blank before '=' makes the line ignored)
//   field=code         a column, numbered by its position
// Lines are read in pieces of up to 533 characters, each piece handled as a line of its own; one
// trailing CR and LF are dropped, then leading blanks and tabs; only lines beginning with 'f' or 'F'
// count.
#include <cstdio>
#include <cstring>

#include "data/definitions/table_def.h"
#include "foundation/encoding/ascii.h"

namespace lw::data {

namespace {

constexpr i32 kLinePiece = 533;

}  // namespace

void QornLibTableDef::ApplyFileLine(const char* line) {
  if (line[0] == ';') return;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != 'f' && *p != 'F') return;
  if (p[1] >= '0' && p[1] <= '9') {
    const char* q = p + 1;
    i64 number = 0;
    while (*q >= '0' && *q <= '9' && number < 1000000) number = number * 10 + (*q++ - '0');
    while (*q >= '0' && *q <= '9') ++q;
    if (*q == '=' && number == 10) SetName(q + 1);
    return;
  }
  static const char kField[] = "field=";
  for (size_t i = 0; i < sizeof kField - 1; ++i) {
    if (foundation::ToLowerAscii(p[i]) != kField[i]) return;
  }
  auto column = std::make_unique<records::QornLibColumnDef>();
  column->SetName(p + sizeof kField - 1, 0);
  AddColumn(column.release());
}

i32 QornLibTableDef::LoadDefinitionFile(const char* path) {
  if (!path) return 0;
  FILE* file = std::fopen(path, "r");
  if (!file) return 0;
  const i32 result = LoadDefinitionStream(file);
  std::fclose(file);
  return result;
}

i32 QornLibTableDef::LoadDefinitionStream(FILE* stream) {
  if (!stream) return 0;
  char line[kLinePiece + 1];
  while (std::fgets(line, sizeof line, stream)) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    ApplyFileLine(line);
  }
  return ColumnCount() > 0 ? 1 : 0;
}

}  // namespace lw::data
