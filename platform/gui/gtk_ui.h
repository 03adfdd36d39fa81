// The GTK user interface: message boxes and the error dialog as GTK dialogs, and the message loop as
// the GTK main loop with the thread's message queue and the window-system input offered to the
// application first. Main thread only.
#pragma once

#include <memory>

#include "platform/ui.h"

namespace plat {

// Starts GTK (keeping the C locale for numbers: GTK is told not to set the locale) and returns its
// interface; null when no display can be opened.
std::unique_ptr<Ui> MakeGtkUi();

}  // namespace plat
