// Loading a shared object by its resolved absolute path and finding its exports. A DynamicLibrary is
// owned by one thread at a time; loading and unloading are serialised by the system loader.
#pragma once

#include <string>

#include "platform/status.h"

namespace plat {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();  // unloads when still loaded
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the object at `absolute_path` with all symbols bound now and kept local. A relative path is
  // refused, so the loader's own search path never takes part. The library's constructors run here.
  Status Load(const std::string& absolute_path);
  // Loads exactly the file open at `fd` (the one that was checked), never looking its path up again, so
  // that nothing exchanged under that path in between can be loaded instead. The library is known to the
  // loader by the descriptor's procfs name, which stays valid while it is loaded: reading that link
  // (readlink of dladdr's file name) gives the library its real path. `shown_path` names it in errors.
  Status LoadOpenFile(int fd, const std::string& shown_path);
  // The address of an exported symbol, or null when the library does not export it.
  void* Symbol(const char* name) const;
  // Unloads; the library's destructors run here. Harmless when nothing is loaded.
  void Unload();

  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  int kept_fd_ = -1;  // the loaded file, kept open while it is loaded (see LoadOpenFile)
};

}  // namespace plat
