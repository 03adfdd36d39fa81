#include "exchange/server/server_settings.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/system/rsplatform.h"

namespace lw::exchange {
namespace {

// The settings are read on every request and set rarely: a reader copies the words between two reads of
// the version (odd while a writer is at work) and copies again when it moved, so it never waits on a lock.
constexpr size_t kWords = sizeof(ServerSettings) / 4;
static_assert(sizeof(ServerSettings) % 4 == 0);

std::mutex g_writer;
std::atomic<u32> g_version{0};  // 0: never set, the defaults hold
std::atomic<u32> g_words[kWords];

}  // namespace

ServerSettings GetServerSettings() {
  for (;;) {
    const u32 version = g_version.load(std::memory_order_acquire);
    if (version == 0) return ServerSettings();
    if ((version & 1) != 0) {
      std::this_thread::yield();  // a writer is at work (it may have been preempted)
      continue;
    }
    u32 words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = g_words[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_version.load(std::memory_order_relaxed) != version) continue;
    ServerSettings s;
    std::memcpy(&s, words, sizeof s);
    return s;
  }
}

void SetServerSettings(const ServerSettings& settings) {
  u32 words[kWords];
  std::memcpy(words, &settings, sizeof words);
  std::lock_guard<std::mutex> hold(g_writer);
  const u32 version = g_version.load(std::memory_order_relaxed);
  g_version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < kWords; ++i) g_words[i].store(words[i], std::memory_order_relaxed);
  // Past 0 on wrapping: 0 means never set.
  g_version.store(version + 2 == 0 ? 2 : version + 2, std::memory_order_release);
}

u32 ServerRandom32() { return foundation::RSPlatform::FastRandom32(); }

}  // namespace lw::exchange
