// Inside the window module: the GTK and WebKit drawing of each window the front asks for, and the
// process services the front handed over when the module was entered. Main thread only.
#pragma once

#include <string>

#include "platform/gui/internal/gui_backend.h"
#include "platform/types.h"

namespace plat::gtk {

// What the front gave at entry (the calling thread's queue and the page dialog's share of it).
const internal::GuiHost& Host();

bool Start();
i32 MessageBox(const std::string& title, const std::string& text, u32 flags);
i32 ErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible);
void AboutBox(const std::string& title, const std::string& product, const std::string& notice);
i32 RunPageDialog(PageDialogClient& client);
i32 RunMessageLoop(App& app);

}  // namespace plat::gtk
