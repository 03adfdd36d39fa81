#include "exchange/server/server_settings.h"

#include <mutex>

#include "foundation/system/rsplatform.h"

namespace lw::exchange {
namespace {

std::mutex g_lock;
ServerSettings g_settings;

}  // namespace

ServerSettings GetServerSettings() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_settings;
}

void SetServerSettings(const ServerSettings& settings) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_settings = settings;
}

u32 ServerRandom32() { return foundation::RSPlatform::FastRandom32(); }

}  // namespace lw::exchange
