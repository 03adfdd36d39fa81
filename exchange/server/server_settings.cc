#include "exchange/server/server_settings.h"

#include <atomic>
#include <mutex>

#include "foundation/system/rsplatform.h"

namespace lw::exchange {
namespace {

std::mutex g_lock;
ServerSettings g_settings;
std::atomic<ServerRandom> g_random{nullptr};

}  // namespace

ServerSettings GetServerSettings() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_settings;
}

void SetServerSettings(const ServerSettings& settings) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_settings = settings;
}

ServerRandom SetServerRandom(ServerRandom random) { return g_random.exchange(random); }

u32 ServerRandom32() {
  ServerRandom r = g_random.load(std::memory_order_acquire);
  return r != nullptr ? r() : foundation::RSPlatform::FastRandom32();
}

}  // namespace lw::exchange
