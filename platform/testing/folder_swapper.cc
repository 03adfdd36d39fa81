/*
 * Forks a process that endlessly exchanges a directory and a symbolic link under one name, by
 * renames alone.
 */
#include "platform/testing/folder_swapper.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace plat::test_support {

pid_t StartSubFolderSwapper(uid_t uid, const std::string& folder, const std::string& target, mode_t sub_mode) {
  // Built before the fork: the child only makes system calls.
  const std::string sub = folder + "/sub", aside = folder + "/aside", link = folder + "/link";
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The user id goes last, because giving up root takes away the right to change groups.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
  if (::mkdir(sub.c_str(), sub_mode) != 0 || ::symlink(target.c_str(), link.c_str()) != 0) _exit(3);
  // Each round shows the link as sub, then the directory again; between renames the name is
  // briefly absent.
  for (;;) {
    (void)::rename(sub.c_str(), aside.c_str());
    (void)::rename(link.c_str(), sub.c_str());
    (void)::rename(sub.c_str(), link.c_str());
    (void)::rename(aside.c_str(), sub.c_str());
  }
}

}  // namespace plat::test_support
