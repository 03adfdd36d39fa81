#include "platform/gui/gtk_page_dialog.h"

#include "platform/gui/internal/gui_module.h"

namespace plat {

i32 GtkRunPageDialog(PageDialogClient& client) {
  internal::GuiBackend* b = internal::GuiModuleBackend();
  if (b == nullptr) {
    client.SetCloseValue(0);
    return 2;  // as if closed at once: the page never showed
  }
  return b->RunPageDialog(client);
}

}  // namespace plat
