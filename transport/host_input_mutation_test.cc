// Seeded mutations of host replies and connection specs through the same walks as the fuzz targets:
// every build checks the readers' promises; the sanitizer build also catches any read outside the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records/client/qorn_lib_client.h"
#include "records/testing/mutation_test_util.h"
#include "transport/host_spec.h"
#include "transport/testing/host_reply_walk.h"

namespace lw::transport {
namespace {

std::vector<u8> Bytes(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

// Builds one record through the real client writer. The bytes are copied out because the client
// and its buffer end with this call.
std::vector<u8> Record(const char* tag, void (*fill)(records::QornLibClient*)) {
  records::QornLibClient c;
  c.StartRecord(tag);
  fill(&c);
  return std::vector<u8>(c.GetTxBuffer(), c.GetTxBuffer() + c.GetTxLength());
}

TEST(HostInputMutation, ReplyReaderKeepsItsPromisesOnMutatedReplies) {
  // A fixed seed repeats the same draws on each run, so the iteration number in a failure can be
  // replayed.
  std::mt19937 rng(20261216);
  const u8 kBytes[] = {0, 1, 7, 8, 9, 0x40, 0xFF, 'Q', '+', '5'};
  // Values at the edges: 7, 8 and 9 lie around the 8-byte tag and length header, 0x7FFFFFFF is the
  // largest i32, and the last two turn negative when read as i32.
  const u32 kLengths[] = {0, 1, 7, 8, 9, 16, 600, 5200, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  // The last seed is three records in a row, 12 + 8 + 8 = 28 bytes. Its size is given because the
  // text holds zero bytes, at which a plain conversion would stop.
  std::vector<std::vector<u8>> seeds = {
      Record("QEOF", [](records::QornLibClient* c) {
        c->AddLong(1, 5);
        c->AddCString(11, "0123456789012345678901234567890123456789");
      }),
      Record("ARAY", [](records::QornLibClient* c) {
        c->AddLong(2, 5000);
        for (int i = 0; i < 4; ++i) c->AddCString(7, "row");
      }),
      Record("QOER", [](records::QornLibClient* c) { c->AddLong(1, 3); }),
      Bytes(std::string("COLD\x0C\0\0\0abcdROWA\x08\0\0\0QEOF\x08\0\0\0", 28)),
  };
  for (const auto& seed : seeds) {
    // The unchanged seed goes first, so a later failure comes from a mutation and not from the
    // seed.
    ASSERT_TRUE(testing::WalkHostReply(seed.data(), seed.size()));
    for (int i = 0; i < 1500; ++i) {
      records::rectest::ExactBytes m(records::rectest::MutateBytes(seed, kBytes, kLengths, rng));
      ASSERT_TRUE(testing::WalkHostReply(m.data(), m.size())) << "iteration " << i;
    }
  }
}

TEST(HostInputMutation, SpecParserStaysInsideItsFields) {
  std::mt19937 rng(20261217);
  const u8 kBytes[] = {'(', ')', ':', ' ', '\t', 0, '9', 'a', 0xFF};
  const u32 kLengths[] = {0x28747368, 0x3A393939};
  // The port 99999999999 does not fit in 32 bits, which puts the number parsing under test as well
  // as the brackets.
  std::vector<std::vector<u8>> seeds = {Bytes("host(a:1) udp(b:2) group(Sales) disk(/q) dmeg(/d)"),
                                        Bytes("srv1:8209 srv2:99999999999"), Bytes("point(grid() email(x))")};
  for (const auto& seed : seeds) {
    for (int i = 0; i < 3000; ++i) {
      std::vector<u8> m = records::rectest::MutateBytes(seed, kBytes, kLengths, rng);
      std::string text(m.begin(), m.end());
      HostSpec s;
      // Parse sees the text up to its first zero byte, and the mutations can put one anywhere.
      s.Parse(text.c_str());
      for (HostSpec* n = &s; n; n = n->next()) {
        // Strictly below kNameSize, as the terminating zero needs a place in the field too.
        ASSERT_LT(std::strlen(n->hostName()), static_cast<size_t>(HostSpec::kNameSize));
        ASSERT_GE(n->port(), 0);
      }
      ASSERT_LT(std::strlen(s.groupName()), static_cast<size_t>(HostSpec::kNameSize));
    }
  }
}

}  // namespace
}  // namespace lw::transport
