// Modules of the program's own installation: shared objects kept beside the executable that hold what
// most starts never need (the window toolkit, the HTTP stack), so that their libraries stay off the
// start-up road. A module is loaded by absolute path from the program's folder, refused when another
// user could change it or a folder above it, and loaded from the very descriptor that was checked. It
// is loaded once, on first need, and never unloaded. Thread-safe.
#pragma once

#include <string>

namespace plat {

// The address of `entry` in the module `file_name` beside the program, loading the module on the first
// call for that file. Null when it is missing, refused or lacks the entry; `error` (when given) then
// says why. A failed load is not retried.
void* OwnModuleEntry(const std::string& file_name, const char* entry, std::string* error);

// True once the module `file_name` is loaded into the process.
bool OwnModuleLoaded(const std::string& file_name);

}  // namespace plat
