// Message boxes and the start-up error dialog drawn with GTK. Main thread only; GTK must be started.
#pragma once

#include <string>

#include "platform/types.h"

namespace plat {

// A modal box with the buttons, icon and default button of `flags` (MB_*); returns the answer (ID*).
// Closing the window answers the negative button.
i32 GtkMessageBox(const std::string& title, const std::string& text, u32 flags);

// The error dialog: two texts, Exit and, when `support_visible`, "Online Support". Returns
// kErrorDialogExit or kErrorDialogSupport.
i32 GtkErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible);

}  // namespace plat
