// What kind of file a path names, and opening the files whose names are fixed without waiting on
// whatever else may stand under such a name. Thread-safe.
#pragma once

#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace plat {

// True when `path` names a regular file, following symbolic links as loading or starting it would;
// false for folders, devices, pipes, sockets and paths that cannot be read.
bool IsRegularFile(const std::string& path);

// Opens `path` for reading without waiting (a FIFO or a device cannot hold the caller up) and keeps it
// only when it is a regular file. A missing file gives an error with ENOENT; anything that is not a
// regular file gives an error that names what it is.
Status OpenRegularForReading(const std::string& path, UniqueFd* out);

}  // namespace plat
