#include "exchange/request/send_time.h"

#include <cstddef>
#include <cstring>

namespace lw::exchange::internal {

void PutSendTime(i64 epoch_ms, u8* out) {
  // The second is kept as the millisecond it starts at: a request within it is told by one subtraction
  // and one compare, with no division.
  thread_local i64 second_start = -1;
  thread_local foundation::SystemTime fields{};
  const u64 into = static_cast<u64>(epoch_ms - second_start);
  if (second_start < 0 || into >= 1000) [[unlikely]] {
    // Apart, once a second: the usual request, within the second kept, keeps no frame for it.
    return [](i64 ms, u8* at) __attribute__((noinline)) {
      fields = foundation::EpochMsToSystemTime(ms, 1);
      second_start = ms < 0 ? -1 : ms - ms % 1000;
      std::memcpy(at, &fields, sizeof fields);
    }(epoch_ms, out);
  }
  std::memcpy(out, &fields, sizeof fields);
  const u16 ms = static_cast<u16>(into);
  std::memcpy(out + offsetof(foundation::SystemTime, milliseconds), &ms, sizeof ms);
}

}  // namespace lw::exchange::internal
