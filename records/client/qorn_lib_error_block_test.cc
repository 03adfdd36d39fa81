// Error block texts and codes, and the request address.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_request_address.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

TEST(ErrorBlockTest, Texts) {
  // Each row sets the three codes and lists both texts. The rows cover each named logical code,
  // unnamed ones and each base-error suffix; the last shows that a negative base code gets a
  // suffix too and that a logical 0 is still printed.
  struct {
    i32 logical;
    i32 base;
    i32 os;
    const char* logicalText;
    const char* full;
  } rows[] = {
      {1, 0, 0, "Host Offline", "Fetch(12) Host Offline"},
      {3, 0, 0, "Host is online, but not QORN enabled", "Fetch(12) Host is online, but not QORN enabled"},
      {4, 9000001, 10061, "No Host has been specified", "Fetch(12) No Host has been specified WinSockError=10061"},
      {7, 9000000, 0, "LogicalError=7", "Fetch(12) LogicalError=7 No socket handles available"},
      {0, -3, 0, "LogicalError=0", "Fetch(12) LogicalError=0 BaseError=-3"},
  };
  for (auto& r : rows) {
    // Names the row by its logical code when a check in it fails.
    SCOPED_TRACE(r.logical);
    QornLibErrorBlock e;
    std::strcpy(e.Routine, "Fetch");
    std::strcpy(e.Line, "12");
    EXPECT_EQ(e.SetLogicalError(r.logical), r.logical);
    e.SetBaseError(r.base);
    e.SetOsError(r.os);
    EXPECT_STREQ(e.LogicalErrorText().GetText(), r.logicalText);
    EXPECT_STREQ(e.FullText().GetText(), r.full);
  }
}

TEST(ErrorBlockTest, CodesFromAnErrorReplyAndTheErrorRule) {
  QornLibErrorBlock e;
  EXPECT_EQ(e.HasError(), 0);
  e.SetBaseError(17);
  EXPECT_EQ(e.HasError(), 0);  // a base error alone is no error
  // Three fields of 6, 4 and 6 bytes: long 1 = 3, text 9 = "x" and long 3 = 5. The text must be
  // stepped over without effect.
  std::vector<u8> fields = rectest::Bytes("45 01 03 00 00 00 74 09 01 'x' 45 03 05 00 00 00");
  e.SetFromErrorReply(fields.data(), static_cast<i32>(fields.size()));
  EXPECT_EQ(e.LogicalError, 3);
  EXPECT_EQ(e.OsError, 5);
  // The reply has no field 2, so the base error set earlier remains.
  EXPECT_EQ(e.BaseError, 17);
  EXPECT_EQ(e.HasError(), 1);
  // A truncated reply sets what lies before the cut and nothing else.
  QornLibErrorBlock t;
  // Nine bytes hold the first field and three of the four bytes of the text field; the OS error
  // behind it is not reached.
  t.SetFromErrorReply(fields.data(), 9);
  EXPECT_EQ(t.LogicalError, 3);
  EXPECT_EQ(t.OsError, 0);
  QornLibErrorBlock s;
  s.ShmmemError = 2;
  EXPECT_EQ(s.HasError(), 1);
}

TEST(ErrorBlockTest, SqlStateDetailTextAndReset) {
  QornLibErrorBlock e;
  e.SetSqlState("42S02xyz");
  // Built with an explicit length, because a C string comparison would stop at the first NUL and
  // miss the padding.
  EXPECT_EQ(std::string(e.SqlState, 8), std::string("42S02\0\0\0", 8));
  // With the low byte first in memory, 0x34333231 reads "1234" and 0x00003635 reads "56".
  e.SetSqlStateWords(0x34333231, 0x00003635);
  EXPECT_EQ(std::string(e.SqlState, 8), std::string("123456\0\0", 8));

  const char* copy = e.SetDetailText("table missing");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(e.DetailText, copy);
  EXPECT_STREQ(e.DetailText, "table missing");
  EXPECT_EQ(e.SetDetailText(nullptr), nullptr);  // clears instead of failing
  EXPECT_EQ(e.DetailText, nullptr);

  e.SetDetailText("kept by the thrown copy");
  // The pointer is taken before DetachText, which sets ownedText to null. From then on the test
  // owns the memory and must free it.
  char* handedOver = e.ownedText;
  e.DetachText();
  EXPECT_STREQ(e.DetailText, "kept by the thrown copy");
  std::free(handedOver);
  // DetailText still points at the freed text, so it is cleared before the block is used again.
  e.DetailText = nullptr;

  std::strcpy(e.Routine, "R");
  e.RowsAffected = 5;
  e.SetLogicalError(1);
  e.Reset();
  EXPECT_STREQ(e.Routine, "");
  EXPECT_EQ(e.RowsAffected, 0);
  EXPECT_EQ(e.LogicalError, 0);
  // All eight bytes are checked, including the sixth character, which SetSqlStateWords wrote.
  EXPECT_EQ(std::string(e.SqlState, 8), std::string(8, '\0'));
}

TEST(RequestAddressTest, ConstructionAndPipeName) {
  QornLibRequestAddress a;
  EXPECT_EQ(a.word0, 0);
  EXPECT_EQ(a.word1, -1);
  EXPECT_EQ(a.flags, 0u);
  EXPECT_STREQ(a.pipeName, "");
  a.SetPipeName("qx.pipe");
  EXPECT_STREQ(a.pipeName, "qx.pipe");
  a.SetPipeName("");
  EXPECT_STREQ(a.pipeName, "");
  a.SetPipeName("again");
  // Null clears the name set just before it, as the empty text does.
  a.SetPipeName(nullptr);
  EXPECT_STREQ(a.pipeName, "");
  // 70 characters go in and 65 are kept, so a longer name is cut and still terminated.
  std::string longName(70, 'n');
  a.SetPipeName(longName.c_str());
  EXPECT_EQ(std::string(a.pipeName), std::string(65, 'n'));
}

}  // namespace
