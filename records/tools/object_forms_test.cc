/*
 * Fills an error block, a host description or a pipe handle with known values, writes it into a
 * client's record and compares the decoded rows. A row holds a field's number, type letter, text
 * and name, and rows come in the order written, so a reordered field fails as surely as a wrong
 * one. The readers of the rows affected run on records built here, one of them by
 * ErrorBlockWriteFields, which makes a round trip. StartRecord comes first wherever a call is to
 * append to an open record.
 */
#include "records/tools/object_forms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_host_description.h"
#include "records/client/qorn_lib_pipe_handle.h"
#include "records/testing/record_test_util.h"
#include "records/testing/text_reader_test_util.h"
#include "records/tools/record_checks.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Row;

// Leaves OsError alone, so a test that describes the block sets it itself. The texts and numbers
// here are repeated in the expected rows and must change with them.
void FillBlock(QornLibErrorBlock* b) {
  std::strcpy(b->Routine, "Transact");
  std::strcpy(b->Line, "120");
  b->SetSqlState("08S01");
  std::strcpy(b->ColumnName, "Qty");
  b->RowsAffected = 3;
  b->LogicalError = 4;
  b->BaseError = 9000001;
  b->ShmmemError = 0;
}

TEST(ObjectForms, ErrorBlockRecord) {
  QornLibErrorBlock b;
  FillBlock(&b);
  // With no OS error the record ends at 119, without the message row 120.
  b.OsError = 0;
  QornLibClient c;
  AddErrorBlock(c, &b);
  ASSERT_GE(c.GetTxLength(), 8);
  EXPECT_EQ(0, std::memcmp(c.GetTxBuffer(), "QLEB", 4));
  EXPECT_EQ(1u, IsValidRecord(c));
  const std::vector<Row> expected = {
      {110, 's', "Transact", "Routine"},  {111, 's', "120", "Line"},       {112, 's', "08S01", "SqlState"},
      {113, 's', "Qty", "ColumnName"},    {115, 'I', "", "RowsAffected"}, {116, 'E', "4", "LogicalError"},
      {117, 'E', "9000001", "BaseError"}, {118, 'E', "0", "OsError"},     {119, 'E', "0", "ShmmemError"},
  };
  auto rows = rectest::Rows(c);
  for (auto& r : rows) {
    // The text of an 'I' row is blanked, so for field 115 only number, type and name are compared.
    if (r.type == 'I') r.text.clear();
  }
  EXPECT_EQ(expected, rows);

  // An OS error adds its message text; a detail text comes before the rows.
  b.OsError = 5;
  b.SetDetailText("detail");
  QornLibClient d;
  d.StartRecord("DATS");
  d.AddLong(1, 1);
  AddErrorBlock(d, &b);
  EXPECT_EQ(0, std::memcmp(d.GetTxBuffer(), "DATS", 4));  // appended to the open record
  rows = rectest::Rows(d);
  // One row for the field 1 already there, the nine rows of the plain block, the detail text and
  // the OS message: 1 + 9 + 2 = 12. Field 114 lands at index 5, after field 1 and 110 to 113.
  ASSERT_EQ(12u, rows.size());
  EXPECT_EQ((Row{114, 's', "detail", "DetailText"}), rows[5]);
  EXPECT_EQ(120u, rows[11].id);
  EXPECT_EQ("OsErrorStr", rows[11].name);
  EXPECT_FALSE(rows[11].text.empty());
}

TEST(ObjectForms, RowsAffectedFieldsBothWays) {
  QornLibErrorBlock b;
  FillBlock(&b);
  // Needs more than 32 bits, and its low half 0x80000005 has the top bit set, so a reader that
  // kept only the low half would give a different number.
  b.RowsAffected = 0x180000005LL;
  b.SetDetailText("d");
  QornLibClient c;
  c.StartRecord("DATS");
  ErrorBlockWriteFields(b, &c);
  auto rows = rectest::Rows(c);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ((Row{20, 's', "d", ""}), rows[0]);
  EXPECT_EQ((Row{21, 's', "Qty", ""}), rows[1]);
  EXPECT_EQ(110u, rows[2].id);
  EXPECT_EQ('I', rows[2].type);

  QornLibErrorBlock r;
  // A stale value, there to show that the reader clears the whole block and not just the rows
  // affected.
  r.LogicalError = 9;
  ErrorBlockReadRowsAffected64(&r, c.GetTxBuffer(), c.GetTxLength());
  EXPECT_EQ(0x180000005LL, r.RowsAffected);
  EXPECT_EQ(0, r.LogicalError);  // reset first

  QornLibClient big;
  big.StartRecord("DATS");
  // The low word is 0x80000001 and the high word 0. The 32-bit reader extends the sign to
  // -2147483647, while the 64-bit one takes the whole value, 2147483649.
  big.AddLongPair(110, 0x80000001u, 0);
  ErrorBlockReadRowsAffected(&r, big.GetTxBuffer(), big.GetTxLength());
  EXPECT_EQ(static_cast<i64>(static_cast<i32>(0x80000001u)), r.RowsAffected);
  ErrorBlockReadRowsAffected64(&r, big.GetTxBuffer(), big.GetTxLength());
  EXPECT_EQ(0x80000001LL, r.RowsAffected);

  QornLibClient two;
  two.StartRecord("DATS");
  two.AddLong(110, 4);
  // A repeated field 110 overwrites the earlier one, so the last, 7, stays.
  two.AddLong(110, 7);
  ErrorBlockReadRowsAffected(&r, two.GetTxBuffer(), two.GetTxLength());
  EXPECT_EQ(7, r.RowsAffected);
  ErrorBlockReadRowsAffected(&r, nullptr, 0);
  EXPECT_EQ(0, r.RowsAffected);
}

