/*
 * Draws a run of 32-bit values and counts how often each bit, and each pair of bits, is set. The
 * counts are then held against the half and the quarter expected of independent fair bits, and any
 * deviations are put into one message that is embedded in the caller's record.
 */
#include "exchange/machine/random_check.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/system/rsplatform.h"
#include "records/client/qorn_lib_client.h"

namespace lw::exchange {

i32 TestRandom(i32 level, u32 flags, records::QornLibClient* record, RandomSource source) {
  if (level != 1) return 0;
  if (source == nullptr) source = &foundation::RSPlatform::Random32;
  const u32 size = flags & 127;
  const i64 n = size <= 19 ? 4000 : (size == 20 ? 20000 : 200000);

  i64 ones[32] = {};
  // both[i][j] (i < j): draws with bits i and j set. Both clear follows: n - ones[i] - ones[j] + both.
  std::vector<i64> both(32 * 32, 0);
  for (i64 k = 0; k < n; ++k) {
    const u32 v = source();
    u32 bits = v;
    u8 set[32];
    i32 count = 0;
    while (bits != 0) {
      const i32 b = __builtin_ctz(bits);
      set[count++] = static_cast<u8>(b);
      // Clears the lowest set bit, so positions land in `set` in ascending order; the pair loop
      // relies on this to fill only the i < j half of the table.
      bits &= bits - 1;
    }
    for (i32 a = 0; a < count; ++a) {
      ++ones[set[a]];
      for (i32 b = a + 1; b < count; ++b) ++both[set[a] * 32 + set[b]];
    }
  }

  // Limits are a tenth of the expected count either way. With n = 4000 a bit passes at 1800 to
  // 2200 and a pair at 900 to 1100.
  const i64 h = n / 2, q = n / 4, t1 = n / 20, t2 = n / 40;
  i32 stuck = 0, skewed = 0, skewedPairs = 0;
  for (i32 i = 0; i < 32; ++i) {
    // A stuck bit is not counted as skewed as well, but its pairs are still judged below.
    if (ones[i] == 0 || ones[i] == n) {
      ++stuck;
    } else if (ones[i] < h - t1 || ones[i] > h + t1) {
      ++skewed;
    }
  }
  for (i32 i = 0; i < 32; ++i) {
    for (i32 j = i + 1; j < 32; ++j) {
      const i64 set = both[i * 32 + j];
      // Subtracting both single counts removes the draws with both bits set twice, so they are
      // added back once.
      const i64 clear = n - ones[i] - ones[j] + set;
      if (set < q - t2 || set > q + t2) ++skewedPairs;
      if (clear < q - t2 || clear > q + t2) ++skewedPairs;
    }
  }
  const i32 s = stuck + ((flags & (1u << 24)) ? 1 : 0);
  if (s == 0 && skewed == 0 && skewedPairs == 0) return 0;

  // At most about 130 characters: well inside the historic 300-byte buffer.
  std::string message = "The random number generator is sub optimal.";
  char part[64];
  if (s != 0) {
    std::snprintf(part, sizeof part, " %" PRId32 " bits are stuck on or off.", s);
    message += part;
  }
  if (skewed != 0) {
    std::snprintf(part, sizeof part, " %" PRId32 " bits are skewed.", skewed);
    message += part;
  }
  if (skewedPairs != 0) {
    std::snprintf(part, sizeof part, " %" PRId32 " double bits are skewed.", skewedPairs);
    message += part;
  }
  // Without a record the findings have nowhere to go, and the result is 0 as if nothing had been
  // found.
  if (record == nullptr) return 0;
  records::QornLibClient report;
  report.StartRecord("DATS");
  report.AddCString(122, "Random Numbers");
  report.AddCString(123, message.c_str());
  record->EmbedRecord(&report);
  return 1;
}

}  // namespace lw::exchange
