/*
 * Keeps two results per process: the valid "ENVR" records of the ring, and the finished list that
 * callers build from them. Each is served only while its mall serial and ticker match the
 * caller's; otherwise the records are collected again here, and the caller rebuilds the list and
 * hands it back through StoreList.
 */
#include "exchange/environment/environment_cache.h"

#include <atomic>
#include <mutex>

#include "exchange/ring/ring_layout.h"
#include "records/tools/record_checks.h"

namespace lw::exchange::internal {

namespace {

// `lock` guards `records` and `list`; `hits` is atomic, so it can be read without the lock.
struct Cache {
  std::mutex lock;
  std::shared_ptr<const EnvironmentRecords> records;
  EnvironmentList list;
  std::atomic<u64> hits{0};
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: used until the process ends
  return *cache;
}

}  // namespace

std::shared_ptr<const EnvironmentRecords> CollectEnvironments(const QueryExchangeBillboard& billboard) {
  if (billboard.mall() == nullptr) return std::make_shared<EnvironmentRecords>();
  Ring ring = billboard.mall()->MemberRing();
  Cache& c = TheCache();
  const u32 ticker = ring.Ticker();
  {
    // Released before the ring is walked, so the cache lock and the ring lock are never held
    // together here. Two threads may therefore both collect; the last one to finish sets the
    // cache.
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.records != nullptr && c.records->mall_serial == billboard.mall_serial() && c.records->ticker == ticker) {
      return c.records;
    }
  }
  auto fresh = std::make_shared<EnvironmentRecords>();
  fresh->mall_serial = billboard.mall_serial();
  // The ticker is read under the ring lock together with the records, so the pair agrees.
  {
    Ring::ScopedLock hold(ring);
    fresh->ticker = ring.Ticker();
    ring.Collect(TagWord("ENVR"), false, [&](u32, const std::vector<u8>& body) {
      records::QornLibClient record;
      record.AttachTxBuffer(const_cast<u8*>(body.data()), static_cast<i32>(body.size()), 1);
      if (IsValidRecord(record)) fresh->newest_first.push_back(body);
    });
  }
  std::lock_guard<std::mutex> hold(c.lock);
  c.records = fresh;
  return fresh;
}

bool CachedList(u64 mall_serial, u32 ticker, EnvironmentList* out) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  // An "ARAY" of 8 bytes or fewer counts as nothing cached.
  if (c.list.count <= 0 || c.list.mall_serial != mall_serial || c.list.ticker != ticker || c.list.aray.size() <= 8) {
    return false;
  }
  *out = c.list;
  c.hits.fetch_add(1);
  return true;
}

void StoreList(const EnvironmentList& list) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.list = list;
}

void InvalidateList() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  // A count of -1 fails the first test of CachedList, whatever the serial and ticker say.
  c.list.count = -1;
}

}  // namespace lw::exchange::internal

namespace lw::exchange::testing {

u64 ListCacheHits() { return internal::TheCache().hits.load(); }

}  // namespace lw::exchange::testing
