#include "platform/process_spawn.h"

#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace plat {

Status Spawn(const std::string& path, const std::vector<std::string>& args, pid_t* pid,
             const SpawnOptions& options) {
  if (path.empty() || path[0] != '/') return Status::Error("spawn: not an absolute path: " + path);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return Status::Error("spawn: file actions");
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Status::Error("spawn: attributes");
  }
  // Descriptors the launcher or the engine opened (sockets, the engine's files) must not leak into the
  // child, whatever their close-on-exec flag says.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t child = 0;
  int rc = posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Status::FromErrno(rc, "spawn " + path);
  if (pid) *pid = child;
  return Status::Ok();
}

}  // namespace plat
