// libFuzzer target: a recordset reading an answer from arbitrary bytes. The first byte picks the road
// the answer came by (the host road parses an "ARAY" into reply sets; the pipe road installs the bytes
// as they are, so "DATC" collections are read from them) and how rows are stepped; the rest is the
// answer. Every row is read by index and by name, written as records, and snapshotted for a change;
// nothing may leave the answer's bytes.
// fuzz-reaches: lw::data::QornLibRecordset::ReadCollections
// fuzz-reaches: lw::data::QornLibRecordset::FirstRow
#include <cstddef>
#include <cstdint>

#include "data/recordset/qorn_lib_recordset.h"
#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/record_holder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t how = data[0];
  lw::data::QornLibRecordset rs((how & 4) ? lw::data::QornLibRecordset::kSqlEditable : lw::data::QornLibRecordset::kSql,
                                "select a from t where x=1");
  lw::records::QornLibClient& request = rs.Request();
  if (how & 1) {
    request.AppendReply(lw::records::ByteRange(data + 1, size - 1));
  } else {
    request.SetReply(data + 1, static_cast<i32>(size - 1));
  }
  rs.ReadAnswer();
  const i32 columns = rs.ColumnCount();
  for (i32 row = 0; row < 64 && !rs.IsEof(); ++row) {
    for (i32 c = -1; c <= columns && c < 40; ++c) {
      lw::foundation::FieldValue v;
      rs.GetValue(c, &v);
      char text[64];
      v.ToText(text, sizeof text);
      char name[lw::data::QornLibRecordset::kColumnNameSize];
      if (rs.ColumnName(c, name)) rs.GetLong(name);
    }
    if (how & 2) {
      lw::records::QornLibClient row;
      rs.WriteRowRecord(&row);
      lw::records::QornLibClientRecord dats;
      rs.RowToDatsRecord(&dats, nullptr, 0, how >> 4);
    }
    if (how & 8) {
      rs.MoveTo(row + 2);
      ++row;
    } else {
      rs.MoveNext();
    }
  }
  return 0;
}
