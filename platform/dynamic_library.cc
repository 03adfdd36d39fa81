/*
 * Holds one dlopen handle with its shown path and, for a load by descriptor, the duplicate it was
 * opened through. Both loaders unload the previous library first and store their state only after
 * dlopen succeeds, so a failed dlopen leaves the object empty. Addresses got from Symbol must not
 * be used after Unload or a further load.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/unique_fd.h"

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

Status DynamicLibrary::LoadOpenFile(int fd, const std::string& shown_path) {
  Unload();
  // A descriptor of our own (close-on-exec), so the caller may close theirs.
  UniqueFd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!kept.valid()) return ErrnoStatus("load " + shown_path + ": dup");
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", kept.Get());
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* err = dlerror();
    return Status::Error(std::string("load ") + shown_path + ": " + (err ? err : "unknown error"));
  }
  handle_ = h;
  path_ = shown_path;
  // From here Unload closes the duplicate; on the failing returns above, `kept` closes it.
  kept_fd_ = kept.Release();
  return Status::Ok();
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

// Resetting each member makes a second call do nothing, which the destructor relies on after an
// explicit Unload.
void DynamicLibrary::Unload() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
  if (kept_fd_ >= 0) ::close(kept_fd_);
  kept_fd_ = -1;
  path_.clear();
}

}  // namespace plat
