// A bounded run of the tool-text fuzz body over seeded mutations of real-shaped texts, in ctest.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exchange/testing/machine_fuzz_bodies.h"
#include "records/testing/mutation_test_util.h"

namespace lw::exchange {
namespace {

// The loop asserts nothing itself: a failure has to come from inside the calls it makes, such as a
// crash in the fuzz body.
TEST(ToolTextMutation, MutatedTextsStayInBounds) {
  // The last seed is given its length because it contains zero bytes, at which a plain C string
  // would end.
  const std::string seeds[] = {
      "\r\n\r\nDeviceID=/dev/sda\r\nModel=M1\r\nName=sda\r\nSerialNumber=S1\r\nStatus=OK\r\n\r\n\r\n",
      "\r\n\r\nCaption=Computer System Product\r\nIdentifyingNumber=X\r\nName=Box\r\nUUID=U\r\nVendor=V\r\n\r\n",
      "\r\nWindows IP Configuration\r\n\r\nEthernet adapter eth0:\r\n\r\n   Physical Address. . . : 52-54-00-AB-CD-EF\r\n",
      std::string("\x00\x80\x00\x06V9876 ", 10),
  };
  const u8 bytes[] = {'\r', '\n', ' ', '=', ':', '-', 0, 0x80, 'S', 'M'};
  const u32 lengths[] = {0, 6, 0xFFFF, 0x80000000u};
  // A fixed seed starts the generator in the same state on every run.
  std::mt19937 rng(34);
  for (int i = 0; i < 20000; ++i) {
    // The 4 must match the number of seeds; each one gets 5000 of the 20000 rounds.
    const std::string& s = seeds[i % 4];
    const std::vector<u8> seed(s.begin(), s.end());
    const std::vector<u8> m = records::rectest::MutateBytes(seed, bytes, lengths, rng);
    records::rectest::ExactBytes exact(m);
    testing_util::MachineTextsOneInput(exact.data(), exact.size());
  }
}

}  // namespace
}  // namespace lw::exchange
