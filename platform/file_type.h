// What kind of file a path names. Thread-safe.
#pragma once

#include <string>

namespace plat {

// True when `path` names a regular file, following symbolic links as loading or starting it would;
// false for folders, devices, pipes, sockets and paths that cannot be read.
bool IsRegularFile(const std::string& path);

}  // namespace plat
