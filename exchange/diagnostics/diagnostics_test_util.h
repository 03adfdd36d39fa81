// Test helpers of the diagnostics: a private temporary folder that becomes the diagnostics folder, and
// whole-file reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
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

// What a hostile local user could leave at a diagnostic file's name: a link to another file, a second
// name of it, or a FIFO that would block a writer.
enum class Plant { kSymlink, kHardLink, kFifo };
constexpr Plant kPlants[] = {Plant::kSymlink, Plant::kHardLink, Plant::kFifo};

// Writes "keep" into `victim`, then plants `plant` at `path`.
inline ::testing::AssertionResult PlantAt(Plant plant, const std::string& path, const std::string& victim) {
  {
    std::ofstream(victim) << "keep";
  }
  int rc = -1;
  switch (plant) {
    case Plant::kSymlink:
      rc = symlink(victim.c_str(), path.c_str());
      break;
    case Plant::kHardLink:
      rc = link(victim.c_str(), path.c_str());
      break;
    case Plant::kFifo:
      rc = mkfifo(path.c_str(), 0600);
      break;
  }
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "could not plant " << static_cast<int>(plant) << " at " << path;
}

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
