// The process-wide cache of the member ring's "ENVR" records: collecting copies every record of the
// 1 MiB ring, so lookups are served from the last collection while the ring's ticker (appends so far)
// has not moved. Thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "exchange/billboard/billboard.h"
#include "platform/types.h"

namespace lw::exchange::internal {

struct EnvironmentRecords {
  u64 mall_serial = 0;
  u32 ticker = 0;
  std::vector<std::vector<u8>> newest_first;  // well-formed "ENVR" records only
};

// The "ENVR" records of the billboard's member ring, newest first (collected anew when the ring moved).
std::shared_ptr<const EnvironmentRecords> CollectEnvironments(const QueryExchangeBillboard& billboard);

// The last "ARAY" of ListEnvironments and its count; count 0 or less: nothing cached.
struct EnvironmentList {
  u64 mall_serial = 0;
  u32 ticker = 0;
  i32 count = 0;
  std::vector<u8> aray;
};
bool CachedList(u64 mall_serial, u32 ticker, EnvironmentList* out);
void StoreList(const EnvironmentList& list);
// Registration in this process: the cached list is not served again.
void InvalidateList();

}  // namespace lw::exchange::internal
