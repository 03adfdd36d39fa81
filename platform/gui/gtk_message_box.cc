#include "platform/gui/gtk_message_box.h"

#include "platform/gui/internal/gui_module.h"
#include "platform/ui.h"

namespace plat {

// The toolkit is started by the caller; without the window module the negative answers stand in.

i32 GtkMessageBox(const std::string& title, const std::string& text, u32 flags) {
  internal::GuiBackend* b = internal::GuiModuleBackend();
  return b ? b->MessageBox(title, text, flags) : NegativeAnswer(flags);
}

i32 GtkErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible) {
  internal::GuiBackend* b = internal::GuiModuleBackend();
  return b ? b->ErrorDialog(msg1, msg2, support_visible) : kErrorDialogExit;
}

void GtkAboutBox(const std::string& title, const std::string& product, const std::string& notice) {
  if (internal::GuiBackend* b = internal::GuiModuleBackend()) b->AboutBox(title, product, notice);
}

}  // namespace plat
