// Bounded runs of the debug fuzz bodies over seeded mutations of real control files and requests.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exchange/debug/debug_fuzz_bodies.h"
#include "exchange/testing/exchange_test_util.h"
#include "records/testing/mutation_test_util.h"

namespace lw::exchange {
namespace {

::testing::Environment* const kDebugMutationCleanup = ::testing::AddGlobalTestEnvironment(new testing_util::SegmentCleanup({}));

// Nothing is asserted here: a failure is ControlFileOneInput trapping, which ends the process,
// when a parsed crash point has a name over kNameMax or a limit of 0 or less.
TEST(DebugMutation, MutatedControlFilesStayInBounds) {
  // The second seed carries both extremes of a signed 32-bit number; the third stops after a bare
  // 82010 with no newline, so the last line is cut short.
  const std::string seeds[] = {
      "82010 crash Rt Dt 3\n82010 sleep Rt Dt 5 1\r\n# comment\n",
      "82010 sleep ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 d 2147483647 -2147483648\n",
      "82010 crash R D\n82010 crash R D 0\n82010",
  };
  const u8 bytes[] = {' ', '\t', '\n', '\r', '-', '+', '0', '9', 0, 0xFF};
  const u32 lengths[] = {0, 0x30313038u, 0xFFFFFFFFu};
  // A constant seed starts the generator in the same state on every run, so a failure can be
  // repeated.
  std::mt19937 rng(82010);
  for (int i = 0; i < 20000; ++i) {
    const std::string& s = seeds[i % 3];
    const std::vector<u8> m = records::rectest::MutateBytes(std::vector<u8>(s.begin(), s.end()), bytes, lengths, rng);
    records::rectest::ExactBytes exact(m);
    testing_util::ControlFileOneInput(exact.data(), exact.size());
  }
}

TEST(DebugMutation, MutatedRequestsStayInBounds) {
  std::vector<std::vector<u8>> seeds;
  // Each code yields two seeds, the whole record and its body, so the five codes make ten seeds
  // and the 5000 rounds below start from each one 500 times.
  for (i32 code : {300, 25001, 70000, 82010, 12345}) {
    records::QornLibClient r;
    r.StartRecord("DATS");
    r.AddLong(100, static_cast<u32>(code));
    r.AddLong(101, 0);
    r.AddCString(102, "key");
    r.AddCString(1200, "Routine");
    r.AddCString(1201, "Detail");
    r.AddLong(1202, 3);
    // The leading byte is the selector RequestDispatchOneInput reads: 0 is even, so the rest is
    // attached as a complete record.
    std::vector<u8> whole(1, 0);
    whole.insert(whole.end(), r.GetTxBuffer(), r.GetTxBuffer() + r.GetTxLength());
    seeds.push_back(whole);
    std::vector<u8> body(1, 1);
    // An odd selector makes the fuzz body put its own DATS header in front, so the 8 header bytes
    // are dropped here; keeping them would feed the old header in as field data.
    body.insert(body.end(), r.GetTxBuffer() + 8, r.GetTxBuffer() + r.GetTxLength());
    seeds.push_back(body);
  }
  const u8 bytes[] = {'E', 's', '*', '+', 0x80, 0, 0xFF, 100, 102};
  const u32 lengths[] = {0, 8, 0x7FFFFFFFu, 0xFFFFFFFFu, 82010};
  std::mt19937 rng(300);
  for (int i = 0; i < 5000; ++i) {
    const std::vector<u8> m = records::rectest::MutateBytes(seeds[i % seeds.size()], bytes, lengths, rng);
    records::rectest::ExactBytes exact(m);
    testing_util::RequestDispatchOneInput(exact.data(), exact.size());
  }
}

}  // namespace
}  // namespace lw::exchange
