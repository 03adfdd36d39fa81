// Qualified request names, and finding a reply in a header's reply block.
#include "exchange/request/query_exchange_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exchange/request/query_exchange_request.h"
#include "exchange/request/request_header.h"

namespace lw::exchange {
namespace {

TEST(QualifiedName, ByTagAndName) {
  struct Case {
    const char* tag;
    u32 field;  // 0: no name field
    const char* name;
    i32 expected;
  };
  const Case cases[] = {
      {"BUCK", 3, "zun.buck", 1}, {"BUCK", 3, "buck", 0}, {"BUCK", 0, "", 0},  {"PINB", 0, "", 0},
      {"DATI", 8, "zn.items", 1}, {"DATI", 8, "items", 0}, {"DATI", 0, "", 1}, {"SQL1", 0, "", 1},
  };
  for (const Case& c : cases) {
    QueryExchangeRequest request(nullptr);
    request.Record().StartRecord(c.tag);
    if (c.field != 0) request.Record().AddCString(c.field, c.name);
    EXPECT_EQ(request.HasQualifiedName(), c.expected) << c.tag << " " << c.name;
  }
}

TEST(RequestName, ByTheFieldItsTagNames) {
  struct Case {
    const char* tag;
    std::vector<u32> fields;  // each carries the text "n<field>", or for the long-named tags its number
    const char* expected;
  };
  const Case cases[] = {
      {"BUCK", {3}, "n3"},     {"OQUE", {3}, "n3"},   {"DATI", {8}, "n8"},        {"DATG", {10}, "n10"},
      {"DATP", {10}, "n10"},   {"DATR", {21}, "n21"}, {"SQL2", {101}, "n101"},    {"PINR", {19}, "n19"},
      {"CHPQ", {110}, "n110"}, {"DATI", {3}, ""},     {"TEST", {3, 8, 10}, ""},   {"BUCX", {3}, ""},
      {"TUBT", {110, 111}, "111,110"}, {"TUBL", {111}, "111,0"},
      {"TUBS", {101, 102, 103, 104, 105, 106}, "101,102,103,104,105,106"},
  };
  for (const Case& c : cases) {
    records::QornLibClient record;
    record.StartRecord(c.tag);
    const bool numbers = std::strncmp(c.tag, "TUB", 3) == 0;
    for (u32 f : c.fields) {
      if (numbers) {
        record.AddLong(f, f);
      } else {
        record.AddCString(f, ("n" + std::to_string(f)).c_str());
      }
    }
    EXPECT_EQ(RequestNameFor(record.GetTxBuffer(), static_cast<size_t>(record.GetTxLength())), c.expected) << c.tag;
  }
  EXPECT_EQ(RequestNameFor(nullptr, 8), "");
}

// A reply block: a u32 length (itself included), then the fields of `fields` (its tag and length left out).
std::vector<u8> Block(const records::QornLibClient& fields) {
  const u8* at = fields.GetTxBuffer() + 8;
  const size_t n = static_cast<size_t>(fields.GetTxLength()) - 8;
  const u32 length = static_cast<u32>(n + 4);
  std::vector<u8> raw(n + 4);
  std::memcpy(raw.data(), &length, 4);
  if (n > 0) std::memcpy(raw.data() + 4, at, n);
  return raw;
}

TEST(QueryExchangeAddressTest, ReplyBlockModesAndBounds) {
  std::vector<u8> header(request::kHeaderBytes, 0);
  u8* h = header.data();
  request::StoreWord(h, request::kReplyAreaOffsetAt, request::kReplyAreaAt);
  // Mode 1 with an embedded record: the record is the reply.
  records::QornLibClient reply;
  reply.StartRecord("RPLY");
  reply.AddLong(3, 7);
  records::QornLibClient block;
  block.StartRecord("XXXX");
  block.AddLong(1, 1);
  block.EmbedRecord(&reply);
  const std::vector<u8> raw = Block(block);

  QueryExchangeAddress address;
  address.LocateReply(raw.data(), raw.size(), h);
  ASSERT_EQ(address.length(), static_cast<size_t>(reply.GetTxLength()));
  EXPECT_EQ(std::memcmp(address.data(), reply.GetTxBuffer(), address.length()), 0);

  // Mode 2 without a record: the header's data area, as its words give it.
  records::QornLibClient mode2;
  mode2.StartRecord("XXXX");
  mode2.AddLong(1, 2);
  const std::vector<u8> raw2 = Block(mode2);
  request::StoreWord(h, request::kReplyLengthAt, 100);
  address.LocateReply(raw2.data(), raw2.size(), h);
  EXPECT_EQ(address.data(), h + request::kReplyAreaAt);
  EXPECT_EQ(address.length(), 100u);

  // A data area outside the header's reply area, or a block longer than it says, gives nothing.
  request::StoreWord(h, request::kReplyLengthAt, request::kReplyAreaCapacity + 1);
  address.LocateReply(raw2.data(), raw2.size(), h);
  EXPECT_EQ(address.length(), 0u);
  address.LocateReply(raw.data(), raw.size() - 1, h);
  EXPECT_EQ(address.length(), 0u);
}

TEST(QueryExchangeAddressTest, RequestWithoutHeaderOrReplyHasNone) {
  QueryExchangeRequest request(nullptr);
  QueryExchangeAddress address(&request);
  address.SetWords(5, 6);
  address.LocateFromRequest();
  EXPECT_EQ(address.length(), 0u);
  EXPECT_EQ(address.word(0), 5u);
  EXPECT_EQ(address.word(1), 6u);
  request.ReleaseReplies();  // nothing to give back: no fault
}

}  // namespace
}  // namespace lw::exchange
