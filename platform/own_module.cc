#include "platform/own_module.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/dynamic_library.h"
#include "platform/exe_path.h"
#include "platform/file_trust.h"
#include "platform/unique_fd.h"

namespace plat {

namespace {

struct Loaded {
  DynamicLibrary* library = nullptr;  // never deleted: code of the module may run until the process ends
  std::string error;
};

struct Modules {
  std::mutex mu;
  std::map<std::string, Loaded> by_name;
  OwnModuleCheck check;
};

// Every module of the installation, by file name.
constexpr const char* kOwnModuleNames[] = {"lumowin_gui.so", "lumowin_http.so"};

Modules& TheModules() {
  static Modules* m = new Modules;  // outlives every exit handler that might still need a module
  return *m;
}

Loaded Load(const std::string& file_name, const OwnModuleCheck& check) {
  Loaded out;
  const std::string folder = ExeFolder();
  if (folder.empty() || file_name.empty() || file_name.find('/') != std::string::npos) {
    out.error = "no module " + file_name + " beside the program";
    return out;
  }
  const std::string path = folder + "/" + file_name;
  // One descriptor for the check and the load: what was checked is what runs.
  UniqueFd fd;
  Status st = OpenCodeFile(path, &fd);  // a link only when nobody else could have made it
  if (st.ok()) st = CheckNobodyElseCanChange(fd.Get());
  if (st.ok() && !check) st = Status::Error("no check of modules is set up in this program");
  if (st.ok()) st = check(fd.Get(), path);
  if (!st.ok()) {
    out.error = path + " was not loaded: " + st.ToString();
    return out;
  }
  auto* library = new DynamicLibrary;
  if (st.ok()) st = library->LoadOpenFile(fd.Get(), path);
  if (!st.ok()) {
    delete library;
    out.error = st.ToString();
    return out;
  }
  out.library = library;
  return out;
}

}  // namespace

void* OwnModuleEntry(const std::string& file_name, const char* entry, std::string* error) {
  Modules& m = TheModules();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.by_name.find(file_name);
  if (it == m.by_name.end()) it = m.by_name.emplace(file_name, Load(file_name, m.check)).first;
  const Loaded& loaded = it->second;
  void* address = loaded.library ? loaded.library->Symbol(entry) : nullptr;
  if (address == nullptr && error != nullptr) {
    *error = loaded.library ? loaded.library->path() + " has no entry " + entry : loaded.error;
  }
  return address;
}

void SetOwnModuleCheck(OwnModuleCheck check) {
  Modules& m = TheModules();
  std::lock_guard<std::mutex> lock(m.mu);
  m.check = std::move(check);
}

bool IsOwnModuleName(std::string_view file_name) {
  for (const char* name : kOwnModuleNames) {
    if (file_name.size() == std::strlen(name) && strncasecmp(file_name.data(), name, file_name.size()) == 0) return true;
  }
  return false;
}

bool OwnModuleLoaded(const std::string& file_name) {
  Modules& m = TheModules();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.by_name.find(file_name);
  return it != m.by_name.end() && it->second.library != nullptr;
}

}  // namespace plat
