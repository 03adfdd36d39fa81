// The window module's entry: the one symbol the module exports. The front calls it once, with the
// process services the module works through.
#include <gtk/gtk.h>

#include "platform/gui/backend/gtk_backend.h"
#include "platform/module_version_note.h"

LW_LAUNCHER_VERSION_NOTE();

namespace plat::gtk {

namespace {

const internal::GuiHost* g_host = nullptr;

class Backend final : public internal::GuiBackend {
 public:
  bool Start() override { return gtk::Start(); }
  i32 MessageBox(const std::string& title, const std::string& text, u32 flags) override {
    return gtk::MessageBox(title, text, flags);
  }
  i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) override {
    return gtk::ErrorDialog(msg1, msg2, support_visible);
  }
  void AboutBox(const std::string& title, const std::string& product, const std::string& notice) override {
    gtk::AboutBox(title, product, notice);
  }
  i32 RunPageDialog(PageDialogClient& client) override { return gtk::RunPageDialog(client); }
  i32 RunMessageLoop(App& app) override { return gtk::RunMessageLoop(app); }
};

}  // namespace

const internal::GuiHost& Host() { return *g_host; }

bool Start() {
  // Numbers keep the C locale: GTK is told not to set it, unless it was started already (by an engine
  // that opened its own window first), when saying so would only draw a warning.
  if (gdk_display_get_default() == nullptr) gtk_disable_setlocale();
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace plat::gtk

extern "C" __attribute__((visibility("default"))) plat::internal::GuiBackend* LwGuiBackend(
    u32 version, const plat::internal::GuiHost* host) {
  if (version != plat::internal::kGuiBackendVersion || host == nullptr) return nullptr;
  static plat::gtk::Backend backend;
  plat::gtk::g_host = host;
  return &backend;
}
