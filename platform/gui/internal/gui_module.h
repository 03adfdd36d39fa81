// The window module's backend, through the loading of the program's own modules (platform/own_module.h):
// kGuiModuleFileName beside the program. Main thread only.
#pragma once

#include "platform/gui/internal/gui_backend.h"

namespace plat::internal {

// The module's backend, loaded on the first call (the toolkit is not started here); null when the
// module is missing, refused or of another build, the reason written once to stderr.
GuiBackend* GuiModuleBackend();

}  // namespace plat::internal
