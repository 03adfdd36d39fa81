// lw-owned-root [--own FILE]... -- PROGRAM [ARGS...]: inside a user and mount namespace of its own, in
// which the caller is mapped to root, gives the process a root in which FILE (a copy), the folders above
// it and the temporary folder are the namespace's root's own (platform/testing/owned_root.h), then runs
// PROGRAM. Tests of trust checks run under it when the suite is run by an unprivileged user.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/owned_root.h"

int main(int argc, char** argv) {
  std::vector<std::string> owned;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    if (std::strcmp(argv[at], "--own") != 0 || at + 1 >= argc) {
      std::fprintf(stderr, "usage: lw-owned-root [--own FILE]... -- PROGRAM [ARGS...]\n");
      return 2;
    }
    owned.push_back(argv[++at]);
  }
  if (at + 1 >= argc) {
    std::fprintf(stderr, "usage: lw-owned-root [--own FILE]... -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string error = plat::test_support::EnterOwnedRoot(owned, plat::test_support::TempFolder());
  if (!error.empty()) {
    std::fprintf(stderr, "lw-owned-root: %s\n", error.c_str());
    return 125;
  }
  ::execv(argv[at + 1], argv + at + 1);
  std::fprintf(stderr, "lw-owned-root: cannot run %s: %s\n", argv[at + 1], std::strerror(errno));
  return 127;
}
