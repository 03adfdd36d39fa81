// Message boxes and the start-up error dialog drawn with GTK, in the window module (gtk_ui.h), which the
// first call loads; without a usable module the negative answers stand in. Main thread only; GTK must
// be started.
#pragma once

#include <string>

#include "platform/types.h"

namespace plat {

// A modal box with the buttons, icon and default button of `flags` (MB_*); returns the answer (ID*).
// Closing the window answers the negative button.
i32 GtkMessageBox(const std::string& title, const std::string& text, u32 flags);

// The error dialog: two texts, Exit, the About command and, when `support_visible`, "Online Support".
// Returns kErrorDialogExit, kErrorDialogSupport or kErrorDialogAbout.
i32 GtkErrorDialog(const std::string& msg1, const std::string& msg2, bool support_visible);

// The about box that CAboutDlg shows: `title`, the product line and the notice below it, and OK.
void GtkAboutBox(const std::string& title, const std::string& product, const std::string& notice);

}  // namespace plat
