// The page dialog drawn with GTK and WebKit: a resizable modal window whose client area is a web view,
// calls into the page's script through WebKit's asynchronous function calls, and the folder picker.
// Drawn in the window module (gtk_ui.h), which the first call loads; without a usable module the dialog
// counts as closed at once. Main thread only; GTK must be started.
#pragma once

#include <string>

#include "platform/page_dialog.h"
#include "platform/types.h"

namespace plat {

// Runs the dialog for `client` until it ends; returns 1 (exit command) or 2 (closed).
i32 GtkRunPageDialog(PageDialogClient& client);

// True when `uri` belongs to `origin` ("https://host[:port]"): same scheme and authority, compared
// without regard to case, followed by the end, '/', '?' or '#'. An empty origin matches nothing.
bool UriHasOrigin(const std::string& uri, const std::string& origin);

}  // namespace plat
