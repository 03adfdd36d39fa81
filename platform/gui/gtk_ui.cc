#include "platform/gui/gtk_ui.h"

#include <cstdio>
#include <cstdlib>

#include "platform/app_runner.h"
#include "platform/gui/internal/gui_module.h"

namespace plat {

namespace {

bool Named(const char* variable) {
  const char* v = std::getenv(variable);
  return v != nullptr && v[0] != '\0';
}

// The front: each call that needs a window loads and starts the toolkit first (once); without it the
// headless answers stand in, as they would with no display at all.
class GtkUiFront : public Ui {
 public:
  i32 MessageBox(const std::string& text, u32 flags) override {
    internal::GuiBackend* b = Backend();
    return b ? b->MessageBox("lumowin", text, flags) : headless_.MessageBox(text, flags);
  }
  i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) override {
    internal::GuiBackend* b = Backend();
    return b ? b->ErrorDialog(msg1, msg2, support_visible) : headless_.ErrorDialog(msg1, msg2, support_visible);
  }
  void AboutBox(const std::string& title, const std::string& product, const std::string& notice) override {
    if (internal::GuiBackend* b = Backend()) {
      b->AboutBox(title, product, notice);
    } else {
      headless_.AboutBox(title, product, notice);
    }
  }
  i32 RunPageDialog(PageDialogClient& client) override {
    internal::GuiBackend* b = Backend();
    return b ? b->RunPageDialog(client) : headless_.RunPageDialog(client);
  }
  // Engine handles are opaque here: the engine owns its windows and destroys them at PosClose.
  void DestroyWindow(uintptr_t) override {}
  // The loop runs when the engine handed back a window of its own: its input comes through the toolkit.
  i32 RunMessageLoop(App& app) override {
    internal::GuiBackend* b = Backend();
    return b ? b->RunMessageLoop(app) : headless_.RunMessageLoop(app);
  }

 private:
  internal::GuiBackend* Backend() {
    if (!tried_) {
      tried_ = true;
      internal::GuiBackend* b = internal::GuiModuleBackend();
      if (b != nullptr && b->Start()) {
        backend_ = b;
      } else if (b != nullptr) {
        std::fprintf(stderr, "lumowin: the display cannot be opened, windows are not shown\n");
      }
    }
    return backend_;
  }

  bool tried_ = false;
  internal::GuiBackend* backend_ = nullptr;
  HeadlessUi headless_;
};

}  // namespace

std::unique_ptr<Ui> MakeGtkUi() {
  if (!Named("DISPLAY") && !Named("WAYLAND_DISPLAY")) return nullptr;
  return std::make_unique<GtkUiFront>();
}

}  // namespace plat
