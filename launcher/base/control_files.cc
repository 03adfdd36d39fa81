#include "launcher/base/control_files.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>

#include "platform/exe_path.h"
#include "platform/file_type.h"
#include "platform/folder_writer.h"

namespace lw::launcher {

namespace {
constexpr size_t kMaxLine = 32 * 1024;
}

void ApplyControlLine(const std::string& line, bool apply_work_path, EngineControl* control) {
  if (line.size() < 8 || strncasecmp(line.c_str(), "virtual:", 8) != 0) return;
  size_t eq = line.find('=');
  std::string key = line.substr(0, eq);
  std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (key == "virtual:dll") {
    control->dlls.push_back(value);
  } else if (key == "virtual:workpath" && apply_work_path) {
    control->work_path = value;
  }
}

bool ReadControlFile(const std::string& path, bool apply_work_path, EngineControl* control) {
  // The file chooses where the launcher works and what it loads: it is read only from a folder that
  // nobody but root or this user may write, and only when nobody else could have written it. A pipe,
  // folder or device under the name counts as no file: it must never hold the start-up.
  const size_t slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  plat::HeldFolder folder;
  plat::Status st = slash == std::string::npos ? plat::HeldFolder::OpenCurrent(plat::CurrentFolder(), &folder)
                                               : plat::HeldFolder::Open(path.substr(0, slash + 1), false, &folder);
  plat::UniqueFd fd;
  if (st.ok()) st = folder.OpenForReading(leaf, &fd);
  if (!st.ok()) {
    if (st.os_error() != ENOENT) {
      std::fprintf(stderr, "lumowin: control file %s passed over: %s\n", leaf.c_str(), st.message().c_str());
    }
    return false;
  }
  FILE* f = ::fdopen(fd.Get(), "r");
  if (f == nullptr) return false;
  (void)fd.Release();  // the stream owns it now
  std::string line;
  bool cut = false;
  char buf[4096];
  auto finish_line = [&] {
    // Files written on Windows end lines in CR LF: one CR before the end of a line is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ApplyControlLine(line, apply_work_path, control);
    line.clear();
    cut = false;
  };
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string_view chunk(buf);
    bool ends = !chunk.empty() && chunk.back() == '\n';
    if (ends) chunk.remove_suffix(1);
    if (!cut) {
      size_t room = kMaxLine - line.size();
      if (chunk.size() > room) {
        line.append(chunk.substr(0, room));
        cut = true;
      } else {
        line.append(chunk);
      }
    }
    if (ends) finish_line();
  }
  if (!line.empty() || cut) finish_line();
  std::fclose(f);
  return true;
}

}  // namespace lw::launcher
