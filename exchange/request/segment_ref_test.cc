#include "exchange/request/segment_ref.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "exchange/billboard/billboard_test_util.h"
#include "exchange/request/request_segments.h"
#include "platform/thread_id.h"

namespace lw::exchange {
namespace {

// A segment of this process is opened by another process from the request's address, whether the
// address comes as 32 raw bytes or inside a request header.
TEST(SegmentRef, AnotherProcessOpensTheSegmentByAddressOrHeader) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  RequestSegments::Created c;
  ASSERT_TRUE(RequestSegments::OfProcess().Create(100, &c));
  std::memcpy(c.view, "request segment", 16);
  ExchangeAddress address;
  address.words[0] = 77;  // sequence
  address.words[1] = plat::CurrentProcessId();
  address.words[2] = plat::CurrentThreadId();
  address.words[4] = c.number;
  std::vector<u8> header(request::kHeaderBytes, 0);
  std::memcpy(header.data() + request::kAddressAt, address.words, 32);
  const u32 number = c.number;

  const pid_t child = testing::Fork([&] {
    SegmentRef raw = SegmentRef::FromBytes(reinterpret_cast<const u8*>(address.words));
    if (raw.view() != nullptr) return 1;  // nothing open before Open
    if (raw.Name() != c.name) return 2;
    if (!raw.Open(page) || std::memcmp(raw.view(), "request segment", 16) != 0) return 3;
    std::memcpy(raw.view() + 16, "answered", 9);
    raw.Close();
    if (raw.view() != nullptr) return 4;
    SegmentRef fromHeader = SegmentRef::FromHeader(header.data());
    if (!(fromHeader.address() == address) || !fromHeader.Open(page)) return 5;
    if (std::memcmp(fromHeader.view() + 16, "answered", 9) != 0) return 6;
    // Larger than the segment, a number nobody made, an address naming no segment: refused.
    if (SegmentRef(address).Open(c.mapped_size + page)) return 7;
    ExchangeAddress other = address;
    other.words[4] = number + 100000;
    if (SegmentRef(other).Open(page)) return 8;
    other.words[4] = 0;
    if (SegmentRef(other).Open(page) || !SegmentRef(other).Name().empty()) return 9;
    return 0;
  });
  EXPECT_EQ(testing::WaitChild(child, testing::kBoundMs), 0);
  EXPECT_EQ(std::memcmp(c.view + 16, "answered", 9), 0) << "the child wrote through its view";
  EXPECT_TRUE(RequestSegments::OfProcess().Release(number));
}

}  // namespace
}  // namespace lw::exchange
