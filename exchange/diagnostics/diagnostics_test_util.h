// Test helpers of the diagnostics: a private temporary folder that becomes the diagnostics folder, and
// whole-file reads.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "exchange/diagnostics/diagnostic_files.h"
#include "foundation/shared/jovp_index.h"
#include "platform/shared_memory.h"

namespace lw::exchange::testing_util {

class DiagnosticsFolder {
 public:
  DiagnosticsFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lw_diag_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
    SetDiagnosticsFolder(path_.c_str());
  }
  ~DiagnosticsFolder() {
    SetDiagnosticsFolder(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DiagnosticsFolder(const DiagnosticsFolder&) = delete;
  DiagnosticsFolder& operator=(const DiagnosticsFolder&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes this process's slot table (the debug-frame registry and the error hook live there) from the
// shared-memory folder: a test process leaves nothing behind.
inline void UnlinkSlotTable() {
  char name[96];
  foundation::JovpIndex::GlobalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
  foundation::JovpIndex::LocalName(name, sizeof name);
  (void)plat::SharedMemory::Unlink(name);
}

class SlotTableCleanup : public ::testing::Environment {
 public:
  void TearDown() override { UnlinkSlotTable(); }
};

inline ::testing::Environment* const kSlotTableCleanup = ::testing::AddGlobalTestEnvironment(new SlotTableCleanup);

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

}  // namespace lw::exchange::testing_util
