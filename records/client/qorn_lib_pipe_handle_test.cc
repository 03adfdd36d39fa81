// The pipe handle's and "BUCK" request's accessors, and their reply lookups.
#include "records/client/qorn_lib_pipe_handle.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "foundation/collections/rlong_array.h"
#include "records/client/qorn_lib_buck_request.h"
#include "records/client/qorn_lib_reply_set.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

using rectest::Bytes;

// The handle only points at the job, so both sit in the fixture, with the job declared first so
// that it outlives the handle.
class PipeHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { handle.job = &job; }
  void Reply(const std::vector<u8>& b) { job.request.SetReply(b.data(), static_cast<i32>(b.size())); }
  // The set is marked as borrowing, so it reads b in place: the caller's vector has to stay alive
  // until the last lookup.
  void ReplySetZero(const std::vector<u8>& b) {
    auto* set = new QornLibReplySet();
    set->SetData(b.data(), static_cast<i32>(b.size()), true);
    job.request.SetReplySet(0, set);
  }
  QornLibPipeJob job;
  QornLibPipeHandle handle;
};

TEST_F(PipeHandleTest, RequestAccessors) {
  EXPECT_EQ(handle.GetRequest(), &job.request);
  EXPECT_EQ(handle.HasFailed(), 0u);
  job.request.SetStatus(3);
  EXPECT_EQ(handle.HasFailed(), 1u);
  // An earlier record is started so that the length of 8 below, a four-byte tag and a four-byte
  // length, proves that StartPincRequest dropped it.
  job.request.StartRecord("OLDR");
  EXPECT_EQ(handle.StartPincRequest(), 1);
  EXPECT_EQ(job.request.GetTxLength(), 8);
  EXPECT_EQ(job.request.HasTag("PINC"), 1u);

  std::string expected = "processcontrol." + std::to_string(getpid()) + ".till";
  handle.SetProcessControlName("till");
  EXPECT_EQ(std::string(job.GetName()), expected);
  EXPECT_EQ(job.nameHeap, nullptr);
  // The prefix and 200 letters pass kNameSize (132) whatever the pid, which moves the name from
  // nameInline to nameHeap.
  std::string longName(200, 'j');
  handle.SetProcessControlName(longName.c_str());
  std::string longExpected = "processcontrol." + std::to_string(getpid()) + "." + longName;
  EXPECT_NE(job.nameHeap, nullptr);
  EXPECT_EQ(std::string(job.GetName()), longExpected);
  char buf[300];
  EXPECT_EQ(job.request.GetTextN(19, 1, buf, sizeof buf, 0), 1);
  EXPECT_EQ(std::string(buf), longExpected);

  handle.SetModeDouble();
  handle.SetJobWordA(4);
  handle.SetJobWordB(5);
  handle.SetCallbackCode(6);
  EXPECT_EQ(job.mode, 2);
  EXPECT_EQ(job.wordA + job.wordB + handle.cbCode, 15);
  // Without a job there is no request to work on: the accessor gives null and the start reports 0.
  QornLibPipeHandle orphan;
  EXPECT_EQ(orphan.GetRequest(), nullptr);
  EXPECT_EQ(orphan.StartPincRequest(), 0);
}

