// What a server's reply can make the client hold: an "ARAY" reply of many tiny rows, answered by the
// data-server fixture, costs the client memory in proportion to the reply's bytes.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/values/field_value.h"
#include "records/client/qorn_lib_client.h"
#include "records/client/qorn_lib_error_block.h"
#include "records/client/qorn_lib_reply_set.h"
#include "transport/client_transact.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/data_server_process.h"
#include "transport/testing/transport_test_wiring.h"

namespace lw::transport {
namespace {

using records::QornLibClient;

// kB of the process's "VmRSS" or "VmHWM" line.
i64 StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size() + 1));
  }
  return -1;
}

// Starts a new peak: the kernel sets the high-water mark back to the present size.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void Put32(std::vector<u8>* out, u32 v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<u8>(v >> (8 * i)));
}

TEST(HostReplyMemory, AnArrayOfHalfAMillionRowsCostsAFewTimesItsBytes) {
  // "ARAY", a row count and 500,000 rows of two bytes each: an empty field 7 ('A' carries no value).
  constexpr u32 kRows = 500000;
  std::vector<u8> reply = {'A', 'R', 'A', 'Y', 0, 0, 0, 0, 'E', 2};
  Put32(&reply, kRows);
  reply.reserve(reply.size() + 2 * kRows);
  for (u32 i = 0; i < kRows; ++i) reply.insert(reply.end(), {'A', 7});
  const u32 size = static_cast<u32>(reply.size());
  for (int i = 0; i < 4; ++i) reply[4 + static_cast<size_t>(i)] = static_cast<u8>(size >> (8 * i));

  testing::DataServerProcess server;
  ASSERT_TRUE(server.Start({"--answer", "BIGA=" + server.WriteFile("aray", reply)}));
  reply = {};
  reply.shrink_to_fit();
  QornLibHost* host = QornLibHost::Create(server.Spec().c_str(), 0, nullptr);
  QornLibClient c;
  c.SetHost(host);
  c.StartRecord("BIGA");
  records::QornLibErrorBlock status;

  ResetPeak();
  const i64 before = StatusKb("VmRSS:");
  ASSERT_EQ(Transact(&c, &status, nullptr), 1);
  const i64 peak = StatusKb("VmHWM:");
  ASSERT_GT(before, 0);
  ASSERT_GT(peak, 0);

  ASSERT_EQ(c.GetReplySetCount(), static_cast<i32>(kRows));
  ASSERT_NE(c.GetReplySet(kRows - 1), nullptr);
  EXPECT_EQ(c.GetReplySet(kRows - 1)->GetLength(), 0);
  EXPECT_EQ(c.GetReplySet(static_cast<i32>(kRows)), nullptr);
  // A reply set per row was about 700 bytes each: 350 MB here. The receive buffer, the record being read
  // and the table's marks stay within a few times the reply's megabyte.
  const i64 grownKb = peak - before;
  RecordProperty("peak_growth_kb", std::to_string(grownKb));
  EXPECT_LT(grownKb, 6 * static_cast<i64>(size) / 1024) << "peak grew by " << grownKb << " kB";
  host->Delete();
}

}  // namespace
}  // namespace lw::transport
