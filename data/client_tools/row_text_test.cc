// The row tools' walk over a record's rows (row_text.h) against the codec's field iterator: a row read
// in place through the codec's field head is the '+' field the iterator reads, whole or cut anywhere.
#include "data/client_tools/row_text.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "records/codec/field_iterator.h"

namespace lw::data::row_text_test {
namespace {

using Bytes = std::vector<u8>;
using Row = std::tuple<i64, i64, i32>;  // the '+' and the row's data, from the record's start; its length

Bytes RecordWithRows() {
  records::QornLibClient c;
  c.StartRecord("ARAY");
  c.AddLong(1, 3);
  for (int i = 0; i < 3; ++i) {
    c.OpenSubRecord("ROW_");
    c.AddLong(2, i);
    c.AddCString(300, std::string(static_cast<size_t>(10 + 40 * i), 'x').c_str());
    c.CloseSubRecord();
    c.AddCString(4, "between");
  }
  return Bytes(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

std::vector<Row> Rows(const Bytes& r) {
  std::vector<Row> rows;
  internal::ForEachRow(r.data(), static_cast<i32>(r.size()), [&](const u8* at, const u8* data, i32 length) {
    rows.emplace_back(at - r.data(), data - r.data(), length);
    return true;
  });
  return rows;
}

std::vector<Row> IteratorRows(const Bytes& r) {
  std::vector<Row> rows;
  records::FieldIterator it(records::FieldsAfterHeader(r.data(), static_cast<i64>(r.size())));
  records::FieldView f;
  while (it.Next(&f)) {
    if (f.type == '+') rows.emplace_back(f.at - r.data(), f.data - r.data(), f.length);
  }
  return rows;
}

TEST(RowText, RowsAreTheEmbeddedRecordsTheIteratorReadsWholeAndCutAnywhere) {
  const Bytes whole = RecordWithRows();
  ASSERT_EQ(IteratorRows(whole).size(), 3u);
  for (size_t cut = 9; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut to " + std::to_string(cut));
    const Bytes r(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(Rows(r), IteratorRows(r));
  }
}

TEST(RowText, ARowWhoseLengthWordIsBelowItsHeaderOrPastTheRecordEndsTheWalk) {
  const Bytes whole = RecordWithRows();
  const std::vector<Row> rows = IteratorRows(whole);
  const size_t second = static_cast<size_t>(std::get<1>(rows[1]));  // the second row's record header
  for (u32 length : {0u, 7u, static_cast<u32>(whole.size())}) {
    SCOPED_TRACE("length word " + std::to_string(length));
    Bytes r = whole;
    for (int i = 0; i < 4; ++i) r[second + 4 + static_cast<size_t>(i)] = static_cast<u8>(length >> (8 * i));
    EXPECT_EQ(Rows(r), IteratorRows(r));
    EXPECT_EQ(Rows(r).size(), 1u);
  }
}

}  // namespace
}  // namespace lw::data::row_text_test
