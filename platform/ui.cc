/*
 * Supplies the behaviour for running without a display: prompts go to stderr and get a fixed
 * answer, which for message boxes comes from NegativeAnswer. The message loop still runs for real,
 * through RunPlainLoop on the calling thread's queue.
 */
#include "platform/ui.h"

#include <cstdio>

#include "platform/app_runner.h"
#include "platform/win_messages.h"

namespace plat {

i32 NegativeAnswer(u32 flags) {
  // The mask drops the icon and default-button bits: 0x114 leaves 4, MB_YESNO, so the answer is
  // IDNO.
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL:
      return IDCANCEL;
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    case MB_YESNO:
      return IDNO;
    default:
      return IDOK;
  }
}

i32 RunPlainLoop(App& app, const std::function<void(const Message&)>& dispatch) {
  MessageQueue& queue = ThisThreadQueue();
  Message msg;
  while (queue.Get(&msg)) {
    if (!app.PreTranslateMessage(&msg) && dispatch) dispatch(msg);
  }
  // The loop ends with the quit message in msg; the casts keep the low 32 bits of its wParam.
  return static_cast<i32>(static_cast<u32>(msg.wParam));
}

i32 HeadlessUi::MessageBox(const std::string& text, u32 flags) {
  i32 answer = NegativeAnswer(flags);
  std::fprintf(stderr, "lumowin: %s\n(answered %" PRId32 " without a display)\n", text.c_str(), answer);
  return answer;
}

i32 HeadlessUi::ErrorDialog(const std::string& msg1, const std::string& msg2, bool) {
  std::fprintf(stderr, "lumowin: %s\n%s\n", msg1.c_str(), msg2.c_str());
  return kErrorDialogExit;
}

i32 HeadlessUi::RunPage(const PageRequest& request) {
  std::fprintf(stderr, "lumowin: cannot show %s without a display\n", request.url.c_str());
  return 0;
}

void HeadlessUi::DestroyWindow(uintptr_t) {}

// With no dispatch function, messages that PreTranslateMessage does not consume are dropped.
i32 HeadlessUi::RunMessageLoop(App& app) { return RunPlainLoop(app, nullptr); }

}  // namespace plat
