// Modules of the program's own installation: shared objects kept beside the executable that hold what
// most starts never need (the window toolkit, the HTTP stack), so that their libraries stay off the
// start-up road. A module is loaded by absolute path from the program's folder, refused when another
// user could change it or a folder above it, checked by the program's module check (its signature, for
// the launcher) on the same descriptor, and only then loaded from that very descriptor: no code of a
// module that fails runs, not even its constructors. It is loaded once, on first need, and never
// unloaded. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace plat {

// What a module must pass before it is loaded: given the open file (read it with pread) and its path,
// ok to load it; an error says why not. Without a check no module is loaded.
using OwnModuleCheck = std::function<Status(int fd, const std::string& path)>;
// Sets the check; the program sets it before any module is needed. Later loads use the new check.
void SetOwnModuleCheck(OwnModuleCheck check);

// Whether `file_name` (a bare name, compared without regard to case) is the name of one of the
// program's own modules, which nothing but the program's installation may bring.
bool IsOwnModuleName(std::string_view file_name);

// The address of `entry` in the module `file_name` beside the program, loading the module on the first
// call for that file. Null when it is missing, refused or lacks the entry; `error` (when given) then
// says why. A failed load is not retried.
void* OwnModuleEntry(const std::string& file_name, const char* entry, std::string* error);

// True once the module `file_name` is loaded into the process.
bool OwnModuleLoaded(const std::string& file_name);

}  // namespace plat
