// What passes between the window front (linked into the program) and the window module (the GTK and
// WebKit backend, a shared object beside the program that is loaded when the first window is needed).
// Both sides are built from this tree with the same compiler, so C++ types cross the boundary; the
// version below still refuses a module left over from another build of the interface.
//
// The module links none of our libraries: what it needs of the process (the calling thread's message
// queue, the page dialog's share of it) comes from the front through GuiHost, so there is one queue a
// thread in the whole process, not a second copy inside the module.
#pragma once

#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "platform/page_dialog.h"
#include "platform/types.h"

namespace plat {

class App;

namespace internal {

// Raised whenever GuiHost or GuiBackend change.
inline constexpr u32 kGuiBackendVersion = 1;
// The module's one export: GuiBackend* LwGuiBackend(u32 version, const GuiHost* host). Null when the
// version is not the module's own.
inline constexpr char kGuiBackendEntry[] = "LwGuiBackend";

// The process's services, as the module calls them. Every function belongs to the calling thread.
struct GuiHost {
  int (*queue_wake_fd)();
  bool (*queue_peek)(Message* msg);
  void (*queue_post)(const Message& msg);
  void (*dispatch_page_dialog_messages)(PageDialogClient& client, PageWindow& window, std::vector<Message>* held);
  void (*repost_held_messages)(const std::vector<Message>& held);
  i32 (*negative_answer)(u32 flags);
  // App::PreTranslateMessage, called here so that the module needs nothing of the application class
  // (not even its type information, which the sanitizers' checks of virtual calls would ask for).
  bool (*pre_translate)(App& app, Message* msg);
};

// The toolkit side. Main thread only; the object lives as long as the process (the module is never
// unloaded: the toolkit cannot be).
class GuiBackend {
 public:
  // Starts the toolkit (telling it to leave the process locale alone unless someone started it
  // already); false when no display can be opened. Harmless when started already.
  virtual bool Start() = 0;
  // The functions of platform/gui/gtk_message_box.h and gtk_page_dialog.h, and the loop of
  // Ui::RunMessageLoop, drawn with the toolkit. The toolkit must be started.
  virtual i32 MessageBox(const std::string& title, const std::string& text, u32 flags) = 0;
  virtual i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) = 0;
  virtual void AboutBox(const std::string& title, const std::string& product, const std::string& notice) = 0;
  virtual i32 RunPageDialog(PageDialogClient& client) = 0;
  virtual i32 RunMessageLoop(App& app) = 0;

 protected:
  ~GuiBackend() = default;
};

using GuiBackendEntryFn = GuiBackend* (*)(u32 version, const GuiHost* host);

}  // namespace internal
}  // namespace plat
