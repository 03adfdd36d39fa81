// lw-test-guard PROGRAM [ARGS...]: runs a test program (or a whole test run) so that every process it
// starts dies with it (platform/testing/process_guard.h). Every test of the build runs under it.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/process_guard.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lw-test-guard PROGRAM [ARGS...]\n");
    return 2;
  }
  return plat::test_support::RunGuarded(std::vector<std::string>(argv + 1, argv + argc));
}
