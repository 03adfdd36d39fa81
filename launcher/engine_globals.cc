/*
 * Defines the two shared atomics, zero before any thread starts.
 */
#include "launcher/engine_globals.h"

namespace lw::launcher {

std::atomic<i32> g_nEngineFlags{0};
std::atomic<i32> g_nFolderScanCount{0};

}  // namespace lw::launcher
