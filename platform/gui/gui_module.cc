#include "platform/gui/internal/gui_module.h"

#include <cstdio>
#include <mutex>

#include "platform/dynamic_library.h"
#include "platform/exe_path.h"
#include "platform/file_trust.h"
#include "platform/file_type.h"
#include "platform/gui/gtk_ui.h"
#include "platform/message_queue.h"
#include "platform/ui.h"
#include "platform/unique_fd.h"

namespace plat::internal {

namespace {

struct ModuleState {
  std::mutex mu;
  bool tried = false;
  GuiBackend* backend = nullptr;
  std::string path_for_testing;
};

ModuleState& State() {
  static ModuleState* s = new ModuleState;  // outlives every exit handler that might still show a window
  return *s;
}

const GuiHost& Host() {
  static const GuiHost host = {
      [] { return ThisThreadQueue().wake_fd(); },
      [](Message* msg) { return ThisThreadQueue().Peek(msg); },
      [](const Message& msg) { ThisThreadQueue().Post(msg); },
      [](PageDialogClient& client, PageWindow& window, std::vector<Message>* held) {
        DispatchPageDialogMessages(client, window, held);
      },
      [](const std::vector<Message>& held) { RepostHeldMessages(held); },
      [](u32 flags) { return NegativeAnswer(flags); },
  };
  return host;
}

Status Load(const std::string& path, GuiBackend** out) {
  if (path.empty() || path[0] != '/') return Status::Error("the program's own folder is unknown");
  // One descriptor for the check and the load: what was checked is what runs.
  UniqueFd fd;
  if (Status st = OpenRegularForReading(path, &fd); !st.ok()) return st;
  if (Status st = CheckNobodyElseCanChange(fd.Get()); !st.ok()) return st;
  // Never unloaded: the toolkit keeps callbacks into the module until the process ends.
  auto* library = new DynamicLibrary;
  if (Status st = library->LoadOpenFile(fd.Get(), path); !st.ok()) {
    delete library;
    return st;
  }
  auto entry = reinterpret_cast<GuiBackendEntryFn>(library->Symbol(kGuiBackendEntry));
  GuiBackend* backend = entry ? entry(kGuiBackendVersion, &Host()) : nullptr;
  if (backend == nullptr) return Status::Error(path + " belongs to another build of the program");
  *out = backend;
  return Status::Ok();
}

}  // namespace

GuiBackend* GuiModuleBackend() {
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.tried) return s.backend;
  s.tried = true;
  std::string path = s.path_for_testing;
  if (path.empty() && !ExeFolder().empty()) path = ExeFolder() + "/" + kGuiModuleFileName;
  if (Status st = Load(path, &s.backend); !st.ok()) {
    std::fprintf(stderr, "lumowin: the window module was not loaded, windows are not shown: %s\n",
                 st.ToString().c_str());
  }
  return s.backend;
}

bool GuiModuleLoaded() {
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.backend != nullptr;
}

void SetGuiModulePathForTesting(const std::string& absolute_path) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.path_for_testing = absolute_path;
}

}  // namespace plat::internal
