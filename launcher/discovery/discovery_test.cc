// The discovery service without sockets: what the read thread does with each datagram, the stores and
// their bounds, and the snapshot, description, status and control calls of a service never started.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/discovery/datagram_handler.h"
#include "launcher/discovery/discovery.h"
#include "launcher/discovery/discovery_hooks.h"
#include "launcher/discovery/testing/discovery_test_access.h"
#include "launcher/discovery/discovery_stores.h"
#include "launcher/discovery/discovery_wire.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_decoder.h"
#include "records/tools/record_checks.h"

namespace lw::launcher {
namespace {

// Only passed to the handler as sender numbers, in the byte order inet_addr gives; nothing is sent
// to them.
const u32 kPeer = inet_addr("10.200.0.2");
const u32 kOther = inet_addr("10.200.0.7");

std::vector<u8> SentBytes(records::QornLibClient& r) {
  return std::vector<u8>(r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength());
}

// A null id leaves field 104 out, while "" writes an empty one; the handler treats the two
// differently.
std::vector<u8> Search(const char* id) {
  records::QornLibClient r;
  r.StartRecord("SRCH");
  r.AddLong(99, 5);
  if (id != nullptr) r.AddCString(104, id);
  return SentBytes(r);
}

// The pid tells apart records that share a key; without an id the key comes from the sender alone.
std::vector<u8> Program(const char* id, u32 pid) {
  records::QornLibClient r;
  r.StartRecord("PROG");
  r.AddLong(101, 1);
  r.AddLong(103, pid);
  if (id != nullptr) r.AddCString(104, id);
  return SentBytes(r);
}

// The text in field 1 identifies the record when it is read back from a snapshot.
std::vector<u8> Kept(const char* tag, const std::string& text) {
  records::QornLibClient r;
  r.StartRecord(tag);
  r.AddCString(1, text.c_str());
  return SentBytes(r);
}

// The defaults describe a datagram from kPeer that came through the group on a joined entry.
DatagramAnswer Act(DatagramHandler& h, const std::vector<u8>& d, u32 sender = kPeer, bool unicast = false,
                   bool joined = true) {
  return h.Act(d.data(), static_cast<i32>(d.size()), sender, unicast, joined);
}

// The named fields of a record, "name=text" each, in order (texts through the decoder's text form).
std::vector<std::string> NamedFields(const u8* record, i32 length) {
  // A field without a name gives a string that starts with "=", such as "=other".
  std::vector<std::string> out;
  records::QornLibClientDecoder d(record, length);
  while (d.Next() != 0) out.push_back(std::string(d.GetName().GetText()) + "=" + d.GetText().GetText());
  return out;
}

// The cases share one handler and run in order, so most lean on what earlier ones left behind:
// "the same id again" is silent only because "A" came just before. Searches without an id are
// answered each time, yet an empty id after them is not. An answer goes out as a broadcast too
// when the search came to the unicast socket or the entry has not joined the group.
TEST(DatagramHandlerTest, SearchesAreAnsweredOncePerIdAndNeverOwn) {
  DiscoveryStores stores;
  DatagramHandler h(stores);
  std::vector<u8> own = Search("OWNSEARCHOWNSEARCHOWNSEARCHOWN12");
  h.SetOwnSearch(own.data(), static_cast<i32>(own.size()));
  // The own search is known both by its bytes and by its id, so hearing it a second time still
  // gives no answer.
  h.RememberSearchId("OWNSEARCHOWNSEARCHOWNSEARCHOWN12");
  std::vector<u8> broken = Search("X");
  broken[4] += 1;  // a length word that does not match the datagram
  struct Case {
    const char* what;
    std::vector<u8> datagram;
    bool unicast;
    bool joined;
    DatagramAnswer want;
  } cases[] = {
      {"own search heard back", own, false, true, DatagramAnswer::kNone},
      {"own search again (its id is known)", own, false, true, DatagramAnswer::kNone},
      {"a new id", Search("A"), false, true, DatagramAnswer::kGroup},
      {"the same id again", Search("A"), false, true, DatagramAnswer::kNone},
      {"no id", Search(nullptr), false, true, DatagramAnswer::kGroup},
      {"no id again", Search(nullptr), false, true, DatagramAnswer::kGroup},
      {"an empty id after a search without one", Search(""), false, true, DatagramAnswer::kNone},
      {"a new id to the unicast socket", Search("B"), true, true, DatagramAnswer::kGroupAndBroadcast},
      {"a new id on an entry not joined", Search("C"), false, false, DatagramAnswer::kGroupAndBroadcast},
      {"a record that is not well formed", broken, false, true, DatagramAnswer::kNone},
      {"fewer than 8 bytes", std::vector<u8>(own.begin(), own.begin() + 7), false, true, DatagramAnswer::kNone},
      {"another tag", Kept("ABCD", "x"), false, true, DatagramAnswer::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Act(h, c.datagram, kPeer, c.unicast, c.joined), c.want);
  }
  // The stored bytes are gone by now; from here on only the remembered id keeps the own search
  // unanswered.
  EXPECT_TRUE(h.OwnSearch().empty());
  // After 1000 further ids the first has been forgotten and is answered again.
  for (int i = 0; i < 1000; ++i) Act(h, Search(("N" + std::to_string(i)).c_str()));
  EXPECT_EQ(Act(h, Search("A")), DatagramAnswer::kGroup);
  // Searches are answered but leave nothing in the stores.
  EXPECT_EQ(stores.KeptCount(KeptKind::kHost) + stores.ProgramCount(), 0u);
}

TEST(DatagramHandlerTest, StoresKeepTheirBounds) {
  DiscoveryStores stores;
  DatagramHandler h(stores);
  // The 251st record takes the list over 250, which cuts it to the newest 200, h51 to h250.
  for (int i = 0; i < 251; ++i) Act(h, Kept("HOST", "h" + std::to_string(i)));
  EXPECT_EQ(stores.KeptCount(KeptKind::kHost), 200u);
  // Equal records are not merged: three identical ones count as three.
  for (int i = 0; i < 3; ++i) Act(h, Kept("DBID", "d"));
  Act(h, Kept("KNSY", "k"));
  EXPECT_EQ(stores.KeptCount(KeptKind::kDbid), 3u);
  EXPECT_EQ(stores.KeptCount(KeptKind::kKnSystem), 1u);
  records::QornLibClient all;
  all.StartRecord("ARAY");
  // 200 hosts, 3 databases and 1 retailer system; no program has been heard yet.
  EXPECT_EQ(stores.EmbedAll(&all), 204);
  records::QornLibClient first;
  ASSERT_NE(all.GetSubRecord("HOST", 0, &first, 1), 0u);
  char text[16] = {};
  first.GetText(1, text, sizeof text, 0);
  EXPECT_STREQ(text, "h51");  // the 51 oldest went

  // The 501st key still fits, because the map holds exactly 500 when its size is tested and only
  // more than 500 empties it.
  for (int i = 0; i < 501; ++i) Act(h, Program(("P" + std::to_string(i)).c_str(), 1));
  EXPECT_EQ(stores.ProgramCount(), 501u);
  Act(h, Program("P501", 1));
  EXPECT_EQ(stores.ProgramCount(), 1u);  // emptied before the 502nd key was stored

  // Without an instance id the key is the sender's address and "."; the next one replaces it.
  DiscoveryStores bare;
  DatagramHandler b(bare);
  Act(b, Program(nullptr, 7));
  Act(b, Program(nullptr, 8));
  // The same missing id from another sender makes a second key instead of replacing the first.
  Act(b, Program(nullptr, 9), kOther);
  EXPECT_EQ(bare.ProgramCount(), 2u);
  records::QornLibClient snapshot;
  snapshot.StartRecord("ARAY");
  ASSERT_EQ(bare.EmbedAll(&snapshot), 2);
  records::QornLibClient description;
  ASSERT_NE(snapshot.GetSubRecord("PROG", 0, &description, 1), 0u);
  i32 pid = 0;
  description.GetLong(103, &pid, 0);
  EXPECT_EQ(pid, 8);  // key "10.200.0.2." sorts before "10.200.0.7."
}

// Both records arrive with a field 200 of their own, and the host also with a 201. What is kept
// must show the address passed to Act, while unrelated fields such as 1 and 104 survive.
TEST(DatagramHandlerTest, TheSenderAddressAndTimeAreTheReceiversOwn) {
  DiscoveryStores stores;
  DatagramHandler h(stores);
  records::QornLibClient forged;
  forged.StartRecord("HOST");
  forged.AddCString(200, "evil.example.com");
  // A second field 200, this one named, so that removing just the first or just the unnamed one
  // would not pass.
  forged.AddNamedCString(200, "FromIP", "10.9.9.9");
  forged.AddLong(201, 4);
  forged.AddCString(1, "kept");
  Act(h, SentBytes(forged));
  records::QornLibClient program;
  program.StartRecord("PROG");
  program.AddCString(200, "10.9.9.9");
  program.AddCString(104, "I1");
  Act(h, SentBytes(program));

  records::QornLibClient all;
  all.StartRecord("ARAY");
  ASSERT_EQ(stores.EmbedAll(&all), 2);
  records::QornLibClient host;
  ASSERT_NE(all.GetSubRecord("HOST", 0, &host, 1), 0u);
  i32 length = 0;
  u8 type = 0;
  const u8* data = host.GetFieldData(200, &length, &type, 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(type, 'E');
  EXPECT_EQ(static_cast<u32>(records::QornLibClient::FieldToLong(data, length, type)), kPeer);
  // The last argument picks the occurrence: index 1 would be a second field 200, and there must be
  // none.
  EXPECT_EQ(host.GetFieldData(200, &length, &type, 1), nullptr);
  // A kept host gets no receive time, unlike the program record below, whose description ends with
  // RecvDt.
  EXPECT_EQ(host.GetFieldData(201, &length, &type, 0), nullptr);
  EXPECT_NE(host.GetFieldData(1, &length, &type, 0), nullptr);

  records::QornLibClient description;
  ASSERT_NE(all.GetSubRecord("PROG", 0, &description, 1), 0u);
  std::vector<std::string> named = NamedFields(description.GetTxBuffer(), description.GetTxLength());
  // Three fields and no more: the sender's own 200 is gone, and the receiver's address and time
  // follow the instance id.
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0], "InstanceId=I1");
  EXPECT_EQ(named[1], "FromIP=10.200.0.2");
  // Only the name is compared, since the time differs from run to run.
  EXPECT_EQ(named[2].rfind("RecvDt=", 0), 0u);
}

// The fields are chosen to reach each way a field can be written: under its name, copied because
// of its type, copied because its number is unknown, embedded, and as a dotted address.
TEST(DiscoveryTest, DescriptionNamesKnownFieldsAndCopiesTheRest) {
  records::QornLibClient inner;
  inner.StartRecord("INNR");
  inner.AddLong(1, 2);
  records::QornLibClient program;
  program.StartRecord("PROG");
  program.AddLong(101, 1);
  program.AddCString(102, "Feb  4 2021 19:04:40");
  program.AddLong(105, 8099);
  program.AddDecimalText(152, "12.5");  // a '#' field: copied as it stands
  program.AddCString(300, "other");
  program.EmbedRecord(&inner);
  program.AddLong(200, inet_addr("192.168.1.20"));
  records::QornLibClient out;
  // Earlier content in out must vanish, so it starts with a record of another tag.
  out.StartRecord("JUNK");
  Discovery::DescribePacket(&out, &program);
  ASSERT_EQ(IsValidRecord(out), 1u);
  ASSERT_TRUE(out.HasTag("PROG"));
  std::vector<std::string> named = NamedFields(out.GetTxBuffer(), out.GetTxLength());
  // Index 6 is read below. Entry 3 is the '#' field, compared by its raw bytes instead, and entry
  // 5 is the embedded record.
  ASSERT_GE(named.size(), 7u);
  EXPECT_EQ(named[0], "Program=1");
  EXPECT_EQ(named[1], "BuildDt=Feb  4 2021 19:04:40");
  EXPECT_EQ(named[2], "ControlPort=8099");
  i32 in_length = 0, out_length = 0;
  u8 in_type = 0, out_type = 0;
  const u8* in_decimal = program.GetFieldData(152, &in_length, &in_type, 0);
  const u8* out_decimal = out.GetFieldData(152, &out_length, &out_type, 0);
  ASSERT_NE(out_decimal, nullptr);
  EXPECT_EQ(out_type, '#');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out_decimal), out_length),
            std::string(reinterpret_cast<const char*>(in_decimal), in_length));
  EXPECT_EQ(named[4], "=other");
  EXPECT_EQ(named[6], "FromIP=192.168.1.20");
  records::QornLibClient copied;
  ASSERT_NE(out.GetSubRecord("INNR", 0, &copied, 1), 0u);
  i32 v = 0;
  copied.GetLong(1, &v, 0);
  EXPECT_EQ(v, 2);
  // Records too short to hold a tag describe as nothing.
  records::QornLibClient tiny;
  // Two bytes are fewer than a tag, so the description stops right after clearing out, which still
  // held the previous result.
  tiny.AttachTxBuffer(reinterpret_cast<u8*>(const_cast<char*>("PR")), 2, 1);
  Discovery::DescribePacket(&out, &tiny);
  EXPECT_EQ(out.GetTxLength(), 0);
}

