// The engine's callback into the launcher and the delayed exits it may ask for.
#include <unistd.h>

#include <cstdlib>

#include "launcher/engine_globals.h"
#include "launcher/lumowin_app.h"
#include "platform/clock.h"
#include "platform/message_queue.h"
#include "platform/thread_start.h"

namespace lw::launcher {

// Runs on its own thread, so std::exit and the exit handlers run there while other threads may
// still be working. A zero or negative delay exits at once.
void DelayedExitThread(i32 ms) {
  if (ms > 0) plat::SleepMs(static_cast<u32>(ms));
  std::exit(0);
}

void DelayedQuickExitThread(i32 ms) {
  if (ms > 0) plat::SleepMs(static_cast<u32>(ms));
  _exit(0);
}

i32 CLumowinApp::OnEngineCallback(i32 cmd, intptr_t p1, intptr_t p2) {
  switch (cmd) {
    case LW_CB_QUIT:
      // Cleared before the quit is posted, so the hook is already gone when the loop sees the
      // message.
      m_pfnPreTranslate.store(nullptr);
      // The calling thread's queue: only a call on the main thread ends the main loop.
      plat::PostQuitMessage(0);
      return 1;
    case LW_CB_ATTACH_WINDOW:
      if (m_pMainWnd.load() == nullptr) {
        LwWindow* w = NewWindowObject(static_cast<LwHandle>(p1));
        LwWindow* none = nullptr;
        // Stores w only if the pointer is still null, so a window set by another thread since the
        // check above wins.
        m_pMainWnd.compare_exchange_strong(none, w);
      }
      return 0;
    case LW_CB_DELAYED_EXIT:
      // Detached, so the engine gets its answer at once and the delay runs elsewhere.
      plat::Thread([ms = static_cast<i32>(p2)] { DelayedExitThread(ms); }).detach();
      return 1;
    case LW_CB_QUICK_EXIT:
      plat::Thread([ms = static_cast<i32>(p2)] { DelayedQuickExitThread(ms); }).detach();
      return 1;
    case LW_CB_SET_FLAGS:
      g_nEngineFlags.store(static_cast<i32>(p2));
      return 0;
    case LW_CB_SET_MAIN_WINDOW:
      // Replaces whatever window was there, and the object stays the engine's.
      m_pMainWnd.store(reinterpret_cast<LwWindow*>(p1));
      return 0;
    default:
      return 0;
  }
}

extern "C" int32_t LauncherEngineCallback(int32_t cmd, intptr_t p1, intptr_t p2) {
  CLumowinApp* app = TheApp();
  return app != nullptr ? app->OnEngineCallback(cmd, p1, p2) : 0;
}

}  // namespace lw::launcher
