// Seeded mutations of discovery datagrams through the handler: under the sanitizer build a read
// outside the datagram fails the run; every build checks that what is kept stays well formed and
// within its bounds, and that only searches are ever answered.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "launcher/discovery/datagram_handler.h"
#include "launcher/discovery/discovery_stores.h"
#include "records/client/qorn_lib_client.h"
#include "records/testing/mutation_test_util.h"
#include "records/tools/record_checks.h"

namespace lw::launcher {
namespace {

// Copies the bytes out, so that the caller can clear and refill the same record object.
std::vector<u8> Bytes(records::QornLibClient& r) {
  return std::vector<u8>(r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength());
}

// The program and host seeds already carry field 200, and the program also 201, so that
// CopyWithSender has sender-supplied fields to drop. The embedded record adds nesting for the
// mutations to damage.
std::vector<std::vector<u8>> Seeds() {
  std::vector<std::vector<u8>> seeds;
  records::QornLibClient r;
  r.StartRecord("SRCH");
  r.AddLong(99, 7);
  r.AddCString(104, "ABCDEFGHIJKLMNOPQRSTUVWXYZ379845");
  seeds.push_back(Bytes(r));
  records::QornLibClient inner;
  inner.StartRecord("INNR");
  inner.AddCString(1, "x");
  r.Clear();
  r.StartRecord("PROG");
  r.AddNamedLong(101, "Program", 1);
  r.AddNamedCString(104, "InstanceId", "I");
  r.AddDecimalText(152, "-12.25");
  r.AddLong(200, 9);
  r.AddDateTimeNow(201);
  r.EmbedRecord(&inner);
  seeds.push_back(Bytes(r));
  r.Clear();
  r.StartRecord("HOST");
  r.AddNamedCString(200, "FromIP", "10.9.9.9");
  r.AddCString(1, "h");
  seeds.push_back(Bytes(r));
  return seeds;
}

TEST(DatagramMutationTest, KeptRecordsStayWellFormedAndBounded) {
  DiscoveryStores stores;
  DatagramHandler handler(stores);
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(124);
  const u8 bytes[] = {'+', '*', '!', '#', 'j', 's', 't', 'E', 0x80 | 's', 200, 201, 104, 0, 0xFF};
  // The values sit around the eight-byte minimum and at the edges of signed and unsigned 32-bit
  // lengths.
  const u32 lengths[] = {0, 7, 8, 9, 0x7FFFFFFF, 0xFFFFFFFF, 100};
  std::vector<std::vector<u8>> seeds = Seeds();
  for (int i = 0; i < 20000; ++i) {
    std::vector<u8> m = records::rectest::MutateBytes(seeds[i % seeds.size()], bytes, lengths, rng);
    records::rectest::ExactBytes exact(m);
    DatagramAnswer answer = handler.Act(exact.data(), static_cast<i32>(exact.size()), 0x0200C80Au, i & 1, i & 2);
    if (answer != DatagramAnswer::kNone) {
      ASSERT_EQ(std::memcmp(exact.data(), "SRCH", 4), 0);
    }
    records::QornLibClient description;
    DescribeProgramRecord(&description, exact.data(), static_cast<i32>(exact.size()));
    // A description shorter than eight bytes holds no record to check.
    if (description.GetTxLength() >= 8) {
      ASSERT_EQ(IsValidRecord(description), 1u) << i;
    }
  }
  records::QornLibClient all;
  all.StartRecord("ARAY");
  i32 count = stores.EmbedAll(&all);
  // Shows that some mutants were kept; with empty stores the checks below would prove nothing.
  EXPECT_GT(count, 0);
  EXPECT_EQ(IsValidRecord(all), 1u);
  EXPECT_LE(stores.KeptCount(KeptKind::kHost), 250u);
  EXPECT_LE(stores.ProgramCount(), 501u);
}

}  // namespace
}  // namespace lw::launcher
