// A small shared object that carries the version note 1.2-3.4, for the module list tests.
#include "exchange/describe/module_version.h"

LW_MODULE_VERSION_NOTE(1, 2, 3, 4);

extern "C" int versioned_module_answer() { return 42; }
