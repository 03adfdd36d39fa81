// A private mall for the exchange benchmarks: a folder of their own for the mall's start-up file (a new
// mall removes that file before writing it) and fixed machine resources, so runs size the mall alike.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "exchange/mall/mall.h"

namespace lw_bench {

// Made once, on first use (before any process is forked); "/tmp" when it cannot be made.
inline const std::string& BenchFolder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/lw_exchange_bench_XXXXXX";
    return std::string(mkdtemp(tmpl) != nullptr ? tmpl : "/tmp");
  }();
  return folder;
}

inline lw::exchange::MallOptions BenchMallOptions() {
  lw::exchange::MallOptions options;
  options.startup_file = BenchFolder() + "/CrashStartupZun.txt";
  options.resources = [] { return lw::exchange::MachineResources{16ull << 30, 100ull << 30}; };
  return options;
}

// Removes the start-up file and the folder (left alone when other files remain in it).
inline void RemoveBenchFolder() {
  unlink((BenchFolder() + "/CrashStartupZun.txt").c_str());
  rmdir(BenchFolder().c_str());
}

}  // namespace lw_bench
