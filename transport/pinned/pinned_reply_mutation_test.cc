// Seeded mutations of "PINR" replies through the same check as the fuzz target: every build checks the
// getters' bounds; the sanitizer build also catches any read outside the bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "records/testing/mutation_test_util.h"
#include "transport/testing/pinned_reply_check.h"

namespace lw::transport {
namespace {

std::vector<u8> Reply(void (*fill)(records::QornLibClient*)) {
  records::QornLibClient c;
  c.StartRecord("PINR");
  fill(&c);
  return {c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength()};
}

TEST(PinnedReplyMutation, GettersStayInsideMutatedReplies) {
  std::mt19937 rng(20261216);
  const u8 kBytes[] = {0, 3, 70, 71, 'E', 't', 's', '$', '*', 0xFF};
  const u32 kLengths[] = {0, 1, 7, 8, 9, 16, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  std::vector<std::vector<u8>> seeds = {
      Reply([](records::QornLibClient* c) {
        c->AddCString(70, "E");
        c->AddLong(71, 12);
        c->AddCString(70, "name");
        c->AddCString(71, "text");
        c->AddCString(3, "solo");
      }),
      Reply([](records::QornLibClient* c) {
        c->AddCString(3, "a");
        c->AddCString(0, "end");
        c->AddCString(70, "n");
      }),
  };
  for (const auto& seed : seeds) {
    ASSERT_TRUE(testing::PinnedReplyKeepsItsBounds(seed.data(), seed.size()));
    for (int i = 0; i < 2000; ++i) {
      records::rectest::ExactBytes m(records::rectest::MutateBytes(seed, kBytes, kLengths, rng));
      ASSERT_TRUE(testing::PinnedReplyKeepsItsBounds(m.data(), m.size())) << "iteration " << i;
    }
  }
}

}  // namespace
}  // namespace lw::transport
