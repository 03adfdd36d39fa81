/*
 * Checks how GetMacAddress chooses and formats a hardware address, from the adapter list first and
 * from fallback strings when that list yields nothing. The fixture swaps both sources for canned
 * data, and because a found address is kept between calls, it clears that state around each test.
 * FindPhysicalAddressLine is tested separately on plain text. The last test uses real adapters, in
 * a forked child with its own network namespace.
 */
#include "foundation/system/machine_address.h"
#include "foundation/testing/foundation_test_access.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/testing/namespaces.h"

using namespace lw::foundation;

namespace {

class MacAddressTest : public ::testing::Test {
 protected:
  void SetUp() override { lw::foundation::testing::ForgetMacAddress(); }
  void TearDown() override {
    // The lister installed by Use captures this fixture, so it must not stay in place once the
    // test object is gone.
    lw::foundation::testing::SetMacAddressSources(nullptr);
    lw::foundation::testing::ForgetMacAddress();
  }
  // Each lambda holds its own copy of its list, so neither refers to the arguments after Use
  // returns. The call counter is not reset here and runs on across several Use calls in one test.
  void Use(std::vector<plat::AdapterInfo> adapters, std::vector<std::string> fallback) {
    MacAddressSources s;
    s.list_adapters = [this, adapters](std::vector<plat::AdapterInfo>* out) {
      ++adapter_calls_;
      *out = adapters;
      return plat::Status::Ok();
    };
    s.fallback_addresses = [fallback] { return fallback; };
    lw::foundation::testing::SetMacAddressSources(&s);
  }
  int adapter_calls_ = 0;
};

TEST_F(MacAddressTest, FirstAdapterWithAUsableAddress) {
  // lo has no bytes and tun0 has eight instead of six, which leaves eth1 as the first entry that
  // qualifies.
  Use({{"lo", {}},
       {"tun0", {0, 0, 0, 0, 0, 0, 0, 0}},
       {"eth0", {0x00, 0x1b, 0x21, 1, 2, 3}},  // a first byte of 0 is passed over by this source
       {"eth1", {0xa4, 0xbb, 0x6d, 0x0f, 0x10, 0xfe}}},
      {});
  const char* a = GetMacAddress();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "A4-BB-6D-0F-10-FE");
  EXPECT_EQ(GetMacAddress(), a);  // kept: same buffer, no second look
  EXPECT_EQ(adapter_calls_, 1);
}

TEST_F(MacAddressTest, FallbackTakesFirstNonZeroAddress) {
  // The adapter list has nothing usable, so the strings are tried in order: all zeros and the
  // malformed one are skipped. A leading 00 is accepted here, unlike in the adapter list.
  Use({{"lo", {}}}, {"00:00:00:00:00:00", "bogus", "00:1b:21:0a:0b:0c", "02:00:00:00:00:01"});
  const char* a = GetMacAddress();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "00-1B-21-0A-0B-0C");
}

TEST_F(MacAddressTest, NothingFoundIsNotKept) {
  Use({}, {"00:00:00:00:00:00"});
  EXPECT_EQ(GetMacAddress(), nullptr);
  EXPECT_EQ(GetMacAddress(), nullptr);
  EXPECT_EQ(adapter_calls_, 2);  // each call looks again
  // The sources change without ForgetMacAddress, so a remembered null would make the next check
  // fail.
  Use({{"eth0", {2, 0x11, 0x22, 0x33, 0x44, 0x55}}}, {});
  EXPECT_STREQ(GetMacAddress(), "02-11-22-33-44-55");
}

TEST(PhysicalAddressLineTest, SkipsAddressesOfOtherLengths) {
  // The first value has eight groups and is skipped. The second differs in label case and
  // surrounding blanks yet must win over the well-formed third.
  const char* listing =
      "Windows IP Configuration\r\n"
      "\r\n"
      "Tunnel adapter isatap:\r\n"
      "   Physical Address. . . . . . . . . : 00-00-00-00-00-00-00-E0\r\n"
      "Ethernet adapter Local Area Connection:\r\n"
      "\tPHYSICAL ADDRESS. . . . . . . . . :  00-1B-21-0A-0B-0C  \r\n"
      "   Physical Address. . . . . . . . . : 11-22-33-44-55-66\r\n";
  // Six digit pairs and five dashes make 17 characters, plus the terminating zero.
  char out[18];
  ASSERT_TRUE(FindPhysicalAddressLine(listing, out));
  EXPECT_STREQ(out, "00-1B-21-0A-0B-0C");
  // The first line has no colon and the second has a value that is too short.
  EXPECT_FALSE(FindPhysicalAddressLine("Physical Address\nphysical address: 1\n", out));
  EXPECT_FALSE(FindPhysicalAddressLine("", out));
}

// Runs `body` in a child process inside fresh network and mount namespaces, with a sysfs of the new
// network namespace (a sysfs mounted elsewhere shows the host's interfaces). The child's exit code is
// the result; -1 when namespaces are refused here.
int InNetworkNamespace(int (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    if (plat::test_support::UnshareWithMappedRoot(CLONE_NEWNET | CLONE_NEWNS) != 0) _exit(100);
    // Private propagation keeps the sysfs mount below from spreading to the parent's mount
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) _exit(100);
    // _exit skips the exit handlers and stream flushing inherited from the test process.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 99, which counts as a failure and not as a skip.
  if (!WIFEXITED(status)) return 99;
  return WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

// Runs in the child; each non-zero code names the step that failed. The codes must stay clear of
// 99 and 100, which InNetworkNamespace uses itself.
int RealAdapterScenario() {
  if (GetMacAddress() != nullptr) return 1;  // lo alone has no address to give
  if (std::system("ip link add v0 type veth peer name v1 >/dev/null 2>&1 &&"
                  " ip link set v0 address 02:11:22:33:44:55 &&"
                  " ip link set v1 address 06:aa:bb:cc:dd:ee &&"
                  " ip addr add 10.9.0.1/24 dev v0") != 0) {
    return 2;
  }
  const char* a = GetMacAddress();  // looked for again after the null result
  if (a == nullptr || std::string(a) != "02-11-22-33-44-55") return 3;
  if (GetMacAddress() != a) return 4;
  return 0;
}

TEST(MacAddressNamespaceTest, RealAdaptersInANetworkNamespace) {
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the ip tool is not installed";
  int r = InNetworkNamespace(RealAdapterScenario);
  if (r < 0) GTEST_SKIP() << "network namespaces are refused here, even in a user namespace";
  EXPECT_EQ(r, 0);
}

}  // namespace
