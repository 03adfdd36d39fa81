// The user interface the launcher talks to: message boxes with the historical flags and answers, the
// start-up error dialog, the modal page dialog and the main message loop. Backends: GTK for people
// (platform/gui), a scripted one for tests, and a headless one. All calls belong to the main thread,
// except where a method says otherwise.
#pragma once

#include <functional>
#include <string>

#include <vector>

#include "platform/message_queue.h"
#include "platform/page_dialog.h"
#include "platform/types.h"
#include "platform/win_messages.h"

namespace plat {

class App;

// A page shown modally in the launcher's page dialog: what to show and the first call queued to it.
struct PageRequest {
  std::string url;
  std::string title;
  std::string initial_call;  // empty: none
  i32 initial_call_flags = 0;
  // Inline HTML: when not empty the dialog shows "about:blank" and then these parts joined.
  std::vector<std::string> html_parts;
  // The only origin ("https://host") whose documents the dialog calls; the inline document counts too.
  std::string trusted_origin;
};

// Answers of the start-up error dialog.
inline constexpr i32 kErrorDialogExit = 1;      // the Exit button or the window closed
inline constexpr i32 kErrorDialogSupport = 1000;  // the "Online Support" button
inline constexpr i32 kErrorDialogAbout = 16;      // the About command, where a backend offers it

class Ui {
 public:
  virtual ~Ui() = default;

  // Shows `text` with the buttons, icon and default button of `flags` (MB_*) and returns the answer
  // (ID*). Closing the box answers its negative button.
  virtual i32 MessageBox(const std::string& text, u32 flags) = 0;
  // The start-up error dialog: two message texts, an Exit button and, when `support_visible`, an
  // "Online Support" button. Returns kErrorDialogExit or kErrorDialogSupport, or kErrorDialogAbout from
  // a backend that offers the About command.
  virtual i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) = 0;
  // The launcher's about box (CAboutDlg): `title`, the product line and the notice, closed with OK. Backends
  // without a titled box show the two lines as an information message box.
  virtual void AboutBox(const std::string& title, const std::string& product, const std::string& notice) {
    (void)title;
    MessageBox(product + "\n" + notice, MB_OK | MB_ICONINFORMATION);
  }
  // Shows a page modally; returns the close value the page gave (0 when none). Backends without a page
  // dialog of their own answer through this from RunPageDialog.
  virtual i32 RunPage(const PageRequest& request) {
    (void)request;
    return 0;
  }
  // Runs the page dialog modally for `client` and returns the dialog's result: 1 through the exit
  // command, 2 when closed (close box, WM_CLOSE). By default no page is shown: the close value comes
  // from RunPage and the dialog counts as closed.
  virtual i32 RunPageDialog(PageDialogClient& client) {
    client.SetCloseValue(RunPage(client.Request()));
    return 2;
  }
  // Destroys a window the launcher still names as its main window after a failed start. Engine
  // handles are opaque: a backend that cannot reach the window leaves it alone.
  virtual void DestroyWindow(uintptr_t handle) = 0;
  // Runs the calling thread's message loop until WM_QUIT; returns the quit message's wParam.
  virtual i32 RunMessageLoop(App& app) = 0;
};

// The loop without a toolkit: takes messages from the calling thread's queue, offers each to
// App::PreTranslateMessage and hands the unconsumed ones to `dispatch`. Returns WM_QUIT's wParam.
i32 RunPlainLoop(App& app, const std::function<void(const Message&)>& dispatch);

// No display and no script: boxes are written to stderr and answered with their negative button (never
// the default one, so a Retry/Cancel loop ends); pages close at once with 0.
class HeadlessUi : public Ui {
 public:
  i32 MessageBox(const std::string& text, u32 flags) override;
  i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) override;
  i32 RunPage(const PageRequest& request) override;
  void DestroyWindow(uintptr_t handle) override;
  i32 RunMessageLoop(App& app) override;
};

// The negative answer of a box with these flags: IDNO for Yes/No, IDCANCEL where there is a Cancel
// button, IDABORT for Abort/Retry/Ignore, else IDOK.
i32 NegativeAnswer(u32 flags);

}  // namespace plat
