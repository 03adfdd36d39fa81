// The LAN finder's pass over a snapshot of the discovery service, with a stand-in probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/wizard/finders.h"
#include "records/client/qorn_lib_client.h"

namespace lw::launcher {
namespace {

// A description as the discovery service gives it: field 200 the sender as dotted text.
void AddDescription(records::QornLibClient* snapshot, const std::string& from) {
  records::QornLibClient d;
  d.StartRecord("PROG");
  d.AddNamedLong(101, "Program", 1);
  d.AddNamedCString(200, "FromIP", from.c_str());
  snapshot->EmbedRecord(&d);
}

// A kept host record: field 200 the raw address, which names no server to the finder.
void AddHost(records::QornLibClient* snapshot, u32 address) {
  records::QornLibClient h;
  h.StartRecord("HOST");
  h.AddLong(200, address);
  snapshot->EmbedRecord(&h);
}

struct Scan {
  FoundList found;
  LanScanState state;
  std::vector<std::string> probed;
  std::vector<std::string> trace;
  void Pass(records::QornLibClient* snapshot, i32 count) {
    LanScanPass(
        found, state, snapshot, count,
        [this](const ServerRequest& r) {
          probed.push_back(r.m_strServer);
          return r.m_strServer == "10.0.0.6" ? 0 : 1;
        },
        [this](const std::string& line) { trace.push_back(line); });
  }
};

TEST(LanScanTest, EachDottedAddressIsProbedAndListedOnce) {
  Scan scan;
  records::QornLibClient snapshot;
  snapshot.StartRecord("ARAY");
  AddHost(&snapshot, 0x0900000A);
  AddDescription(&snapshot, "10.0.0.5");
  AddDescription(&snapshot, "10.0.0.5");
  AddDescription(&snapshot, "10.0.0.6");
  for (const char* not_an_address : {"evil.example.com", "10.0.0", "10.0.0.5 ", "", "300.1.1.1"}) {
    AddDescription(&snapshot, not_an_address);
  }
  scan.Pass(&snapshot, 9);
  EXPECT_EQ(scan.probed, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  ASSERT_EQ(scan.found.m_arrFound.size(), 2u);
  const WorkPos& first = *scan.found.m_arrFound[0];
  EXPECT_EQ(first.m_nKind.load(), kPosNetwork);
  EXPECT_EQ(first.m_strName, "10.0.0.5");
  EXPECT_EQ(first.m_strAddress, "10.0.0.5");
  EXPECT_EQ(scan.found.m_arrFound[1]->m_nKind.load(), kPosNotAvailable);  // not probed again below

  // The same count is not walked again; a different one is, even a smaller one (the stores are trimmed).
  AddDescription(&snapshot, "10.0.0.7");
  scan.Pass(&snapshot, 9);
  EXPECT_EQ(scan.found.m_arrFound.size(), 2u);
  scan.Pass(&snapshot, 3);
  EXPECT_EQ(scan.probed, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  EXPECT_EQ(scan.found.m_arrFound.size(), 3u);
  EXPECT_TRUE(scan.trace.empty());
}

TEST(LanScanTest, AtMost256EntriesAreListed) {
  Scan scan;
  records::QornLibClient snapshot;
  snapshot.StartRecord("ARAY");
  for (int i = 0; i < 300; ++i) AddDescription(&snapshot, "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  scan.Pass(&snapshot, 300);
  EXPECT_EQ(scan.found.m_arrFound.size(), 256u);
  EXPECT_EQ(scan.probed.size(), 256u);
  scan.Pass(&snapshot, 301);
  EXPECT_EQ(scan.found.m_arrFound.size(), 256u);
  ASSERT_EQ(scan.trace.size(), 1u);
  EXPECT_NE(scan.trace[0].find("10.1.1.56"), std::string::npos) << scan.trace[0];
}

}  // namespace
}  // namespace lw::launcher
