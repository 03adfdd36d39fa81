/*
 * Feeds hand-built DNS messages to the SRV parser and plain strings to the domain rule, so no
 * network or resolver is needed. Message writes a header, one question and the given answers, and
 * Srv makes the data part of one SRV answer. Tests combine the two, and damage single pieces to
 * see that nothing is returned from a broken message.
 */
#include "platform/dns/srv_resolver.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

void Put16(std::string* out, int v) {
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

// A DNS answer for "_s._tcp.x" with the given records (type, rdata).
std::string Message(const std::vector<std::pair<int, std::string>>& records) {
  std::string m;
  // The header is six 16-bit fields, 12 bytes in all. The last four are counts: one question, the
  // given answers, and none in the two other sections.
  Put16(&m, 0x1234);
  Put16(&m, 0x8580);
  Put16(&m, 1);
  Put16(&m, static_cast<int>(records.size()));
  Put16(&m, 0);
  Put16(&m, 0);
  m += std::string("\x02_s\x04_tcp\x01x\x00", 11);
  Put16(&m, 33);
  Put16(&m, 1);
  for (const auto& [type, rdata] : records) {
    // A compression pointer to offset 12, where the question's name starts right after the header.
    Put16(&m, 0xC00C);
    Put16(&m, type);
    Put16(&m, 1);
    // The time to live is 32 bits wide and goes in as two halves: 0 and 60.
    Put16(&m, 0);
    Put16(&m, 60);
    Put16(&m, static_cast<int>(rdata.size()));
    m += rdata;
  }
  return m;
}

// Priority 1 and weight 2 are fixed; wire_target must already be in wire form, with length bytes
// before the labels.
std::string Srv(int port, const std::string& wire_target) {
  std::string r;
  Put16(&r, 1);
  Put16(&r, 2);
  Put16(&r, port);
  return r + wire_target;
}

TEST(SrvAnswerTest, RecordsInOrderOtherTypesSkipped) {
  // The explicit lengths keep the zero bytes, at which a plain C string would stop. The last
  // target is the label "b" and a pointer to offset 12, so it is completed from the question's
  // name.
  std::string m = Message({{16, std::string("\x02hi", 3)},
                           {33, Srv(8099, std::string("\x04srv1\x05store\x04test\x00", 17))},
                           {33, Srv(0, std::string("\x00", 1))},
                           {33, Srv(81, std::string("\x01" "b\xC0\x0C", 4))}});  // compressed target
  std::vector<SrvRecord> r;
  ASSERT_TRUE(ParseSrvAnswer(reinterpret_cast<const u8*>(m.data()), m.size(), &r));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].target, "srv1.store.test");
  EXPECT_EQ(r[0].port, 8099);
  EXPECT_EQ(r[0].priority, 1);
  EXPECT_EQ(r[0].weight, 2);
  EXPECT_EQ(r[1].target, ".");
  EXPECT_EQ(r[2].target, "b._s._tcp.x");
}

TEST(SrvAnswerTest, BrokenMessagesAreRefusedWhole) {
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape before it.
  std::string good = Message({{33, Srv(1, std::string("\x01" "a\x00", 3))}});
  std::vector<std::string> bad = {
      "",
      good.substr(0, good.size() - 1),                         // cut short
      Message({{33, std::string("\x00\x01\x00", 3)}}),         // SRV data too short
      Message({{33, Srv(1, std::string("\x05" "ab", 3))}}),    // label past the data
      Message({{33, Srv(1, std::string("\xC0\xFF", 2))}}),     // pointer out of the message
  };
  for (const std::string& m : bad) {
    // A new list for each message, so that the check for emptiness shows that this very call added
    // nothing.
    std::vector<SrvRecord> r;
    EXPECT_FALSE(ParseSrvAnswer(reinterpret_cast<const u8*>(m.data()), m.size(), &r));
    EXPECT_TRUE(r.empty());
  }
}

TEST(DnsDomainTest, HostNameFirstThenTheResolver) {
  EXPECT_EQ(DnsDomainOf("till1.store.test", "other.test"), "store.test");
  EXPECT_EQ(DnsDomainOf("till1", "other.test."), "other.test");
  EXPECT_EQ(DnsDomainOf("till1.", "other.test"), "other.test");
  EXPECT_EQ(DnsDomainOf("till1", ""), "");
  // 99 characters are the longest domain that is kept; with 100 the result is empty, not cut
  // short.
  EXPECT_EQ(DnsDomainOf("a." + std::string(99, 'b'), ""), std::string(99, 'b'));
  EXPECT_EQ(DnsDomainOf("a." + std::string(100, 'b'), ""), "");
}

}  // namespace
}  // namespace plat
