// The build tree a benchmark program belongs to. Programs live in <build>/bench/, and the fixture
// programs they start are found through LW_BUILD_DIR (as under ctest); a program run by hand or by
// scripts/run-benchmarks sets it from its own path, so it needs no environment of its own.
// Header-only, so that bench/CMakeLists.txt keeps building one program per *_bench.cc.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace lw_bench {

// Sets LW_BUILD_DIR to <build> unless it is already set; false when the program's path is unknown.
inline bool UseOwnBuildTree() {
  if (std::getenv("LW_BUILD_DIR") != nullptr) return true;
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return false;
  std::string build = exe;
  build = build.substr(0, build.rfind('/'));  // <build>/bench
  build = build.substr(0, build.rfind('/'));
  return !build.empty() && setenv("LW_BUILD_DIR", build.c_str(), 0) == 0;
}

}  // namespace lw_bench
