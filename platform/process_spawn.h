// Starting another program: an absolute path and an argument vector, no shell, no name search, and no
// descriptor beyond stdin/stdout/stderr handed on. Thread-safe.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/status.h"

namespace plat {

struct SpawnOptions {
  // Start the child in a session of its own, so that it outlives the starter's terminal and process group.
  bool new_session = true;
  // The folder the child starts in; empty: the starter's current folder.
  std::string working_folder;
};

// Starts `path` (must be absolute) with argv[0] = path followed by `args`, the current environment,
// the folder of `options` (else the current one), default signal dispositions and an empty signal mask. On success *pid holds the child's id;
// the caller decides whether to wait for it. Fails for a relative path, or when the program cannot be
// started (the OS error travels in the status).
Status Spawn(const std::string& path, const std::vector<std::string>& args, pid_t* pid,
             const SpawnOptions& options = SpawnOptions());

// Starts the program open at `fd`, exactly the file that was checked, never looking a path up again
// (execveat of the descriptor). argv[0] is `shown_path`, followed by `args`; environment, folder,
// signals and descriptors as for Spawn. The descriptor itself is not handed on.
Status SpawnOpenFile(int fd, const std::string& shown_path, const std::vector<std::string>& args, pid_t* pid,
                     const SpawnOptions& options = SpawnOptions());

}  // namespace plat
