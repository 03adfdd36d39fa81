/*
 * Loads the window module and trades interfaces with it: the module receives a table of process
 * services, the caller receives its backend. One attempt is made per process, and its result is
 * kept, so after a failure later calls return null without retrying.
 */
#include "platform/gui/internal/gui_module.h"

#include <cstdio>
#include <mutex>

#include "platform/app_runner.h"
#include "platform/gui/gtk_ui.h"
#include "platform/message_queue.h"
#include "platform/own_module.h"
#include "platform/ui.h"

namespace plat::internal {

namespace {

const GuiHost& Host() {
  // Lambdas without captures convert to plain function pointers; they fill GuiHost by position, so
  // their order must match its fields. Static storage keeps the address valid after the entry call
  // returns.
  static const GuiHost host = {
      [] { return ThisThreadQueue().wake_fd(); },
      [](Message* msg) { return ThisThreadQueue().Peek(msg); },
      [](const Message& msg) { ThisThreadQueue().Post(msg); },
      [](PageDialogClient& client, PageWindow& window, std::vector<Message>* held) {
        DispatchPageDialogMessages(client, window, held);
      },
      [](const std::vector<Message>& held) { RepostHeldMessages(held); },
      [](u32 flags) { return NegativeAnswer(flags); },
      [](App& app, Message* msg) { return app.PreTranslateMessage(msg); },
  };
  return host;
}

}  // namespace

GuiBackend* GuiModuleBackend() {
  static std::once_flag once;
  static GuiBackend* backend = nullptr;
  std::call_once(once, [] {
    std::string error;
    auto entry = reinterpret_cast<GuiBackendEntryFn>(OwnModuleEntry(kGuiModuleFileName, kGuiBackendEntry, &error));
    backend = entry ? entry(kGuiBackendVersion, &Host()) : nullptr;
    // An entry that was found but returned null refused the version.
    if (entry != nullptr && backend == nullptr) error = std::string(kGuiModuleFileName) + " is of another build";
    if (backend == nullptr) {
      std::fprintf(stderr, "lumowin: the window module was not loaded, windows are not shown: %s\n", error.c_str());
    }
  });
  return backend;
}

}  // namespace plat::internal
