// Loading the window module: the file kGuiModuleFileName in the program's own folder, by absolute
// path, refused when another user could change it or a folder above it (the rule of every module the
// program loads), loaded from the very descriptor that was checked. Loaded once, on first need, and
// never unloaded. Main thread only.
#pragma once

#include <string>

#include "platform/gui/internal/gui_backend.h"

namespace plat::internal {

// The module's backend, loaded on the first call (the toolkit is not started here); null when the
// module is missing, refused or of another build, the reason written once to stderr.
GuiBackend* GuiModuleBackend();

// True once the module has been loaded into the process.
bool GuiModuleLoaded();

// Tests whose program does not sit beside the module name its path here, before the first load.
void SetGuiModulePathForTesting(const std::string& absolute_path);

}  // namespace plat::internal