TEST_F(PipeHandleTest, ParametersFromTheReplyRecord) {
  // 70 "Qty" 71 12, 3 "plain", 70 "Lone" (no 71 after it), 70 "Name" 71 "Bo", 51 = 4, 51 = 5.
  Reply(Bytes("'PINC' 00 00 00 00 74 46 03 'Qty' 45 47 0C 00 00 00 74 03 05 'plain' 74 46 04 'Lone' "
              "74 46 04 'Name' 74 47 02 'Bo' 45 33 04 00 00 00 45 33 05 00 00 00"));
  FieldValue v;
  handle.GetParameter(0, &v);
  EXPECT_EQ(v.GetLongRaw(), 12);
  handle.GetParameter(1, &v);
  EXPECT_STREQ(v.CStr(), "plain");
  // "Lone" has no field 71 behind it and is not counted, so parameter 2 is already "Name" with its
  // value "Bo".
  handle.GetParameter(2, &v);
  EXPECT_STREQ(v.CStr(), "Bo");
  // Names match without regard to case.
  handle.GetParameterByName("NAME", &v);
  EXPECT_STREQ(v.CStr(), "Bo");
  handle.GetParameterByName("qty", &v);
  EXPECT_EQ(v.GetLongRaw(), 12);
  // An unmatched name falls back to the unnamed field 3, while an empty name gives a null value.
  handle.GetParameterByName("Missing", &v);
  EXPECT_STREQ(v.CStr(), "plain");
  handle.GetParameterByName("", &v);
  EXPECT_EQ(v.type, kFvNull);

  handle.GetReplyField(51, &v, 1);
  EXPECT_EQ(v.GetLongRaw(), 5);
  // Occurrences count from 0, so 2 asks for a third field 51, which the reply lacks, and the value
  // comes back unset.
  handle.GetReplyField(51, &v, 2);
  EXPECT_EQ(v.type, kFvUnset);
  RLongArray numbers;
  handle.CollectField51(&numbers);
  ASSERT_EQ(numbers.GetCount(), 2);
  // The weighting checks order as well as content: 4 then 5 gives 45, the reverse would give 54.
  EXPECT_EQ(numbers.GetAt(0) * 10 + numbers.GetAt(1), 45);
  handle.CollectField51(nullptr);
}

TEST_F(PipeHandleTest, ReplySetZeroWhenThereIsNoReplyRecord) {
  // In this row the name is followed directly by a compact 32-bit integer, 04 and 2A 00 00 00
  // (42), and not by a field 71.
  std::vector<u8> set = Bytes("'ROW_' 00 00 00 00 74 46 03 'Qty' 04 2A 00 00 00");
  ReplySetZero(set);
  FieldValue v;
  handle.GetParameter(0, &v);
  EXPECT_EQ(v.GetLongRaw(), 42);
  // The -1 shows that a lookup past the last parameter leaves the caller's value as it was.
  v.SetLong(-1);
  handle.GetParameter(1, &v);
  EXPECT_EQ(v.GetLongRaw(), -1);
  // Names are not compared on this path: "anything" still gets the 42.
  handle.GetParameterByName("anything", &v);
  EXPECT_EQ(v.GetLongRaw(), 42);
  std::vector<u8> fields = Bytes("'ROW_' 00 00 00 00 45 33 09 00 00 00 2B 'SUBR' 0E 00 00 00 45 01 01 00 00 00");
  ReplySetZero(fields);
  RLongArray numbers;
  handle.CollectField51(&numbers);
  EXPECT_EQ(numbers.GetAt(0), 9);
  const u8* data = nullptr;
  i32 length = 0;
  EXPECT_EQ(handle.FindReplyRecord("SUBR", &data, &length), 1u);
  // The 14 bytes are the tag (4), the length word (4) and one field (6); the leading 2B is not
  // counted.
  EXPECT_EQ(length, 14);
  EXPECT_EQ(handle.FindReplyRecord("NONE", &data, &length), 0u);
}

TEST(BuckRequestTest, ParametersResultAndColumns) {
  QornLibBuckRequest b;
  b.request.StartRecord("BUCK");
  b.AddParameter("Store", "12");
  b.AddParameter("Empty", nullptr);
  // An empty name and one of 133 characters add nothing, whereas 132 (hex 84) is still accepted; a
  // null value is sent as an empty field 71.
  b.AddParameter("", "x");
  b.AddParameter(std::string(133, 'n').c_str(), "x");
  b.AddParameter(std::string(132, 'n').c_str(), "y");
  std::string expected = rectest::Hex(Bytes("74 46 05 'Store' 74 47 02 '12' 74 46 05 'Empty' 74 47 00 73 46 84 00 00 00"));
  EXPECT_EQ(rectest::Hex(rectest::TxFields(b.request)).substr(0, expected.size()), expected);
  i32 count = 0;
  // An occurrence far beyond the end makes the call return how many fields 70 there are: "Store",
  // "Empty" and the 132-letter name.
  EXPECT_EQ(b.request.GetLong(70, &count, 0x7FFFFFFF), 3);
  b.request.SetResultWord(77);
  EXPECT_EQ(b.GetResult(), 77);
  EXPECT_EQ(b.FindReplySetByColumn("none"), nullptr);
  EXPECT_EQ(b.address.word1, -1);
}

}  // namespace