TEST(ObjectForms, OsErrorText) {
  char text[64];
  EXPECT_GT(OsErrorText(5, text, sizeof text), 0);
  EXPECT_EQ(0, OsErrorText(0, text, sizeof text));
  EXPECT_EQ(0, text[0]);
  // Four bytes hold three of text and the terminating zero, which the result does not count.
  EXPECT_EQ(3, OsErrorText(5, text, 4));  // cut to the buffer
}

TEST(ObjectForms, HostDescriptionAndRecord) {
  QornLibHostDescription h;
  std::strcpy(h.connection.groupName, "sales");
  std::strcpy(h.connection.hostName, "server1");
  h.connection.port = 8209;
  h.connection.userName = "clerk";
  h.connection.flags = 3;
  h.connection.addressPresent = 1;
  const u8 address[4] = {10, 0, 0, 254};
  std::memcpy(h.connection.sinAddr, address, 4);
  h.socket = 12;
  h.protocolLevel = 3;
  QornLibClient c;
  c.StartRecord("HOST");
  h.DescribeFields(&c);
  // Rows follow the order of writing, not of number: 120 and 121 come after 157.
  const std::vector<Row> expected = {
      {142, 's', "sales", "GroupName"}, {150, 's', "server1", "HostName"}, {151, 'E', "8209", "HostPort"},
      {152, 's', "clerk", "UserName"},  {154, 'E', "3", "TcpUdp"},         {155, 'E', "0", "dProtocol"},
      {156, 'E', "0", "LinkTiming"},    {157, 's', "10.0.0.254", "SinAddr"}, {120, 'E', "3", "Protocol"},
      {121, 'E', "12", "Socket"},
  };
  EXPECT_EQ(expected, rectest::Rows(c));

  QornLibClient d;
  d.StartRecord("DATS");
  h.AddHostRecord(&d);
  i32 len = 0;
  const u8* data = d.FindTxField(220, &len);
  ASSERT_NE(nullptr, data);
  // The length word 0x18 counts the whole nested record, 24 bytes with its header. The last four
  // bytes are port 8209 (0x2011), low byte first.
  EXPECT_EQ(rectest::Hex(rectest::Bytes("'QLHO' 18 00 00 00 74 82 07 'server1' 45 83 11 20 00 00")),
            rectest::Hex(data, static_cast<size_t>(len)));
}

TEST(ObjectForms, PipeHandleSettersAndDescription) {
  QornLibPipeJob job;
  job.refCount = 2;
  job.SetName("pin");
  QornLibHostDescription host;
  std::strcpy(host.connection.hostName, "h");
  job.host = &host;
  QornLibPipeHandle handle;
  handle.job = &job;
  // The request needs an open record before field 33 can be added to it.
  job.request.StartRecord("PINC");

  // Zero adds no field 33, yet the data type still becomes 1.
  PipeHandleSetField33(&handle, 0);
  EXPECT_EQ(1, handle.dataType);
  EXPECT_EQ(0u, job.request.HasField(33));
  handle.dataType = 0;
  PipeHandleSetField33(&handle, 5);
  EXPECT_EQ(1, handle.dataType);
  i32 v = 0;
  EXPECT_EQ(1, job.request.GetLong(33, &v, 0));
  EXPECT_EQ(5, v);
  handle.dataType = 0;
  PipeHandleSetDataTypeOne(&handle);
  EXPECT_EQ(1, handle.dataType);
  PipeHandleSetPerfFlags(&handle, 0x30);
  EXPECT_EQ(0x30u, handle.perfFlags);

  QornLibClient c;
  c.StartRecord("DESC");
  PipeHandleDescribe(handle, &c);
  EXPECT_EQ(1u, IsValidRecord(c));
  auto rows = rectest::Rows(c);
  // Twelve handle words, five job fields and the host record make 18. Hence 207 is at index 7,
  // while 220 starts at index 12.
  ASSERT_EQ(18u, rows.size());
  EXPECT_EQ((Row{207, 'E', "1", "DataType"}), rows[7]);
  EXPECT_EQ((Row{211, 'E', "48", "PerfFlags"}), rows[11]);
  EXPECT_EQ((Row{220, 'E', "2", "dRefCnt"}), rows[12]);
  EXPECT_EQ((Row{222, 's', "pin", "dPinName"}), rows[14]);
  EXPECT_EQ("HOST", rows[17].text);
}

}  // namespace
