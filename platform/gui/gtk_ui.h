// The GTK user interface: message boxes and the error dialog as GTK dialogs, and the message loop as
// the GTK main loop with the thread's message queue and the window-system input offered to the
// application first. Main thread only.
//
// The toolkit is not linked into the program: it lives in the window module (kGuiModuleFileName, beside
// the program), which is loaded and started only when the first window is needed: a box, the error
// dialog, the page dialog, or the message loop of an engine that handed back a window. A program whose
// engine runs its own loop never maps the toolkit's libraries.
#pragma once

#include <memory>

#include "platform/ui.h"

namespace plat {

// The window module's file name, in the program's own folder. It belongs to the program's installation
// like the executable itself.
inline constexpr char kGuiModuleFileName[] = "lumowin_gui.so";

// The interface whose windows are drawn by GTK (which is told not to set the locale, so numbers keep the
// C locale); null when the environment names no display. When the module cannot be loaded or the
// display cannot be opened at the first window, it answers as HeadlessUi does, with the reason on stderr.
std::unique_ptr<Ui> MakeGtkUi();

}  // namespace plat
