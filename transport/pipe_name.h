// Pipe names to socket paths. Only "\\.\pipe\NAME" names a pipe (the prefix in any case, NAME not
// empty); anything else, a file path above all, is refused, so that a frame is never written into a file.
//
// NAME is folded to lower case (pipe names do not differ by case) and every byte outside [a-z0-9._-]
// becomes %XX (upper-case hex), so the name can neither leave the pipe folder nor hide a separator; the
// socket is "<folded NAME>.sock" in the pipe folder. When that path would not fit a socket address, the
// file is named by the SHA-256 of the folded NAME instead (64 hex digits, ".sock").
//
// Thread-safe: pure functions.
#pragma once

#include <string>

namespace lw::transport {

// The socket file name for pipeName; false (fileName untouched) when it is no pipe name.
bool PipeFileName(const char* pipeName, std::string* fileName);

// folder + "/" + the socket file name, in its digest form when the plain one is too long; false when the
// name is refused or not even the digest form fits.
bool PipeSocketPath(const std::string& folder, const char* pipeName, std::string* path);

}  // namespace lw::transport
