/*
 * Checks the byte layout of the identifiers, their distinctness between calls, threads and forked
 * processes, and the text codes made from the same alphabet. The fixture can substitute a fake
 * clock and a chosen hardware address, which makes the time and node bytes predictable. The node
 * id is cached for the whole process, so it has to be forgotten after a new address is set and
 * before the next identifier is made, and again when a test ends.
 */
#include "foundation/values/unique_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/values/base32.h"
#include "foundation/system/machine_address.h"
#include "foundation/testing/foundation_test_access.h"
#include "foundation/values/value_test_util.h"
#include "platform/testing/fake_clock.h"

using namespace lw::foundation;

namespace {

using valuetest::Str;

// The top byte is widened to u32 before the shift, because a promoted int would have its sign bit
// reached by a shift of 24.
u32 Le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

class UniqueIdTest : public ::testing::Test {
 protected:
  // Without this a later test would still find the node id cached by this one.
  void TearDown() override {
    lw::foundation::testing::SetMacAddressSources(nullptr);
    lw::foundation::testing::ForgetMacAddress();
    lw::foundation::testing::ForgetUniqueIdNode();
  }
  // 2024-03-15 10:30:05 UTC.
  void FixClock() { clock_.emplace(plat::WallTime{1710498605, 0}); }
  // An empty mac together with the empty fallback list leaves no address at all, which forces the
  // random node id.
  void UseAdapter(std::vector<u8> mac) {
    MacAddressSources s;
    s.list_adapters = [mac](std::vector<plat::AdapterInfo>* out) {
      out->push_back({"eth0", mac});
      return plat::Status::Ok();
    };
    s.fallback_addresses = [] { return std::vector<std::string>(); };
    lw::foundation::testing::SetMacAddressSources(&s);
    lw::foundation::testing::ForgetMacAddress();
    lw::foundation::testing::ForgetUniqueIdNode();
  }
  // Stays empty unless FixClock is called, so the other tests run on the real clock.
  std::optional<plat::test_support::FakeClock> clock_;
};

TEST_F(UniqueIdTest, LayoutAtAFixedClock) {
  FixClock();
  UseAdapter({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  u8 a[20], b[20];
  MakeUniqueId(a);
  MakeUniqueId(b);
  // 2024 is 31 * 64 + 40. The time word has room for the 40 only, and byte 1 of the identifier
  // carries the 31. MakeUniqueId passes the full year, whose upper bits fall out of the 32-bit
  // shift, so both ways give the same word.
  u32 t = UniqueIdTimeWord(2024 & 63, 3, 15, 10, 30, 5);
  EXPECT_EQ(t, (2024u & 63) << 26 | 3 << 22 | 15 << 17 | 10 << 12 | 30 << 6 | 5);
  EXPECT_EQ(a[0], 'Q');
  EXPECT_EQ(a[1], 31);  // 2024 >> 6
  EXPECT_EQ(a[2], static_cast<u8>(t >> 24));
  EXPECT_EQ(a[3], static_cast<u8>(t >> 16));
  EXPECT_EQ(a[10], static_cast<u8>(t >> 8));
  EXPECT_EQ(a[11], static_cast<u8>(t));
  EXPECT_EQ(std::vector<u8>(a + 4, a + 10), (std::vector<u8>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(Le32(a + 12), static_cast<u32>(getpid()));
  EXPECT_EQ(Le32(b + 16), Le32(a + 16) + 1);
  // With clock, node and process the same, the sequence number alone tells the two apart.
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

TEST_F(UniqueIdTest, NodeWithoutHardwareAddress) {
  UseAdapter({});  // no usable adapter and no fallback
  // The clock must be fixed before the first identifier, since the time byte of the node is
  // computed once, then.
  FixClock();
  u8 id[20];
  MakeUniqueId(id);
  EXPECT_EQ(id[4], 2);
  EXPECT_EQ(id[5], static_cast<u8>(15 + 10 + 30 + 5));
  u8 again[20];
  MakeUniqueId(again);
  // Four of these bytes are random, so equality shows that the node was not computed again.
  EXPECT_EQ(std::memcmp(id + 4, again + 4, 6), 0);  // kept for the process
}

TEST_F(UniqueIdTest, ForkedChildCarriesItsOwnPid) {
  // Made before the fork, so the child inherits a filled node id and the same sequence counter;
  // the process id is what separates their next identifiers.
  u8 parent[20];
  MakeUniqueId(parent);
  pid_t pid = fork();
  if (pid == 0) {
    u8 child[20];
    MakeUniqueId(child);
    // The child reports through its exit code, as a failed expectation there would not reach the
    // parent, and _exit keeps it from running the parent's exit handlers.
    _exit(Le32(child + 12) == static_cast<u32>(getpid()) && Le32(child + 12) != Le32(parent + 12) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UniqueIdTest, DistinctAcrossThreads) {
  constexpr int kPerThread = 100000;
  std::vector<std::string> texts[2];
  // Each thread fills its own vector, so the generator is the only thing they share.
  auto make = [](std::vector<std::string>* out) {
    out->reserve(kPerThread);
    char text[33];
    for (int i = 0; i < kPerThread; ++i) {
      MakeUniqueIdText(text);
      out->emplace_back(text, 32);
    }
  };
  std::thread t1(make, &texts[0]), t2(make, &texts[1]);
  t1.join();
  t2.join();
  std::set<std::string> all(texts[0].begin(), texts[0].end());
  all.insert(texts[1].begin(), texts[1].end());
  // A duplicate within or between the threads would make the set smaller than 200000.
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(texts[0][0].size(), 32u);
  EXPECT_EQ(texts[0][0][0], 'K');  // 'Q' = 01010 001...
}

TEST_F(UniqueIdTest, DerivedCodes) {
  // The '1' is not among the accepted characters, so its place keeps the 'A' padding.
  EXPECT_EQ(Str(MakeFixCode("ab1", nullptr)), "FIXAB" + std::string(27, 'A'));
  EXPECT_EQ(Str(MakeFixCode("x", "z9")), "FIXX" + std::string(26, 'A') + "Z9");
  EXPECT_EQ(Str(MakeFixCode("", "-")), "FIX" + std::string(27, 'A') + "NC");  // '-' = 0x2D: 'A'+13, 'A'+2
  // Sixteen characters of two letters each: the code is cut so that the prefix stays.
  RString fix = MakeFixCode(nullptr, "................");
  // Sixteen dots give 32 letters, of which the last 29 are kept.
  EXPECT_EQ(fix.GetLength(), 32);
  EXPECT_EQ(Str(fix.Left(3)), "FIX");
  // Over-long texts keep their end: 40 -> 32 -> 24 -> 16 characters.
  EXPECT_EQ(Str(MakeFixCode(nullptr, "0123456789012345678901234ABCDEFGHIJKLMNO")),
            Str(MakeFixCode(nullptr, "4ABCDEFGHIJKLMNO")));

  // MD5 and four zero bytes in base-32, the first character replaced by 'M'.
  EXPECT_EQ(Str(MakeDigestCode(reinterpret_cast<const u8*>("abc"), 3)), "MAAVBGB93JH7BVUWH84SRYL5OIAAAAAA");
  // The 128 digest bits end inside the 26th character, so the last six come from the zero bytes
  // alone and are 'A'.
  EXPECT_EQ(Str(MakeDigestCode(nullptr, 0)), "MQOYZWMPACZAJ3MABGMOZ4CCPYAAAAAA");  // the digest of nothing

  RString r1 = MakeRandomCode(), r2 = MakeRandomCode();
  EXPECT_EQ(r1.GetLength(), 32);
  EXPECT_NE(Str(r1), Str(r2));
}

}  // namespace