// Start is not called here, but the snapshot still works because the stores exist apart from the
// service. These are the process-wide stores, so the counts hold only while no other test in the
// same process fills them.
TEST(DiscoveryTest, AServiceNeverStartedStillAnswers) {
  std::vector<i32> slept;
  DiscoveryHooks hooks;
  // Records each wait instead of sleeping, so the test takes no real time and can check the
  // lengths.
  hooks.sleep_ms = [&](i32 ms) { slept.push_back(ms); };
  testing::SetDiscoveryHooks(hooks);

  records::QornLibClient out;
  EXPECT_EQ(Discovery::GetAll(nullptr, &out, 0), 0);
  EXPECT_TRUE(out.HasTag("ARAY"));
  // An empty record is just its tag and length word, 4 bytes each.
  EXPECT_EQ(out.GetTxLength(), 8);
  Discovery::GetStatus(&out);
  EXPECT_EQ(out.GetTxLength(), 8);  // no service: no status

  // Kept records appear in the snapshot in the order hosts, programs, retailer systems, databases.
  DatagramHandler h(TheDiscoveryStores());
  // Fed in a different order from the one expected below, so the result shows the snapshot's own
  // order and not that of arrival.
  Act(h, Kept("DBID", "d"));
  Act(h, Kept("KNSY", "k"));
  Act(h, Program("P", 3));
  Act(h, Kept("HOST", "h"));
  records::QornLibClient request;
  request.StartRecord("CTRL");
  request.AddLong(601, 1);  // search again first: no service, so only the wait
  // Without a service 14 and 17 have nothing to act on, and 99 is no known command; only 15 and 16
  // leave a trace.
  for (u32 v : {14u, 17u, 15u, 16u, 99u}) request.AddLong(110, v);
  Discovery::Control(&request, &out);
  EXPECT_EQ(slept, (std::vector<i32>{160, 160}));  // 15, and the search-again wait of 16's snapshot
  std::vector<std::string> tags;
  records::QornLibClient sub;
  // A null tag matches any embedded record, so the index runs over all of them until none is left.
  for (i32 i = 0; out.GetSubRecord(nullptr, i, &sub, 1) != 0; ++i) {
    tags.push_back(std::string(reinterpret_cast<const char*>(sub.GetTxBuffer()), 4));
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"HOST", "PROG", "KNSY", "DBID"}));

  // Flags bit 1 adds to the record that is open.
  records::QornLibClient open;
  open.StartRecord("DATS");
  open.AddLong(1, 1);
  // The same four records again: taking a snapshot does not empty the stores.
  EXPECT_EQ(Discovery::GetAll(nullptr, &open, 1), 4);
  EXPECT_TRUE(open.HasTag("DATS"));
  EXPECT_EQ(IsValidRecord(open), 1u);
}

TEST(DiscoveryWireTest, SearchAndDefaultProgramRecords) {
  records::QornLibClient r;
  MakeSearchRecord(&r, 0, "ID");
  i32 tick = 0;
  r.GetLong(99, &tick, 0);
  // The argument was 0 and yet the field reads 30202, so the value is not stored as it was passed.
  EXPECT_EQ(tick, 30202);
  MakeDefaultProgramRecord(&r);
  i32 program = 0, pid = 0;
  char built[32] = {};
  r.GetLong(101, &program, 0);
  r.GetLong(103, &pid, 0);
  r.GetText(102, built, sizeof built, 0);
  EXPECT_EQ(program, 1);
  EXPECT_EQ(pid, getpid());
  // The length is fixed at 11 + 1 + 8 characters, because a day below 10 is padded with a space.
  EXPECT_EQ(std::string(built).size(), 20u);  // "Feb  4 2021 19:04:40"
  // Four different octets would show up a reversed byte order, and 254 one read as a signed byte.
  EXPECT_EQ(DottedAddress(inet_addr("1.2.3.254")), "1.2.3.254");
}

}  // namespace
}  // namespace lw::launcher
