#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace plat {

DynamicLibrary::~DynamicLibrary() { Unload(); }

Status DynamicLibrary::Load(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/') {
    return Status::Error("load: not an absolute path: " + absolute_path);
  }
  Unload();
  void* h = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* err = dlerror();
    return Status::Error(std::string("load ") + absolute_path + ": " + (err ? err : "unknown error"));
  }
  handle_ = h;
  path_ = absolute_path;
  return Status::Ok();
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void DynamicLibrary::Unload() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
  path_.clear();
}

}  // namespace plat
