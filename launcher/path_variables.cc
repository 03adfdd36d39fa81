/*
 * Expands host-dependent names in path text and judges, by text alone, whether a path stays below
 * a folder. ExpandPathVariables gets raw names from the HostNames callbacks and passes them
 * through MakePathSafe, so a '/' or '.' in a name cannot add a path part. PathInsideFolder reduces
 * both paths with NormalParts and compares the parts; it does not look at the file system, so
 * links are not resolved.
 */
#include "launcher/path_variables.h"

#include <algorithm>
#include <vector>

#include "platform/host_names.h"

namespace lw::launcher {

namespace {

// The names were read into 96-byte buffers; a longer name failed the call.
constexpr size_t kNameBuffer = 96;

bool IsSafe(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

void AppendName(const std::function<plat::Status(std::string*)>& read, std::string* out) {
  std::string name;
  // The limit applies to the raw name; its safe form may be longer, since one byte can become five
  // characters ("-128_").
  if (read && read(&name).ok() && name.size() < kNameBuffer) *out += MakePathSafe(name);
}

}  // namespace

HostNames SystemHostNames() {
  return HostNames{plat::EffectiveUserName, plat::ShortComputerName};
}

std::string MakePathSafe(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (IsSafe(c)) {
      out.push_back(c);
    } else {
      out += std::to_string(static_cast<int>(static_cast<signed char>(c)));
      out.push_back('_');
    }
  }
  return out;
}

std::string ExpandPathVariables(const std::string& text, const HostNames& names) {
  std::string result;
  std::string rest = text;
  while (!rest.empty()) {
    size_t pct = rest.find('%');
    if (pct == std::string::npos) {
      result += rest;
      break;
    }
    result.append(rest, 0, pct);
    rest.erase(0, pct + 1);
    if (rest.empty()) break;  // a '%' at the very end is dropped
    // Without a closing '%' find gives npos and substr takes all that is left.
    std::string name = rest.substr(0, rest.find('%'));
    if (name.empty()) {
      result.push_back('%');
      rest.erase(0, 1);
    } else if (name == "user") {
      AppendName(names.user, &result);
      // Five is "user" and its closing '%'; if that sign is missing, erase stops at the end of the
      // string.
      rest.erase(0, 5);
    } else if (name == "computername") {
      AppendName(names.computer, &result);
      rest.erase(0, 13);
    } else {
      result += "%" + name + "%";
      rest.erase(0, std::min(rest.size(), name.size() + 1));
    }
  }
  return result;
}

namespace {

// The parts of a "/"-separated path, "." and empty parts dropped and ".." taking off the part before;
// false when a ".." has nothing left to take off.
bool NormalParts(const std::string& path, std::vector<std::string>* parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts->empty()) return false;
      parts->pop_back();
      continue;
    }
    parts->push_back(std::move(part));
  }
  return true;
}

}  // namespace

bool PathInsideFolder(const std::string& folder, const std::string& path, std::string* below) {
  std::string text = path;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (folder.empty() || folder[0] != '/' || text.find('\0') != std::string::npos) return false;
  std::vector<std::string> base;
  if (!NormalParts(folder, &base)) return false;
  std::vector<std::string> parts;
  const bool absolute = !text.empty() && text[0] == '/';
  // A relative path starts with the folder's own parts, so ".." can climb above the folder and
  // come back.
  if (!absolute) parts = base;
  if (!NormalParts(text, &parts)) return false;
  // Whole parts are compared, so /lanes/70 is not inside /lanes/7. The size test must come first:
  // std::equal reads base.size() parts from the second list.
  if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return false;
  below->clear();
  for (size_t i = base.size(); i < parts.size(); ++i) {
    if (!below->empty()) below->push_back('/');
    *below += parts[i];
  }
  return true;
}

}  // namespace lw::launcher
