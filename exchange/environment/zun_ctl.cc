#include "exchange/environment/zun_ctl.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "exchange/environment/env_pool_layout.h"
#include "platform/file_type.h"

namespace lw::exchange {

namespace {
constexpr char kKey[] = "system:environmentcount=";
constexpr size_t kKeyLength = sizeof(kKey) - 1;

// The count written behind the key: the number (past the range: the most, or -2 below it), 0 when there
// is none; -1 asks the reader to look further.
i64 CountBehindKey(const char* first) {
  const char* last = first + std::strlen(first);
  i64 value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) return (*first == '-') ? -2 : envpool::kMaxCount;
  if (ec != std::errc() || end == first) return 0;
  return value;
}
}  // namespace

i32 ReadEnvironmentCount(FILE* file) {
  if (file == nullptr) return 0;
  char line[4000];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (strncasecmp(line, kKey, kKeyLength) != 0) continue;
    const i64 value = CountBehindKey(line + kKeyLength);
    if (value == -1) continue;
    if (value < 0) return 0;
    return value > envpool::kMaxCount ? envpool::kMaxCount : static_cast<i32>(value);
  }
  return 0;
}

i32 ReadEnvironmentCountFile(const char* path) {
  // A pipe or a device under the name must not hold the caller up: only a regular file is read.
  plat::UniqueFd fd;
  if (path == nullptr || !plat::OpenRegularForReading(path, &fd).ok()) return 0;
  FILE* f = ::fdopen(fd.Get(), "r");
  if (f == nullptr) return 0;
  (void)fd.Release();  // the stream owns it now
  const i32 count = ReadEnvironmentCount(f);
  std::fclose(f);
  return count;
}

}  // namespace lw::exchange
