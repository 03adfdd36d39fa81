// GetSubRecord with its remembered positions must answer exactly as a plain walk from the first field,
// across index order, tag changes and replaced replies.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/client/qorn_lib_client.h"
#include "records/client/record_holder.h"
#include "records/testing/record_test_util.h"

using namespace lw::foundation;
using namespace lw::records;

namespace {

// A reply of n embedded records, every tenth tagged "OTHR" and the rest "DATS", each with field 1 = its
// position plus salt and a 64-byte text, so that the reply passes 300,000 bytes at 5000 records.
std::vector<u8> BigReply(i32 n, u32 salt) {
  QornLibClient w;
  w.StartRecord("REPL");
  std::string pad(64, 'p');
  for (i32 i = 0; i < n; ++i) {
    w.OpenSubRecord(i % 10 == 9 ? "OTHR" : "DATS");
    w.AddLong(1, static_cast<u32>(i) + salt);
    w.AddCString(2, pad.c_str());
    w.CloseSubRecord();
  }
  return rectest::TxBytes(w);
}

// The index-th '+' record with the tag (any tag for null), walked plainly; empty when there is none.
std::vector<u8> PlainWalk(const std::vector<u8>& reply, const char* tag, i32 index) {
  const u8* end = reply.data() + reply.size();
  i32 seen = 0;
  for (const u8* p = reply.data() + 8; p && p < end;) {
    u32 id = 0;
    const u8* data = nullptr;
    i32 len = 0;
    u8 type = 0;
    QornLibClient::NextField(&p, end, &id, &data, &len, &type);
    if (!p || type != '+') continue;
    if (tag && std::string(reinterpret_cast<const char*>(data), 4) != tag) continue;
    if (seen++ == index) return std::vector<u8>(data, data + len);
  }
  return {};
}

std::vector<u8> Lookup(QornLibClient& c, const char* tag, i32 index) {
  QornLibClient target;
  if (!c.GetSubRecord(tag, index, &target, 0)) return {};
  return rectest::TxBytes(target);
}

TEST(SubRecordTest, AgreesWithAPlainWalkAcrossOrderTagsAndReplies) {
  std::vector<u8> reply = BigReply(5556, 0);  // 5000 "DATS" records
  ASSERT_GT(reply.size(), 400000u);
  QornLibClient c;
  c.SetReply(reply.data(), static_cast<i32>(reply.size()));

  struct Step {
    const char* tag;
    i32 index;
  } steps[] = {
      {"DATS", 4500}, {"DATS", 4499}, {"DATS", 4500}, {"DATS", 4501}, {"DATS", 1999}, {"DATS", 2000},
      {"DATS", 0},    {"DATS", 3999}, {"DATS", 4999}, {"DATS", 5000}, {"DATS", 4500}, {"OTHR", 300},
      {"OTHR", 555},  {"OTHR", 556},  {"DATS", 4500}, {nullptr, 5555}, {"", 4500},    {"DATS", -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.tag ? s.tag : "(null)") + " " + std::to_string(s.index));
    const char* plainTag = s.tag && *s.tag ? s.tag : nullptr;
    EXPECT_EQ(Lookup(c, s.tag, s.index), PlainWalk(reply, plainTag, s.index < 0 ? 0 : s.index));
  }

  // A new reply of the same shape with other values: nothing remembered from the old one is used.
  std::vector<u8> other = BigReply(5556, 1000000);
  c.SetReply(other.data(), static_cast<i32>(other.size()));
  for (i32 index : {4500, 4501, 2500, 4500}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Lookup(c, "DATS", index), PlainWalk(other, "DATS", index));
  }
  // A shorter reply: remembered positions past its end are not followed.
  std::vector<u8> small = BigReply(100, 7);
  c.SetReply(small.data(), static_cast<i32>(small.size()));
  EXPECT_EQ(Lookup(c, "DATS", 4500), std::vector<u8>{});
  EXPECT_EQ(Lookup(c, "DATS", 50), PlainWalk(small, "DATS", 50));
}

