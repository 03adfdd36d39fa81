// libFuzzer target: a column collection over arbitrary bytes. The first byte picks the order in which
// rows are read; the rest is the record. Every read must stay inside the record.
// fuzz-reaches: lw::data::QornLibClientDATC::Attach
#include <cstddef>
#include <cstdint>

#include "data/recordset/qorn_lib_client_datc.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t order = data[0];
  lw::records::QornLibClient source;
  source.SetReply(data + 1, static_cast<i32>(size - 1));
  lw::data::QornLibClientDATC c;
  c.Load(&source);
  lw::foundation::FieldValue v;
  for (i32 i = 0; i < 40; ++i) {
    const i32 row = (order & 1) ? (i * 7 + order) % 23 : i;
    c.GetValue(row, &v);
    char text[64];
    v.ToText(text, sizeof text);
  }
  c.RowCount();
  return 0;
}
