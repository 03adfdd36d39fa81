/*
 * Finds the user's desktop folder, builds the text of a Desktop Entry and writes it as an
 * executable file. CreateDesktopShortcut gets the folder from its caller, looks for an icon beside
 * the target, takes the text from DesktopEntryText and puts it in place through a temporary file
 * and a rename. Values pass through EscapeValue, so a line break in a name cannot start a new key.
 */
#include "launcher/wizard/desktop_shortcut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.h"

namespace lw::launcher {

namespace {

// A string value of a Desktop Entry: backslash, line breaks, tabs and a leading blank escaped.
std::string EscapeValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': break;
      // Only a blank at index 0 is escaped: "  a" becomes "\s a".
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

// One quoted Exec argument: inside the quotes '"', '`', '$' and '\' are escaped, and "%" is doubled
// because it starts a field code. The value is then escaped like any string.
std::string QuotedArgument(const std::string& arg) {
  // Two rounds of escaping add up: a "$" in the path ends as two backslashes and "$", and one
  // backslash ends as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return EscapeValue(quoted);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string XdgDesktopFolder(const std::string& home, const std::string& config_home) {
  std::string dirs = (config_home.empty() ? home + "/.config" : config_home) + "/user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=\"";
    // The key includes the opening quote, so the length test demands a separate closing one.
    // Comment lines fail the prefix test.
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    // The first absolute value wins; after an empty or relative one the search goes on.
    if (!value.empty() && value[0] == '/') return value;
  }
  return home + "/Desktop";
}

std::string DesktopEntryText(const std::string& target, const std::string& name, const std::string& icon) {
  size_t slash = target.find_last_of('/');  // our paths are joined with "/" only
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(name) + "\nComment=" +
                     EscapeValue(name) + "\nExec=" + QuotedArgument(target) + "\n";
  if (!folder.empty()) text += "Path=" + EscapeValue(folder) + "\n";
  text += "Terminal=false\n";
  if (!icon.empty()) text += "Icon=" + EscapeValue(icon) + "\n";
  return text;
}

bool CreateDesktopShortcut(const std::string& target, const std::string& name, int /*icon_index*/,
                           const std::string& desktop) {
  std::string file_name;
  for (char c : name) file_name += (c == '/' || c == '\0') ? '_' : c;
  if (file_name.empty() || file_name == "." || file_name == "..") return false;
  std::string icon;
  size_t dot = target.find_last_of('.');
  size_t slash = target.find_last_of('/');
  // A dot counts only after the last "/": "/opt/a.b/tool" keeps its whole path as the stem.
  std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? target.substr(0, dot)
                                                                                             : target;
  for (const char* ext : {".png", ".svg"}) {
    if (IsRegularFile(stem + ext)) {
      icon = stem + ext;
      break;
    }
  }
  const std::string text = DesktopEntryText(target, name, icon);
  const std::string path = desktop + "/" + file_name + ".desktop";
  // In the same folder as the final name, so the rename stays on one file system and replaces an
  // older shortcut in one step.
  const std::string temp = desktop + "/." + file_name + ".desktop.part";
  (void)::unlink(temp.c_str());
  // O_EXCL fails on an existing file, which is why a leftover is unlinked first.
  plat::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  // A short write counts as failure. The mode is set before the rename, so the final name never
  // shows up with 0600.
  bool ok = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fchmod(fd.Get(), 0755) == 0 && fd.Close();
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) (void)::unlink(temp.c_str());
  return ok;
}

}  // namespace lw::launcher
