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
  // The address of an exported symbol, or null when the library does not export it.
  void* Symbol(const char* name) const;
  // Unloads; the library's destructors run here. Harmless when nothing is loaded.
  void Unload();

  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace plat
