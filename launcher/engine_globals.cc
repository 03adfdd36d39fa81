#include "launcher/engine_globals.h"

std::atomic<i32> g_nEngineFlags{0};
std::atomic<i32> g_nFolderScanCount{0};
