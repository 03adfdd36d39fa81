// Process-wide words of the launcher that engine threads and scan threads write while the main thread
// reads them: atomics, so no lock is needed and no read is torn.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace lw::launcher {

// Set by the engine through its callback (command 10). Bit 0: a failed engine start shows no dialog.
extern std::atomic<i32> g_nEngineFlags;

// Written once by the folder pass of the folder and USB scan: 0 while it runs, then the number of
// candidate folders examined, or -1 when there were none.
extern std::atomic<i32> g_nFolderScanCount;

}  // namespace lw::launcher
