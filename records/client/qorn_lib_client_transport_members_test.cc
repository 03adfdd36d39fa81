// The members the host transports keep in a client: receive time-out, end-of-data flag and value, option
// flag and label; and the writers' "cannot be encoded" compact code read back as a one-byte null.
#include <cstring>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"

using namespace lw::records;

TEST(QornLibClientTransportMembers, StartValuesAndReset) {
  QornLibClient c;
  EXPECT_EQ(c.GetReceiveTimeout(), -1);
  EXPECT_EQ(c.GetEndOfData(), 0u);
  EXPECT_EQ(c.GetEndOfDataValue(), nullptr);
  EXPECT_EQ(c.GetOptionFlag(), 0);
  EXPECT_EQ(c.GetLabel(), nullptr);

  u8 value[40];
  for (int i = 0; i < 40; ++i) value[i] = static_cast<u8>(i + 1);
  c.SetReceiveTimeout(5);
  c.SetEndOfData();
  c.SetEndOfDataValue(value, 40);  // longer than the value: the first 32 bytes are kept
  c.SetOptionFlag(3);
  c.SetLabel("job");
  ASSERT_NE(c.GetEndOfDataValue(), nullptr);
  EXPECT_EQ(std::memcmp(c.GetEndOfDataValue(), value, 32), 0);
  EXPECT_EQ(c.GetEndOfData(), 1u);

  c.SetEndOfDataValue(value, 3);  // a short value is zero-padded
  EXPECT_EQ(c.GetEndOfDataValue()[2], 3);
  EXPECT_EQ(c.GetEndOfDataValue()[3], 0);

  c.Clear();  // the reply state goes; the caller's settings stay
  EXPECT_EQ(c.GetEndOfData(), 0u);
  EXPECT_EQ(c.GetEndOfDataValue(), nullptr);
  EXPECT_EQ(c.GetReceiveTimeout(), 5);
  EXPECT_EQ(c.GetOptionFlag(), 3);

  c.ResetMembers();
  EXPECT_EQ(c.GetReceiveTimeout(), -1);
  EXPECT_EQ(c.GetOptionFlag(), 0);
  EXPECT_EQ(c.GetLabel(), nullptr);
}

TEST(QornLibClientTransportMembers, CannotEncodeReadsAsOneByteNull) {
  const u8 bytes[] = {0xFE, 1, 7};
  const u8* cursor = bytes;
  lw::foundation::FieldValue v;
  v.SetLong(99);
  QornLibClient::ReadCompactValue(&cursor, bytes + sizeof bytes, &v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(cursor, bytes + 1);
  QornLibClient::ReadCompactValue(&cursor, bytes + sizeof bytes, &v);
  EXPECT_EQ(v.GetLong(), 7);

  cursor = bytes;
  const u8* data = nullptr;
  EXPECT_EQ(QornLibClient::PeekCompactValue(&cursor, bytes + sizeof bytes, &data, nullptr, nullptr), 0);
  EXPECT_EQ(cursor, bytes + 1);
}