TEST(SubRecordTest, TransmitRecordAndCopies) {
  QornLibClient c;
  c.StartRecord("DATS");
  c.OpenSubRecord("DMEF");
  c.AddLong(10, 1);
  c.CloseSubRecord();
  c.OpenSubRecord("DMEF");
  c.AddLong(10, 2);
  c.CloseSubRecord();
  QornLibClient target;
  ASSERT_EQ(c.GetSubRecord("DMEF", 1, &target, 1), 1u);
  i32 v = 0;
  EXPECT_EQ(target.GetLong(10, &v, 0), 1);
  EXPECT_EQ(v, 2);
  // A write moves the record on: the same lookup still agrees after it.
  c.OpenSubRecord("DMEF");
  c.AddLong(10, 3);
  c.CloseSubRecord();
  ASSERT_EQ(c.GetSubRecord("DMEF", 2, &target, 0), 1u);
  EXPECT_EQ(target.GetLong(10, &v, 0), 1);
  EXPECT_EQ(v, 3);
  QornLibClientRecord held;
  ASSERT_EQ(c.GetSubRecordInto("DMEF", 0, &held), 1u);
  EXPECT_EQ(held.GetLong(10, -1), 1);
  EXPECT_EQ(held.GetLength(), 14);
  EXPECT_EQ(c.GetSubRecordInto("DMEF", 5, &held), 0u);
  EXPECT_EQ(c.GetSubRecord("DMEF", 3, &target, 0), 0u);
  EXPECT_EQ(target.GetLong(10, &v, 0), 1);  // unchanged on failure
  EXPECT_EQ(v, 3);
}

TEST(SubRecordTest, NewBytesInTheSameBufferAreWalkedAfresh) {
  // Three records of one size; the second version of the buffer keeps its header and length but turns
  // the first record into another tag, so the remembered second "DMEF" now lies one match further on.
  auto build = [](bool firstIsJunk) {
    QornLibClient w;
    w.StartRecord("DATS");
    for (u32 i = 0; i < 3; ++i) {
      w.OpenSubRecord(i == 0 && firstIsJunk ? "JUNK" : "DMEF");
      w.AddLong(10, (firstIsJunk ? 100 : 0) + i);
      w.CloseSubRecord();
    }
    return rectest::TxBytes(w);
  };
  std::vector<u8> first = build(false);
  std::vector<u8> second = build(true);
  ASSERT_EQ(first.size(), second.size());
  ASSERT_TRUE(std::equal(first.begin(), first.begin() + 8, second.begin()));

  std::vector<u8> buffer = first;
  QornLibClient c;
  c.AttachTxBuffer(buffer.data(), static_cast<i32>(buffer.size()), 0);
  QornLibClient target;
  i32 v = -1;
  ASSERT_EQ(c.GetSubRecord("DMEF", 1, &target, 1), 1u);
  EXPECT_EQ(target.GetLong(10, &v, 0), 1);
  EXPECT_EQ(v, 1);
  buffer = second;  // same address, same first bytes
  c.AttachTxBuffer(buffer.data(), static_cast<i32>(buffer.size()), 0);
  EXPECT_EQ(c.GetSubRecordHit(1), 0);
  ASSERT_EQ(c.GetSubRecord("DMEF", 1, &target, 1), 1u);
  EXPECT_EQ(target.GetLong(10, &v, 0), 1);
  EXPECT_EQ(v, 102);

  // A reply with the same first bytes set over the transmit record starts from nothing remembered too.
  ASSERT_EQ(c.GetSubRecord("DMEF", 1, &target, 1), 1u);
  ASSERT_GT(c.GetSubRecordHit(1), 0);
  c.SetReply(first.data(), static_cast<i32>(first.size()));
  EXPECT_EQ(c.GetSubRecordHit(1), 0);
  ASSERT_EQ(c.GetSubRecord("DMEF", 1, &target, 1), 1u);
  EXPECT_EQ(target.GetLong(10, &v, 0), 1);
  EXPECT_EQ(v, 1);
}

}  // namespace
