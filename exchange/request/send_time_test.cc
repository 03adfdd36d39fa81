#include "exchange/request/send_time.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lw::exchange::internal {
namespace {

bool Same(const foundation::SystemTime& a, const foundation::SystemTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Requests of one thread, one after another: each header time is the calendar's own for its instant,
// whether it falls in the second kept from the request before, at either edge of it, or in another one
// (later, earlier, before 1970).
TEST(SendTimeTest, EachInstantGetsItsOwnCalendarTime) {
  const i64 base = 1766000000000;  // a whole second
  const i64 instants[] = {base,        base + 1,    base + 999,      base + 1000, base + 1001,  base + 999,
                          base - 1,    base + 1999, base + 2000,     base + 500,  -5,           -1,
                          0,           999,         1000,            -1000,       base + 86400000 + 7,
                          base + 86400000 + 7,      base + 86400999, base};
  for (const i64 ms : instants) {
    const foundation::SystemTime want = foundation::EpochMsToSystemTime(ms, 1);
    foundation::SystemTime put;
    PutSendTime(ms, reinterpret_cast<u8*>(&put));
    EXPECT_TRUE(Same(put, want)) << ms;
  }
}

}  // namespace
}  // namespace lw::exchange::internal
