// The server's settings as every serving thread reads them while one thread sets them.
#include "exchange/server/server_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

namespace lw::exchange {
namespace {

ServerSettings Filled(u32 v) {
  ServerSettings s;
  s.idle_wait_ms = v;
  s.reply_mutex_wait_ms = v + 1;
  s.ack_spin = v + 2;
  s.ack_wait_ms = v + 3;
  s.ack_slice_ms = v + 4;
  s.body_files = (v & 1) != 0;
  for (u32 i = 0; i < 8; ++i) s.reserved[i] = v + 5 + i;
  return s;
}

// Whether s is Filled(v) for some v: every word of it from the same setting.
bool Whole(const ServerSettings& s) {
  const ServerSettings f = Filled(s.idle_wait_ms);
  return s.reply_mutex_wait_ms == f.reply_mutex_wait_ms && s.ack_spin == f.ack_spin && s.ack_wait_ms == f.ack_wait_ms &&
         s.ack_slice_ms == f.ack_slice_ms && s.body_files == f.body_files &&
         std::equal(std::begin(s.reserved), std::end(s.reserved), std::begin(f.reserved));
}

TEST(ServerSettingsTest, ReadersSeeOneWholeSettingWhileAnotherThreadSetsThem) {
  const ServerSettings saved = GetServerSettings();
  SetServerSettings(Filled(1000));
  EXPECT_TRUE(Whole(GetServerSettings()));
  EXPECT_EQ(1000u, GetServerSettings().idle_wait_ms);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      u32 last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const ServerSettings s = GetServerSettings();
        // Whole, and never older than one seen before: settings only move forward.
        if (!Whole(s) || s.idle_wait_ms < last) torn.fetch_add(1);
        last = s.idle_wait_ms;
      }
    });
  }
  for (u32 v = 1001; v < 21000; ++v) SetServerSettings(Filled(v));
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
  SetServerSettings(saved);
  EXPECT_EQ(saved.idle_wait_ms, GetServerSettings().idle_wait_ms);
}

}  // namespace
}  // namespace lw::exchange
