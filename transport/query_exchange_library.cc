/*
 * Loads one shared library on demand and hands out the same handle once a load has succeeded. A
 * single process-wide state, guarded by its lock, holds the handle and a folder override; the lock
 * stays held through the load, so two callers cannot load at once. A failure is stored as a
 * marker, and the next call tries again.
 */
#include "transport/query_exchange_library.h"

#include <memory>
#include <mutex>

#include "platform/dynamic_library.h"
#include "platform/exe_path.h"
#include "platform/file_trust.h"
#include "platform/unique_fd.h"

namespace lw::transport {
namespace {

struct LibraryState {
  std::mutex lock;
  uintptr_t handle = 0;  // 0: not tried; kQueryExchangeLibraryFailed: the last load failed
  std::string folderOverride;
  // Never unloaded: whoever took the handle may still use it.
  plat::DynamicLibrary* library = nullptr;
};

LibraryState& State() {
  static LibraryState* state = new LibraryState;  // lives as long as the process
  return *state;
}

plat::DynamicLibrary* Load(const std::string& folder) {
  // A relative folder is refused, so the path never depends on the working directory.
  if (folder.empty() || folder[0] != '/') return nullptr;
  const std::string path = folder + "/" + kQueryExchangeLibraryName;
  plat::UniqueFd fd;
  if (!plat::OpenOwnerOnlyFile(path, &fd).ok()) return nullptr;
  auto library = std::make_unique<plat::DynamicLibrary>();
  if (!library->LoadOpenFile(fd.Get(), path).ok()) return nullptr;
  return library.release();
}

}  // namespace

uintptr_t LoadQueryExchangeLibrary() {
  LibraryState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.handle != 0 && s.handle != kQueryExchangeLibraryFailed) return s.handle;
  s.library = Load(s.folderOverride.empty() ? plat::ExeFolder() : s.folderOverride);
  // The handle is the address of the DynamicLibrary object, so it is never 0.
  s.handle = s.library != nullptr ? reinterpret_cast<uintptr_t>(s.library) : kQueryExchangeLibraryFailed;
  return s.handle;
}

}  // namespace lw::transport

namespace lw::transport::testing {

void SetQueryExchangeLibraryFolder(const std::string& folder) {
  LibraryState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.folderOverride = folder;
}

}  // namespace lw::transport::testing
