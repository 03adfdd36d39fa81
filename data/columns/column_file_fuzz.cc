// libFuzzer target: a plain column file (an "ARAY" of '+' column records) read column by column through
// the collections. Every column's values are read in order and then once more from an earlier row.
// fuzz-reaches: lw::data::QornLibClientDATC::Attach
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data/recordset/qorn_lib_client_datc.h"
#include "foundation/encoding/little_endian.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 1 << 16) return 0;
  lw::foundation::FieldValue v;
  for (size_t at = 8; at + 9 <= size && data[at] == '+';) {
    const uint32_t n = lw::foundation::LoadU32(data + at + 5);
    if (n < 8 || n > size - at - 1) break;
    lw::records::QornLibClient source;
    source.SetReply(data + at + 1, static_cast<i32>(n));
    lw::data::QornLibClientDATC column;
    column.Load(&source);
    const i32 rows = column.RowCount();
    const i32 limit = rows < 0 ? 0 : (rows > 64 ? 64 : rows);
    for (i32 r = 0; r <= limit; ++r) column.GetValue(r, &v);
    column.GetValue(limit / 2, &v);
    at += 1 + n;
  }
  return 0;
}
